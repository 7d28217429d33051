// Payloads made of several independent zstd frames, one after the other: a standard zstd payload (the zstd
// command and every reader of ours decode it as one stream), which threads can make side by side and, on
// the receiving side, decode side by side.
//
// Packing: the input is cut into pieces of equal size (a few MiB, as many as a small multiple of the
// workers, so that they all finish about together), each compressed on a worker into a frame of its own
// with its content size and checksum; the caller's thread joins the frames in order into one array while
// the workers go on.
//
// Decoding: `FrameJobs` decodes whole frames of declared size on worker threads and hands the outputs back
// in order; the streaming decompressor feeds it the frames that qualify (see there).
#pragma once

#include <zstd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "swmail/byte_array.hpp"

namespace swmail::compress {

/// Inputs of at least this size are packed as several frames when workers are allowed.
inline constexpr std::uint64_t kFramedInputThreshold = std::uint64_t{8} << 20;

/// How a payload is packed into frames.
struct FramePacking {
  std::int32_t level;
  /// The worker setting (kWorkersPerCore or a count, at least 1).
  std::int32_t workers;
  /// Bytes left at the start of the output, for a header the caller writes there.
  std::size_t headroom = 0;
  /// Input bytes per frame; 0 to choose from the size and the workers.
  std::size_t frameBytes = 0;
};

/// The bytes of the input at `offset`, `into.size()` of them: either `into` filled with them, or a span of
/// that length where they already are. Called on worker threads, several at once; may throw (the packing
/// then fails with that exception).
using ReadInputAt =
    std::function<std::span<const std::uint8_t>(std::uint64_t offset, std::span<std::uint8_t> into)>;

/// Packs the `size` bytes read through `read` into independent frames appended to `output` (which starts
/// with `headroom` bytes of no value). Returns kResultSuccess or the zip result code of the failure; an
/// exception of `read` is thrown again on the caller's thread once the workers have stopped.
std::int32_t PackFrames(std::uint64_t size, const ReadInputAt& read, const FramePacking& packing,
                        ByteArray& output);

/// Whole frames decoded on worker threads, handed back in the order they were queued.
class FrameJobs {
 public:
  /// At most `threads` workers (started as jobs come) and `budget` bytes (frames plus outputs) held, under
  /// way and kept for reuse; one job is always allowed.
  FrameJobs(unsigned threads, std::size_t budget);
  ~FrameJobs();
  FrameJobs(const FrameJobs&) = delete;
  FrameJobs& operator=(const FrameJobs&) = delete;

  /// The output of a decoded job: `result` is kResultSuccess or the unzip code of its failure.
  struct Output {
    std::span<const std::uint8_t> bytes;
    std::size_t declared;  ///< the content size the frame declared
    std::int32_t result;
  };
  using Deliver = std::function<void(const Output&)>;

  /// Queues the frame held in `frame[0, frameSize)` (taken over), which declares `contentSize` bytes. While
  /// the jobs under way would take more than the budget, the oldest are waited for and handed to `deliver`.
  void Submit(ByteArray frame, std::size_t frameSize, std::size_t contentSize, const Deliver& deliver);
  /// Hands the jobs that are done, oldest first, to `deliver`; with `all`, waits for every job.
  void Collect(bool all, const Deliver& deliver);
  bool Empty() const noexcept { return jobs_.empty(); }
  /// A frame array of an earlier job to fill again (its bytes dropped), so that pages are reused.
  ByteArray SpareFrame();
  /// The bytes the jobs hold, under way and kept for reuse (frames and outputs).
  std::size_t HeldBytes();

 private:
  struct Job;
  void Work();
  void HandOver(std::unique_lock<std::mutex>& lock, const Deliver& deliver);
  void Keep(std::unique_ptr<Job> job);
  void TrimSpares() noexcept;

  const unsigned maxThreads_;
  const std::size_t budget_;
  std::size_t underWay_ = 0;   // bytes of the queued jobs, frames and outputs
  std::size_t spareHeld_ = 0;  // bytes the spare jobs keep for reuse
  std::mutex mutex_;
  std::condition_variable work_;           // a job is queued, or the workers are to stop
  std::condition_variable done_;           // a job is done
  std::deque<std::unique_ptr<Job>> jobs_;  // in order, done or not
  std::deque<Job*> waiting_;               // not started yet
  std::vector<std::unique_ptr<Job>> spare_;
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;
  bool stop_ = false;
};

}  // namespace swmail::compress
