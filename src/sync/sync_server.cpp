#include "swmail/sync_server.hpp"

#include <algorithm>
#include <vector>

#include "swmail/error.hpp"
#include "swmail/shared_utilities.hpp"
#include "swmail/zip_mem.hpp"
#include "sync/proxy_header.hpp"
#include "sync/server_connection.hpp"
#include "sync/sync_common.hpp"

namespace swmail {
namespace {

using Stage = sync::ServerConnection::Stage;
using Clock = EventLoop::Clock;

// OnError prefixes, one per method and notification handler.
constexpr const char* kOnStartListening = "Error starting listening - ";
constexpr const char* kOnStopListening = "Error stopping listening - ";
constexpr const char* kOnConnectRequest = "Error on connect request - ";
constexpr const char* kOnDataArrival = "Error on data arrival - ";
constexpr const char* kOnSendProgress = "Error on sending progress event - ";
constexpr const char* kOnSendComplete = "Error on sending complete - ";
constexpr const char* kOnIdle = "Error on idle connection - ";

// Sets the mark of a flag (or pointer) for a scope and puts back the earlier value at its end.
template <class T>
class Marked {
 public:
  Marked(T& slot, T value) : slot_(slot), outer_(slot) { slot_ = value; }
  ~Marked() { slot_ = outer_; }
  Marked(const Marked&) = delete;
  Marked& operator=(const Marked&) = delete;

 private:
  T& slot_;
  T outer_;
};

}  // namespace

CSyncServer::CSyncServer(EventLoop& loop) : loop_(loop), tcpServer_(loop) {
  CreateSocketHolder();
}

CSyncServer::~CSyncServer() {
  DestroySocketHolder();
}

void CSyncServer::CreateSocketHolder() {
  SocketControl::Listener l;
  l.ConnectionRequest = [this](std::int32_t id) { ConnectionRequest(id); };
  l.Error = [this](std::int16_t, const std::string& description, std::int32_t, const std::string&,
                   const std::string&, std::int32_t,
                   bool& cancelDisplay) { ListenerError(description, cancelDisplay); };
  tcpServer_.SetListener(std::move(l));
  tcpServer_.SetProtocol(0);
}

void CSyncServer::DestroySocketHolder() noexcept {
  *alive_ = false;
  try {
    tcpServer_.SetListener({});
    tcpServer_.Close();
    for (auto& [id, c] : connections_) {
      c->ended = true;
      c->socket.SetListener({});
      c->timer.Cancel();
      c->socket.Close();
    }
    connections_.clear();
  } catch (...) {
  }
}

// --- settings --------------------------------------------------------------------------------------------

void CSyncServer::SetIdleTimeout(std::chrono::milliseconds timeout) {
  sync::CheckIdleTimeout(timeout);
  idleTimeout_ = timeout;
}

void CSyncServer::SetHandshakeTimeout(std::chrono::milliseconds timeout) {
  sync::CheckIdleTimeout(timeout);
  handshakeTimeout_ = timeout;
}

void CSyncServer::SetMaxConnections(std::size_t count) {
  if (count < 1)
    ThrowInvalidArgument("MaxConnections must be at least 1");
  maxConnections_ = count;
  LetQueuedIn();
}

void CSyncServer::SetMaxQueued(std::size_t count) {
  if (count < 1)
    ThrowInvalidArgument("MaxQueued must be at least 1");
  maxQueued_ = count;
}

void CSyncServer::SetMaxHandshakes(std::size_t total, std::size_t perPeer) {
  if (total < 1 || perPeer < 1)
    ThrowInvalidArgument("The handshake bounds must be at least 1");
  maxHandshakes_ = total;
  maxHandshakesPerPeer_ = perPeer;
}

void CSyncServer::SetMaxExchangeTime(std::chrono::milliseconds limit) {
  if (limit.count() < 0)
    ThrowInvalidArgument("MaxExchangeTime must not be negative");
  maxExchangeTime_ = limit;
}

// --- what the host reads during events -------------------------------------------------------------------

std::string CSyncServer::RemoteHostIP() const {
  if (raising_)
    return raising_->address;
  std::string pending = tcpServer_.RemoteHostIP();
  if (!pending.empty() || connections_.size() != 1)
    return pending;
  return connections_.begin()->second->address;
}

std::int32_t CSyncServer::RemotePort() const noexcept {
  if (raising_)
    return raising_->port;
  if (const std::int32_t pending = tcpServer_.RemotePort(); pending != 0 || connections_.size() != 1)
    return pending;
  return connections_.begin()->second->port;
}

std::int32_t CSyncServer::State() const noexcept {
  if (raising_)
    return raising_->state;
  if (!listening_)
    return enSyncState_Idle;
  if (exchanges_ == 1) {
    for (const auto& [id, c] : connections_) {
      if (c->stage == Stage::Exchange)
        return c->state;
    }
  }
  return enSyncState_Listening;
}

std::optional<CSyncServer::ConnectionInfo> CSyncServer::Connection() const {
  if (!raising_)
    return std::nullopt;
  ConnectionInfo info;
  info.id = raising_->id;
  info.address = raising_->address;
  info.port = raising_->port;
  info.arrived = raising_->arrived;
  info.waited = std::chrono::duration_cast<std::chrono::milliseconds>(raising_->Waited());
  info.identified = raising_->stage != Stage::Handshake;
  info.secure = raising_->secure;
  return info;
}

// --- events ----------------------------------------------------------------------------------------------

void CSyncServer::RaiseError(const std::string& text) {
  RaiseEvent(events_.OnError, text);
}

void CSyncServer::RaiseProgress(std::int64_t transmitted, std::int64_t total, std::string description) {
  sync::RaiseProgressEvent(events_.OnProgress, transmitted, total, std::move(description));
}

template <class Body>
bool CSyncServer::Trap(const char* prefix, Body&& body) {
  return sync::RunTrapped(
      prefix, [this](const std::string& text) { RaiseError(text); }, std::forward<Body>(body));
}

// --- methods ---------------------------------------------------------------------------------------------

void CSyncServer::StartListening(std::int32_t lngPort, const std::string& strClientId,
                                 const std::string& strServerID) {
  Trap(kOnStartListening, [&] {
    // Both identities are judged before anything changes: an invalid one leaves the server as it was.
    const std::int32_t clientIdCheck = StringChecksum(strClientId);
    const std::int32_t serverIdCheck = StringChecksum(strServerID);
    clientIdCheck_ = clientIdCheck;
    serverIdCheck_ = serverIdCheck;
    EndAll("stopped");
    listening_ = false;
    if (tcpServer_.State() != sckClosed)
      tcpServer_.Close();
    tcpServer_.SetLocalPort(lngPort);
    // The TLS files are read afresh (a renewed certificate takes effect) and its port is the one set.
    if (auto tls = tcpServer_.TlsServer())
      tcpServer_.SetTlsServer(std::move(tls));
    tcpServer_.SetTlsHandshakeTimeout(handshakeTimeout_);
    tcpServer_.SetMaxTlsHandshakes(maxHandshakes_, maxHandshakesPerPeer_);
    tcpServer_.Listen();
    listening_ = true;
  });
}

void CSyncServer::StopListening() {
  Trap(kOnStopListening, [&] {
    listening_ = false;
    EndAll("stopped");
    tcpServer_.Close();
    ByteArray().swap(putStorage_);
  });
}

// --- connections -----------------------------------------------------------------------------------------

CSyncServer::ConnPtr CSyncServer::Find(std::uint64_t id) const {
  const auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

void CSyncServer::ConnectionRequest(std::int32_t requestID) {
  Trap(kOnConnectRequest, [&] {
    const std::string address = tcpServer_.RemoteHostIP();
    const std::int32_t port = tcpServer_.RemotePort();
    // A balancer's connection is judged once its PROXY header says whose it is.
    const bool viaProxy = proxyFrom_ && proxyFrom_(address);
    if (!viaProxy) {
      bool booAccept = false;
      {
        const Marked<const Conn*> none(raising_, nullptr);
        RaiseEvent(events_.OnConnectRequest, booAccept);
      }
      if (!booAccept)
        return;  // the control closes a request that is not accepted
    }
    if (!listening_ || tcpServer_.State() != sckListening)
      return;
    MakeRoomForHandshake(address, !viaProxy);
    auto c = std::make_shared<Conn>(loop_, ++nextId_);
    const std::uint64_t id = c->id;
    SocketControl::Listener l;
    l.DataArrival = [this, id](std::int32_t) { DataArrival(id); };
    l.Close = [this, id] { Closed(id); };
    l.Error = [this, id](std::int16_t, const std::string& description, std::int32_t, const std::string&,
                         const std::string&, std::int32_t,
                         bool& cancelDisplay) { Error(id, description, cancelDisplay); };
    l.SendProgress = [this, id](std::int32_t sent, std::int32_t remaining) {
      SendProgress(id, sent, remaining);
    };
    l.SendComplete = [this, id] { SendComplete(id); };
    c->socket.SetListener(std::move(l));
    c->socket.AcceptFrom(tcpServer_, requestID);
    c->address = address;
    c->port = port;
    c->secure = c->socket.Secure();
    c->arrived = std::chrono::system_clock::now();
    c->Touch();
    c->acceptedAt = c->lastActivity;
    c->awaitingProxy = viaProxy;
    connections_.emplace(id, c);
    Arm(c);
  });
}

// Raises OnConnectRequest for a connection whose PROXY header has told who it is; false when declined
// (then it is closed at once, as any connection declined).
bool CSyncServer::Admit(const ConnPtr& c) {
  bool booAccept = false;
  {
    const Marked<const Conn*> raising(raising_, c.get());
    Trap(kOnConnectRequest, [&] { RaiseEvent(events_.OnConnectRequest, booAccept); });
  }
  if (!booAccept && !c->ended) {
    c->declined = true;
    End(c, "declined", false);
  }
  return booAccept && !c->ended;
}

// Takes the PROXY header off the front of a balancer's connection; false while it is not whole yet or when
// the connection was dropped. `arrival` is left with the connection's own bytes after it.
bool CSyncServer::TakeProxyHeader(const ConnPtr& c, ByteArray& arrival) {
  c->proxyBytes.insert(c->proxyBytes.end(), arrival.begin(), arrival.end());
  arrival.clear();
  sync::ProxyHeader header;
  const sync::ProxyStatus status = sync::ParseProxyHeader(c->proxyBytes, header);
  if (status == sync::ProxyStatus::NeedMore)
    return false;
  if (status == sync::ProxyStatus::Invalid) {
    End(c, "bad proxy header", true);
    return false;
  }
  if (header.proxied) {
    c->address = header.address;
    c->port = header.port;
  }
  arrival.assign(c->proxyBytes.begin() + static_cast<std::ptrdiff_t>(header.length), c->proxyBytes.end());
  ByteArray().swap(c->proxyBytes);
  c->awaitingProxy = false;
  c->heard = false;  // nothing of its own yet, unless it follows at once
  return Admit(c);
}

// Room for a newcomer from `address` among the connections not yet identified (see MaxHandshakes).
// (The bound per address does not hold for a balancer's connections, whose stores are told apart later.)
void CSyncServer::MakeRoomForHandshake(const std::string& address, bool perPeer) {
  std::size_t total = 0, fromPeer = 0;
  for (const auto& [id, c] : connections_) {
    if (c->stage != Stage::Handshake)
      continue;
    ++total;
    fromPeer += c->address == address ? 1 : 0;
  }
  const bool ownBound = perPeer && fromPeer >= maxHandshakesPerPeer_;
  if (!ownBound && total < maxHandshakes_)
    return;
  ConnPtr victim;
  for (const auto& [id, c] : connections_) {
    if (c->stage != Stage::Handshake || (ownBound && c->address != address))
      continue;
    if (!victim)
      victim = c;
    if (!c->heard) {
      victim = c;
      break;
    }
  }
  if (victim)
    End(victim, "dropped for a newer connection", false);
}

void CSyncServer::ListenerError(const std::string& description, bool& cancelDisplay) {
  cancelDisplay = true;
  RaiseError(description);
}

void CSyncServer::DataArrival(std::uint64_t id) {
  const ConnPtr c = Find(id);
  if (!c)
    return;
  c->Touch();
  if (c->frameInHand || c->replyGoingOut || c->storing || c->stage == Stage::Queued) {
    // Bytes past a complete frame that is still being handled or stored, bytes while the reply to a get is
    // still going out (a client that asks again without reading would have a copy of the source queued for
    // each ask), or bytes from a client told to wait for its "RSP": an overrun like any other. The
    // connection is dropped; a frame in hand is still handled once.
    ByteArray ignored;
    c->socket.GetData(ignored);
    End(c, "bad frame", false);
    return;
  }
  ByteArray arrival;
  c->socket.GetData(arrival);
  if (c->awaitingProxy && (!TakeProxyHeader(c, arrival) || arrival.empty()))
    return;
  c->heard = true;
  const bool handled = Trap(kOnDataArrival, [&] {
    const bool complete = sync::ReadArrival(c->socket, c->reader, arrival, c->state);
    UnpackArrivedPayload(*c);
    if (complete) {
      const Marked<bool> inHand(c->frameInHand, true);
      HandleFrame(c);
    } else if (c->socket.State() == sckClosed) {
      End(c, "bad frame", false);  // an overrun: the frame routine dropped the connection
    }
  });
  // After any failure on this connection it is of no more use: drop it with a reset, which tells a client
  // that its data was not taken (an orderly close means it was).
  if (!handled)
    End(c, c->failure.empty() ? "bad frame" : c->failure.c_str(), true);
}

// The host may restart or stop the server from inside any event (which ends the connection): the handling
// then stops, except that a complete put is still delivered.
void CSyncServer::HandleFrame(const ConnPtr& c) {
  const std::string command = c->reader.Command();
  {
    const Marked<const Conn*> raising(raising_, c.get());
    RaiseProgress(c->reader.Received(), c->reader.Length(), "Receiving...");
  }
  if (command == "PUT") {
    HandlePut(c);
    return;
  }
  if (c->ended)
    return;
  if (command == "CLG") {
    if (c->reader.CarriesChecksum(serverIdCheck_))
      Identified(c);
    else
      End(c, "wrong handshake", false);  // a rejected challenge is not reported through OnError
  } else if (command == "GET") {
    HandleGet(c);
  } else {
    c->reader.Reset();
  }
}

// A client that has proven its identity takes a free exchange, or waits for one in turn.
void CSyncServer::Identified(const ConnPtr& c) {
  c->reader.Reset();
  c->unpacking.reset();
  if (exchanges_ < maxConnections_ && queue_.empty()) {
    BeginExchange(c);
  } else if (queue_.size() < maxQueued_) {
    c->stage = Stage::Queued;
    c->queuedAt = Clock::now();
    queue_.push_back(c->id);
    Arm(c);
  } else {
    End(c, "queue full", true);
  }
}

void CSyncServer::BeginExchange(const ConnPtr& c) {
  const auto now = Clock::now();
  if (c->stage == Stage::Queued) {
    c->waited = now - c->queuedAt;
    queue_.erase(std::remove(queue_.begin(), queue_.end(), c->id), queue_.end());
  }
  c->stage = Stage::Exchange;
  ++exchanges_;
  c->exchangeAt = now;
  c->lastActivity = now;
  c->state = enSyncState_Authenticated;
  const bool answered = Trap(kOnDataArrival, [&] { sync::SendFrameOwned(c->socket, "RSP", clientIdCheck_); });
  if (!answered) {
    End(c, "bad frame", true);
    return;
  }
  Arm(c);
}

// Hands the exchanges that are free to the clients waiting, in the order they came.
void CSyncServer::LetQueuedIn() {
  while (listening_ && exchanges_ < maxConnections_ && !queue_.empty()) {
    const ConnPtr next = Find(queue_.front());
    if (!next || next->ended) {
      queue_.pop_front();
      continue;
    }
    BeginExchange(next);
  }
}

void CSyncServer::HandleGet(const ConnPtr& c) {
  // A reply needs memory of its own (the source, the compressed frame): what the last put left is given
  // back first, for the reply to use.
  ByteArray().swap(putStorage_);
  ByteArray data = c->reader.TakePayload();
  const Marked<const Conn*> raising(raising_, c.get());
  std::shared_ptr<const ByteArray> packed;
  const auto packedSource = events_.OnSourcePacked;
  if (packedSource)
    packedSource(packed);
  else
    RaiseEvent(events_.OnSource, data);
  if (c->ended)
    return;
  c->state = enSyncState_SendingData;
  RaiseProgress(0, 0, "Compressing...");
  if (c->ended)
    return;
  loop_.PumpOnce();
  if (c->ended)
    return;
  if (!packedSource) {
    CompressBytes(data, enZipMemType_Zip, compress_);
  } else if (packed) {
    // The frame is made in a copy of its own, with room for the header in front.
    data.reserve(packed->size() + kFrameHeaderSize);
    data.assign(packed->begin(), packed->end());
  }
  RaiseProgress(0, 0, "Sending...");
  if (c->ended)
    return;
  sync::SendFrameOwned(c->socket, "RET", std::move(data));
  c->replyGoingOut = true;
  c->reader.Reset();
}

void CSyncServer::HandlePut(const ConnPtr& c) {
  // The payload leaves the record before the loop runs: a notification in between may reset the record, and
  // the data, complete as it is, must not be lost or replaced by an empty array. It was decompressed while
  // it arrived; what is left is to learn whether it ended well.
  std::unique_ptr<sync::PayloadUnpacker> unpacker = std::move(c->unpacking);
  const Marked<const Conn*> raising(raising_, c.get());
  RaiseProgress(c->reader.Received(), c->reader.Length(), "Decompressing...");
  loop_.PumpOnce();
  ByteArray data = unpacker ? unpacker->Finish() : ByteArray();
  unpacker.reset();
  c->reader.Reset();
  if (c->streamSink) {
    c->storing = true;
    std::weak_ptr<bool> alive = alive_;
    const std::uint64_t id = c->id;
    EndStream(*c, true, [this, alive, id](const std::string& failure) {
      if (const auto live = alive.lock(); live && *live)
        Stored(id, failure);
    });
    return;
  }
  if (auto deferred = events_.OnSinkDeferred) {
    c->storing = true;
    std::weak_ptr<bool> alive = alive_;
    const std::uint64_t id = c->id;
    deferred(std::move(data), [this, alive, id](const std::string& failure) {
      if (const auto live = alive.lock(); live && *live)
        Stored(id, failure);
    });
    return;
  }
  try {
    RaiseEvent(events_.OnSink, data);
  } catch (...) {
    c->failure = "store failed";
    throw;
  }
  // The array's memory serves the next put, whose pages are then already there (what the host left in it
  // is dropped then); a server that stopped listening keeps none.
  if (listening_)
    putStorage_ = std::move(data);
  c->exchanged = true;
  End(c, "", false);
}

// The end of a deferred store: the client learns now whether its data was taken.
void CSyncServer::Stored(std::uint64_t id, const std::string& failure) {
  const ConnPtr c = Find(id);
  if (!c || !c->storing)
    return;
  c->storing = false;
  if (failure.empty()) {
    c->exchanged = true;
    End(c, "", false);
    return;
  }
  {
    const Marked<const Conn*> raising(raising_, c.get());
    RaiseError(kOnDataArrival + failure);
  }
  End(c, "store failed", true);
}

// A put's payload is decompressed arrival by arrival, so that its compressed bytes never pile up.
void CSyncServer::UnpackArrivedPayload(Conn& c) {
  if (c.reader.Command() != "PUT")
    return;
  if (!c.unpacking && events_.OnSinkStream) {
    std::shared_ptr<ByteSink> sink;
    {
      const Marked<const Conn*> raising(raising_, &c);
      RaiseEvent(events_.OnSinkStream, sink);
    }
    if (!sink) {
      c.failure = "store failed";
      ThrowError(kErrPathAccess, "the host took no put", "CSyncServer");
    }
    c.streamSink = std::move(sink);
    c.unpacking = std::make_unique<sync::PayloadUnpacker>(compress_, *c.streamSink);
  }
  if (!c.unpacking)
    c.unpacking = std::make_unique<sync::PayloadUnpacker>(compress_, std::move(putStorage_));
  try {
    c.unpacking->Consume(c.reader);
  } catch (...) {
    if (c.streamSink)
      c.failure = "store failed";
    throw;
  }
}

// Hands a streamed put's sink back to the host, once: complete to be made durable, else to be dropped.
void CSyncServer::EndStream(Conn& c, bool complete, std::function<void(const std::string&)> done) {
  std::shared_ptr<ByteSink> sink = std::move(c.streamSink);
  c.streamSink.reset();
  if (!sink)
    return;
  c.unpacking.reset();  // it writes to the sink
  if (!done)
    done = [](const std::string&) {};
  const Marked<const Conn*> raising(raising_, &c);
  RaiseEvent(events_.OnSinkStreamEnd, sink, complete, done);
}

void CSyncServer::Closed(std::uint64_t id) {
  const ConnPtr c = Find(id);
  if (!c)
    return;
  // A put in hand is handled, and stored, before the connection ends.
  if ((c->frameInHand && c->reader.Command() == "PUT") || c->storing)
    return;
  std::string who = c->socket.PeerReset() ? "reset by the client" : "closed by the client";
  std::string reason;
  if (c->stage == Stage::Handshake)
    reason = who + " before the handshake";
  else if (c->stage == Stage::Queued)
    reason = "gave up in the queue";
  else if (c->state == enSyncState_SendingData)
    reason = who + " during the reply";
  else if (c->reader.Command() == "PUT")
    reason = who + " during the put";
  else
    reason = who + " after the handshake";
  End(c, reason.c_str(), false);
}

void CSyncServer::Error(std::uint64_t id, const std::string& description, bool& cancelDisplay) {
  cancelDisplay = true;
  const ConnPtr c = Find(id);
  if (!c)
    return;
  {
    const Marked<const Conn*> raising(raising_, c.get());
    RaiseError(description);
  }
  End(c, "connection failed", false);
}

void CSyncServer::SendProgress(std::uint64_t id, std::int32_t bytesSent, std::int32_t bytesRemaining) {
  const ConnPtr c = Find(id);
  if (!c)
    return;
  c->Touch();
  const Marked<const Conn*> raising(raising_, c.get());
  Trap(kOnSendProgress, [&] {
    sync::CountSendProgress(c->state, c->bytesSent, bytesSent, bytesRemaining, events_.OnProgress);
  });
}

void CSyncServer::SendComplete(std::uint64_t id) {
  const ConnPtr c = Find(id);
  if (!c)
    return;
  c->Touch();
  if (c->state == enSyncState_SendingData) {
    c->replyGoingOut = false;
    c->exchanged = true;
  }
  Trap(kOnSendComplete, [&] {
    if (!c->frameInHand)
      c->reader.Reset();
  });
}

// Ends a connection once: closes it (with a reset to say that what it sent was not taken), gives its
// exchange or its place in the queue to the next client, and raises OnConnectionEnded.
void CSyncServer::End(const ConnPtr& c, const char* reason, bool reset) {
  if (c->ended)
    return;
  c->ended = true;
  const std::string outcome = c->exchanged ? std::string() : std::string(reason);
  c->timer.Cancel();
  if (c->stage == Stage::Queued) {
    c->waited = Clock::now() - c->queuedAt;
    queue_.erase(std::remove(queue_.begin(), queue_.end(), c->id), queue_.end());
  }
  if (c->stage == Stage::Exchange)
    --exchanges_;
  EndStream(*c, false, nullptr);  // a put cut off: what was written is dropped
  // A put still being stored has not been taken: the client must not read an orderly close as taken.
  if (reset || (c->storing && !c->exchanged))
    c->socket.CloseWithReset();
  else
    c->socket.Close();
  c->unpacking.reset();
  connections_.erase(c->id);
  if (!c->declined) {
    const Marked<const Conn*> raising(raising_, c.get());
    RaiseEvent(events_.OnConnectionEnded, outcome);
  }
  LetQueuedIn();
}

void CSyncServer::EndAll(const char* reason) {
  std::vector<ConnPtr> all;
  for (const auto& [id, c] : connections_)
    all.push_back(c);
  for (const ConnPtr& c : all)
    End(c, reason, false);
  queue_.clear();
}

// --- deadlines -------------------------------------------------------------------------------------------

void CSyncServer::Arm(const ConnPtr& c) {
  const std::uint64_t id = c->id;
  const auto first = std::min(
      {idleTimeout_, handshakeTimeout_, maxExchangeTime_.count() > 0 ? maxExchangeTime_ : idleTimeout_});
  c->timer.Start(sync::ClockDuration(first), [this, id] { CheckDeadlines(id); });
}

// A connection is dropped once it has been silent for the idle timeout, once the handshake deadline has
// passed without an accepted challenge, once its exchange has run past its longest time, or once it has
// waited in the queue for the idle timeout.
void CSyncServer::CheckDeadlines(std::uint64_t id) {
  const ConnPtr c = Find(id);
  if (!c)
    return;
  const auto now = Clock::now();
  const auto never = Clock::time_point::max();
  const bool queued = c->stage == Stage::Queued;
  const auto idle =
      c->storing ? never : sync::DeadlineAfter(queued ? c->queuedAt : c->lastActivity, idleTimeout_);
  const auto handshake =
      c->stage == Stage::Handshake ? sync::DeadlineAfter(c->acceptedAt, handshakeTimeout_) : never;
  const auto exchange = c->stage == Stage::Exchange && maxExchangeTime_.count() > 0 && !c->storing
                            ? sync::DeadlineAfter(c->exchangeAt, maxExchangeTime_)
                            : never;
  const auto next = std::min({idle, handshake, exchange});
  if (next > now) {
    if (next != never)
      c->timer.Start(next - now, [this, id] { CheckDeadlines(id); });
    return;
  }
  const Marked<const Conn*> raising(raising_, c.get());
  if (handshake <= now) {
    RaiseError(kOnIdle + sync::NoChallengeText(handshakeTimeout_));
    End(c, "handshake deadline", false);
  } else if (exchange <= now) {
    RaiseError(kOnIdle + sync::CallTooLongText(maxExchangeTime_));
    End(c, "exchange deadline", true);
  } else if (queued) {
    RaiseError(kOnIdle + sync::QueueTooLongText(idleTimeout_));
    End(c, "queue timeout", true);
  } else {
    RaiseError(kOnIdle + sync::PeerTimedOutText(idleTimeout_));
    End(c, "idle timeout", false);
  }
}

}  // namespace swmail
