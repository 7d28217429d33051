// Page-level hints for the large buffers of the compressor: the hint for any buffer is in the internal tier
// of the headers (the tool gives it too); the one for mappings of our own is the compressor's alone.
#pragma once

#include <cstddef>

#include "swmail/internal/page_memory.hpp"

namespace swmail::compress {

/// As `AdviseHugePages` for a whole mapping of our own, `mapping` being where it starts: the advice covers
/// all of it, so that it stays one area of the address space (which mremap can grow) rather than being
/// split in three.
void AdviseHugePagesForMapping(void* mapping, std::size_t size) noexcept;

}  // namespace swmail::compress
