// SWMail: the library's version.
#pragma once

#include "swmail/export.hpp"

namespace swmail {

/// The version of the library in use, "major.minor.patch" (for example "1.3.0").
SWMAIL_API const char* LibraryVersion() noexcept;

}  // namespace swmail
