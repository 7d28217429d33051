/*
 * Turns socket arrivals into frames, unpacks payloads piecewise, sends frames, and computes the
 * progress counts, failure texts and deadlines around an exchange. Received bytes go through
 * FrameReader, whose held payload PayloadUnpacker::Consume drains; Finish follows once the frame
 * is complete and is where a decoding failure surfaces. An outgoing payload gets its header in
 * place when its memory has room, and is copied into a new frame otherwise. The reader, the
 * unpacker and the running send count belong to the caller.
 */
#include "sync/sync_common.hpp"

#include <algorithm>
#include <cstdio>

#include "swmail/compress.hpp"
#include "swmail/shared_utilities.hpp"
#include "swmail/sync_state.hpp"

namespace swmail::sync {

bool ReadFrame(SocketControl& socket, FrameReader& reader, std::int32_t state) {
  // Everything that has arrived is read, so the count that matters is what GetData really returned; the
  // arrival notification's count can only be smaller.
  ByteArray arrival;
  socket.GetData(arrival);
  return ReadArrival(socket, reader, arrival, state);
}

bool ReadArrival(SocketControl& socket, FrameReader& reader, std::span<const std::uint8_t> arrival,
                 std::int32_t state) {
  const FrameStatus status = reader.Feed(arrival, state);
  if (status == FrameStatus::Complete || status == FrameStatus::NeedMore)
    return status == FrameStatus::Complete;
  if (socket.State() != sckClosed)
    socket.Close();  // a local close raises no close notification
  // An overrun skips this throw and returns false like an unfinished frame, so callers must look
  // at the socket's state to tell the two apart.
  if (status == FrameStatus::Unrecognised)
    ThrowError(kErrUnrecognized, {}, socket.Name().c_str());
  return false;
}

namespace {

/// Reused storage more than this many times the declared payload is given back rather than kept.
constexpr std::uint64_t kMaxStorageSlack = 4;

}  // namespace

PayloadUnpacker::PayloadUnpacker(const CompressOptions& options, ByteArray storage)
    : decoder_(options.maxOutputSize), output_(std::move(storage)) {
  // Clearing drops the old bytes but keeps the capacity, which is what makes the storage worth
  // passing in.
  output_.clear();
}

PayloadUnpacker::PayloadUnpacker(const CompressOptions& options, ByteSink& target)
    : decoder_(options.maxOutputSize), target_(&target) {}

void PayloadUnpacker::OutputSink::ExpectSize(std::uint64_t bytes) {
  // Dividing the capacity avoids the overflow that multiplying a huge declared size could cause.
  // With 1000 bytes of capacity, a declared 200 gives the storage back (250 > 200), while 250
  // keeps it.
  if (output_.capacity() / kMaxStorageSlack > bytes)
    ByteArray().swap(output_);
  appender_.ExpectSize(bytes);
}

void PayloadUnpacker::Consume(FrameReader& reader) {
  const ByteArray& held = reader.Payload();
  if (!held.empty()) {
    fed_ = true;
    if (!decoder_.Feed(held, *target_))
      ByteArray().swap(output_);  // nothing of a failed payload is delivered
  }
  reader.ReleasePayload();
}

ByteArray PayloadUnpacker::Finish() {
  if (!fed_)
    return ByteArray();  // an empty payload passes through as an empty array
  // Consume ignores a failed Feed apart from dropping the output, so this call must still report
  // that earlier failure.
  if (!decoder_.Finish()) {
    ByteArray().swap(output_);
    throw Error(kErrCompress, kCompressSource,
                DescribeCompressFailure(enZipMemType_UnZip, decoder_.ResultCode(), decoder_.ErrorText()));
  }
  return std::move(output_);
}

void SendFrameInRoom(SocketControl& socket, std::string_view command, ByteArray frame) {
  ByteArray header;
  BuildFrame(command, Empty{}, header);
  // BuildFrame wrote a length of 0 for the Empty payload; the real one replaces it here. A
  // 107-byte frame announces 100, as the header takes 7 bytes.
  LongToBytes(FramePayloadLength(frame.size() - kFrameHeaderSize), header[3], header[4], header[5],
              header[6]);
  std::copy(header.begin(), header.end(), frame.begin());
  socket.SendData(std::move(frame));
}

void SendFrameOwned(SocketControl& socket, std::string_view command, Variant payload) {
  auto* bytes = std::get_if<ByteArray>(&payload);
  // With a 7-byte header, 1000 payload bytes need a capacity of at least 1007; then the insert
  // shifts them without reallocating.
  if (bytes != nullptr && bytes->capacity() - bytes->size() >= kFrameHeaderSize) {
    // The payload has room for the header: the frame is made in its own memory, which spares a large
    // payload a fresh copy (compressed payloads come with room to spare).
    bytes->insert(bytes->begin(), kFrameHeaderSize, 0);
    SendFrameInRoom(socket, command, std::move(*bytes));
    return;
  }
  ByteArray frame;
  if (BuildFrame(command, payload, frame))
    socket.SendData(std::move(frame));
}

void CountSendProgress(std::int32_t state, std::int32_t& bytesSent, std::int32_t sent, std::int32_t remaining,
                       const std::function<void(std::int32_t, std::int32_t, std::string&)>& slot) {
  if (state != enSyncState_SendingData && state != enSyncState_DataSent)
    return;
  bytesSent = ClampToInt32(static_cast<std::int64_t>(bytesSent) + sent);
  if (remaining == 0) {
    const std::int32_t total = bytesSent;
    // Reset before the event is raised, so a handler that starts another send, or throws, leaves
    // no old count behind.
    bytesSent = 0;
    RaiseProgressEvent(slot, total, total,
                       std::to_string(static_cast<std::int64_t>(total) - kFrameHeaderSize) + " bytes sent ");
  } else {
    RaiseProgressEvent(slot, bytesSent, static_cast<std::int64_t>(bytesSent) + remaining, "Sending...");
  }
}

namespace {

// Fractions stay and trailing zeros go: 1500 ms gives "1.5" and 30000 ms gives "30".
std::string Seconds(std::chrono::milliseconds timeout) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout.count()) / 1000.0);
  return seconds;
}

}  // namespace

std::string PeerTimedOutText(std::chrono::milliseconds timeout) {
  return "The peer timed out: nothing happened on the connection for " + Seconds(timeout) + " s";
}

std::string CallTooLongText(std::chrono::milliseconds limit) {
  return "The exchange took longer than its limit of " + Seconds(limit) + " s";
}

std::string QueueTooLongText(std::chrono::milliseconds timeout) {
  return "The client waited for an exchange for " + Seconds(timeout) + " s";
}

std::string NoChallengeText(std::chrono::milliseconds timeout) {
  return "The peer sent no challenge within " + Seconds(timeout) + " s";
}

EventLoop::Clock::duration ClockDuration(std::chrono::milliseconds timeout) noexcept {
  using Duration = EventLoop::Clock::duration;
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max());
  constexpr auto kShortest = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::min());
  // The limits are compared in milliseconds, before converting, because the conversion to finer
  // clock units is itself what could overflow.
  if (timeout >= kLongest)
    return Duration::max();
  if (timeout <= kShortest)
    return Duration::min();
  return std::chrono::duration_cast<Duration>(timeout);
}

EventLoop::Clock::time_point DeadlineAfter(EventLoop::Clock::time_point from,
                                           std::chrono::milliseconds timeout) noexcept {
  using TimePoint = EventLoop::Clock::time_point;
  const EventLoop::Clock::duration after = ClockDuration(timeout);
  // The offset is subtracted from the limit instead of added to the start, so the test cannot
  // overflow; the sign check keeps that subtraction in range too.
  if (after.count() > 0 && from > TimePoint::max() - after)
    return TimePoint::max();
  if (after.count() < 0 && from < TimePoint::min() - after)
    return TimePoint::min();
  return from + after;
}

void CheckIdleTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0)
    ThrowInvalidArgument("The idle timeout must be positive");
}

}  // namespace swmail::sync
