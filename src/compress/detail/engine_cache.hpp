// What the zstd engines reuse from one run to the next on the same thread.
//
// Every run has a fresh engine object, but making zstd contexts and transfer buffers afresh for every run
// costs more than compressing a small input: each new context allocates and clears its tables, and every page
// of a new buffer is faulted in on first use. So each thread keeps one compression context, one decompression
// context and two scratch blocks, lends them to one run at a time and takes them back when the run ends.
//
// Bounds: a context that a run has made large (a long window, a high level) is freed instead of kept, and a
// block is kept only at the pooled size, so a thread holds at most a few MiB, and only pages it has written.
// Leases nest safely: when the thread's item is already lent out (or the thread is ending), a lease makes a
// fresh one of its own and frees it afterwards.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace swmail::compress {

/// Size of a pooled scratch block: a little over 4 MiB, so that an input of exactly 4 MiB fits.
inline constexpr std::size_t kPooledBlockSize = (std::size_t{4} << 20) + (std::size_t{64} << 10);

/// A byte block lent to one run: the thread's pooled block when the request fits, else one of its own.
/// The contents are not initialised.
class ScratchBlock {
 public:
  ScratchBlock() = default;
  /// At least `bytes` usable bytes; throws std::bad_alloc when memory runs out.
  explicit ScratchBlock(std::size_t bytes);
  ScratchBlock(ScratchBlock&& other) noexcept;
  ScratchBlock& operator=(ScratchBlock&& other) noexcept;
  ~ScratchBlock();

  /// The first `bytes` of the block asked for.
  std::span<std::uint8_t> Span() const noexcept { return {data_.get(), size_}; }
  std::uint8_t* Data() const noexcept { return data_.get(); }
  std::size_t Size() const noexcept { return size_; }

 private:
  void GiveBack() noexcept;

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  bool pooled_ = false;
};

/// A zstd compression context lent to one run, with its session and parameters reset to the defaults.
/// `Get` is null when no context could be made.
class CompressionContextLease {
 public:
  CompressionContextLease();
  ~CompressionContextLease();
  CompressionContextLease(const CompressionContextLease&) = delete;
  CompressionContextLease& operator=(const CompressionContextLease&) = delete;
  ZSTD_CCtx* Get() const noexcept { return context_; }

 private:
  ZSTD_CCtx* context_ = nullptr;
};

/// The same for a zstd decompression context.
class DecompressionContextLease {
 public:
  DecompressionContextLease();
  ~DecompressionContextLease();
  DecompressionContextLease(const DecompressionContextLease&) = delete;
  DecompressionContextLease& operator=(const DecompressionContextLease&) = delete;
  ZSTD_DCtx* Get() const noexcept { return context_; }

 private:
  ZSTD_DCtx* context_ = nullptr;
};

}  // namespace swmail::compress
