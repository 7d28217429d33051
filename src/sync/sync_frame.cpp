#include "sync/sync_frame.hpp"

#include <algorithm>
#include <limits>

#include "swmail/error.hpp"
#include "swmail/shared_utilities.hpp"

namespace swmail {
namespace {

// The announced length of a frame guides the first reservation of its payload, but only up to this much: a
// header may claim 2 GiB and send nothing. Past it the buffer grows with what has arrived.
constexpr std::size_t kMaxUpfrontReserve = std::size_t{64} << 20;
// Growth factor past that: large frames are copied few times (a 256 MiB payload once, at 64 MiB), and pages
// reserved beyond what arrives are never touched, so they cost address space only.
constexpr std::size_t kGrowth = 4;

// Payload length of a frame for `payload`, or -1 for a payload kind that frames cannot carry.
std::int64_t PayloadLength(const Variant& payload) {
  if (std::holds_alternative<Empty>(payload))
    return 0;
  if (std::holds_alternative<std::int32_t>(payload))
    return 4;
  if (const auto* bytes = std::get_if<ByteArray>(&payload))
    return FramePayloadLength(bytes->size());
  return -1;
}

}  // namespace

std::int32_t FramePayloadLength(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    ThrowOverflow("The data is too large for one frame: " + std::to_string(size) + " bytes, at most " +
                  std::to_string(std::numeric_limits<std::int32_t>::max()));
  return static_cast<std::int32_t>(size);
}

bool BuildFrame(std::string_view command, const Variant& payload, ByteArray& frame) {
  const std::int64_t length = PayloadLength(payload);
  if (length < 0)
    return false;
  const std::u16string letters = Utf8ToUtf16(command);
  if (letters.size() < 3)
    ThrowInvalidArgument("A frame command has three letters");

  // The frame is written once, header then payload: no zero-filling first (for a large payload that would
  // touch every page twice).
  frame.clear();
  frame.reserve(static_cast<std::size_t>(kFrameHeaderSize + length));
  frame.resize(static_cast<std::size_t>(kFrameHeaderSize));
  for (std::size_t i = 0; i < 3; ++i)
    frame[i] = static_cast<std::uint8_t>(letters[i] & 0xFF);
  LongToBytes(static_cast<std::int32_t>(length), frame[3], frame[4], frame[5], frame[6]);
  if (const auto* value = std::get_if<std::int32_t>(&payload)) {
    frame.resize(static_cast<std::size_t>(kFrameHeaderSize + 4));
    LongToBytes(*value, frame[7], frame[8], frame[9], frame[10]);
  } else if (const auto* bytes = std::get_if<ByteArray>(&payload)) {
    frame.insert(frame.end(), bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(length));
  }
  return true;
}

FrameStatus FrameReader::Feed(std::span<const std::uint8_t> arrival, std::int32_t state) {
  const std::uint8_t* rest = arrival.data();
  std::size_t remaining = arrival.size();

  const bool newFrame = !FrameUnderWay();
  std::string command;
  std::int32_t length = length_;
  if (newFrame) {
    if (remaining < static_cast<std::size_t>(kFrameHeaderSize))
      return FrameStatus::Unrecognised;
    command.assign(reinterpret_cast<const char*>(rest), 3);
    length = BytesToLong(rest[3], rest[4], rest[5], rest[6]);
    if (!IsValidCommand(command, length, state))
      return FrameStatus::Unrecognised;
    rest += kFrameHeaderSize;
    remaining -= kFrameHeaderSize;
  }

  const std::int64_t have = newFrame ? 0 : received_;
  if (remaining > 0 && have + static_cast<std::int64_t>(remaining) > length)
    return FrameStatus::Overrun;  // dropped whole, header included
  if (newFrame) {
    command_ = std::move(command);
    length_ = length;
    received_ = 0;
    ByteArray().swap(payload_);
  }
  if (remaining > 0) {
    Append(rest, remaining);
    received_ += static_cast<std::int64_t>(remaining);
  }
  return received_ == length_ ? FrameStatus::Complete : FrameStatus::NeedMore;
}

bool FrameReader::CarriesChecksum(std::int32_t checksum) const noexcept {
  const ByteArray& p = payload_;
  return p.size() >= 4 && BytesToLong(p[0], p[1], p[2], p[3]) == checksum;
}

ByteArray FrameReader::TakePayload() noexcept {
  ByteArray payload;
  payload.swap(payload_);
  return payload;
}

void FrameReader::Reset() noexcept {
  command_.clear();
  length_ = 0;
  received_ = 0;
  ByteArray().swap(payload_);
}

// Appends `count` bytes to the payload, growing its capacity in amortised steps bounded by the announced
// frame length (the caller has checked that the bytes fit in the frame).
void FrameReader::Append(const std::uint8_t* data, std::size_t count) {
  const std::size_t need = payload_.size() + count;
  if (need > payload_.capacity()) {
    const auto announced = static_cast<std::size_t>(length_);
    const std::size_t grown = payload_.capacity() == 0 ? std::min(announced, kMaxUpfrontReserve)
                                                       : std::min(announced, payload_.capacity() * kGrowth);
    payload_.reserve(std::max(need, grown));
  }
  payload_.insert(payload_.end(), data, data + count);
}

bool IsValidCommand(std::string_view command, std::int32_t length, std::int32_t state) {
  if (command == "CLG")
    return length == 4 && state == enSyncState_Listening;
  if (command == "RSP")
    return length == 4 && state == enSyncState_ChallengeSent;
  if (command == "GET")
    return length == 0 && state >= enSyncState_Authenticated;
  if (command == "PUT")
    return state >= enSyncState_Authenticated;
  if (command == "RET")
    return state == enSyncState_AwaitingReply;
  return false;
}

}  // namespace swmail
