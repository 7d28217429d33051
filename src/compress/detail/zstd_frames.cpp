#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_jobSize
#include "compress/detail/zstd_frames.hpp"

#include <sched.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <new>

#include "compress/detail/mem_engine.hpp"
#include "swmail/zip_mem.hpp"

namespace swmail::compress {
namespace {

/// Output transfer buffer of the decoder: one zstd block, small enough to stay in the cache.
constexpr std::size_t kDecodeTransfer = std::size_t{128} << 10;

/// Bounds of the job size given to zstd workers: a job a worker compresses on its own (with a little of the
/// previous job as history). Smaller jobs spread a medium input over more workers; zstd's own choice for
/// level 3 (four windows, 8 MiB) is kept as the upper bound, so large inputs compress as zstd -T would.
constexpr std::size_t kSmallestJob = std::size_t{1} << 20;
constexpr std::size_t kLargestJob = std::size_t{8} << 20;

/// Workers for an input of `size` bytes (ZSTD_CONTENTSIZE_UNKNOWN: not known) under the setting `workers`.
int WorkersFor(std::int32_t workers, unsigned long long size) noexcept {
  if (workers == 0 || (size != ZSTD_CONTENTSIZE_UNKNOWN && size < kWorkersThreshold))
    return 0;
  return workers < 0 ? CoresOfThisProcess() : workers;
}

/// Sets `cctx` up for `workers` workers sharing `size` bytes in jobs of equal size within the bounds. A
/// zstd built without workers refuses the setting; the frame is then made on this thread.
void UseWorkers(ZSTD_CCtx* cctx, int workers, unsigned long long size) noexcept {
  const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  if (workers <= 0 || ZSTD_isError(bounds.error) || bounds.upperBound < 1)
    return;
  workers = std::min(workers, bounds.upperBound);
  std::size_t job = kLargestJob;
  if (size != ZSTD_CONTENTSIZE_UNKNOWN) {
    // No more workers than jobs of the smallest size: each one started is a thread of its own.
    const unsigned long long jobs = (size + kSmallestJob - 1) / kSmallestJob;
    workers = static_cast<int>(std::min<unsigned long long>(static_cast<unsigned long long>(workers), jobs));
    const auto share = static_cast<std::size_t>((size + static_cast<unsigned>(workers) - 1) /
                                                static_cast<unsigned>(workers));
    job = std::clamp(share, kSmallestJob, kLargestJob);
  }
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, workers)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, static_cast<int>(job)))) {
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, 0);
  }
}

}  // namespace

int CoresOfThisProcess() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0)
      return count;
  }
  return 1;
}

std::int32_t ZipResultOf(std::size_t zstdError) noexcept {
  switch (ZSTD_getErrorCode(zstdError)) {
    case ZSTD_error_memory_allocation:
      return kResultOutOfMemory;
    case ZSTD_error_srcSize_wrong:
      return kResultReadError;
    default:
      return kResultInternal;
  }
}

std::int32_t UnZipResultOf(std::size_t zstdError) noexcept {
  switch (ZSTD_getErrorCode(zstdError)) {
    case ZSTD_error_checksum_wrong:
      return kResultCrc;
    case ZSTD_error_memory_allocation:
    case ZSTD_error_frameParameter_windowTooLarge:
      return kResultOutOfMemory;
    default:
      return kResultStructure;
  }
}

bool SetUpFrame(ZSTD_CCtx* cctx, const FrameSetup& setup) noexcept {
  const bool set = !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, setup.level)) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, setup.checksum)) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, setup.contentSize)) &&
                   !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, setup.pledgedSize));
  if (set)
    UseWorkers(cctx, WorkersFor(setup.workers, setup.pledgedSize), setup.pledgedSize);
  return set;
}

bool LooksCompressible(ZSTD_CCtx* cctx, std::span<const std::uint8_t> input) noexcept {
  return LooksCompressible(cctx, input.size(), [input](std::uint64_t offset, std::span<std::uint8_t> into) {
    return input.subspan(static_cast<std::size_t>(offset), into.size());
  });
}

bool LooksCompressible(ZSTD_CCtx* cctx, std::uint64_t size, const ReadInputAt& read) noexcept {
  constexpr std::size_t kSample = std::size_t{32} << 10;
  constexpr std::size_t kSamples = 4;
  if (size < kSample * kSamples)
    return true;
  const std::unique_ptr<std::uint8_t[]> packed(new (std::nothrow) std::uint8_t[ZSTD_COMPRESSBOUND(kSample)]);
  const std::unique_ptr<std::uint8_t[]> sample(new (std::nothrow) std::uint8_t[kSample]);
  if (!packed || !sample)
    return true;
  std::size_t total = 0;
  try {
    for (std::size_t i = 0; i < kSamples; ++i) {
      const std::uint64_t at = (size - kSample) / (kSamples - 1) * i;
      const std::span<const std::uint8_t> piece = read(at, {sample.get(), kSample});
      const std::size_t made =
          ZSTD_compressCCtx(cctx, packed.get(), ZSTD_COMPRESSBOUND(kSample), piece.data(), piece.size(), 1);
      if (ZSTD_isError(made)) {
        total = 0;
        break;
      }
      total += made;
    }
  } catch (...) {
    total = 0;  // the input will fail again where it is really read
  }
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  return total < kSample * kSamples / 10 * 9;
}

FrameDecoder::FrameDecoder(ZSTD_DCtx* dctx, std::uint64_t cap, std::uint64_t delivered, bool frameComplete)
    : dctx_(dctx),
      cap_(cap),
      delivered_(delivered),
      frameComplete_(frameComplete),
      transfer_(kDecodeTransfer) {}

std::int32_t FrameDecoder::Decode(ZSTD_inBuffer& in, const Deliver& deliver, bool stopAtFrameEnd) {
  const std::span<std::uint8_t> buffer = transfer_.Span();
  ZSTD_outBuffer out{};
  do {
    out = ZSTD_outBuffer{buffer.data(), buffer.size(), 0};
    const std::size_t consumedBefore = in.pos;
    const std::size_t hint = ZSTD_decompressStream(dctx_, &out, &in);
    if (ZSTD_isError(hint))
      return UnZipResultOf(hint);
    // A call that neither takes input nor gives output leaves the frame where it was (after a frame's end
    // zstd would already answer with the header size of a next frame).
    if (hint == 0 || in.pos != consumedBefore || out.pos > 0)
      frameComplete_ = hint == 0;
    if (out.pos > 0) {
      if (out.pos > cap_ - std::min(cap_, delivered_))
        return kResultOutOfMemory;
      deliver(buffer, out.pos, delivered_);
      delivered_ += out.pos;
    }
    if (stopAtFrameEnd && hint == 0)
      break;
  } while (in.pos < in.size || out.pos == out.size);
  return kResultSuccess;
}

}  // namespace swmail::compress
