/*
 * Answers a version query from fixed numbers, returning 1, or 0 with the structure untouched when
 * its size field is wrong.
 */
#include "swmail/platform_version.hpp"

namespace swmail {

std::int32_t FixedPlatformVersion::GetVersionEx(OsVersionInfo& info) {
  if (!succeeds_ || info.size != kOsVersionInfoSize)
    return 0;
  info.majorVersion = major_;
  info.minorVersion = minor_;
  info.buildNumber = 0;
  info.platformId = 2;  // the NT family
  info.servicePack.clear();
  return 1;
}

PlatformVersion& SystemPlatformVersion() {
  static FixedPlatformVersion version;
  return version;
}

}  // namespace swmail
