// The frame reader over a 256 MiB payload arriving in 64 KiB pieces, against one memcpy of the same bytes
// into fresh memory. Each arrival is first copied out of the frame into fresh memory, as a socket's read is.
#include <cstdio>
#include <cstring>
#include <memory>

#include "bench_util.hpp"
#include "sync/sync_frame.hpp"

int main() {
  using swmail::ByteArray;
  constexpr std::size_t kPayload = std::size_t{256} << 20;
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  ByteArray payload(kPayload);
  for (std::size_t i = 0; i < kPayload; ++i)
    payload[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  ByteArray frame;
  swmail::BuildFrame("PUT", payload, frame);

  const double receive = swmail::bench::BestSeconds(3, [&] {
    swmail::FrameReader reader;
    swmail::FrameStatus status = swmail::FrameStatus::NeedMore;
    for (std::size_t at = 0; at < frame.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, frame.size() - at);
      const ByteArray arrival(frame.begin() + static_cast<std::ptrdiff_t>(at),
                              frame.begin() + static_cast<std::ptrdiff_t>(at + n));
      status = reader.Feed(arrival, swmail::enSyncState_Authenticated);
    }
    if (status != swmail::FrameStatus::Complete || reader.Payload().size() != kPayload)
      std::printf("frame not complete!\n");
  });
  const double copy = swmail::bench::BestSeconds(3, [&] {
    std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[kPayload]);
    std::memcpy(fresh.get(), payload.data(), kPayload);
    volatile std::uint8_t sink = fresh[kPayload / 2];
    (void)sink;
  });
  std::printf("FrameReader 256 MiB in 64 KiB arrivals: %.3f s (%.0f MiB/s)\n", receive, 256 / receive);
  std::printf("memcpy 256 MiB into fresh memory:       %.3f s (%.0f MiB/s)\n", copy, 256 / copy);
  swmail::bench::PrintRatio("FrameReader vs memcpy (256 MiB, 64 KiB arrivals)", copy / receive, 0.5);
  return 0;
}
