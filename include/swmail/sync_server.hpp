// SWMail: the sync server, which waits for a CSyncClient of another installation and exchanges one byte array
// with it per connection.
//
// The host calls `StartListening` with a port and the identifier pair, then serves the events: it accepts or
// declines each connection (`OnConnectRequest`), takes the bytes a client puts (`OnSink`), supplies the bytes
// a client gets (`OnSource`) and follows progress (`OnProgress`) and failures (`OnError`). The server holds
// at most one connection at a time; clients that connect while it serves one wait in the system's queue and
// are served in turn.
//
// Threads and callbacks: everything runs on the thread of the server's `EventLoop`, and the events are raised
// synchronously from the socket's notifications, which run only while that loop runs. The methods never
// raise events themselves except `OnError` for their own failure. Handlers may call `StartListening` and
// `StopListening` (which end the exchange under way: a get is not answered, a complete put is still handed
// to `OnSink`) but must not destroy the server; destroy it after the loop call that raised the event has
// returned (or from a task posted to the loop).
//
// Deadlines: a connection on which nothing has happened for `IdleTimeout`, or that has not sent an accepted
// "CLG" within `HandshakeTimeout` of being accepted, is dropped (reported through `OnError`) and the server
// listens again. A connection the host declines is closed at once. After any
// failure on a connection (a frame the server does not accept, a frame that runs past its length, a failed
// decompression) the server drops that connection and listens again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

class SWMAIL_API CSyncServer {
 public:
  /// One listener slot per event; unset slots do nothing.
  struct Events {
    /// A failure, as the handler's prefix followed by the description (socket errors: the description alone).
    std::function<void(const std::string& strError)> OnError;
    /// The bytes a client put, decompressed. Take what you need during the event: they are dropped after it.
    /// An array left to the server keeps its memory for the next put (so that a put of about the same size
    /// fills pages that are already there; a get in between gives it back); one moved away takes its memory
    /// along.
    std::function<void(ByteArray& bytData)> OnSink;
    /// Empty on entry; fill it with the bytes to return to a client that gets.
    std::function<void(ByteArray& bytData)> OnSource;
    /// False on entry; set it to true to accept the connection. `RemoteHostIP` is the peer's address.
    std::function<void(bool& booAccept)> OnConnectRequest;
    /// Progress of the exchange: counts and a text ("Receiving...", "Sending...", "<n> bytes sent " ...).
    std::function<void(std::int32_t lngBytesTransmitted, std::int32_t lngBytesTotal,
                       std::string& strDescription)>
        OnProgress;
    /// An accepted connection has ended, after its other events. strOutcome is empty when its put was
    /// handed to `OnSink` or its get was answered in full; else it says why the connection ended: "wrong
    /// handshake" (either side's identifier did not match), "handshake deadline", "idle timeout", "bad
    /// frame", "closed by the client" or "stopped".
    /// `RemoteHostIP` and `RemotePort` may no longer name the peer: note them in `OnConnectRequest`.
    std::function<void(const std::string& strOutcome)> OnConnectionEnded;
  };

  explicit CSyncServer(EventLoop& loop = EventLoop::ForThisThread());
  ~CSyncServer();
  CSyncServer(const CSyncServer&) = delete;
  CSyncServer& operator=(const CSyncServer&) = delete;

  Events& Listeners() noexcept { return events_; }

  /// Listens on lngPort (0: a port chosen by the system, see `LocalPort`) for clients that know the same
  /// identifier pair. Drops a connection or listener already open, and starts from a clean receive record.
  /// An identifier that is not valid UTF-8 is reported through `OnError` and changes nothing.
  void StartListening(std::int32_t lngPort, const std::string& strClientId, const std::string& strServerID);
  /// Closes the listener or the connection; the server is idle afterwards.
  void StopListening();

  /// How long a connection may stay without any activity before the server drops it; 60 s by default.
  std::chrono::milliseconds IdleTimeout() const noexcept { return idleTimeout_; }
  /// Must be positive (else `Error` 5).
  void SetIdleTimeout(std::chrono::milliseconds timeout);

  /// How long an accepted connection may go without an accepted "CLG" before the server drops it (reported
  /// through `OnError`), so that a silent client holds the server only briefly; 5 s by default. Must be
  /// positive (else `Error` 5).
  std::chrono::milliseconds HandshakeTimeout() const noexcept { return handshakeTimeout_; }
  void SetHandshakeTimeout(std::chrono::milliseconds timeout);

  /// The numeric address to listen on; empty (the default) for all interfaces. Used by `StartListening`.
  const std::string& BindAddress() const noexcept { return tcpServer_.BindAddress(); }
  void SetBindAddress(std::string address) { tcpServer_.SetBindAddress(std::move(address)); }

  /// TLS for the connections (see swmail/tls.hpp); none (clear text) by default. `StartListening` reads the
  /// files (so it takes up a renewed certificate; listening again after each connection does not), and
  /// reports settings it cannot use through `OnError` and then does not listen. With a TLS port of its
  /// own (`TlsServerSettings::port`) the server listens in clear on the `StartListening` port and with TLS
  /// on that one at once, still serving one connection at a time. Inside TLS the exchange is the same as in
  /// clear; a failed TLS handshake is reported through `OnError` with its reason, and the server goes on
  /// listening. A client's TLS handshake must be over within `HandshakeTimeout`, and its "CLG" must
  /// follow within that time again. While the server serves one connection, TLS clients finish their
  /// handshakes and wait in turn, as clear ones wait in the system's queue.
  const std::optional<TlsServerSettings>& Tls() const noexcept { return tcpServer_.TlsServer(); }
  void SetTls(std::optional<TlsServerSettings> settings) { tcpServer_.SetTlsServer(std::move(settings)); }
  /// The TLS port listened on when TLS has a port of its own (the one the system chose for 0), else -1.
  std::int32_t TlsLocalPort() const noexcept { return tcpServer_.TlsLocalPort(); }

  /// Settings of the decompression of received payloads (among them the cap on the decompressed size).
  const CompressOptions& Compression() const noexcept { return compress_; }
  void SetCompression(const CompressOptions& options) { compress_ = options; }

  /// The port listened on (the one the system chose when 0 was given).
  std::int32_t LocalPort() const noexcept { return tcpServer_.LocalPort(); }
  /// The peer's address: inside `OnConnectRequest` the requesting peer's, else the connected one's.
  std::string RemoteHostIP() const { return tcpServer_.RemoteHostIP(); }
  /// The peer's port, at the same moments as `RemoteHostIP`.
  std::int32_t RemotePort() const noexcept { return tcpServer_.RemotePort(); }
  /// The server's `enSyncState`.
  std::int32_t State() const noexcept { return state_; }
  /// The socket's state (2 listening, 7 connected ...; see SocketControl).
  std::int16_t SocketState() const { return tcpServer_.State(); }

 private:
  void CreateSocketHolder();
  void DestroySocketHolder() noexcept;

  void ConnectionRequest(std::int32_t requestID);
  void DataArrival(std::int32_t bytesTotal);
  void Connect();
  void Close();
  void Error(std::int16_t number, const std::string& description, bool& cancelDisplay);
  void SendProgress(std::int32_t bytesSent, std::int32_t bytesRemaining);
  void SendComplete();

  void HandleFrame(std::uint64_t connection);
  void HandleGet(std::uint64_t connection);
  void HandlePut(std::uint64_t connection);
  void ListenAgain();
  void BeginConnection();
  void EndConnection();
  void NoteEnd(const char* reason);
  void Touch() noexcept;
  void CheckIdle();
  void ForgetFrame() noexcept;
  void UnpackArrivedPayload();
  void RaiseError(const std::string& text);
  void RaiseProgress(std::int64_t transmitted, std::int64_t total, std::string description);
  template <class Body>
  void Trap(const char* prefix, Body&& body);

  EventLoop& loop_;
  SocketControl tcpServer_;
  LoopTimer idleTimer_;
  Events events_;
  CompressOptions compress_;
  std::chrono::milliseconds idleTimeout_{std::chrono::seconds(60)};
  std::chrono::milliseconds handshakeTimeout_{std::chrono::seconds(5)};
  EventLoop::Clock::time_point lastActivity_{};
  EventLoop::Clock::time_point acceptedAt_{};
  std::uint64_t connection_ = 0;  // bumped whenever a connection begins or ends
  // The connection whose complete frame is being handled (its events raised, the loop run once): any byte
  // arriving on it meanwhile runs past that frame.
  std::optional<std::uint64_t> frameInHand_;
  bool replyGoingOut_ = false;  // a "RET" is queued and not all handed to the system yet

  std::int32_t clientIdCheck_ = 0;
  std::int32_t serverIdCheck_ = 0;
  std::unique_ptr<FrameReader> reader_;               // the frame being received
  std::unique_ptr<sync::PayloadUnpacker> unpacking_;  // its payload, decompressed as it arrives
  ByteArray putStorage_;  // the memory of the last put's payload, reused by the next one
  std::int32_t state_ = enSyncState_Idle;
  std::int32_t bytesSent_ = 0;
  // The accepted connection under way, for `OnConnectionEnded`: whether its exchange was done, and the first
  // reason noted for its end.
  bool connected_ = false;
  bool exchanged_ = false;
  std::string endReason_;
};

}  // namespace swmail
