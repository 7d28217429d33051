/*
 * Compresses an input as separate zstd frames on several threads, and decodes whole frames on
 * worker threads, passing results on in input order in both directions. PackFrames lets its
 * threads claim pieces from an atomic counter while the calling thread appends the finished frames
 * one after another. FrameJobs puts a submitted frame in two queues: waiting_ feeds the workers,
 * jobs_ owns the job and fixes the order of delivery. One mutex guards the queues, the done flags
 * and the byte counts, and the deliver callback runs on the thread that calls Submit or Collect,
 * with that mutex released.
 */
#include "compress/detail/parallel_frames.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>

#include "compress/detail/mem_engine.hpp"
#include "compress/detail/zstd_frames.hpp"

namespace swmail::compress {
namespace {

/// Input bytes per frame at most, and at least (unless the input is smaller): pieces large enough that
/// restarting the history at each costs little in ratio, small enough that all workers get several.
constexpr std::size_t kLargestFrame = std::size_t{4} << 20;
constexpr std::size_t kSmallestFrame = std::size_t{1} << 20;

// With 4 workers, 20 MiB needs 2 rounds of 16 MiB, so 8 pieces of 2.5 MiB; 2 MiB would give 4
// pieces of 512 KiB, which the minimum raises to 1 MiB, leaving 2 pieces.
std::size_t FrameBytesFor(std::uint64_t size, unsigned workers) {
  // As many pieces as a multiple of the workers, each at most the largest frame.
  const std::uint64_t perRound = std::uint64_t{workers} * kLargestFrame;
  const std::uint64_t rounds = (size + perRound - 1) / perRound;
  const std::uint64_t pieces = std::max<std::uint64_t>(1, rounds * workers);
  return static_cast<std::size_t>(std::max<std::uint64_t>((size + pieces - 1) / pieces, kSmallestFrame));
}

/// One piece of the input and its frame.
struct Piece {
  std::unique_ptr<std::uint8_t[]> frame;
  std::size_t size = 0;
  std::int32_t result = kResultSuccess;
  // Set under the mutex after the other fields are final, so the joining thread may read those
  // without the lock once it has seen this.
  bool done = false;
};

}  // namespace

std::int32_t PackFrames(std::uint64_t size, const ReadInputAt& read, const FramePacking& packing,
                        ByteArray& output) {
  const unsigned cores = static_cast<unsigned>(packing.workers < 0 ? CoresOfThisProcess() : packing.workers);
  const std::size_t frameBytes =
      packing.frameBytes > 0 ? packing.frameBytes : FrameBytesFor(size, std::max(1U, cores));
  const std::size_t count = size == 0 ? 0 : static_cast<std::size_t>((size + frameBytes - 1) / frameBytes);
  // No more workers than pieces, and at least one even for an empty input or a worker count of 0.
  const unsigned workers = static_cast<unsigned>(std::clamp<std::size_t>(count, 1, std::max(1U, cores)));

  std::vector<Piece> pieces(count);
  std::mutex mutex;
  std::condition_variable pieceDone;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr failure;

  const auto work = [&] {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    std::unique_ptr<std::uint8_t[]> scratch;
    // Stop is tested before an index is claimed, so a claimed piece is still finished and marked
    // done. Indexes are claimed in order, so all pieces before a failed one get done too, and the
    // joining loop reaches the failure without waiting for a piece nobody took.
    for (std::size_t i; !stop && (i = next++) < count;) {
      Piece& piece = pieces[i];
      const std::uint64_t offset = std::uint64_t{i} * frameBytes;
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(frameBytes, size - offset));
      std::int32_t result = kResultSuccess;
      try {
        if (cctx == nullptr)
          throw std::bad_alloc();
        if (!scratch)
          scratch.reset(new std::uint8_t[frameBytes]);
        const std::span<const std::uint8_t> in = read(offset, {scratch.get(), length});
        const std::size_t bound = ZSTD_compressBound(length);
        piece.frame.reset(new std::uint8_t[bound]);
        // The last value asks for no zstd workers inside the frame, as the pieces already run side
        // by side.
        const FrameSetup setup{packing.level, true, true, length, 0};
        if (ZSTD_isError(ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters)) ||
            !SetUpFrame(cctx, setup)) {
          result = kResultInternal;
        } else {
          const std::size_t made = ZSTD_compress2(cctx, piece.frame.get(), bound, in.data(), in.size());
          if (ZSTD_isError(made))
            result = ZipResultOf(made);
          else
            piece.size = made;
        }
      } catch (const std::bad_alloc&) {
        result = kResultOutOfMemory;
      } catch (...) {
        // An exception must not leave a thread function, so the first one is stored here and
        // rethrown by the calling thread after the joins.
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failure)
          failure = std::current_exception();
        result = kResultInternal;
      }
      if (result != kResultSuccess)
        stop = true;
      const std::lock_guard<std::mutex> lock(mutex);
      piece.result = result;
      piece.done = true;
      pieceDone.notify_all();
    }
    ZSTD_freeCCtx(cctx);
  };

  std::vector<std::thread> threads;
  std::int32_t result = kResultSuccess;
  try {
    output.clear();
    output.reserve(packing.headroom + ZSTD_compressBound(static_cast<std::size_t>(size)));
    // The frames are appended after these leading bytes, which stay reserved for the caller.
    output.resize(packing.headroom);
    for (unsigned t = 1; t < workers; ++t)
      threads.emplace_back(work);
  } catch (const std::exception&) {
    stop = true;
    result = kResultOutOfMemory;
  }
  // This thread compresses too when it has nothing to join; the frames are joined in order as they come.
  std::size_t joined = 0;
  while (result == kResultSuccess && joined < count) {
    Piece& piece = pieces[joined];
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Without other threads this one runs the whole work loop itself; the lock is dropped first
      // because work() takes the same mutex.
      if (!piece.done && threads.empty()) {
        lock.unlock();
        work();
        continue;
      }
      pieceDone.wait(lock, [&] { return piece.done; });
    }
    if (piece.result != kResultSuccess) {
      result = piece.result;
      break;
    }
    output.insert(output.end(), piece.frame.get(), piece.frame.get() + piece.size);
    piece.frame.reset();
    ++joined;
  }
  stop = true;
  // The threads use this function's locals by reference, so they must end before it returns; after
  // that, failure can be read without the lock.
  for (auto& thread : threads)
    thread.join();
  if (failure)
    std::rethrow_exception(failure);
  return result;
}

// --- decoding
// ------------------------------------------------------------------------------------------------

struct FrameJobs::Job {
  ByteArray frame;
  std::size_t frameSize = 0;
  std::unique_ptr<std::uint8_t[]> output;
  std::size_t outputCapacity = 0;
  std::size_t contentSize = 0;
  std::size_t cost = 0;  // what it holds while under way
  std::int32_t result = kResultSuccess;
  bool done = false;

  std::size_t Held() const noexcept { return outputCapacity + frame.capacity(); }
  void Release() noexcept {
    output.reset();
    outputCapacity = 0;
    ByteArray().swap(frame);
  }
};

FrameJobs::FrameJobs(unsigned threads, std::size_t budget)
    : maxThreads_(std::max(1U, threads)), budget_(budget) {}

FrameJobs::~FrameJobs() {
  {
    // Changing stop_ under the mutex keeps a worker from missing it between testing its condition
    // and going to sleep. Jobs still waiting are dropped, while one being decoded is finished
    // first.
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_)
    thread.join();
}

ByteArray FrameJobs::SpareFrame() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ByteArray frame;
  if (!spare_.empty()) {
    // The array comes from the newest spare, the one Submit takes next. Swapping in an empty array
    // leaves its capacity at zero, so Held() still agrees with the amount taken off spareHeld_.
    spareHeld_ -= spare_.back()->frame.capacity();
    frame = std::move(spare_.back()->frame);
    ByteArray().swap(spare_.back()->frame);
  }
  frame.clear();
  return frame;
}

std::size_t FrameJobs::HeldBytes() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return underWay_ + spareHeld_;
}

// A job handed over is kept for reuse with its buffers, as far as the budget leaves room for them.
void FrameJobs::Keep(std::unique_ptr<Job> job) {
  spareHeld_ += job->Held();
  spare_.push_back(std::move(job));
  TrimSpares();
}

// Spare buffers beyond the budget are given back, the longest unused first.
void FrameJobs::TrimSpares() noexcept {
  for (auto& job : spare_) {
    if (underWay_ + spareHeld_ <= budget_)
      break;
    spareHeld_ -= job->Held();
    // A released job stays in the list as an empty shell that holds no buffers.
    job->Release();
  }
}

void FrameJobs::Submit(ByteArray frame, std::size_t frameSize, std::size_t contentSize,
                       const Deliver& deliver) {
  // The frame's array counts with all its capacity, and the output is made of the exact size: a job holds
  // no more than its cost says, whatever it held before.
  const std::size_t cost = frame.capacity() + contentSize;
  std::unique_lock<std::mutex> lock(mutex_);
  // With a 24 MiB budget and 20 MiB under way, a job costing 6 MiB first has the oldest handed
  // over, so deliver may run inside Submit. A job larger than the whole budget is accepted once
  // nothing else is under way.
  while (!jobs_.empty() && underWay_ + cost > budget_)
    HandOver(lock, deliver);
  std::unique_ptr<Job> job;
  if (!spare_.empty()) {
    job = std::move(spare_.back());
    spare_.pop_back();
    spareHeld_ -= job->Held();
  } else {
    job = std::make_unique<Job>();
  }
  if (job->outputCapacity != contentSize) {
    // The old buffer is freed before the new one is made, so the two never exist together.
    job->output.reset();
    job->outputCapacity = 0;
    job->output.reset(new std::uint8_t[contentSize]);
    job->outputCapacity = contentSize;
  }
  job->frame = std::move(frame);
  job->frameSize = frameSize;
  job->contentSize = contentSize;
  job->cost = cost;
  job->result = kResultSuccess;
  job->done = false;
  underWay_ += cost;
  TrimSpares();
  // A plain pointer is enough: jobs_ owns the job and lets go of it only when done, which a worker
  // sets after taking it from this queue.
  waiting_.push_back(job.get());
  jobs_.push_back(std::move(job));
  // A thread is added only when none is idle and the limit allows it. If all are busy, the job
  // stays queued and a worker finds it before it next sleeps.
  if (idle_ == 0 && threads_.size() < maxThreads_)
    threads_.emplace_back([this] { Work(); });
  else
    work_.notify_one();
}

void FrameJobs::Collect(bool all, const Deliver& deliver) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Without `all`, this stops at the first unfinished job even if later ones are done, which keeps
  // the order.
  while (!jobs_.empty() && (all || jobs_.front()->done))
    HandOver(lock, deliver);
}

// Waits for the oldest job and hands its output over, without the lock; the job is kept for reuse.
void FrameJobs::HandOver(std::unique_lock<std::mutex>& lock, const Deliver& deliver) {
  done_.wait(lock, [this] { return jobs_.front()->done; });
  std::unique_ptr<Job> job = std::move(jobs_.front());
  jobs_.pop_front();
  underWay_ -= job->cost;
  lock.unlock();
  // A failed job delivers no bytes but still reports its declared size, which StreamDecompressor's
  // TakeJob needs to lower queuedOutput.
  const Output output{{job->output.get(), job->result == kResultSuccess ? job->contentSize : 0},
                      job->contentSize,
                      job->result};
  try {
    deliver(output);
  } catch (...) {
    // Keep changes the shared spare list, so the lock is taken again before the exception travels
    // on.
    lock.lock();
    Keep(std::move(job));
    throw;
  }
  lock.lock();
  Keep(std::move(job));
}

void FrameJobs::Work() {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    --idle_;
    if (stop_)
      break;
    Job* job = waiting_.front();
    waiting_.pop_front();
    lock.unlock();
    // Stays the result when no context could be made, so the job is still marked done and HandOver
    // does not wait forever.
    std::int32_t result = kResultOutOfMemory;
    if (dctx != nullptr) {
      const std::size_t made =
          ZSTD_decompressDCtx(dctx, job->output.get(), job->contentSize, job->frame.data(), job->frameSize);
      if (ZSTD_isError(made))
        result = UnZipResultOf(made);
      else
        result = made == job->contentSize ? kResultSuccess : kResultStructure;
    }
    lock.lock();
    job->result = result;
    job->done = true;
    done_.notify_all();
  }
  ZSTD_freeDCtx(dctx);
}

}  // namespace swmail::compress
