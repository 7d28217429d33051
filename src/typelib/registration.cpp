// Registration of the automation classes under the classes root, and its exact inverse.
#include "swmail/registration.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <vector>

#include "swmail/typelib.hpp"

namespace swmail {
namespace {

// Writes and removes the registry values through which automation clients find the library's
// classes, all below one root key. Entries flattens the type library table into a list of values,
// and RegisterServer stores that list inside one write transaction. UnregisterServer walks the
// same table and deletes the topmost keys of those values, so a new key in Entries needs a
// matching delete there unless it lies below a key already deleted. RegisteredClsid follows the
// stored values back from a ProgID to a class.
constexpr RegKey kRoot = kHkeyClassesRoot;
// The proxy class of dual interfaces, as automation registers them.
constexpr const char* kDualProxyClsid = "{00020424-0000-0000-C000-000000000046}";

struct Entry {
  std::string key;
  std::string name;  // "" for the default value
  std::string value;
};

std::string Version() {
  const TypeLibraryInfo& lib = TypeLibrary();
  return std::to_string(lib.major) + "." + std::to_string(lib.minor);
}

// With the present table this yields 64 values: 8 for each of the 4 classes, 4 for each of the 7
// interfaces that have an iid, and 4 for the library itself.
std::vector<Entry> Entries(const std::string& path) {
  const TypeLibraryInfo& lib = TypeLibrary();
  const std::string version = Version();
  std::vector<Entry> entries;
  for (const ClassInfo& info : lib.classes) {
    const std::string clsidKey = std::string("CLSID\\") + info.clsid;
    entries.push_back({clsidKey, "", info.name});
    entries.push_back({clsidKey + "\\InprocServer32", "", path});
    entries.push_back({clsidKey + "\\InprocServer32", "ThreadingModel", "Apartment"});
    entries.push_back({clsidKey + "\\ProgID", "", info.progId});
    entries.push_back({clsidKey + "\\VERSION", "", version});
    entries.push_back({clsidKey + "\\TypeLib", "", lib.guid});
    entries.push_back({info.progId, "", info.name});
    entries.push_back({std::string(info.progId) + "\\CLSID", "", info.clsid});
    for (const InterfaceInfo* iface : {&info.defaultInterface, &info.events}) {
      // A class without events has a null iid here, as CZipLibMemToMem does, and a null pointer
      // must not be appended to the key text.
      if (!iface->iid)
        continue;
      const std::string key = std::string("Interface\\") + iface->iid;
      entries.push_back({key, "", iface->name});
      entries.push_back({key + "\\ProxyStubClsid32", "", kDualProxyClsid});
      entries.push_back({key + "\\TypeLib", "", lib.guid});
      entries.push_back({key + "\\TypeLib", "Version", version});
    }
  }
  const std::string libKey = std::string("TypeLib\\") + lib.guid + "\\" + version;
  entries.push_back({libKey, "", lib.name});
  // The 0 is the language-neutral locale; the level below it names the platform.
  entries.push_back({libKey + "\\0\\linux", "", path});
  entries.push_back({libKey + "\\FLAGS", "", "0"});
  entries.push_back({libKey + "\\HELPDIR", "", std::filesystem::path(path).parent_path().string()});
  return entries;
}

// Deletes `key` when it has neither subkeys nor values.
void DeleteIfEmpty(Registry& registry, const std::string& key) {
  // The existence test comes first, so a key that is already gone is not queried for its contents.
  if (registry.KeyExists(kRoot, key) && registry.SubkeyNames(kRoot, key).empty() &&
      registry.Values(kRoot, key).empty())
    registry.DeleteKey(kRoot, key);
}

}  // namespace

void RegisterServer(Registry& registry, const std::string& libraryPath) {
  registry.WriteTransaction([&] {
    for (const Entry& entry : Entries(libraryPath))
      registry.SetValue(kRoot, entry.key, entry.name, {kRegSz, entry.value});
  });
}

void UnregisterServer(Registry& registry) {
  const TypeLibraryInfo& lib = TypeLibrary();
  registry.WriteTransaction([&] {
    for (const ClassInfo& info : lib.classes) {
      registry.DeleteKey(kRoot, std::string("CLSID\\") + info.clsid);
      registry.DeleteKey(kRoot, info.progId);
      for (const InterfaceInfo* iface : {&info.defaultInterface, &info.events}) {
        if (iface->iid)
          registry.DeleteKey(kRoot, std::string("Interface\\") + iface->iid);
      }
    }
    const std::string libKey = std::string("TypeLib\\") + lib.guid;
    registry.DeleteKey(kRoot, libKey + "\\" + Version());
    // Children come before parents: the library's GUID key stays while another version is
    // registered below it, and TypeLib can only become empty once that key is gone.
    for (const std::string& key :
         {libKey, std::string("TypeLib"), std::string("CLSID"), std::string("Interface")})
      DeleteIfEmpty(registry, key);
  });
}

std::optional<std::string> RegisteredClsid(Registry& registry, std::string_view progId) {
  // A backslash would make the text address a deeper key instead of a ProgID.
  if (progId.empty() || progId.find('\\') != std::string_view::npos)
    return std::nullopt;
  const auto clsid = registry.GetValue(kRoot, std::string(progId) + "\\CLSID", "");
  if (!clsid || clsid->data.empty() || clsid->data.find('\\') != std::string::npos)
    return std::nullopt;
  // A leftover ProgID whose class has no in-process server entry counts as not registered.
  if (!registry.KeyExists(kRoot, "CLSID\\" + clsid->data + "\\InprocServer32"))
    return std::nullopt;
  return clsid->data;
}

std::string LoadedLibraryPath() {
  Dl_info info{};
  // Its own address makes the lookup find the module that contains this code, even when another
  // program loaded it. If the path cannot be resolved, the loader's name is returned as it stands;
  // if the lookup fails, the result is empty.
  if (::dladdr(reinterpret_cast<void*>(&LoadedLibraryPath), &info) && info.dli_fname) {
    std::error_code ec;
    const auto absolute = std::filesystem::weakly_canonical(info.dli_fname, ec);
    return ec ? std::string(info.dli_fname) : absolute.string();
  }
  return {};
}

}  // namespace swmail
