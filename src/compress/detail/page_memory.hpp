// Page-level hints for the large buffers of the compressor.
#pragma once

#include <cstddef>

namespace swmail::compress {

/// Asks the system to back the whole huge-page-aligned interior of [data, data + size) with huge pages, so
/// that a large buffer written for the first time takes few page faults. Only a hint: failures are ignored,
/// and ranges too small to hold a few huge pages are left alone.
void AdviseHugePages(void* data, std::size_t size) noexcept;

/// The same for a whole mapping of our own, `mapping` being where it starts: the advice covers all of it, so
/// that it stays one area of the address space (which mremap can grow) rather than being split in three.
void AdviseHugePagesForMapping(void* mapping, std::size_t size) noexcept;

}  // namespace swmail::compress
