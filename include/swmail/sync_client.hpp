// SWMail: the sync client, which puts a byte array to a CSyncServer of another installation or gets one from
// it, one connection per call.
//
// The calls block until the exchange is over, running the client's `EventLoop` meanwhile (the socket's
// notifications, and any other object's on that loop, run inside them). Each call ends when nothing has
// happened on its connection for `IdleTimeout`.
//
// Events are raised synchronously on the loop's thread, also while a call is waiting; handlers must not
// destroy the client nor start another call on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "swmail/compress.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/export.hpp"
#include "swmail/socket_control.hpp"
#include "swmail/sync_state.hpp"

namespace swmail {

class FrameReader;
namespace sync {
class PayloadUnpacker;
}

/// How the last call of a `CSyncClient` ended.
enum class SyncOutcome {
  Ok,               ///< the exchange completed
  ConnectFailed,    ///< the connection could not be made
  HandshakeFailed,  ///< the server refused our identity or we refused its
  TimedOut,         ///< nothing happened on the connection for IdleTimeout
  NotTaken,         ///< the put did not go out whole, or the server reset the connection: it was not taken
  Failed,           ///< any other failure (transport, frame, compression)
  TlsFailed,        ///< TLS could not be set up: a certificate was refused (the server's or ours), or the
                    ///< port does not speak TLS; trying again changes nothing until the set-up does
};

class SWMAIL_API CSyncClient {
 public:
  /// One listener slot per event; unset slots do nothing.
  struct Events {
    /// A failure, as a prefix followed by the description (socket errors: the description alone).
    std::function<void(const std::string& strError)> OnError;
    /// Progress of the exchange: counts and a text ("Compressing...", "Sending...", "<n> bytes sent " ...).
    std::function<void(std::int32_t lngBytesTransmitted, std::int32_t lngBytesTotal,
                       std::string& strDescription)>
        OnProgress;
  };

  explicit CSyncClient(EventLoop& loop = EventLoop::ForThisThread());
  ~CSyncClient();
  CSyncClient(const CSyncClient&) = delete;
  CSyncClient& operator=(const CSyncClient&) = delete;

  Events& Listeners() noexcept { return events_; }

  /// Puts bytData (never changed; it must not change while the call runs) to the server at
  /// strAddress:lngPort. True once the whole frame was handed to the socket and the server then closed the
  /// connection in order; false on any failure, reported through `OnError`. A server that could not take
  /// the data ends the connection with a reset, and a connection that ends before the last byte went out
  /// (a write error, a reset, the server gone) is a failure too.
  bool SendTo(const ByteArray& bytData, const std::string& strAddress, std::int32_t lngPort,
              const std::string& strClientId, const std::string& strServerID);
  /// Fills `into` with the `into.size()` bytes of the data at `offset`; called from several threads at once
  /// while a large input is compressed. An exception it throws fails the call.
  using ReadAt = std::function<void(std::uint64_t offset, std::span<std::uint8_t> into)>;
  /// As `SendTo`, for `size` bytes read through `read` where they lie (a file, say), so that they need not
  /// be held in memory whole. Data of 8 MiB or more that compresses is sent, as by `SendTo`, as several
  /// independent zstd frames, made side by side by the compression workers: a standard zstd payload that
  /// the server decodes side by side too.
  bool SendFrom(std::uint64_t size, const ReadAt& read, const std::string& strAddress, std::int32_t lngPort,
                const std::string& strClientId, const std::string& strServerID);
  /// Gets the server's bytes; empty when nothing was received (see `LastOutcome` to tell an empty reply).
  ByteArray GetFrom(const std::string& strAddress, std::int32_t lngPort, const std::string& strClientId,
                    const std::string& strServerID);

  /// How long a call waits while nothing happens on its connection; 60 s by default.
  std::chrono::milliseconds IdleTimeout() const noexcept { return idleTimeout_; }
  /// Must be positive (else `Error` 5).
  void SetIdleTimeout(std::chrono::milliseconds timeout);

  /// TLS for the connections (see swmail/tls.hpp); none (clear text) by default. With TLS a call connects
  /// with TLS or not at all: a server that cannot be verified ends the call as `TlsFailed`, reported
  /// through `OnError` with the reason ("TLS: the server's certificate was refused: ..."), as does a server
  /// that refuses the client's certificate ("TLS: tlsv13 alert certificate required ..."). Unusable settings
  /// (a missing file, a key readable by others, a malformed pin) end it as `Failed`.
  const std::optional<TlsClientSettings>& Tls() const noexcept { return tcpClient_.TlsClient(); }
  void SetTls(std::optional<TlsClientSettings> settings) { tcpClient_.SetTlsClient(std::move(settings)); }

  /// The longest one call may take in all, however active its connection (0, the default: no limit). A
  /// call that runs past it ends as timed out.
  std::chrono::milliseconds MaxTime() const noexcept { return maxTime_; }
  /// Must not be negative (else `Error` 5).
  void SetMaxTime(std::chrono::milliseconds limit);

  /// Settings of the decompression of received payloads (among them the cap on the decompressed size).
  const CompressOptions& Compression() const noexcept { return compress_; }
  void SetCompression(const CompressOptions& options) { compress_ = options; }

  SyncOutcome LastOutcome() const noexcept { return outcome_; }
  /// Whether the last call got as far as sending its request ("PUT" or "GET"): a call that failed before
  /// (refused, timed out waiting for the server's answer to the challenge, as in a busy server's queue)
  /// had no effect on the server and may be tried again as it was.
  bool RequestSent() const noexcept { return requestSent_; }
  /// The client's `enSyncState`.
  std::int32_t State() const noexcept { return state_; }

 private:
  void CreateSocketHolder();
  void DestroySocketHolder() noexcept;
  bool ConnectAndHandshake(const std::string& strAddress, std::int32_t lngPort,
                           const std::string& strClientId, const std::string& strServerID);
  void Disconnect() noexcept;
  bool SendPacked(const std::function<ByteArray()>& pack, const std::string& strAddress, std::int32_t lngPort,
                  const std::string& strClientId, const std::string& strServerID);
  void WaitForState(std::int32_t lngTarget);
  void BeginCall() noexcept;

  void DataArrival(std::int32_t bytesTotal);
  void Connect();
  void Close();
  void Error(std::int16_t number, const std::string& description, bool& cancelDisplay);
  void SendProgress(std::int32_t bytesSent, std::int32_t bytesRemaining);
  void SendComplete();

  void Fail(SyncOutcome outcome) noexcept;
  void Touch() noexcept;
  void ForgetFrame() noexcept;
  void UnpackArrivedPayload();
  void RaiseError(const std::string& text);
  void RaiseProgress(std::int64_t transmitted, std::int64_t total, std::string description);
  template <class Body>
  void Trap(const char* prefix, Body&& body);

  EventLoop& loop_;
  SocketControl tcpClient_;
  Events events_;
  CompressOptions compress_;
  std::chrono::milliseconds idleTimeout_{std::chrono::seconds(60)};
  std::chrono::milliseconds maxTime_{0};
  EventLoop::Clock::time_point callDeadline_ = EventLoop::Clock::time_point::max();
  EventLoop::Clock::time_point lastActivity_{};
  SyncOutcome outcome_ = SyncOutcome::Ok;
  bool connectArrived_ = false;  // the socket's Connect notification came for the call under way

  std::int32_t clientIdCheck_ = 0;
  std::int32_t serverIdCheck_ = 0;
  std::unique_ptr<FrameReader> reader_;               // the frame being received
  std::unique_ptr<sync::PayloadUnpacker> unpacking_;  // its payload, decompressed as it arrives
  std::int32_t state_ = enSyncState_Idle;
  std::int32_t bytesSent_ = 0;
  bool putHandedOver_ = false;
  bool rspAccepted_ = false;
  bool requestSent_ = false;  // the call's "PUT" or "GET" was handed to the socket  // the server's "RSP"
                              // carried the expected checksum
  std::string endedText_;  // what ended a get's connection before its reply, when it was not an error  // the
                           // whole "PUT" frame went to the socket
};

}  // namespace swmail
