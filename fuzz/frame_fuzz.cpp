// Feeds arbitrary arrivals, in arbitrary receiver states, to the frame reader.
// Input layout: one byte for the state, then arrivals, each a 16-bit big-endian length and that many bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sync/sync_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  swmail::FrameReader reader;
  const std::int32_t state = data[0] % 9;
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::size_t n = std::min<std::size_t>((std::size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    at += 2;
    const swmail::FrameReader before = reader;
    const swmail::FrameStatus status = reader.Feed(std::span(data + at, n), state);
    at += n;
    if (status == swmail::FrameStatus::Complete &&
        static_cast<std::int64_t>(reader.Payload().size()) != reader.Length())
      std::abort();
    if (reader.Length() >= 0 && static_cast<std::int64_t>(reader.Payload().size()) > reader.Length())
      std::abort();
    const bool rejected =
        status == swmail::FrameStatus::Unrecognised || status == swmail::FrameStatus::Overrun;
    if (rejected && (reader.Command() != before.Command() || reader.Length() != before.Length() ||
                     reader.Payload() != before.Payload()))
      std::abort();  // a rejected arrival must leave the reader as it was
    if (status == swmail::FrameStatus::Complete || rejected)
      reader.Reset();  // the owner takes the frame, or closes and starts the next connection afresh
  }
  return 0;
}
