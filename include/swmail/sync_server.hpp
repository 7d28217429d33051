// SWMail: the sync server, which waits for CSyncClients of other installations and exchanges one byte array
// with each per connection.
//
// The host calls `StartListening` with a port and the identifier pair, then serves the events: it accepts or
// declines each connection (`OnConnectRequest`), takes the bytes a client puts (`OnSink`, or
// `OnSinkDeferred` for a store that runs elsewhere), supplies the bytes a client gets (`OnSource`) and
// follows progress (`OnProgress`) and failures (`OnError`).
//
// Exchanges at once: `MaxConnections`, one by default. A connection counts as an exchange only once its
// client has identified itself (an accepted "CLG"); until then it is a handshake, read side by side with
// the others and bounded in number (`MaxHandshakes`, in all and per peer address), so that connections that
// say nothing never keep an identified client out. An identified client finds a free exchange at once or
// waits, answered with "RSP" only when its turn comes, in a queue of `MaxQueued` (first come, first served);
// a client that finds the queue full is dropped with a reset. Descriptors: the server holds at most
// MaxConnections + MaxQueued + 2 * MaxHandshakes (TLS handshakes are bounded apart) connections and its
// listeners.
//
// Threads and callbacks: everything runs on the thread of the server's `EventLoop`, and the events are raised
// synchronously from the sockets' notifications, one at a time, which run only while that loop runs. Inside
// an event of a connection, `RemoteHostIP`, `RemotePort` and `Connection` describe that connection. The
// methods never raise events themselves except `OnError` for their own failure. Handlers may call
// `StartListening` and `StopListening` (which end every connection: a get is not answered, a complete put is
// still handed to `OnSink`) but must not destroy the server; destroy it after the loop call that raised the
// event has returned (or from a task posted to the loop).
//
// Deadlines: a connection on which nothing has happened for `IdleTimeout`, or that has not sent an accepted
// "CLG" within `HandshakeTimeout` of being accepted, is dropped (reported through `OnError`); so is an
// exchange that runs past `MaxExchangeTime` (none by default), and a client that waited in the queue for
// `IdleTimeout`. A connection the host declines is closed at once. After any failure on a connection (a frame
// the server does not accept, a frame that runs past its length, a failed decompression) the server drops
// that connection with a reset.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "swmail/compress.hpp"
#include "swmail/compress_stream.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/export.hpp"
#include "swmail/socket_control.hpp"
#include "swmail/sync_state.hpp"

namespace swmail {

namespace sync {
struct ServerConnection;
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
    /// Instead of `OnSink` when set: the bytes of a put, handed over to be stored elsewhere (on a worker
    /// thread, say) while the server goes on serving. Call `done` once, on the server's loop thread (post it
    /// there with `EventLoop::Post`), with "" once the data is safely stored, or else with the reason; only
    /// then is the client answered: an orderly close when stored, a reset when not (the reason is reported
    /// through `OnError`). `done` may be called after the server is gone; it then does nothing.
    std::function<void(ByteArray&& bytData, std::function<void(const std::string& failure)> done)>
        OnSinkDeferred;
    /// Instead of `OnSink` and `OnSinkDeferred` when set: where a put's bytes go as they are decoded, so
    /// that no put is ever held whole in memory. Raised when a put's frame begins, with `sink` null: set it
    /// (left null, or a sink whose `Write` throws, fails the put with a reset). `OnSinkStreamEnd` follows
    /// once for every sink given: with complete true when the whole payload was written and checked, and
    /// the host then makes it durable and calls `done` as for `OnSinkDeferred`; with complete false when the
    /// put failed or was cut off (`done` then does nothing), and the host drops what was written.
    std::function<void(std::shared_ptr<ByteSink>& sink)> OnSinkStream;
    std::function<void(std::shared_ptr<ByteSink>& sink, bool complete,
                       std::function<void(const std::string& failure)> done)>
        OnSinkStreamEnd;
    /// Empty on entry; fill it with the bytes to return to a client that gets.
    std::function<void(ByteArray& bytData)> OnSource;
    /// Instead of `OnSource` when set: the host supplies the reply already compressed, as `CompressBytes`
    /// makes it (one zstd frame; empty for empty data), shared so that one compressed copy serves every
    /// client that gets the same data. Empty (null) on entry; left null, the reply is empty. The progress
    /// events of the get are the same.
    std::function<void(std::shared_ptr<const ByteArray>& packed)> OnSourcePacked;
    /// False on entry; set it to true to accept the connection. `RemoteHostIP` is the peer's address.
    std::function<void(bool& booAccept)> OnConnectRequest;
    /// Progress of the exchange: counts and a text ("Receiving...", "Sending...", "<n> bytes sent " ...).
    std::function<void(std::int32_t lngBytesTransmitted, std::int32_t lngBytesTotal,
                       std::string& strDescription)>
        OnProgress;
    /// An accepted connection has ended, after its other events (`Connection` still describes it). strOutcome
    /// is empty when its put was stored or its get was answered in full; else it says why the connection
    /// ended: "wrong handshake" (the client's identifier did not match), "handshake deadline", "idle
    /// timeout", "exchange deadline", "queue timeout", "queue full", "bad frame", "store failed", "connection
    /// failed" (a socket error), "stopped", "dropped for a newer connection" (a handshake that made room), or
    /// what the client did, "gave up in the queue", "closed by the client before the handshake", "closed by
    /// the client after the handshake" (our "RSP" not followed by a request: either side's identifier did not
    /// match, or the client stopped), "closed by the client during the put", "closed by the client during the
    /// reply" (and "reset by the client ..." for the same moments when it ended with a reset).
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

  /// Exchanges served at once (identified clients answered and not yet done); 1 by default. At least 1
  /// (else `Error` 5). Taken up at once: a larger number lets queued clients in.
  std::size_t MaxConnections() const noexcept { return maxConnections_; }
  void SetMaxConnections(std::size_t count);

  /// Identified clients that may wait for an exchange; 64 by default. At least 1 (else `Error` 5).
  std::size_t MaxQueued() const noexcept { return maxQueued_; }
  void SetMaxQueued(std::size_t count);

  /// Connections that have not identified themselves yet, in all and from one peer address; 256 and 64 by
  /// default (stores behind one address translation share an address: a burst of them must fit) (TLS
  /// handshakes are bounded by the same numbers on their own). A connection beyond takes the place of
  /// another, which is dropped: one of its own address when that address is at its bound, else any; one that
  /// has sent nothing before one that has; the oldest first. Both at least 1 (else `Error` 5); read by
  /// `StartListening`.
  std::size_t MaxHandshakes() const noexcept { return maxHandshakes_; }
  std::size_t MaxHandshakesPerPeer() const noexcept { return maxHandshakesPerPeer_; }
  void SetMaxHandshakes(std::size_t total, std::size_t perPeer);

  /// The longest one exchange may take, from its "RSP" to its end, however active its client (0, the
  /// default: no limit), so that a client that trickles its bytes holds its exchange for a bounded time.
  /// Must not be negative (else `Error` 5).
  std::chrono::milliseconds MaxExchangeTime() const noexcept { return maxExchangeTime_; }
  void SetMaxExchangeTime(std::chrono::milliseconds limit);

  /// The connection whose event is being raised (outside events: nothing).
  struct ConnectionInfo {
    std::uint64_t id = 0;  ///< unique for the server's life, in the order the connections came
    std::string address;   ///< the peer's numeric address
    std::int32_t port = 0;
    std::chrono::system_clock::time_point arrived;  ///< when it was accepted
    /// Time spent waiting in the queue for an exchange (so far, or in all once it has one or has ended).
    std::chrono::milliseconds waited{0};
    bool identified = false;  ///< its "CLG" was accepted
    bool secure = false;      ///< it speaks TLS
  };
  std::optional<ConnectionInfo> Connection() const;

  /// The numeric address to listen on; empty (the default) for all interfaces. Used by `StartListening`.
  const std::string& BindAddress() const noexcept { return tcpServer_.BindAddress(); }
  void SetBindAddress(std::string address) { tcpServer_.SetBindAddress(std::move(address)); }

  /// Whether several servers (in this process or others) may listen on the same port at once, the system
  /// sharing the connections among them (SO_REUSEPORT); false by default. Used by `StartListening`.
  bool ReusePort() const noexcept { return tcpServer_.ReusePort(); }
  void SetReusePort(bool reuse) noexcept { tcpServer_.SetReusePort(reuse); }

  /// Which peers are load balancers that put a PROXY protocol header (version 1 or 2, as HAProxy's
  /// send-proxy and send-proxy-v2 write it) in front of each connection; none by default. A connection
  /// from such a peer is judged by the address the header gives: `OnConnectRequest` is raised once the
  /// header has come (a header that does not come in time, or is malformed, drops the connection), and
  /// `RemoteHostIP`, `RemotePort` and `Connection` tell the store's address, not the balancer's. A
  /// connection from any other peer that starts with a PROXY header is refused as a bad frame. Read when a
  /// connection arrives.
  void SetProxyFrom(std::function<bool(const std::string& address)> trusted) {
    proxyFrom_ = std::move(trusted);
  }

  /// TLS for the connections (see swmail/tls.hpp); none (clear text) by default. `StartListening` reads the
  /// files (so it takes up a renewed certificate; listening again after each connection does not), and
  /// reports settings it cannot use through `OnError` and then does not listen. With a TLS port of its
  /// own (`TlsServerSettings::port`) the server listens in clear on the `StartListening` port and with TLS
  /// on that one at once, the exchanges of both counting together. Inside TLS the exchange is the same as
  /// in clear; a failed TLS handshake is reported through `OnError` with its reason, and the server goes on
  /// listening. A client's TLS handshake must be over within `HandshakeTimeout`, and its "CLG" must
  /// follow within that time again.
  const std::optional<TlsServerSettings>& Tls() const noexcept { return tcpServer_.TlsServer(); }
  void SetTls(std::optional<TlsServerSettings> settings) { tcpServer_.SetTlsServer(std::move(settings)); }
  /// The TLS port listened on when TLS has a port of its own (the one the system chose for 0), else -1.
  std::int32_t TlsLocalPort() const noexcept { return tcpServer_.TlsLocalPort(); }

  /// Settings of the decompression of received payloads (among them the cap on the decompressed size).
  const CompressOptions& Compression() const noexcept { return compress_; }
  void SetCompression(const CompressOptions& options) { compress_ = options; }

  /// The port listened on (the one the system chose when 0 was given).
  std::int32_t LocalPort() const noexcept { return tcpServer_.LocalPort(); }
  /// The peer's address: inside `OnConnectRequest` the requesting peer's, inside another event of a
  /// connection that connection's; elsewhere the one exchange's when exactly one is under way, else empty.
  std::string RemoteHostIP() const;
  /// The peer's port, at the same moments as `RemoteHostIP`.
  std::int32_t RemotePort() const noexcept;
  /// The server's `enSyncState`: inside an event of a connection, that connection's; elsewhere Idle when
  /// not listening, else the one exchange's when exactly one is under way, else Listening.
  std::int32_t State() const noexcept;
  /// The listening socket's state (2 listening, 0 closed; see SocketControl).
  std::int16_t SocketState() const { return tcpServer_.State(); }
  /// Connections open now: handshakes, queued clients and exchanges.
  std::size_t ConnectionCount() const noexcept { return connections_.size(); }

 private:
  using Conn = sync::ServerConnection;
  using ConnPtr = std::shared_ptr<Conn>;

  void CreateSocketHolder();
  void DestroySocketHolder() noexcept;

  // Notifications of the listener and of each connection's socket (looked up by id: a connection may have
  // ended meanwhile).
  void ConnectionRequest(std::int32_t requestID);
  void ListenerError(const std::string& description, bool& cancelDisplay);
  void DataArrival(std::uint64_t id);
  void Closed(std::uint64_t id);
  void Error(std::uint64_t id, const std::string& description, bool& cancelDisplay);
  void SendProgress(std::uint64_t id, std::int32_t bytesSent, std::int32_t bytesRemaining);
  void SendComplete(std::uint64_t id);

  ConnPtr Find(std::uint64_t id) const;
  void MakeRoomForHandshake(const std::string& address, bool perPeer);
  bool Admit(const ConnPtr& c);
  bool TakeProxyHeader(const ConnPtr& c, ByteArray& arrival);
  void HandleFrame(const ConnPtr& c);
  void Identified(const ConnPtr& c);
  void BeginExchange(const ConnPtr& c);
  void LetQueuedIn();
  void HandleGet(const ConnPtr& c);
  void HandlePut(const ConnPtr& c);
  void Stored(std::uint64_t id, const std::string& failure);
  void End(const ConnPtr& c, const char* reason, bool reset);
  void EndAll(const char* reason);
  void Arm(const ConnPtr& c);
  void CheckDeadlines(std::uint64_t id);
  void UnpackArrivedPayload(Conn& c);
  void EndStream(Conn& c, bool complete, std::function<void(const std::string&)> done);
  void RaiseError(const std::string& text);
  void RaiseProgress(std::int64_t transmitted, std::int64_t total, std::string description);
  template <class Body>
  bool Trap(const char* prefix, Body&& body);

  EventLoop& loop_;
  SocketControl tcpServer_;  // the listener
  Events events_;
  CompressOptions compress_;
  std::chrono::milliseconds idleTimeout_{std::chrono::seconds(60)};
  std::chrono::milliseconds handshakeTimeout_{std::chrono::seconds(5)};
  std::chrono::milliseconds maxExchangeTime_{0};
  std::size_t maxConnections_ = 1;
  std::size_t maxQueued_ = 64;
  std::size_t maxHandshakes_ = 256;
  std::size_t maxHandshakesPerPeer_ = 64;
  std::function<bool(const std::string&)> proxyFrom_;

  std::map<std::uint64_t, ConnPtr> connections_;  // every open connection, oldest first
  std::deque<std::uint64_t> queue_;               // identified clients waiting for an exchange
  std::size_t exchanges_ = 0;                     // connections holding an exchange
  std::uint64_t nextId_ = 0;
  const Conn* raising_ = nullptr;                               // the connection whose event is being raised
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for deferred stores that outlive us

  std::int32_t clientIdCheck_ = 0;
  std::int32_t serverIdCheck_ = 0;
  ByteArray putStorage_;  // the memory of the last put's payload, reused by the next one
  bool listening_ = false;
};

}  // namespace swmail
