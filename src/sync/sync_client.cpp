#include "swmail/sync_client.hpp"

#include "compress/detail/engine_cache.hpp"
#include "compress/detail/mem_engine.hpp"
#include "compress/detail/parallel_frames.hpp"
#include "compress/detail/zstd_frames.hpp"
#include "swmail/error.hpp"
#include "swmail/shared_utilities.hpp"
#include "swmail/zip_mem.hpp"
#include "sync/sync_common.hpp"

namespace swmail {
namespace {

constexpr const char* kSource = "CSyncClient";

// OnError prefixes, one per method and notification handler.
constexpr const char* kOnSendTo = "Error sending data - ";
constexpr const char* kOnGetFrom = "Error retrieving data - ";
constexpr const char* kOnDataArrival = "Error on data arrival - ";
constexpr const char* kOnConnected = "Error after connected - ";
constexpr const char* kOnSendComplete = "Error on sending complete - ";
constexpr const char* kOnSendProgress = "Error on sending progress event - ";

bool Ended(std::int16_t socketState) {
  return socketState == sckClosing || socketState == sckError || socketState == sckClosed;
}

}  // namespace

CSyncClient::CSyncClient(EventLoop& loop)
    : loop_(loop), tcpClient_(loop), reader_(std::make_unique<FrameReader>()) {
  CreateSocketHolder();
}

CSyncClient::~CSyncClient() {
  DestroySocketHolder();
}

void CSyncClient::CreateSocketHolder() {
  SocketControl::Listener l;
  l.DataArrival = [this](std::int32_t total) { DataArrival(total); };
  l.Connect = [this] { Connect(); };
  l.Close = [this] { Close(); };
  l.Error = [this](std::int16_t number, const std::string& description, std::int32_t, const std::string&,
                   const std::string&, std::int32_t,
                   bool& cancelDisplay) { Error(number, description, cancelDisplay); };
  l.SendProgress = [this](std::int32_t sent, std::int32_t remaining) { SendProgress(sent, remaining); };
  l.SendComplete = [this] { SendComplete(); };
  tcpClient_.SetListener(std::move(l));
  tcpClient_.SetProtocol(0);
  state_ = enSyncState_Idle;
}

void CSyncClient::DestroySocketHolder() noexcept {
  try {
    tcpClient_.SetListener({});
    tcpClient_.Close();
  } catch (...) {
  }
}

void CSyncClient::SetIdleTimeout(std::chrono::milliseconds timeout) {
  sync::CheckIdleTimeout(timeout);
  idleTimeout_ = timeout;
}

void CSyncClient::SetMaxTime(std::chrono::milliseconds limit) {
  if (limit.count() < 0)
    ThrowInvalidArgument("The longest time of a call must not be negative");
  maxTime_ = limit;
}

void CSyncClient::BeginCall() noexcept {
  outcome_ = SyncOutcome::Ok;
  requestSent_ = false;
  callDeadline_ = maxTime_.count() > 0 ? sync::DeadlineAfter(EventLoop::Clock::now(), maxTime_)
                                       : EventLoop::Clock::time_point::max();
}

void CSyncClient::RaiseError(const std::string& text) {
  RaiseEvent(events_.OnError, text);
}

void CSyncClient::RaiseProgress(std::int64_t transmitted, std::int64_t total, std::string description) {
  sync::RaiseProgressEvent(events_.OnProgress, transmitted, total, std::move(description));
}

template <class Body>
void CSyncClient::Trap(const char* prefix, Body&& body) {
  sync::RunTrapped(
      prefix, [this](const std::string& text) { RaiseError(text); }, std::forward<Body>(body));
}

void CSyncClient::Touch() noexcept {
  lastActivity_ = EventLoop::Clock::now();
}

// Keeps the first reason a call failed.
void CSyncClient::Fail(SyncOutcome outcome) noexcept {
  if (outcome_ == SyncOutcome::Ok)
    outcome_ = outcome;
}

// --- waiting and the handshake ---------------------------------------------------------------------------

void CSyncClient::WaitForState(std::int32_t lngTarget) {
  Touch();
  for (;;) {
    loop_.PumpOnce();
    if (Ended(tcpClient_.State()) || state_ == lngTarget)
      return;
    const auto idleDeadline = sync::DeadlineAfter(lastActivity_, idleTimeout_);
    const auto deadline = std::min(idleDeadline, callDeadline_);
    // The wait ends at the next event of the loop or at the deadline. Nothing pending at all means nothing
    // can happen any more: that counts as the deadline too.
    if (EventLoop::Clock::now() < deadline && loop_.RunOneUntil(deadline))
      continue;
    tcpClient_.Close();
    Fail(SyncOutcome::TimedOut);
    if (EventLoop::Clock::now() >= callDeadline_ && callDeadline_ < idleDeadline)
      throw swmail::Error(kErrTimeout, kSource, sync::CallTooLongText(maxTime_));
    throw swmail::Error(kErrTimeout, kSource, sync::PeerTimedOutText(idleTimeout_));
  }
}

bool CSyncClient::ConnectAndHandshake(const std::string& strAddress, std::int32_t lngPort,
                                      const std::string& strClientId, const std::string& strServerID) {
  if (tcpClient_.State() != sckClosed)
    tcpClient_.Close();
  // Nothing of an earlier call carries over.
  ForgetFrame();
  state_ = enSyncState_Idle;
  bytesSent_ = 0;
  connectArrived_ = false;
  putHandedOver_ = false;
  rspAccepted_ = false;
  endedText_.clear();
  tcpClient_.Connect(strAddress, lngPort);
  WaitForState(enSyncState_Connected);
  // A server that declines us closes the connection at once, so its close may come in the same pass of the
  // loop as the connection: what tells a made connection is its notification, not the socket's state now.
  const bool connected = connectArrived_;
  const bool challenged = connected && tcpClient_.State() == sckConnected;
  if (challenged) {
    clientIdCheck_ = StringChecksum(strClientId);
    serverIdCheck_ = StringChecksum(strServerID);
    state_ = enSyncState_ChallengeSent;
    sync::SendFrameOwned(tcpClient_, "CLG", serverIdCheck_);
    WaitForState(enSyncState_Authenticated);
  }
  const bool ok = tcpClient_.State() == sckConnected && state_ == enSyncState_Authenticated;
  if (!ok && rspAccepted_) {
    // Both sides knew each other: this is no refusal.
    Fail(SyncOutcome::Failed);
    throw swmail::Error(kErrTransmission, kSource,
                        "The server ended the connection right after the handshake");
  }
  if (!ok && challenged && outcome_ == SyncOutcome::Ok) {
    // A server that resets instead of answering declined us at once or is too busy to take us (its queue
    // is full): a refusal still, but not necessarily of our identity. A TLS session ended at once may
    // have been dropped by a busy server's handshake bounds: no refusal, trying again may well work.
    if (tcpClient_.PeerReset()) {
      Fail(SyncOutcome::HandshakeFailed);
      throw swmail::Error(kErrTransmission, kSource,
                          "The server reset the connection instead of answering the challenge (it declined "
                          "the connection, or it is too busy)");
    }
    if (tcpClient_.Secure()) {
      Fail(SyncOutcome::ConnectFailed);
      throw swmail::Error(kErrTransmission, kSource,
                          "TLS: the server ended the TLS session without answering the challenge (a busy "
                          "server may have dropped it, or the identifiers differ)");
    }
  }
  if (!ok) {
    // A server that does not know our identity (or declines us) closes without a word.
    Fail(connected ? SyncOutcome::HandshakeFailed : SyncOutcome::ConnectFailed);
  }
  return ok;
}

void CSyncClient::Disconnect() noexcept {
  try {
    tcpClient_.Close();
  } catch (...) {
  }
  state_ = enSyncState_Idle;
}

// --- methods ---------------------------------------------------------------------------------------------

namespace {

// What a put sends: its data compressed, after room for the frame's header. Large data that compresses is
// cut into frames made side by side; the rest is one frame.
ByteArray PackPut(std::uint64_t size, const compress::ReadInputAt& read, const CompressOptions& options) {
  ByteArray packet;
  if (size >= compress::kFramedInputThreshold && options.workers != 0) {
    const compress::CompressionContextLease context;
    if (context.Get() != nullptr && compress::LooksCompressible(context.Get(), size, read)) {
      const compress::FramePacking packing{options.compressionLevel, options.workers, kFrameHeaderSize};
      const std::int32_t code = compress::PackFrames(size, read, packing, packet);
      if (code != compress::kResultSuccess) {
        throw swmail::Error(kErrCompress, kCompressSource,
                            DescribeCompressFailure(enZipMemType_Zip, code, ZipErrorText(code)));
      }
      return packet;
    }
  }
  if (size > kDefaultMaxOutputSize)
    throw swmail::Error(kErrCompress, kCompressSource, "The data is too large to be put");
  const std::unique_ptr<std::uint8_t[]> whole(new std::uint8_t[static_cast<std::size_t>(size)]);
  const std::span<const std::uint8_t> bytes = read(0, {whole.get(), static_cast<std::size_t>(size)});
  CompressBytes(bytes, packet, enZipMemType_Zip, options);
  packet.insert(packet.begin(), kFrameHeaderSize, 0);
  return packet;
}

}  // namespace

bool CSyncClient::SendTo(const ByteArray& bytData, const std::string& strAddress, std::int32_t lngPort,
                         const std::string& strClientId, const std::string& strServerID) {
  // What goes out is compressed straight from the caller's array, which stays as it is.
  const compress::ReadInputAt inPlace = [&bytData](std::uint64_t offset, std::span<std::uint8_t> into) {
    return std::span<const std::uint8_t>(bytData).subspan(static_cast<std::size_t>(offset), into.size());
  };
  return SendPacked([&] { return PackPut(bytData.size(), inPlace, compress_); }, strAddress, lngPort,
                    strClientId, strServerID);
}

bool CSyncClient::SendFrom(std::uint64_t size, const ReadAt& read, const std::string& strAddress,
                           std::int32_t lngPort, const std::string& strClientId,
                           const std::string& strServerID) {
  const compress::ReadInputAt reader = [&read](std::uint64_t offset, std::span<std::uint8_t> into) {
    read(offset, into);
    return std::span<const std::uint8_t>(into);
  };
  return SendPacked([&] { return PackPut(size, reader, compress_); }, strAddress, lngPort, strClientId,
                    strServerID);
}

bool CSyncClient::SendPacked(const std::function<ByteArray()>& pack, const std::string& strAddress,
                             std::int32_t lngPort, const std::string& strClientId,
                             const std::string& strServerID) {
  BeginCall();
  bool result = false;
  const bool trapped = sync::RunTrapped(
      kOnSendTo, [this](const std::string& text) { RaiseError(text); },
      [&] {
        if (!ConnectAndHandshake(strAddress, lngPort, strClientId, strServerID))
          return;
        RaiseProgress(0, 0, "Compressing...");
        loop_.PumpOnce();
        ByteArray packet = pack();
        state_ = enSyncState_SendingData;
        RaiseProgress(0, 0, "Sending...");
        requestSent_ = true;
        sync::SendFrameInRoom(tcpClient_, "PUT", std::move(packet));
        // The server closes once it has taken the data; it resets the connection when it could not.
        WaitForState(enSyncState_Idle);
        if (!putHandedOver_) {
          Fail(SyncOutcome::NotTaken);
          throw swmail::Error(kErrTransmission, kSource, "The connection ended before all the data was sent");
        }
        if (tcpClient_.PeerReset() || tcpClient_.State() == sckError) {
          Fail(SyncOutcome::NotTaken);
          throw swmail::Error(kErrTransmission, kSource,
                              "The server did not take the data: it reset the connection");
        }
        result = true;
      });
  if (!trapped) {
    Fail(SyncOutcome::Failed);
    Disconnect();  // the server would otherwise hold the connection until its own timeout
  }
  return result;
}

ByteArray CSyncClient::GetFrom(const std::string& strAddress, std::int32_t lngPort,
                               const std::string& strClientId, const std::string& strServerID) {
  BeginCall();
  ByteArray result;
  const bool trapped = sync::RunTrapped(
      kOnGetFrom, [this](const std::string& text) { RaiseError(text); },
      [&] {
        if (!ConnectAndHandshake(strAddress, lngPort, strClientId, strServerID))
          return;
        state_ = enSyncState_AwaitingReply;
        requestSent_ = true;
        sync::SendFrameOwned(tcpClient_, "GET");
        WaitForState(enSyncState_ReplyReceived);
        if (state_ == enSyncState_ReplyReceived) {
          result = reader_->TakePayload();
          const std::int32_t n = reader_->Length();
          RaiseProgress(n, n, std::to_string(n) + " bytes received ");
        } else {
          Fail(SyncOutcome::Failed);  // the connection ended before a complete reply
          if (!endedText_.empty())
            throw swmail::Error(kErrTransmission, kSource, endedText_);
        }
        Disconnect();
      });
  if (!trapped) {
    Fail(SyncOutcome::Failed);
    Disconnect();
    result.clear();
  }
  return result;
}

// --- socket notifications --------------------------------------------------------------------------------

void CSyncClient::DataArrival(std::int32_t /*bytesTotal: everything that has arrived is read*/) {
  Touch();
  const bool handled = sync::RunTrapped(
      kOnDataArrival, [this](const std::string& text) { RaiseError(text); },
      [&] {
        const bool complete = sync::ReadFrame(tcpClient_, *reader_, state_);
        if (!complete && tcpClient_.State() == sckClosed) {
          // The frame routine dropped an arrival that ran past the frame, and the connection with it.
          endedText_ = "The server sent more bytes than its frame announced";
          return;
        }
        UnpackArrivedPayload();
        if (!complete)
          return;
        const std::int32_t have = ClampToInt32(reader_->Received());
        const std::int32_t length = reader_->Length();
        RaiseProgress(have, length, "Receiving...");
        if (reader_->Command() == "RSP") {
          if (reader_->CarriesChecksum(clientIdCheck_)) {
            rspAccepted_ = true;
            state_ = enSyncState_Authenticated;
            ForgetFrame();
          } else {
            tcpClient_.Close();
            Fail(SyncOutcome::HandshakeFailed);
            ThrowError(kErrHandshake, {}, kSource);
          }
        } else if (reader_->Command() == "RET") {
          RaiseProgress(have, length, "Decompressing...");
          // Decompressed while it arrived; the result takes the payload's place in the reader.
          std::unique_ptr<sync::PayloadUnpacker> unpacker = std::move(unpacking_);
          reader_->Payload() = unpacker ? unpacker->Finish() : ByteArray();
          state_ = enSyncState_ReplyReceived;
        }
      });
  // A failed arrival leaves nothing to wait for: end the connection, so that the waiting call ends now. Its
  // failure is the call's (a wrong checksum has already said it was a refusal).
  if (!handled) {
    Fail(SyncOutcome::Failed);
    if (tcpClient_.State() != sckClosed)
      tcpClient_.Close();
  }
}

// A reply's payload is decompressed arrival by arrival, so that its compressed bytes never pile up.
void CSyncClient::UnpackArrivedPayload() {
  if (reader_->Command() != "RET")
    return;
  if (!unpacking_)
    unpacking_ = std::make_unique<sync::PayloadUnpacker>(compress_);
  unpacking_->Consume(*reader_);
}

void CSyncClient::ForgetFrame() noexcept {
  reader_->Reset();
  unpacking_.reset();
}

void CSyncClient::Connect() {
  Touch();
  connectArrived_ = true;
  Trap(kOnConnected, [&] {
    ForgetFrame();
    state_ = enSyncState_Connected;
  });
}

void CSyncClient::Close() {
  Touch();
  Trap(kOnConnected, [&] {
    // A server closes as soon as its reply is out, so the close may come in the same pass of the loop as
    // the reply: a reply already received is kept for GetFrom, which ends the connection itself.
    if (state_ == enSyncState_ReplyReceived)
      return;
    if (state_ == enSyncState_AwaitingReply) {
      if (reader_->Command() == "RET") {
        endedText_ = "The connection ended before the whole reply arrived (" +
                     std::to_string(reader_->Received()) + " of " + std::to_string(reader_->Length()) +
                     " bytes)";
      } else if (tcpClient_.PeerReset()) {
        endedText_ = "The server reset the connection instead of replying (it could not answer)";
      } else {
        endedText_ = "The server closed the connection without replying";
      }
    }
    ForgetFrame();
    state_ = enSyncState_Idle;
  });
}

void CSyncClient::Error(std::int16_t number, const std::string& description, bool& cancelDisplay) {
  Touch();
  cancelDisplay = true;
  // A TLS failure may also come after the handshake seemed done: a server refuses a client's certificate
  // only after the client has finished its part.
  if (number == sckTlsFailed)
    Fail(SyncOutcome::TlsFailed);
  else if (!connectArrived_)
    Fail(SyncOutcome::ConnectFailed);
  RaiseError(description);
}

void CSyncClient::SendProgress(std::int32_t bytesSent, std::int32_t bytesRemaining) {
  Touch();
  Trap(kOnSendProgress,
       [&] { sync::CountSendProgress(state_, bytesSent_, bytesSent, bytesRemaining, events_.OnProgress); });
}

void CSyncClient::SendComplete() {
  Touch();
  Trap(kOnSendComplete, [&] {
    if (state_ == enSyncState_SendingData) {
      putHandedOver_ = true;
      state_ = enSyncState_DataSent;
    }
    ForgetFrame();
  });
}

}  // namespace swmail
