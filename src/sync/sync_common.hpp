// Pieces shared by the sync server and client: frame reading, decompressing a data frame's payload while it
// arrives, frame sending without an extra copy, the
// send-progress count, the texts of their own failures and the trap that turns an error into an OnError text.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/raise_event.hpp"
#include "swmail/compress_stream.hpp"
#include "swmail/error.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/shared_utilities.hpp"
#include "swmail/socket_control.hpp"
#include "swmail/variant.hpp"
#include "sync/sync_frame.hpp"

namespace swmail::sync {

/// Reads everything that has arrived on `socket` into `reader`, a new frame's header judged by the
/// receiver's `state`. Returns true when the reader holds a complete frame. An arrival the receiver does not
/// accept closes the socket and throws `Error` 8010 "Unrecognized data received" (source: the socket's
/// name); an arrival that runs past the frame under way closes the socket and is dropped silently (false).
/// Either way the reader is left as it was and the socket's State() is 0 afterwards, which is how an owner
/// tells a closed connection from a frame still under way.
bool ReadFrame(SocketControl& socket, FrameReader& reader, std::int32_t state);
/// The same for an arrival already taken from `socket`.
bool ReadArrival(SocketControl& socket, FrameReader& reader, std::span<const std::uint8_t> arrival,
                 std::int32_t state);

/// Decompresses the payload of a data frame while it arrives: each arrival's payload bytes are decoded at
/// once and then released from the reader, so that the compressed bytes never pile up and the output's cap
/// is judged as it grows. A payload found damaged or too large is only remembered: the frame is still
/// received to its end, and `Finish` reports the failure then, as a whole-frame decompression would.
class PayloadUnpacker {
 public:
  /// `storage`: the memory of an earlier payload to decode into (its bytes are dropped), so that a payload
  /// of about its size fills pages that are already there instead of fresh ones, each of which costs a
  /// page fault. Storage far larger than the payload's declared size is given back first.
  explicit PayloadUnpacker(const CompressOptions& options, ByteArray storage = {});
  /// Writes the decoded bytes to `target` instead (which must outlive the unpacker); `Finish` then
  /// returns an empty array.
  PayloadUnpacker(const CompressOptions& options, ByteSink& target);

  /// Decodes the payload bytes that `reader` holds and releases them from it.
  void Consume(FrameReader& reader);
  /// After the whole frame was consumed: the decompressed payload (empty for an empty payload), or
  /// `Error` 8000 from "CSWCompress" with the decompressor's text.
  ByteArray Finish();

 private:
  /// Appends to the output, first giving back reused storage that is far larger than the payload.
  class OutputSink final : public ByteSink {
   public:
    explicit OutputSink(ByteArray& output) noexcept : output_(output), appender_(output) {}
    void ExpectSize(std::uint64_t bytes) override;
    void Write(std::span<const std::uint8_t> bytes) override { appender_.Write(bytes); }

   private:
    ByteArray& output_;
    ByteArraySink appender_;
  };

  StreamDecompressor decoder_;
  ByteArray output_;
  OutputSink sink_{output_};
  ByteSink* target_ = &sink_;
  bool fed_ = false;
};

/// Sends `frame`, whose first `kFrameHeaderSize` bytes are room for the header and the rest the payload, as
/// the frame for `command`: the header is written into the room, and the frame goes out without a copy.
void SendFrameInRoom(SocketControl& socket, std::string_view command, ByteArray frame);

/// Builds the frame for `command` and `payload` and hands it to the socket in one SendData call, moving the
/// built frame instead of copying it. A payload of an unsupported kind sends nothing.
void SendFrameOwned(SocketControl& socket, std::string_view command, Variant payload = Empty{});

/// A send-progress notification at either end. While a data frame is going out (`state` SendingData or
/// DataSent) it is counted into `bytesSent` and raised through the `OnProgress` slot: "Sending..." with the
/// running frame-byte count and its total while bytes remain, then the payload-byte count followed by
/// " bytes sent " (both counts the frame bytes) once nothing remains; `bytesSent` is then 0. The sending of
/// any other frame raises no progress.
void CountSendProgress(std::int32_t state, std::int32_t& bytesSent, std::int32_t sent, std::int32_t remaining,
                       const std::function<void(std::int32_t, std::int32_t, std::string&)>& slot);

/// The description of an idle timeout: the peer was silent for `timeout`.
std::string PeerTimedOutText(std::chrono::milliseconds timeout);

/// The description of a call that ran past its longest time, `limit`.
std::string CallTooLongText(std::chrono::milliseconds limit);

/// The description of a client dropped after waiting `timeout` in the queue for an exchange.
std::string QueueTooLongText(std::chrono::milliseconds timeout);

/// The description of a missed handshake deadline: no accepted challenge within `timeout`.
std::string NoChallengeText(std::chrono::milliseconds timeout);

/// `timeout` in the loop clock's units, saturated at the clock's largest duration (a timeout of years in
/// milliseconds does not fit in nanoseconds).
EventLoop::Clock::duration ClockDuration(std::chrono::milliseconds timeout) noexcept;

/// The moment `timeout` after `from`, saturated at the clock's last moment instead of overflowing.
EventLoop::Clock::time_point DeadlineAfter(EventLoop::Clock::time_point from,
                                           std::chrono::milliseconds timeout) noexcept;

/// Checks an idle timeout given to a server or client: it must be positive (error 5 otherwise).
void CheckIdleTimeout(std::chrono::milliseconds timeout);

/// Raises an `OnProgress` event through its slot, if set, with the counts clamped to 32 bits.
inline void RaiseProgressEvent(const std::function<void(std::int32_t, std::int32_t, std::string&)>& slot,
                               std::int64_t transmitted, std::int64_t total, std::string description) {
  RaiseEvent(slot, ClampToInt32(transmitted), ClampToInt32(total), description);
}

/// Runs `body`; an exception leaving it is reported as `prefix` followed by its description through
/// `report`, and is then cleared. Returns false when an exception was caught.
template <class Body>
bool RunTrapped(const char* prefix, const std::function<void(const std::string&)>& report, Body&& body) {
  try {
    body();
    return true;
  } catch (...) {
    report(prefix + DescribeException(std::current_exception()));
    return false;
  }
}

}  // namespace swmail::sync
