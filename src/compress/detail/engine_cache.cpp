#include "compress/detail/engine_cache.hpp"

#include <utility>

namespace swmail::compress {
namespace {

/// Largest context kept for the next run. Level 3 on any input needs well under this; long windows and high
/// levels need more, and such a context is freed when its run ends.
constexpr std::size_t kKeptContextBytes = std::size_t{8} << 20;

/// Scratch blocks kept per thread: an engine uses two at a time (input and output side).
constexpr std::size_t kPooledBlocks = 2;

/// The items of one thread that are not lent out at the moment.
struct ThreadCache {
  std::unique_ptr<std::uint8_t[]> blocks[kPooledBlocks];
  ZSTD_CCtx* compression = nullptr;
  ZSTD_DCtx* decompression = nullptr;
  ~ThreadCache();
};

// Set when the thread's cache has gone at thread exit; a plain flag, so it stays readable after that.
thread_local bool t_cacheEnded = false;

ThreadCache::~ThreadCache() {
  ZSTD_freeCCtx(compression);
  ZSTD_freeDCtx(decompression);
  t_cacheEnded = true;
}

/// This thread's cache; null once the thread is ending.
ThreadCache* Cache() noexcept {
  if (t_cacheEnded)
    return nullptr;
  thread_local ThreadCache cache;
  return &cache;
}

/// Takes `slot`'s item, leaving the slot empty.
template <typename T>
T* Take(T*& slot) noexcept {
  return std::exchange(slot, nullptr);
}

/// Puts `item` into an empty `slot`; false when the slot is taken (the caller then frees the item).
template <typename T>
bool Keep(T*& slot, T* item) noexcept {
  if (slot != nullptr)
    return false;
  slot = item;
  return true;
}

}  // namespace

ScratchBlock::ScratchBlock(std::size_t bytes) : size_(bytes) {
  if (bytes > kPooledBlockSize) {
    data_.reset(new std::uint8_t[bytes]);
    return;
  }
  pooled_ = true;
  if (ThreadCache* cache = Cache()) {
    for (auto& block : cache->blocks) {
      if (block) {
        data_ = std::move(block);
        return;
      }
    }
  }
  data_.reset(new std::uint8_t[kPooledBlockSize]);
}

ScratchBlock::ScratchBlock(ScratchBlock&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      pooled_(std::exchange(other.pooled_, false)) {}

ScratchBlock& ScratchBlock::operator=(ScratchBlock&& other) noexcept {
  if (this != &other) {
    GiveBack();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    pooled_ = std::exchange(other.pooled_, false);
  }
  return *this;
}

ScratchBlock::~ScratchBlock() {
  GiveBack();
}

void ScratchBlock::GiveBack() noexcept {
  if (data_ && pooled_) {
    if (ThreadCache* cache = Cache()) {
      for (auto& block : cache->blocks) {
        if (!block) {
          block = std::move(data_);
          break;
        }
      }
    }
  }
  data_.reset();
  size_ = 0;
  pooled_ = false;
}

CompressionContextLease::CompressionContextLease() {
  ThreadCache* cache = Cache();
  context_ = cache != nullptr ? Take(cache->compression) : nullptr;
  if (context_ != nullptr)
    ZSTD_CCtx_reset(context_, ZSTD_reset_session_and_parameters);
  else
    context_ = ZSTD_createCCtx();
}

CompressionContextLease::~CompressionContextLease() {
  ThreadCache* cache = Cache();
  if (context_ == nullptr || ZSTD_sizeof_CCtx(context_) > kKeptContextBytes || cache == nullptr ||
      !Keep(cache->compression, context_)) {
    ZSTD_freeCCtx(context_);
  }
}

DecompressionContextLease::DecompressionContextLease() {
  ThreadCache* cache = Cache();
  context_ = cache != nullptr ? Take(cache->decompression) : nullptr;
  if (context_ != nullptr)
    ZSTD_DCtx_reset(context_, ZSTD_reset_session_and_parameters);
  else
    context_ = ZSTD_createDCtx();
}

DecompressionContextLease::~DecompressionContextLease() {
  ThreadCache* cache = Cache();
  if (context_ == nullptr || ZSTD_sizeof_DCtx(context_) > kKeptContextBytes || cache == nullptr ||
      !Keep(cache->decompression, context_)) {
    ZSTD_freeDCtx(context_);
  }
}

}  // namespace swmail::compress
