// SWMail: registration of the four automation classes in the registry's classes root.
//
// For each class: "CLSID\{class ID}" (default value: the class name) with "InprocServer32" (the library's
// path, "ThreadingModel" "Apartment"), "ProgID", "VERSION" and "TypeLib"; the ProgID key
// ("SWMail.CSyncServer" ...) with its "CLSID"; "Interface\{IID}" for the default and the event interface
// (with "ProxyStubClsid32" and "TypeLib"); and "TypeLib\{library GUID}\1.3" with "0\linux" (the path),
// "FLAGS" and "HELPDIR". Registering again rewrites the same keys and values; unregistering removes them,
// and the "CLSID", "Interface", "TypeLib" and "TypeLib\{library GUID}" keys when nothing else is left in
// them, so a registry is left as it was before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "swmail/export.hpp"
#include "swmail/registry.hpp"

namespace swmail {

/// Registers the classes with `libraryPath` as the library's file, in one transaction.
SWMAIL_API void RegisterServer(Registry& registry, const std::string& libraryPath);
/// Removes what `RegisterServer` writes, in one transaction.
SWMAIL_API void UnregisterServer(Registry& registry);
/// The class ID registered for `progId`; nullopt when the ProgID is not registered or its class has no
/// "InprocServer32" key.
SWMAIL_API std::optional<std::string> RegisteredClsid(Registry& registry, std::string_view progId);
/// The path of the file the library was loaded from (the shared library, or the program it is linked into).
SWMAIL_API std::string LoadedLibraryPath();

}  // namespace swmail
