// SWMail, internal tier: a page-level hint for large buffers, as the compressor gives it for its own.
//
// The internal tier (swmail/internal/) is for the project's own tools, not a public interface: it is
// installed with the other headers, and it may change without notice in any release.
#pragma once

#include <cstddef>

#include "swmail/export.hpp"

namespace swmail::compress {

/// Asks the system to back the whole huge-page-aligned interior of [data, data + size) with huge pages, so
/// that a large buffer written for the first time takes few page faults. Only a hint: failures are ignored,
/// and ranges too small to hold a few huge pages are left alone.
SWMAIL_API void AdviseHugePages(void* data, std::size_t size) noexcept;

}  // namespace swmail::compress
