/*
 * Lists the mail programs registered on the machine, counts them and fills a combo box with them.
 * EnumRegistrySubkeys walks the registry and returns the names from index 1 on, so UpperBound()
 * equals the number of names and the callers loop from 1. CountMailClients and FillMailClientList
 * swallow exceptions, while the functions they call let them through.
 */
#include "swmail/email_programs.hpp"

#include <array>
#include <cstring>

#include "swmail/default_mail_client.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_program.hpp"
#include "swmail/text.hpp"

namespace swmail {
namespace {

// Each name is read into a buffer of this many bytes.
constexpr std::uint32_t kSubkeyNameBufferSize = 260;

ComboBox& Use(ComboBox* combo) {
  if (combo == nullptr)
    ThrowError(kErrObjectNotSet);
  return *combo;
}

}  // namespace

BoundedArray<std::string> EnumRegistrySubkeys(RegistryKeyApi& keys, RegKey root,
                                              const std::string& subkeyPath) {
  std::vector<std::string> names(1);  // bounds 0 to 0: element 0 stays empty
  RegKey key = root;
  bool opened = false;
  // With an empty path the root itself is enumerated; it was not opened here, so it is not closed
  // below.
  if (!subkeyPath.empty()) {
    if (keys.OpenKeyEx(root, subkeyPath, 0, kKeyRead, key) != kRegSuccess)
      return BoundedArray<std::string>(0, {""});
    opened = true;
  }
  std::array<char, kSubkeyNameBufferSize> buffer;
  std::int32_t i = 1;
  for (; i <= kMaxSubkeyNames; ++i) {
    // Grows in blocks of 100: size 1 becomes 101 at i = 1, then 201 at i = 101.
    if (static_cast<std::size_t>(i) >= names.size())
      names.resize(static_cast<std::size_t>(i) + 100);
    buffer.fill(' ');
    // Registry indexes start at 0 but names at 1, hence i - 1. A failure of whatever kind ends the
    // loop and keeps the names read so far.
    if (keys.EnumKey(key, static_cast<std::uint32_t>(i - 1), buffer.data(), kSubkeyNameBufferSize) !=
        kRegSuccess) {
      break;
    }
    const void* nul = std::memchr(buffer.data(), '\0', buffer.size());
    const std::size_t length = nul ? static_cast<const char*>(nul) - buffer.data() : buffer.size();
    names[static_cast<std::size_t>(i)].assign(buffer.data(), length);
  }
  if (opened)
    keys.CloseKey(key);
  // i is now one past the last name: with three subkeys the call fails at i = 4, and size 4 keeps
  // elements 0 to 3.
  names.resize(static_cast<std::size_t>(i));
  return BoundedArray<std::string>(0, std::move(names));
}

BoundedArray<std::string> GetMailClientNames(RegistryKeyApi& keys) {
  return EnumRegistrySubkeys(keys, kHkeyLocalMachine, kMailClientsKey);
}

std::int32_t CountMailClients(RegistryKeyApi& keys) noexcept {
  std::int32_t count = 0;
  try {
    const auto names = GetMailClientNames(keys);
    for (std::int32_t i = 1; i <= names.UpperBound(); ++i) {
      if (!TrimmedText(names.Elements()[static_cast<std::size_t>(i)], " ").empty())
        ++count;
    }
  } catch (...) {
  }
  // After an exception this is the count reached so far, 0 if the enumeration itself failed.
  return count;
}

void FillMailClientList(ComboBox* combo, RegistryKeyApi& keys, const HostRegistryFactory& hostRegistry,
                        HostMessages& messages) noexcept {
  try {
    const auto names = GetMailClientNames(keys);
    if (names.UpperBound() <= 0) {
      Use(combo).SetText(kNoMailClientsText);
      Use(combo).SetEnabled(false);
      return;
    }
    for (std::int32_t i = 1; i <= names.UpperBound(); ++i) {
      const std::string name(TrimmedText(names.Elements()[static_cast<std::size_t>(i)], " "));
      if (!name.empty())
        Use(combo).AddItem(name);
    }
    // Called for the message it reports when MAPI is not installed; the returned name is not used
    // here.
    ReadDefaultMailClient(hostRegistry, messages);
  } catch (...) {
  }
}

std::string ReadDefaultMailClient(const HostRegistryFactory& hostRegistry, HostMessages& messages) {
  if (IsMapiInstalled(hostRegistry))
    return GetDefaultMailClient(hostRegistry);
  std::string text = kMapiNotInstalledText;
  std::int32_t flags = 0;
  messages.ReportMessage(text, std::nullopt, flags, 2);
  return {};
}

}  // namespace swmail
