// SWMail: the library's version.
#pragma once

namespace swmail {

/// The version of the library in use, "major.minor.patch" (for example "1.3.0").
const char* LibraryVersion() noexcept;

}  // namespace swmail
