// What the in-memory engines and the streaming compressors share about zstd: how a frame is set up, how
// zstd's errors become result codes, and the decoding loop with its output cap.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "compress/detail/engine_cache.hpp"
#include "compress/detail/parallel_frames.hpp"

namespace swmail::compress {

/// Cores this process may run on (its affinity mask), at least 1.
int CoresOfThisProcess() noexcept;

/// The zip result code for a zstd error: 4 when memory ran out, 11 when the input was not of the pledged
/// size, else 5.
std::int32_t ZipResultOf(std::size_t zstdError) noexcept;
/// The unzip result code for a zstd error: 39 for a checksum mismatch, 4 when memory ran out or the frame
/// wants a window too large, else 3.
std::int32_t UnZipResultOf(std::size_t zstdError) noexcept;

/// How a frame is made.
struct FrameSetup {
  std::int32_t level;
  bool checksum;
  bool contentSize;
  /// Exact size of the input when known, else ZSTD_CONTENTSIZE_UNKNOWN.
  unsigned long long pledgedSize;
  /// The worker setting (kWorkersPerCore, 0 or a count); an input of unknown size counts as large.
  std::int32_t workers;
};

/// Sets `cctx` (fresh or reset) up for one frame; false when zstd refuses a setting. Workers are used only
/// where zstd has them; otherwise the frame is made on the caller's thread.
bool SetUpFrame(ZSTD_CCtx* cctx, const FrameSetup& setup) noexcept;

/// Whether `input` looks worth compressing, judged from a few samples spread over it. zstd passes data that
/// does not compress (already compressed or encrypted) through at memory speed, and workers would only add
/// the copies they make of it. Uses `cctx` for the samples and leaves it reset to its defaults.
bool LooksCompressible(ZSTD_CCtx* cctx, std::span<const std::uint8_t> input) noexcept;
/// The same for `size` bytes read through `read` (see parallel_frames.hpp); a sample that cannot be read
/// counts as compressible.
bool LooksCompressible(ZSTD_CCtx* cctx, std::uint64_t size, const ReadInputAt& read) noexcept;

/// Decodes zstd input through a transfer buffer of its own, passing each piece of output on as soon as zstd
/// has written it (while it is still in the cache) and checking the running total against a cap.
class FrameDecoder {
 public:
  /// `count` bytes at the start of `buffer` are the output at `outputPosition`.
  using Deliver =
      std::function<void(std::span<std::uint8_t> buffer, std::size_t count, std::uint64_t outputPosition)>;

  /// `delivered` bytes of output have already been passed on, and `frameComplete` says whether the input
  /// decoded so far ended with a whole frame.
  FrameDecoder(ZSTD_DCtx* dctx, std::uint64_t cap, std::uint64_t delivered, bool frameComplete);

  /// Decodes all of `in` (with `stopAtFrameEnd`, only up to the end of the frame under way, `in.pos` then
  /// being where the next one starts): kResultSuccess, or the unzip code of a failure (4 for output past the
  /// cap).
  std::int32_t Decode(ZSTD_inBuffer& in, const Deliver& deliver, bool stopAtFrameEnd = false);
  /// Counts `bytes` of output that were delivered by other means, against the same cap.
  void Account(std::uint64_t bytes) noexcept { delivered_ += bytes; }

  /// The input decoded so far ended with a whole frame.
  bool FrameComplete() const noexcept { return frameComplete_; }
  std::uint64_t Delivered() const noexcept { return delivered_; }

 private:
  ZSTD_DCtx* dctx_;
  std::uint64_t cap_;
  std::uint64_t delivered_;
  bool frameComplete_;
  ScratchBlock transfer_;
};

}  // namespace swmail::compress
