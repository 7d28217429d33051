// The frames of the sync transport: building them, and a reader that reassembles them from arrivals.
//
// Every frame is a 7-byte header (three command letters, then the payload length as a signed 32-bit value,
// most significant byte first) followed by the payload. The commands are "CLG" and "RSP" (a 32-bit checksum),
// "GET" (no payload), "PUT" and "RET" (a compressed byte array).
//
// Nothing here does I/O: the owner of a socket reads what has arrived, feeds it to a `FrameReader`, and acts
// on the answer (closing the connection, raising its events).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "swmail/byte_array.hpp"
#include "swmail/sync_state.hpp"
#include "swmail/variant.hpp"

namespace swmail {

/// Size of a frame header on the wire.
inline constexpr std::int32_t kFrameHeaderSize = 7;

/// The length a frame header announces for a payload of `size` bytes. The header holds a signed 32-bit
/// length, so a larger payload cannot travel in one frame: it throws `Error` 6 (overflow) instead of being
/// cut short.
std::int32_t FramePayloadLength(std::size_t size);

/// Builds the frame for `command` (at least three characters; only the first three count) and `payload`:
/// nothing (Empty), a 32-bit integer, or a byte array. Returns false, building nothing, for a payload of any
/// other kind. A shorter command throws `Error` 5; a byte array past the 32-bit length, `Error` 6.
bool BuildFrame(std::string_view command, const Variant& payload, ByteArray& frame);

/// True when a header with `command` and `length` is acceptable to a receiver in `state` (an `enSyncState`).
bool IsValidCommand(std::string_view command, std::int32_t length, std::int32_t state);

/// What one arrival did.
enum class FrameStatus {
  NeedMore,      ///< the frame under way lacks bytes yet
  Complete,      ///< the frame under way is whole: `Command`, `Length` and `Payload` describe it
  Unrecognised,  ///< a header the receiver does not accept, or a first arrival shorter than a header
  Overrun,       ///< the arrival runs past the frame under way
};

/// Reassembles one frame at a time from the arrivals of a connection. An arrival that is unrecognised or
/// overruns is dropped whole and leaves the reader as it was; the owner is expected to close the
/// connection then. A complete frame stays in the reader until `Reset` (or `TakePayload` and `Reset`), and
/// any further byte overruns it.
class FrameReader {
 public:
  /// Takes one arrival (all the bytes read at once), judging the header of a new frame by the receiver's
  /// `state`. A new frame must start with its whole header.
  FrameStatus Feed(std::span<const std::uint8_t> arrival, std::int32_t state);

  /// True while a frame is under way (or complete and not yet reset).
  bool FrameUnderWay() const noexcept { return !command_.empty() || length_ != 0; }
  /// Command of the frame under way; "" when none.
  const std::string& Command() const noexcept { return command_; }
  /// Payload length announced by its header.
  std::int32_t Length() const noexcept { return length_; }
  /// Payload bytes received so far and still held (see `ReleasePayload`).
  const ByteArray& Payload() const noexcept { return payload_; }
  ByteArray& Payload() noexcept { return payload_; }
  /// Payload bytes of the frame under way received so far, also those released since.
  std::int64_t Received() const noexcept { return received_; }
  /// True when the payload held starts with `checksum` (as a "CLG" or "RSP" frame carries it).
  bool CarriesChecksum(std::int32_t checksum) const noexcept;
  /// Hands over the payload, leaving the reader's empty (command and length are kept).
  ByteArray TakePayload() noexcept;
  /// Drops the payload bytes held, for an owner that has consumed them: the frame goes on, counted by
  /// `Received`, and the next arrival's bytes are held in the same memory.
  void ReleasePayload() noexcept { payload_.clear(); }
  /// Forgets the frame under way and releases its memory.
  void Reset() noexcept;

 private:
  void Append(const std::uint8_t* data, std::size_t count);

  std::string command_;
  std::int32_t length_ = 0;
  std::int64_t received_ = 0;
  ByteArray payload_;
};

}  // namespace swmail
