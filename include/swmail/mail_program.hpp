// SWMail: e-mail programs as the registry holds them, and the registry places of the mail layer.
//
// Registry layout (all under the local-machine root):
//
//   SOFTWARE\Clients\Mail                      default value: the machine's default e-mail program
//   SOFTWARE\Clients\Mail\<name>               one key per installed e-mail program
//       "Backend"     the mail backend that serves it: "maildir" (later also "imap", "pop3")
//       "PostOffice"  maildir: the post-office folder, one Maildir per address under it
//       "Address"     maildir: the mailbox address of this program (its Maildir is PostOffice/<address>)
//   SOFTWARE\Microsoft\Windows Messaging Subsystem
//       "MAPI"        "1": the mail layer is installed (written by `AddMailProgram`, see there)
//   SOFTWARE\Microsoft\Windows Messaging Subsystem\MSMapiApps
//       "Shopwright.exe"  the e-mail program used for the host, overriding the machine's default
//
// No password is ever stored in the registry: `AddMailProgram` refuses any value whose name contains
// "password"; credentials come from the sign-on, a credentials file or the environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swmail/export.hpp"
#include "swmail/registry.hpp"

namespace swmail {

inline constexpr const char* kMailClientsKey = "SOFTWARE\\Clients\\Mail";
inline constexpr const char* kMessagingSubsystemKey = "SOFTWARE\\Microsoft\\Windows Messaging Subsystem";
inline constexpr const char* kMapiAppsKey = "SOFTWARE\\Microsoft\\Windows Messaging Subsystem\\MSMapiApps";
inline constexpr const char* kHostExecutableName = "Shopwright.exe";
inline constexpr const char* kMapiValueName = "MAPI";

inline constexpr const char* kBackendValueName = "Backend";
inline constexpr const char* kPostOfficeValueName = "PostOffice";
inline constexpr const char* kAddressValueName = "Address";
inline constexpr const char* kMaildirBackend = "maildir";

/// One e-mail program: its name (as the key was created), its backend ("maildir", "imap" or "pop3"), and
/// every named value of its key ("Backend" included; the key's default value left out), names compared
/// without case. The network backend's values are listed in network_backend.hpp.
struct SWMAIL_API MailProgramConfig {
  std::string name;
  std::string backend;
  std::map<std::string, std::string, CaseInsensitiveLess> values;

  /// The value `valueName`, or the empty string when it is absent.
  std::string Value(std::string_view valueName) const;
};

/// The e-mail program `name` (letter case ignored), or nullopt when no such program is installed.
SWMAIL_API std::optional<MailProgramConfig> ReadMailProgram(Registry& registry, std::string_view name);

/// Checks `config` as `AddMailProgram` does, without installing anything: throws `Error` 5 for a name that
/// is not a valid key name (empty, longer than 255 bytes, with a backslash, a control character, invalid
/// UTF-8, or spaces at either end), an empty backend, or a value whose name contains "password".
SWMAIL_API void CheckMailProgram(const MailProgramConfig& config);

/// Installs (or replaces) an e-mail program, in one transaction: its key is created afresh with the
/// "Backend" value and `config.values`. When this is the machine's first e-mail program, or the "MAPI"
/// value is absent, "MAPI" is set to "1", marking the mail layer installed; when the machine has no
/// default e-mail program yet, this one becomes the default. Throws `Error` 5 for a name that is not a
/// valid key name, an empty backend, or a value whose name contains "password".
SWMAIL_API void AddMailProgram(Registry& registry, const MailProgramConfig& config);

/// Removes an e-mail program (letter case ignored); returns false when it was not installed. The machine's
/// default and the host's entry are cleared when they named it; "MAPI" stays as it is.
SWMAIL_API bool RemoveMailProgram(Registry& registry, std::string_view name);

}  // namespace swmail
