// SWMail: the machine's default e-mail program, the e-mail program used for the host, the installation
// mark of the mail layer, the repairs of two programs' registrations, and the platform-version check.
//
// Every registry access goes through a fresh `HostRegistry` from the factory, released at the end of the
// operation. None of these operations catches failures: a registry failure (for example a write the
// caller has no right to make) reaches the caller as `Error`. An empty factory, or one that gives no
// object, is `Error` 91. All run on the caller's thread. Registry places: see mail_program.hpp.
#pragma once

#include <string>

#include "swmail/export.hpp"
#include "swmail/host_registry.hpp"
#include "swmail/platform_version.hpp"

namespace swmail {

/// The explanation when neither "PreFirstRun" nor "NoMail" gives one.
inline constexpr const char* kNoEmailClientText =
    "Either there is no default mail client or the current mail client cannot fulfill the messaging request.";

inline constexpr const char* kWindowsMailKey = "SOFTWARE\\Clients\\Mail\\Windows Mail";
inline constexpr const char* kOutlookExpressKey = "SOFTWARE\\Clients\\Mail\\Outlook Express";
inline constexpr const char* kDllPathExValueName = "DLLPathEx";
inline constexpr const char* kWindowsMailDllPath = "%ProgramFiles%\\Windows Mail\\msoe.dll";
inline constexpr const char* kOutlookExpressDllPath = "%ProgramFiles%\\Outlook Express\\msoe.dll";

/// The default value of "SOFTWARE\Clients\Mail": the machine's default e-mail program, empty when none.
SWMAIL_API std::string GetDefaultMailClient(const HostRegistryFactory& hostRegistry);

/// Why no e-mail program can be used: "PreFirstRun" of "SOFTWARE\Clients\Mail" when not empty, else
/// "NoMail" of that key when not empty, else `kNoEmailClientText`.
SWMAIL_API std::string NoEmailClientError(const HostRegistryFactory& hostRegistry);

/// The e-mail program used for the host: the name `SetDefaultMailClient` stored when there is one, else the
/// machine's default; empty when neither is set. The mail session signs on to this program.
SWMAIL_API std::string GetHostMailClient(const HostRegistryFactory& hostRegistry);

/// Makes `mailClient` the e-mail program used for the host (value "Shopwright.exe" of MSMapiApps, kind
/// 1). Does nothing for an empty name, and nothing when the stored name is the same text with the same
/// letter case; a name differing only in case is written.
SWMAIL_API void SetDefaultMailClient(const HostRegistryFactory& hostRegistry, const std::string& mailClient);

/// True exactly when "MAPI" of "SOFTWARE\Microsoft\Windows Messaging Subsystem" is "1".
SWMAIL_API bool IsMapiInstalled(const HostRegistryFactory& hostRegistry);

/// Writes "%ProgramFiles%\Windows Mail\msoe.dll" (literally) to "DLLPathEx" of
/// "SOFTWARE\Clients\Mail\Windows Mail" when that value is empty or absent; a set value is left alone.
SWMAIL_API void RepairWindowsMailPath(const HostRegistryFactory& hostRegistry);

/// The same for "SOFTWARE\Clients\Mail\Outlook Express" and "%ProgramFiles%\Outlook Express\msoe.dll".
SWMAIL_API void RepairOutlookExpressPath(const HostRegistryFactory& hostRegistry);

/// True when the platform reports version 6.1 or later (signed comparisons). Never throws: a failing or
/// throwing version call gives false.
SWMAIL_API bool IsWindows7OrLater(PlatformVersion& version) noexcept;

}  // namespace swmail
