#include "sync/sync_common.hpp"

#include <cstdio>

#include "swmail/sync_frame.hpp"

namespace swmail::sync {

void SendFrameOwned(SocketControl& socket, std::string_view command, Variant payload) {
  ByteArray frame;
  if (BuildFrame(command, payload, frame))
    socket.SendData(std::move(frame));
}

void CountSendProgress(std::int32_t& bytesSent, std::int32_t sent, std::int32_t remaining,
                       const ProgressSink& raise) {
  bytesSent = ClampCount(static_cast<std::int64_t>(bytesSent) + sent);
  if (remaining == 0) {
    const std::int32_t total = bytesSent;
    bytesSent = 0;
    raise(total, total, std::to_string(static_cast<std::int64_t>(total) - kFrameHeaderSize) + " bytes sent ");
  } else {
    raise(bytesSent, static_cast<std::int64_t>(bytesSent) + remaining, "Sending...");
  }
}

std::string PeerTimedOutText(std::chrono::milliseconds timeout) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout.count()) / 1000.0);
  return std::string("The peer timed out: nothing happened on the connection for ") + seconds + " s";
}

std::int32_t ClampCount(std::int64_t n) noexcept {
  if (n > INT32_MAX)
    return INT32_MAX;
  if (n < INT32_MIN)
    return INT32_MIN;
  return static_cast<std::int32_t>(n);
}

}  // namespace swmail::sync
