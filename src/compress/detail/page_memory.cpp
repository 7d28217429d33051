/*
 * Asks the kernel through madvise to back large buffers with huge pages, and does nothing where
 * MADV_HUGEPAGE is not defined.
 */
#include "compress/detail/page_memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace swmail::compress {

void AdviseHugePages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (data == nullptr || size < 4 * kHugePage)
    return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // The start rounds up and the end rounds down to 2 MiB: 9 MiB starting 1 MiB past a boundary
  // gives 8 MiB of advice.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first)
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void AdviseHugePagesForMapping(void* mapping, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  if (mapping != nullptr && size > 0)
    ::madvise(mapping, size, MADV_HUGEPAGE);
#else
  (void)mapping;
  (void)size;
#endif
}

}  // namespace swmail::compress
