/*
 * Returns the SWMAIL_VERSION macro's text, fixed when this source is compiled.
 */
#include "swmail/version.hpp"

namespace swmail {

const char* LibraryVersion() noexcept {
  return SWMAIL_VERSION;
}

}  // namespace swmail
