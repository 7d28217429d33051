/*
 * Reads and writes the machine-wide registry values that decide which mail program is used. The
 * registry functions each get a new registry from the caller's factory and read values as text,
 * with empty text counting as not set. A choice stored under kMapiAppsKey for the host executable
 * goes before the general default under kMailClientsKey.
 */
#include "swmail/default_mail_client.hpp"

#include "swmail/error.hpp"
#include "swmail/host.hpp"
#include "swmail/mail_program.hpp"

namespace swmail {
namespace {

// An unset factory and one that returns null raise the same error, so callers can use the result
// unchecked.
std::unique_ptr<HostRegistry> NewHostRegistry(const HostRegistryFactory& factory) {
  std::unique_ptr<HostRegistry> registry = factory ? factory() : nullptr;
  if (!registry)
    ThrowError(kErrObjectNotSet);
  return registry;
}

std::string Read(HostRegistry& registry, const char* key, const char* valueName) {
  return VariantToText(registry.ReadValue(kHkeyLocalMachine, key, valueName, std::string()));
}

void RepairDllPath(const HostRegistryFactory& factory, const char* key, const char* path) {
  auto registry = NewHostRegistry(factory);
  // A path already present is left alone, whatever it points to.
  if (Read(*registry, key, kDllPathExValueName).empty()) {
    registry->WriteValue(kHkeyLocalMachine, key, kDllPathExValueName, std::string(path), kRegSz);
  }
}

}  // namespace

std::string GetDefaultMailClient(const HostRegistryFactory& hostRegistry) {
  return Read(*NewHostRegistry(hostRegistry), kMailClientsKey, "");
}

// The first non-empty text wins: PreFirstRun, then NoMail, then the built-in message.
std::string NoEmailClientError(const HostRegistryFactory& hostRegistry) {
  auto registry = NewHostRegistry(hostRegistry);
  std::string text = Read(*registry, kMailClientsKey, "PreFirstRun");
  if (!text.empty())
    return text;
  text = Read(*registry, kMailClientsKey, "NoMail");
  if (!text.empty())
    return text;
  return kNoEmailClientText;
}

std::string GetHostMailClient(const HostRegistryFactory& hostRegistry) {
  auto registry = NewHostRegistry(hostRegistry);
  std::string name = Read(*registry, kMapiAppsKey, kHostExecutableName);
  if (name.empty())
    name = Read(*registry, kMailClientsKey, "");
  return name;
}

void SetDefaultMailClient(const HostRegistryFactory& hostRegistry, const std::string& mailClient) {
  auto registry = NewHostRegistry(hostRegistry);
  const std::string current = Read(*registry, kMapiAppsKey, kHostExecutableName);
  // An empty name cannot clear the stored choice. The comparison is case-sensitive, so "mail" over
  // "Mail" is written.
  if (mailClient.empty() || mailClient == current)
    return;
  registry->WriteValue(kHkeyLocalMachine, kMapiAppsKey, kHostExecutableName, mailClient, kRegSz);
}

bool IsMapiInstalled(const HostRegistryFactory& hostRegistry) {
  return Read(*NewHostRegistry(hostRegistry), kMessagingSubsystemKey, kMapiValueName) == "1";
}

void RepairWindowsMailPath(const HostRegistryFactory& hostRegistry) {
  RepairDllPath(hostRegistry, kWindowsMailKey, kWindowsMailDllPath);
}

void RepairOutlookExpressPath(const HostRegistryFactory& hostRegistry) {
  RepairDllPath(hostRegistry, kOutlookExpressKey, kOutlookExpressDllPath);
}

bool IsWindows7OrLater(PlatformVersion& version) noexcept {
  try {
    OsVersionInfo info;
    info.size = kOsVersionInfoSize;
    if (version.GetVersionEx(info) != 1)
      return false;
    // 6.0 fails and 6.1 passes on its minor number; 10.0 passes on its major number alone.
    return info.majorVersion > 6 || (info.majorVersion == 6 && info.minorVersion > 0);
  } catch (...) {
    // A version that cannot be read counts as an older system.
    return false;
  }
}

}  // namespace swmail
