// Feeds arbitrary arrivals, in arbitrary receiver states, to ReceiveFrame.
// Input layout: one byte for the state, then arrivals, each a 16-bit big-endian length and that many bytes.
#include <cstdint>
#include <cstdlib>

#include "swmail/error.hpp"
#include "swmail/sync_frame.hpp"

namespace {

class ScriptedSocket : public swmail::FrameSocket {
 public:
  void SendData(const swmail::ByteArray&) override {}
  void GetData(swmail::ByteArray& data) override { data.swap(next); }
  std::int16_t State() const override { return state; }
  void Close() override { state = 0; }
  std::string Name() const override { return "ctlWinsock"; }
  swmail::ByteArray next;
  std::int16_t state = 7;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  ScriptedSocket socket;
  swmail::ReceiveBuffer buffer;
  buffer.lngState = data[0] % 9;
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::size_t n = std::min<std::size_t>((std::size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    at += 2;
    socket.next.assign(data + at, data + at + n);
    at += n;
    try {
      const bool complete = swmail::ReceiveFrame(socket, buffer, static_cast<std::int32_t>(n));
      if (complete && static_cast<std::int64_t>(buffer.bytPayload.size()) != buffer.lngLength)
        std::abort();
      if (complete)
        buffer.Reset();
    } catch (const swmail::Error& e) {
      if (e.Number() != swmail::kErrUnrecognized || socket.state != 0)
        std::abort();
    }
    if (buffer.lngLength >= 0 && static_cast<std::int64_t>(buffer.bytPayload.size()) > buffer.lngLength)
      std::abort();
    if (socket.state == 0) {  // a new connection starts from a clean record
      buffer.Reset();
      socket.state = 7;
    }
  }
  return 0;
}
