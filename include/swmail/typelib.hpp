// SWMail: the type library, the one description of what the library offers to late-bound callers.
//
// The table holds the library's name, version and GUID; for each of the four creatable classes its class
// ID, its default interface (members in slot order, each with its kind, dispatch identifier, parameters and
// result) and its event interface; the hidden alias types of earlier versions of `_CMail`; the enumeration
// `enZipMemType`; and the host-side interfaces whose members the library calls. Dispatch (automation.hpp),
// registration, `swmail typelib` and the Python package all read it; nothing else lists these identities.
//
// Members beyond the original slots (the TLS settings of the sync classes, a few read-outs such as
// `LocalPort`, and `CMail`'s `PendingTransfers` and `DropTransfer`) carry dispatch identifiers from
// 0x40000000 up, a range the original identifiers (0x6003xxxx, 0x6803xxxx and the event numbers 1 to 5)
// never touch; they follow the original slots.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "swmail/export.hpp"

namespace swmail {

/// Automation type codes (the VARTYPE numbers), combinable with `kVtArray`.
enum VarType : std::uint16_t {
  kVtEmpty = 0,  ///< no value; as a result type: none
  kVtI2 = 2,
  kVtI4 = 3,
  kVtR8 = 5,
  kVtBstr = 8,
  kVtDispatch = 9,
  kVtError = 10,  ///< an optional argument that was left out
  kVtBool = 11,
  kVtVariant = 12,
  kVtUi1 = 17,
  kVtArray = 0x2000,
};

/// Member kinds, numbered as automation's invoke kinds (and its `Invoke` flags).
enum class MemberKind : std::uint16_t {
  Method = 1,
  PropertyGet = 2,
  PropertyPut = 4,
  PropertyPutRef = 8,
};

/// The dispatch identifier of a host-side member that the library finds by name.
inline constexpr std::int32_t kDispidByName = -1;

/// A type: its type code and, for objects and enumerations, the name of the type.
struct TypeRef {
  std::uint16_t vt = kVtEmpty;
  const char* name = nullptr;  ///< "HostSettings", "enZipMemType" ...; null for plain types
};

struct ParamInfo {
  const char* name;
  TypeRef type;
  bool byRef;
  bool optional = false;
};

struct MemberInfo {
  const char* name;
  MemberKind kind;
  std::int32_t dispid;
  std::span<const ParamInfo> params;
  TypeRef result;  ///< `kVtEmpty` for none; for a put, the property's type is the last parameter's
  const char* help = nullptr;  ///< the help text; a property's put shares its get's (see `MemberHelp`)
};

struct InterfaceInfo {
  const char* name;
  const char* iid;  ///< braced, upper case: "{75082086-7343-4C3A-9011-046D82A61091}"
  std::span<const MemberInfo> members;
  const char* clsid = nullptr;  ///< host-side interfaces of a global host object: its class ID
};

struct ClassInfo {
  const char* name;
  const char* clsid;
  const char* progId;  ///< "SWMail.CSyncServer" ...
  InterfaceInfo defaultInterface;
  InterfaceInfo events;  ///< no members and no IID for a class without events
  const char* help = nullptr;
};

/// A hidden alias type of an earlier version of an interface.
struct AliasInfo {
  const char* name;
  const char* guid;
  const char* target;
};

struct EnumValue {
  const char* name;
  std::int32_t value;
};

struct EnumInfo {
  const char* name;
  const char* guid;
  std::span<const EnumValue> values;
};

struct TypeLibraryInfo {
  const char* name;
  const char* guid;
  std::uint16_t major;
  std::uint16_t minor;
  std::span<const ClassInfo> classes;
  std::span<const AliasInfo> aliases;
  std::span<const EnumInfo> enums;
  std::span<const InterfaceInfo> hostInterfaces;
  /// Enumerations of the library that the type library does not hold (they have no identity of their own,
  /// `guid` is null): the sync states `enSyncState`, so that scripts can name them.
  std::span<const EnumInfo> constants = {};
};

/// The library's type library.
SWMAIL_API const TypeLibraryInfo& TypeLibrary() noexcept;

/// The class with this name, ProgID or class ID (braced or not; letter case ignored); null when none.
SWMAIL_API const ClassInfo* FindClass(std::string_view nameProgIdOrClsid) noexcept;

/// The first member of `iface` called `name` (letter case ignored, as automation compares names); null
/// when none.
SWMAIL_API const MemberInfo* FindMember(const InterfaceInfo& iface, std::string_view name) noexcept;

/// The help text of `member` of `iface`: its own, else that of the member of the same name that has one
/// (the get of a property); null when none.
SWMAIL_API const char* MemberHelp(const InterfaceInfo& iface, const MemberInfo& member) noexcept;

/// The type library as readable IDL-like text.
SWMAIL_API std::string TypeLibraryIdl();
/// The type library as one JSON object (the form the Python package reads).
SWMAIL_API std::string TypeLibraryJson();

}  // namespace swmail
