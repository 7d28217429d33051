// ReceiveFrame over a 256 MiB payload arriving in 64 KiB pieces, against one memcpy of the same bytes into
// fresh memory.
#include <cstdio>
#include <cstring>
#include <memory>

#include "bench_util.hpp"
#include "swmail/sync_frame.hpp"

namespace {

using swmail::ByteArray;

// Hands out a prepared frame in fixed-size arrivals without copying it more than a socket would.
class ChunkedSocket : public swmail::FrameSocket {
 public:
  ChunkedSocket(const ByteArray& frame, std::size_t piece) : frame_(frame), piece_(piece) {}
  void SendData(const ByteArray&) override {}
  void GetData(ByteArray& data) override {
    const std::size_t n = std::min(piece_, frame_.size() - at_);
    data.assign(frame_.begin() + static_cast<std::ptrdiff_t>(at_),
                frame_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
  }
  std::int16_t State() const override { return 7; }
  void Close() override {}
  std::string Name() const override { return "bench"; }
  bool Done() const { return at_ == frame_.size(); }
  std::size_t Next() const { return std::min(piece_, frame_.size() - at_); }

 private:
  const ByteArray& frame_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

}  // namespace

int main() {
  constexpr std::size_t kPayload = std::size_t{256} << 20;
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  ByteArray payload(kPayload);
  for (std::size_t i = 0; i < kPayload; ++i)
    payload[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  ByteArray frame;
  swmail::BuildFrame("PUT", payload, frame);

  const double receive = swmail::bench::BestSeconds(3, [&] {
    ChunkedSocket socket(frame, kPiece);
    swmail::ReceiveBuffer buffer;
    buffer.lngState = swmail::enSyncState_Authenticated;
    bool complete = false;
    while (!socket.Done())
      complete = swmail::ReceiveFrame(socket, buffer, static_cast<std::int32_t>(socket.Next()));
    if (!complete || buffer.bytPayload.size() != kPayload)
      std::printf("frame not complete!\n");
  });
  const double copy = swmail::bench::BestSeconds(3, [&] {
    std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[kPayload]);
    std::memcpy(fresh.get(), payload.data(), kPayload);
    volatile std::uint8_t sink = fresh[kPayload / 2];
    (void)sink;
  });
  std::printf("ReceiveFrame 256 MiB in 64 KiB arrivals: %.3f s (%.0f MiB/s)\n", receive, 256 / receive);
  std::printf("memcpy 256 MiB into fresh memory:        %.3f s (%.0f MiB/s)\n", copy, 256 / copy);
  swmail::bench::PrintRatio("ReceiveFrame vs memcpy (256 MiB, 64 KiB arrivals)", copy / receive, 0.5);
  return 0;
}
