/*
 * Stores mail programs in the registry, one subkey of kMailClientsKey for each, with the backend
 * and settings as values. AddMailProgram checks the configuration before touching the registry,
 * then writes the program, the installed flag and the default name in one transaction.
 * RemoveMailProgram deletes the key and clears defaults that name it. Names containing a backslash
 * are refused, since they would address a deeper key.
 */
#include "swmail/mail_program.hpp"

#include <algorithm>

#include "swmail/error.hpp"
#include "swmail/shared_utilities.hpp"

namespace swmail {
namespace {

std::string ProgramKey(std::string_view name) {
  return std::string(kMailClientsKey) + "\\" + std::string(name);
}

// Tries each position in turn, so "password" is found in "SmtpPassword"; an empty part matches
// every text.
bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size())
    return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (EqualsIgnoreCase(text.substr(i, part.size()), part))
      return true;
  }
  return false;
}

// A value that would hold a password itself. "PasswordFile" and "PasswordEnv" only say where the password
// is kept, and are allowed.
bool HoldsPassword(std::string_view valueName) {
  // Equal length plus containment means equal but for case: "passwordfile" is allowed, but
  // "PasswordFile2" falls through to the test below and is refused.
  for (std::string_view source : {"PasswordFile", "PasswordEnv"}) {
    if (valueName.size() == source.size() && ContainsIgnoreCase(valueName, source))
      return false;
  }
  return ContainsIgnoreCase(valueName, "password");
}

}  // namespace

void CheckMailProgram(const MailProgramConfig& config) {
  const std::string_view name = config.name;
  // The list of programs shows names with the spaces at both ends removed, so such spaces would make a
  // program that can be listed but never chosen; control characters and invalid UTF-8 would make key (and
  // folder) names of raw bytes.
  if (name.empty() || name.size() > 255 || name.find('\\') != name.npos || !IsPrintableUtf8(name) ||
      name.front() == ' ' || name.back() == ' ') {
    ThrowInvalidArgument("Invalid e-mail program name \"" + config.name + "\"");
  }
  if (config.backend.empty())
    ThrowInvalidArgument("The e-mail program \"" + config.name + "\" names no backend");
  // Only the names of the values are tested, not their data.
  for (const auto& [valueName, value] : config.values) {
    if (HoldsPassword(valueName)) {
      ThrowInvalidArgument("Passwords are never stored in the registry (value \"" + valueName + "\")");
    }
  }
}

namespace {

// A missing value reads as empty text, so callers need one test for both.
std::string ReadText(Registry& registry, std::string_view key, std::string_view name) {
  auto value = registry.GetValue(kHkeyLocalMachine, key, name);
  return value ? std::move(value->data) : std::string();
}

}  // namespace

std::string MailProgramConfig::Value(std::string_view valueName) const {
  const auto found = values.find(valueName);
  return found == values.end() ? std::string() : found->second;
}

std::optional<MailProgramConfig> ReadMailProgram(Registry& registry, std::string_view name) {
  if (name.empty() || name.find('\\') != name.npos)
    return std::nullopt;
  const std::string key = ProgramKey(name);
  auto stored = registry.StoredKeyName(kHkeyLocalMachine, key);
  if (!stored)
    return std::nullopt;
  MailProgramConfig config;
  // Takes the name as the registry stores it, not as the caller spelled it.
  config.name = std::move(*stored);
  for (auto& [valueName, value] : registry.Values(kHkeyLocalMachine, key)) {
    // The key's default value has an empty name and is not a setting.
    if (valueName.empty())
      continue;
    config.values.emplace(valueName, std::move(value.data));
  }
  config.backend = config.Value(kBackendValueName);
  return config;
}

void AddMailProgram(Registry& registry, const MailProgramConfig& config) {
  CheckMailProgram(config);
  const std::string key = ProgramKey(config.name);
  registry.WriteTransaction([&] {
    const auto others = registry.SubkeyNames(kHkeyLocalMachine, kMailClientsKey);
    // Worked out before the key is rewritten: true when no program exists yet, or when the only
    // one is the one being replaced.
    const bool first =
        others.empty() || (others.size() == 1 && EqualsIgnoreCase(others.front(), config.name));
    // Deleting the old key keeps settings that the new configuration lacks from surviving an
    // update.
    registry.DeleteKey(kHkeyLocalMachine, key);
    registry.CreateKey(kHkeyLocalMachine, key);
    registry.SetValue(kHkeyLocalMachine, key, kBackendValueName, {kRegSz, config.backend});
    for (const auto& [valueName, value] : config.values) {
      // A configuration from ReadMailProgram also carries the backend among its values;
      // config.backend, written above, takes precedence over that copy.
      if (EqualsIgnoreCase(valueName, kBackendValueName))
        continue;
      registry.SetValue(kHkeyLocalMachine, key, valueName, {kRegSz, value});
    }
    // The first program always sets the flag to "1". Later ones write it only when it is missing,
    // so a different value stored there stays.
    if (first || !registry.GetValue(kHkeyLocalMachine, kMessagingSubsystemKey, kMapiValueName)) {
      registry.SetValue(kHkeyLocalMachine, kMessagingSubsystemKey, kMapiValueName, {kRegSz, "1"});
    }
    // An existing default stays, so adding a second program does not change it.
    if (ReadText(registry, kMailClientsKey, "").empty()) {
      registry.SetValue(kHkeyLocalMachine, kMailClientsKey, "", {kRegSz, config.name});
    }
  });
}

bool RemoveMailProgram(Registry& registry, std::string_view name) {
  if (name.empty() || name.find('\\') != name.npos)
    return false;
  bool removed = false;
  registry.WriteTransaction([&] {
    removed = registry.DeleteKey(kHkeyLocalMachine, ProgramKey(name));
    // Leaves only the callback; the caller learns the outcome through removed.
    if (!removed)
      return;
    // No other program is put in place of a cleared default.
    if (EqualsIgnoreCase(ReadText(registry, kMailClientsKey, ""), name)) {
      registry.DeleteValue(kHkeyLocalMachine, kMailClientsKey, "");
    }
    if (EqualsIgnoreCase(ReadText(registry, kMapiAppsKey, kHostExecutableName), name)) {
      registry.DeleteValue(kHkeyLocalMachine, kMapiAppsKey, kHostExecutableName);
    }
  });
  return removed;
}

}  // namespace swmail
