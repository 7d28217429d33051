// SWMail: an event-driven TCP socket control.
//
// One control carries one listener or one connection at a time. Its operations return at once; what they
// start is reported later through the notifications of its `Listener`, which run only while the control's
// `EventLoop` runs and never inside the call that started the operation.
//
// `State` numbers: 0 closed, 1 open, 2 listening, 3 connection pending, 4 resolving host, 5 host resolved,
// 6 connecting, 7 connected, 8 peer is closing, 9 error.
//
// Notifications:
// - `ConnectionRequest(requestID)` while listening: a peer has connected. Inside this notification (and only
//   there) `RemoteHostIP` is the peer's address, and `Accept(requestID)` takes the connection onto this
//   control once `Close` has ended listening. A request that is not accepted before the notification
//   returns is closed at once. A failed accept (no file descriptor left ...) is reported through `Error`,
//   and accepting resumes after a short pause (100 ms), so a lasting failure cannot keep the loop busy.
// - `DataArrival(bytesTotal)`: bytes have arrived; `bytesTotal` is the count waiting for `GetData`.
// - `Connect`: the connection started by `Connect` is made (state 7).
// - `Close`: the peer closed the connection (state 8); call `Close` to finish. A local `Close` raises
// nothing.
// - `Error(number, description, scode, source, helpFile, helpContext, cancelDisplay)`: an operation failed
//   (state 9 for a failed connection). `cancelDisplay` is accepted for compatibility; nothing is displayed.
// - `SendProgress(bytesSent, bytesRemaining)` each time a piece of a frame queued by `SendData` has gone out
//   (`bytesSent` is that piece, `bytesRemaining` what is left of the frame, 0 for its last piece), then
//   `SendComplete` once the frame is out.
//
// Handlers may call any operation of the control, and may destroy it; once destroyed the control raises
// nothing more. Listeners must not throw.
//
// TLS: given `TlsServerSettings` the control's listening port speaks TLS 1.3 (or, with a TLS port of its own,
// that port does and the main one stays clear); given `TlsClientSettings`, `Connect` does. A TLS connection
// is reported by `ConnectionRequest` or `Connect` only once its handshake is done and the peer verified;
// everything else is as in clear. A failed handshake is reported through `Error` (number `sckTlsFailed`,
// the reason in the description): for `Connect` it ends the connection (state 9), while listening the
// control goes on listening. A peer that does not finish its handshake within `TlsHandshakeTimeout` is
// dropped, and at most `MaxTlsHandshakes` handshakes run at once, `MaxTlsHandshakesPerPeer` of them from one
// address: a connection beyond takes the place of another, which is dropped (of its own address when that
// address is at its bound, else any), one whose peer has sent nothing yet before one that has, the oldest
// first.
//
// Connections have Nagle's algorithm turned off; a frame queued by `SendData` goes out in as few writes as
// the system takes (one for anything up to `kSendPiece` bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "swmail/byte_array.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/export.hpp"
#include "swmail/tls.hpp"

namespace swmail {

enum SocketState : std::int16_t {
  sckClosed = 0,
  sckOpen = 1,
  sckListening = 2,
  sckConnectionPending = 3,
  sckResolvingHost = 4,
  sckHostResolved = 5,
  sckConnecting = 6,
  sckConnected = 7,
  sckClosing = 8,
  sckError = 9,
};

/// Error numbers of the control (raised as `Error` by its operations, or carried by its `Error`
/// notification); system failures use the conventional socket numbers (10048 address in use, 10060 timed
/// out, 10061 refused, 11001 host not found ...).
enum SocketErrorNumber : std::int32_t {
  sckInvalidArgument = 5,  ///< a bad argument (unknown request, unsupported protocol, bad address)
  sckWrongState = 40006,   ///< the operation does not fit the control's state (sending while not connected)
  sckInvalidOperation = 40020,  ///< the control must be closed for this operation
  sckTlsFailed = 10500          ///< a TLS handshake failed or the peer's certificate was refused
};

class SWMAIL_API SocketControl final {
 public:
  struct Listener {
    std::function<void(std::int32_t requestID)> ConnectionRequest;
    std::function<void(std::int32_t bytesTotal)> DataArrival;
    std::function<void()> Connect;
    std::function<void()> Close;
    std::function<void(std::int16_t number, const std::string& description, std::int32_t scode,
                       const std::string& source, const std::string& helpFile, std::int32_t helpContext,
                       bool& cancelDisplay)>
        Error;
    std::function<void(std::int32_t bytesSent, std::int32_t bytesRemaining)> SendProgress;
    std::function<void()> SendComplete;
  };

  /// Largest piece handed to the system in one write.
  static constexpr std::size_t kSendPiece = 1 << 20;

  explicit SocketControl(EventLoop& loop = EventLoop::ForThisThread());
  ~SocketControl();
  SocketControl(const SocketControl&) = delete;
  SocketControl& operator=(const SocketControl&) = delete;

  /// Replaces the notification slots.
  void SetListener(Listener listener);

  /// 0 TCP; the only protocol supported (anything else throws `Error` 5).
  std::int32_t Protocol() const noexcept;
  void SetProtocol(std::int32_t protocol);

  std::int16_t State() const;
  std::string Name() const;
  void SetName(std::string name);

  /// The port to listen on (0: chosen by the system). After `Listen` it holds the port really bound, so a
  /// later `Listen` uses the same one.
  std::int32_t LocalPort() const noexcept;
  void SetLocalPort(std::int32_t port);

  /// The numeric address `Listen` binds; empty (the default) for all interfaces (IPv6 and IPv4 where the
  /// system has both).
  const std::string& BindAddress() const noexcept;
  void SetBindAddress(std::string address);

  /// TLS of the listening side (see above); none by default. The next `Listen` reads the files (refusing
  /// settings it cannot use with `Error` 5) and later ones keep what it read, until the settings are set
  /// again (which also sets `TlsLocalPort` from them).
  void SetTlsServer(std::optional<TlsServerSettings> settings);
  const std::optional<TlsServerSettings>& TlsServer() const noexcept;
  /// TLS of `Connect`; none by default. Read by the next `Connect` (`Error` 5 for unusable settings), and
  /// kept for later ones until set again.
  void SetTlsClient(std::optional<TlsClientSettings> settings);
  const std::optional<TlsClientSettings>& TlsClient() const noexcept;
  /// The TLS port of its own (see `TlsServerSettings::port`), -1 when there is none. After `Listen` it holds
  /// the port really bound, as `LocalPort` does.
  std::int32_t TlsLocalPort() const noexcept;
  void SetTlsLocalPort(std::int32_t port);
  /// How long a listening control waits for a peer's TLS handshake; 60 s by default. Must be positive.
  std::chrono::milliseconds TlsHandshakeTimeout() const noexcept;
  void SetTlsHandshakeTimeout(std::chrono::milliseconds timeout);
  /// Whether the current connection speaks TLS.
  bool Secure() const noexcept;

  /// Handshakes a listening control runs at once at most, by default.
  static constexpr std::size_t kMaxTlsHandshakes = 16;
  /// How many TLS handshakes run at once at most, in all and from one peer address (see above); both 16 by
  /// default, both at least 1 (else `Error` 5).
  std::size_t MaxTlsHandshakes() const noexcept;
  std::size_t MaxTlsHandshakesPerPeer() const noexcept;
  void SetMaxTlsHandshakes(std::size_t total, std::size_t perPeer);

  /// The peer's numeric address (IPv4-mapped addresses shown as plain IPv4): of a pending request inside
  /// `ConnectionRequest`, else of the connection; empty when there is none.
  std::string RemoteHostIP() const;
  /// The peer's port, at the same moments as `RemoteHostIP`.
  std::int32_t RemotePort() const noexcept;

  /// While true, ending listening (by `Close`, or by taking a connection after `Close`) keeps the listening
  /// socket open without taking connections: peers that connect meanwhile wait in the system's queue
  /// instead of being refused, and the next `Listen` on the same port and address takes them up in the
  /// order they came. Setting it to false, a `Listen` elsewhere, a `Connect` or the end of the control
  /// closes a kept socket. False by default.
  bool KeepListeningSocket() const noexcept;
  void SetKeepListeningSocket(bool keep);

  /// Whether `Listen` lets other sockets (of this process or others) listen on the same port and address
  /// at once (SO_REUSEPORT), the system sharing the incoming connections among them; false by default.
  bool ReusePort() const noexcept;
  void SetReusePort(bool reuse) noexcept;

  /// Starts listening on `LocalPort` (address reuse on, so a port just closed can be taken again), and on
  /// `TlsLocalPort` when there is one. The control must be closed; a failure to bind throws `Error`.
  void Listen();
  /// Takes the connection of a `ConnectionRequest` notification; the control must be closed.
  void Accept(std::int32_t requestID);
  /// Takes the connection of `listener`'s `ConnectionRequest` notification onto this control, which must be
  /// closed and run on the same loop; `listener` goes on listening. This is how one listener serves several
  /// connections at once, each on a control of its own.
  void AcceptFrom(SocketControl& listener, std::int32_t requestID);
  /// Starts resolving `host` and connecting to `port`; ends with `Connect` or `Error`. The control must be
  /// closed.
  void Connect(const std::string& host, std::int32_t port);

  /// The most bytes the outgoing queue holds: a frame that would take the queue past it is refused with
  /// `Error` 10055, unless nothing else waits (so one frame of any size can go). 64 MiB by default.
  static constexpr std::size_t kDefaultMaxOutgoingBytes = std::size_t{64} << 20;
  std::size_t MaxOutgoingBytes() const noexcept;
  void SetMaxOutgoingBytes(std::size_t bytes) noexcept;

  /// Queues `data` to be sent as one frame; the control must be connected (else `Error` 40006), and the
  /// outgoing queue must have room for it (see `MaxOutgoingBytes`).
  void SendData(const ByteArray& data);
  /// The same, taking over `data` instead of copying it.
  void SendData(ByteArray&& data);
  /// Hands over every byte that has arrived and not been taken yet.
  void GetData(ByteArray& data);
  /// Ends the listener or connection and drops what was queued or unread; raises no notification.
  void Close();
  /// As `Close`, but a connection ends with a reset instead of an orderly close: the peer learns that what
  /// it sent was not taken.
  void CloseWithReset();
  /// True once the peer has ended the connection with a reset rather than an orderly close (seen by a read
  /// or a write); false again after `Close`.
  bool PeerReset() const noexcept;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace swmail
