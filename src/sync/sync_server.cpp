#include "swmail/sync_server.hpp"

#include "swmail/error.hpp"
#include "swmail/shared_utilities.hpp"
#include "swmail/zip_mem.hpp"
#include "sync/sync_common.hpp"

namespace swmail {
namespace {

constexpr const char* kSource = "CSyncServer";

// OnError prefixes, one per method and notification handler.
constexpr const char* kOnStartListening = "Error starting listening - ";
constexpr const char* kOnStopListening = "Error stopping listening - ";
constexpr const char* kOnConnectRequest = "Error on connect request - ";
constexpr const char* kOnConnect = "Error on connect  - ";
constexpr const char* kOnDataArrival = "Error on data arrival - ";
constexpr const char* kOnClosed = "Error on closed - ";
constexpr const char* kOnSendProgress = "Error on sending progress event - ";
constexpr const char* kOnSendComplete = "Error on sending complete - ";
constexpr const char* kOnIdle = "Error on idle connection - ";

// Marks the connection whose frame is being handled, and puts back the earlier mark at the end.
class FrameInHand {
 public:
  FrameInHand(std::optional<std::uint64_t>& slot, std::uint64_t connection) : slot_(slot), outer_(slot) {
    slot_ = connection;
  }
  ~FrameInHand() { slot_ = outer_; }
  FrameInHand(const FrameInHand&) = delete;
  FrameInHand& operator=(const FrameInHand&) = delete;

 private:
  std::optional<std::uint64_t>& slot_;
  std::optional<std::uint64_t> outer_;
};

}  // namespace

CSyncServer::CSyncServer(EventLoop& loop)
    : loop_(loop), tcpServer_(loop), idleTimer_(loop), reader_(std::make_unique<FrameReader>()) {
  CreateSocketHolder();
}

CSyncServer::~CSyncServer() {
  DestroySocketHolder();
}

void CSyncServer::CreateSocketHolder() {
  SocketControl::Listener l;
  l.ConnectionRequest = [this](std::int32_t id) { ConnectionRequest(id); };
  l.DataArrival = [this](std::int32_t total) { DataArrival(total); };
  l.Connect = [this] { Connect(); };
  l.Close = [this] { Close(); };
  l.Error = [this](std::int16_t number, const std::string& description, std::int32_t, const std::string&,
                   const std::string&, std::int32_t,
                   bool& cancelDisplay) { Error(number, description, cancelDisplay); };
  l.SendProgress = [this](std::int32_t sent, std::int32_t remaining) { SendProgress(sent, remaining); };
  l.SendComplete = [this] { SendComplete(); };
  tcpServer_.SetListener(std::move(l));
  tcpServer_.SetProtocol(0);
  // Clients that come while one is served wait in the system's queue and are taken in turn.
  tcpServer_.SetKeepListeningSocket(true);
  state_ = enSyncState_Idle;
}

void CSyncServer::DestroySocketHolder() noexcept {
  try {
    tcpServer_.SetListener({});
    idleTimer_.Cancel();
    tcpServer_.Close();
  } catch (...) {
  }
}

void CSyncServer::SetIdleTimeout(std::chrono::milliseconds timeout) {
  sync::CheckIdleTimeout(timeout);
  idleTimeout_ = timeout;
}

void CSyncServer::SetHandshakeTimeout(std::chrono::milliseconds timeout) {
  sync::CheckIdleTimeout(timeout);
  handshakeTimeout_ = timeout;
}

void CSyncServer::RaiseError(const std::string& text) {
  RaiseEvent(events_.OnError, text);
}

void CSyncServer::RaiseProgress(std::int64_t transmitted, std::int64_t total, std::string description) {
  sync::RaiseProgressEvent(events_.OnProgress, transmitted, total, std::move(description));
}

template <class Body>
void CSyncServer::Trap(const char* prefix, Body&& body) {
  sync::RunTrapped(
      prefix, [this](const std::string& text) { RaiseError(text); }, std::forward<Body>(body));
}

// --- connection bookkeeping ------------------------------------------------------------------------------

void CSyncServer::Touch() noexcept {
  lastActivity_ = EventLoop::Clock::now();
}

void CSyncServer::BeginConnection() {
  ++connection_;
  bytesSent_ = 0;
  Touch();
  acceptedAt_ = lastActivity_;
  connected_ = true;
  exchanged_ = false;
  endReason_.clear();
  idleTimer_.Start(sync::ClockDuration(std::min(idleTimeout_, handshakeTimeout_)), [this] { CheckIdle(); });
}

void CSyncServer::EndConnection() {
  ++connection_;
  replyGoingOut_ = false;
  idleTimer_.Cancel();
  if (!connected_)
    return;
  // The record is cleared before the event: a handler that restarts the server ends nothing twice.
  connected_ = false;
  std::string outcome = exchanged_ ? std::string() : endReason_.empty() ? "closed by the client" : endReason_;
  endReason_.clear();
  RaiseEvent(events_.OnConnectionEnded, outcome);
}

// The first reason noted wins: a failure is followed by the drop it causes.
void CSyncServer::NoteEnd(const char* reason) {
  if (connected_ && endReason_.empty())
    endReason_ = reason;
}

// The connection is dropped once it has been silent for the idle timeout, or once the handshake deadline has
// passed without an accepted challenge.
void CSyncServer::CheckIdle() {
  const auto now = EventLoop::Clock::now();
  const auto idleLeft = sync::DeadlineAfter(lastActivity_, idleTimeout_) - now;
  const bool challenged = state_ != enSyncState_Listening;
  const auto handshakeLeft = challenged ? EventLoop::Clock::duration::max()
                                        : sync::DeadlineAfter(acceptedAt_, handshakeTimeout_) - now;
  if (idleLeft.count() > 0 && handshakeLeft.count() > 0) {
    idleTimer_.Start(std::min(idleLeft, handshakeLeft), [this] { CheckIdle(); });
    return;
  }
  NoteEnd(idleLeft.count() > 0 ? "handshake deadline" : "idle timeout");
  if (idleLeft.count() > 0)
    RaiseError(kOnIdle + sync::NoChallengeText(handshakeTimeout_));
  else
    RaiseError(kOnIdle + sync::PeerTimedOutText(idleTimeout_));
  if (state_ != enSyncState_Idle)
    Trap(kOnIdle, [&] { ListenAgain(); });
}

// Drops the connection (if any) and listens again on the same port with a clean record.
void CSyncServer::ListenAgain() {
  if (tcpServer_.State() != sckClosed)
    tcpServer_.Close();
  EndConnection();
  ForgetFrame();
  tcpServer_.Listen();
  state_ = enSyncState_Listening;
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
    NoteEnd("stopped");
    if (tcpServer_.State() != sckClosed)
      tcpServer_.Close();
    EndConnection();
    ForgetFrame();
    tcpServer_.SetLocalPort(lngPort);
    // The TLS files are read afresh (a renewed certificate takes effect) and its port is the one set.
    if (auto tls = tcpServer_.TlsServer())
      tcpServer_.SetTlsServer(std::move(tls));
    tcpServer_.SetTlsHandshakeTimeout(handshakeTimeout_);
    tcpServer_.Listen();
    state_ = enSyncState_Listening;
  });
}

void CSyncServer::StopListening() {
  Trap(kOnStopListening, [&] {
    NoteEnd("stopped");
    EndConnection();
    // Nothing waits in the queue any more: clients that connect now are refused.
    tcpServer_.SetKeepListeningSocket(false);
    tcpServer_.Close();
    tcpServer_.SetKeepListeningSocket(true);
    state_ = enSyncState_Idle;
    ByteArray().swap(putStorage_);
  });
}

// --- socket notifications --------------------------------------------------------------------------------

void CSyncServer::ConnectionRequest(std::int32_t requestID) {
  Trap(kOnConnectRequest, [&] {
    bool booAccept = false;
    auto fn = events_.OnConnectRequest;
    if (fn)
      fn(booAccept);
    if (!booAccept)
      return;  // the control closes a request that is not accepted
    if (tcpServer_.State() != sckClosed)
      tcpServer_.Close();
    tcpServer_.Accept(requestID);
    BeginConnection();
  });
}

void CSyncServer::DataArrival(std::int32_t /*bytesTotal: everything that has arrived is read*/) {
  Touch();
  const std::uint64_t connection = connection_;
  if (frameInHand_ == connection || replyGoingOut_) {
    // Bytes past a complete frame that is still being handled (its payload has left the record), or bytes
    // while the reply to a get is still going out (a client that asks again without reading would have a
    // copy of the source queued for each ask): an overrun like any other. The connection is dropped; the
    // frame in hand is still handled once.
    NoteEnd("bad frame");
    Trap(kOnDataArrival, [&] {
      ByteArray ignored;
      tcpServer_.GetData(ignored);
      ListenAgain();
    });
    return;
  }
  const bool handled = sync::RunTrapped(
      kOnDataArrival, [this](const std::string& text) { RaiseError(text); },
      [&] {
        const bool complete = sync::ReadFrame(tcpServer_, *reader_, state_);
        UnpackArrivedPayload();
        if (complete) {
          const FrameInHand inHand(frameInHand_, connection);
          HandleFrame(connection);
        } else if (tcpServer_.State() == sckClosed && connection == connection_) {
          // An overrun: the frame routine dropped the connection.
          NoteEnd("bad frame");
          ListenAgain();
        }
      });
  // After any failure on this connection it is of no more use: drop it with a reset, which tells a client
  // that its data was not taken (an orderly close means it was), and listen again (unless the server was
  // stopped or moved on meanwhile).
  if (!handled)
    NoteEnd("bad frame");
  if (!handled && connection == connection_ && state_ != enSyncState_Idle)
    Trap(kOnDataArrival, [&] {
      tcpServer_.CloseWithReset();
      ListenAgain();
    });
}

// `connection` is the connection the frame came on. The host may restart or stop the server from inside any
// event (which ends that connection): the handling then stops, except that a complete put is still
// delivered.
void CSyncServer::HandleFrame(std::uint64_t connection) {
  const std::string command = reader_->Command();
  RaiseProgress(reader_->Received(), reader_->Length(), "Receiving...");
  if (command == "PUT") {
    HandlePut(connection);
    return;
  }
  if (connection != connection_)
    return;
  if (command == "CLG") {
    if (reader_->CarriesChecksum(serverIdCheck_)) {
      sync::SendFrameOwned(tcpServer_, "RSP", clientIdCheck_);
      state_ = enSyncState_Authenticated;
      ForgetFrame();
    } else {
      NoteEnd("wrong handshake");
      ListenAgain();  // a rejected challenge is not reported through OnError
    }
  } else if (command == "GET") {
    HandleGet(connection);
  } else {
    ForgetFrame();
  }
}

void CSyncServer::HandleGet(std::uint64_t connection) {
  // The client may also have gone (and another one come) while the loop ran: answer only the one that asked.
  const auto moved = [&] { return connection != connection_; };
  // A reply needs memory of its own (the source, the compressed frame): what the last put left is given
  // back first, for the reply to use.
  ByteArray().swap(putStorage_);
  ByteArray data = reader_->TakePayload();
  auto source = events_.OnSource;
  if (source)
    source(data);
  if (moved())
    return;
  state_ = enSyncState_SendingData;
  RaiseProgress(0, 0, "Compressing...");
  if (moved())
    return;
  loop_.PumpOnce();
  if (moved())
    return;
  CompressBytes(data, enZipMemType_Zip, compress_);
  RaiseProgress(0, 0, "Sending...");
  if (moved())
    return;
  sync::SendFrameOwned(tcpServer_, "RET", std::move(data));
  replyGoingOut_ = true;
  ForgetFrame();
}

void CSyncServer::HandlePut(std::uint64_t connection) {
  // The payload leaves the record before the loop runs: a notification in between may reset the record, and
  // the data, complete as it is, must not be lost or replaced by an empty array. It was decompressed while
  // it arrived; what is left is to learn whether it ended well.
  std::unique_ptr<sync::PayloadUnpacker> unpacker = std::move(unpacking_);
  RaiseProgress(reader_->Received(), reader_->Length(), "Decompressing...");
  loop_.PumpOnce();
  ByteArray data = unpacker ? unpacker->Finish() : ByteArray();
  unpacker.reset();
  auto sink = events_.OnSink;
  if (sink)
    sink(data);
  // The array's memory serves the next put, whose pages are then already there (what the host left in it
  // is dropped then); a server that stopped listening keeps none.
  if (state_ != enSyncState_Idle)
    putStorage_ = std::move(data);
  if (connection == connection_)
    exchanged_ = true;
  if (connection == connection_ && state_ != enSyncState_Idle)
    ListenAgain();
}

// A put's payload is decompressed arrival by arrival, so that its compressed bytes never pile up.
void CSyncServer::UnpackArrivedPayload() {
  if (reader_->Command() != "PUT")
    return;
  if (!unpacking_)
    unpacking_ = std::make_unique<sync::PayloadUnpacker>(compress_, std::move(putStorage_));
  unpacking_->Consume(*reader_);
}

void CSyncServer::ForgetFrame() noexcept {
  reader_->Reset();
  unpacking_.reset();
}

void CSyncServer::Connect() {
  Trap(kOnConnect, [&] {
    if (state_ != enSyncState_Listening)
      ThrowError(kErrTransmission, {}, kSource);
    state_ = enSyncState_Connected;
    ForgetFrame();
  });
}

void CSyncServer::Close() {
  // A client that closes once the handshake was answered, without asking anything, did not take the
  // server's answer.
  if (state_ == enSyncState_Authenticated)
    NoteEnd("wrong handshake");
  Trap(kOnClosed, [&] { ListenAgain(); });
}

void CSyncServer::Error(std::int16_t, const std::string& description, bool& cancelDisplay) {
  cancelDisplay = true;
  RaiseError(description);
}

void CSyncServer::SendProgress(std::int32_t bytesSent, std::int32_t bytesRemaining) {
  Touch();
  Trap(kOnSendProgress,
       [&] { sync::CountSendProgress(state_, bytesSent_, bytesSent, bytesRemaining, events_.OnProgress); });
}

void CSyncServer::SendComplete() {
  Touch();
  if (state_ == enSyncState_SendingData) {
    replyGoingOut_ = false;
    exchanged_ = true;
  }
  Trap(kOnSendComplete, [&] { ForgetFrame(); });
}

}  // namespace swmail
