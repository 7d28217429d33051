// SWMail: the frames of the sync transport.
//
// Every frame is a 7-byte header (three command letters, then the payload length as a signed 32-bit value,
// most significant byte first) followed by the payload. The commands are "CLG" and "RSP" (a 32-bit checksum),
// "GET" (no payload), "PUT" and "RET" (a compressed byte array).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "swmail/byte_array.hpp"
#include "swmail/variant.hpp"

namespace swmail {

/// Sync state of a server or client; stored in its receive record so that headers are judged by it.
enum enSyncState : std::int32_t {
  enSyncState_Idle = 0,
  enSyncState_Connected = 1,
  enSyncState_Listening = 2,
  enSyncState_ChallengeSent = 3,
  enSyncState_Authenticated = 4,
  enSyncState_SendingData = 5,
  enSyncState_DataSent = 6,
  enSyncState_AwaitingReply = 7,
  enSyncState_ReplyReceived = 8,
};

/// Size of a frame header on the wire.
inline constexpr std::int32_t kFrameHeaderSize = 7;

/// The operations of a socket control that the frame routines use. The TCP socket control implements it;
/// tests put an in-memory double in its place.
class FrameSocket {
 public:
  virtual ~FrameSocket() = default;
  /// Queues a whole frame for sending.
  virtual void SendData(const ByteArray& data) = 0;
  /// Replaces `data` with every byte that has arrived and not been read yet.
  virtual void GetData(ByteArray& data) = 0;
  /// The control's state: 0 closed, 7 connected, ... (see SocketControl).
  virtual std::int16_t State() const = 0;
  /// Closes the control; raises no close notification.
  virtual void Close() = 0;
  /// The control's name, the source of the errors raised by the frame routines.
  virtual std::string Name() const = 0;
};

/// The frame a sync object is receiving, and its state.
struct ReceiveBuffer {
  std::string strCommand;                    ///< command of the frame under way; "" when none
  std::int32_t lngLength = 0;                ///< payload length announced by its header
  ByteArray bytPayload;                      ///< payload bytes received so far
  std::int32_t lngState = enSyncState_Idle;  ///< the owner's enSyncState

  /// True while a frame is under way.
  bool FrameUnderWay() const noexcept { return !strCommand.empty() || lngLength != 0; }
  /// Forgets the frame under way (and releases its memory); the state is kept.
  void Reset() noexcept;
};

/// The length a frame header announces for a payload of `size` bytes. The header holds a signed 32-bit
/// length, so a larger payload cannot travel in one frame: it throws `Error` 6 (overflow) instead of being
/// cut short.
std::int32_t FramePayloadLength(std::size_t size);

/// Builds the frame for `command` (at least three characters; only the first three count) and `payload`:
/// nothing (Empty), a 32-bit integer, or a byte array. Returns false, building nothing, for a payload of any
/// other kind. A shorter command throws `Error` 5; a byte array past the 32-bit length, `Error` 6.
bool BuildFrame(std::string_view command, const Variant& payload, ByteArray& frame);

/// Sends one frame through `socket` in a single SendData call. A payload of an unsupported kind sends nothing
/// and reports nothing; a command shorter than three characters throws `Error` 5 and a payload too large for
/// one frame `Error` 6; the socket's errors pass.
void SendFrame(FrameSocket& socket, std::string_view command, const Variant& payload = Empty{});

/// Reads what has arrived (`bytesTotal` bytes reported by the arrival notification) into `buffer`. Returns
/// true when the buffer holds a complete frame. A header the receiver does not accept closes the socket and
/// throws `Error` 8010 "Unrecognized data received" (source: the socket's name), leaving the buffer as it
/// was. An arrival carrying more bytes than the frame still lacks (an overrun) closes the socket and is
/// dropped whole and silently: the buffer stays as it was and the result is false. After either failure the
/// socket's State() is 0, which is how an owner tells a closed connection from a frame still under way.
bool ReceiveFrame(FrameSocket& socket, ReceiveBuffer& buffer, std::int32_t bytesTotal);

/// True when a header with `command` and `length` is acceptable to a receiver in `state`.
bool IsValidCommand(std::string_view command, std::int32_t length, std::int32_t state);

}  // namespace swmail
