// SWMail: the installed e-mail programs: their names as the registry enumerates them, their count, and a
// combo box filled with them.
//
// The names are the subkeys of "SOFTWARE\Clients\Mail" under the local-machine root, read through the
// key-enumeration calls (`RegistryKeyApi`) with read access only. Everything runs on the caller's thread.
#pragma once

#include <cstdint>
#include <string>

#include "swmail/byte_array.hpp"
#include "swmail/export.hpp"
#include "swmail/host.hpp"
#include "swmail/host_registry.hpp"
#include "swmail/registry.hpp"

namespace swmail {

/// At most this many names are read.
inline constexpr std::int32_t kMaxSubkeyNames = 999999;
/// The text of a combo box when no e-mail program is installed.
inline constexpr const char* kNoMailClientsText = "No Mail Clients are installed";
/// The text handed to the host when the mail layer is not installed.
inline constexpr const char* kMapiNotInstalledText = "MAPI is not installed.";

/// The names of the subkeys of `subkeyPath` under `root` (the root itself when the path is empty), as an
/// array with lower bound 0 whose element 0 is always empty and whose elements 1 to n hold the names in
/// the enumeration order (each cut before its first NUL, not trimmed). A key that cannot be opened, or has
/// no subkeys, gives element 0 alone. A failing enumeration call ends the list as its end does. The array
/// grows 100 elements at a time and is cut to its size once at the end. Never throws for registry
/// failures; only running out of memory throws.
SWMAIL_API BoundedArray<std::string> EnumRegistrySubkeys(RegistryKeyApi& keys, RegKey root,
                                                         const std::string& subkeyPath);

/// `EnumRegistrySubkeys` of "SOFTWARE\Clients\Mail" under the local-machine root.
SWMAIL_API BoundedArray<std::string> GetMailClientNames(RegistryKeyApi& keys);

/// The number of names of `GetMailClientNames` that are not empty once spaces are removed at both ends.
/// Never throws: a failure returns the count reached so far.
SWMAIL_API std::int32_t CountMailClients(RegistryKeyApi& keys) noexcept;

/// Fills `combo` with the installed e-mail programs. Without any: sets its text to "No Mail Clients are
/// installed" and disables it. Otherwise appends each name (spaces removed at both ends, empty names
/// skipped) without clearing the list or changing the enabled state, then reads the default e-mail program
/// with `ReadDefaultMailClient` (which tells the host when the mail layer is not installed). Never throws:
/// a failure, a null `combo` included, ends the filling quietly and keeps what was already added.
SWMAIL_API void FillMailClientList(ComboBox* combo, RegistryKeyApi& keys,
                                   const HostRegistryFactory& hostRegistry, HostMessages& messages) noexcept;

/// The machine's default e-mail program when the mail layer is installed (`IsMapiInstalled`); otherwise
/// hands "MAPI is not installed." to `messages` (with the arguments: text, left out, 0, 2) and returns the
/// empty string. Registry failures throw.
SWMAIL_API std::string ReadDefaultMailClient(const HostRegistryFactory& hostRegistry, HostMessages& messages);

}  // namespace swmail
