// SWMail: the platform-version provider, which answers the version question of the mail layer
// (`IsWindows7OrLater`) as the platform's version call would.
//
// This platform counts as a modern one: the default provider reports version 10.0. A host or a test that
// needs the behaviour of an older platform gives another version (or a failing call) to
// `FixedPlatformVersion`.
#pragma once

#include <cstdint>
#include <string>

#include "swmail/export.hpp"

namespace swmail {

/// The version record of the platform's version call (single-byte text form).
struct SWMAIL_API OsVersionInfo {
  std::uint32_t size = 0;         ///< size of the record as the caller declares it; 148 for this form
  std::int32_t majorVersion = 0;  ///< the record's numbers are read as signed 32-bit values
  std::int32_t minorVersion = 0;
  std::int32_t buildNumber = 0;
  std::int32_t platformId = 0;
  std::string servicePack;
};

/// The size of `OsVersionInfo` in its single-byte text form, which callers put in `size`.
inline constexpr std::uint32_t kOsVersionInfoSize = 148;

class SWMAIL_API PlatformVersion {
 public:
  virtual ~PlatformVersion() = default;
  /// Fills `info` (whose `size` the caller has set) and returns 1; returns 0 when the version cannot be
  /// given (for example for a record size it does not know). May throw.
  virtual std::int32_t GetVersionEx(OsVersionInfo& info) = 0;
};

/// A provider that reports one fixed version, 10.0 unless told otherwise.
class SWMAIL_API FixedPlatformVersion : public PlatformVersion {
 public:
  FixedPlatformVersion() = default;
  FixedPlatformVersion(std::int32_t major, std::int32_t minor, bool succeeds = true)
      : major_(major), minor_(minor), succeeds_(succeeds) {}

  std::int32_t GetVersionEx(OsVersionInfo& info) override;

 private:
  std::int32_t major_ = 10;
  std::int32_t minor_ = 0;
  bool succeeds_ = true;
};

/// The provider of this platform (a `FixedPlatformVersion` reporting 10.0), kept for the process.
SWMAIL_API PlatformVersion& SystemPlatformVersion();

}  // namespace swmail
