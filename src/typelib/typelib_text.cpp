// The type library as text: an IDL-like listing for people and JSON for programs.
#include <cstdio>
#include <sstream>
#include <string>

#include "swmail/text.hpp"
#include "swmail/typelib.hpp"

namespace swmail {
namespace {

// Renders the type library table in two forms that share the helpers for type names, member kinds
// and inherited help. TypeLibraryIdl writes an indented listing in which dispids are hexadecimal
// and absent parts are left out. TypeLibraryJson writes one line without breaks, keeps raw numbers
// beside the names and mostly shows absent parts as null. Both collect their text in a local
// stream and follow the row order of the tables, so reordering rows there changes the output here.
std::string TypeName(const TypeRef& type) {
  // A named type wins over its variant type, so the result of ZipMethod reads enZipMemType and not
  // long.
  if (type.name)
    return type.name;
  std::string base;
  // The array flag is masked out to find the element type and put back at the end: a byte array
  // first gives "unsigned char" and finally "SAFEARRAY(unsigned char)".
  switch (type.vt & ~kVtArray) {
    case kVtEmpty:
      base = "void";
      break;
    case kVtI2:
      base = "short";
      break;
    case kVtI4:
      base = "long";
      break;
    case kVtR8:
      base = "double";
      break;
    case kVtBstr:
      base = "BSTR";
      break;
    case kVtDispatch:
      base = "IDispatch*";
      break;
    case kVtBool:
      base = "VARIANT_BOOL";
      break;
    case kVtVariant:
      base = "VARIANT";
      break;
    case kVtUi1:
      base = "unsigned char";
      break;
    default:
      base = "VARTYPE(" + std::to_string(type.vt) + ")";
      break;
  }
  return (type.vt & kVtArray) ? "SAFEARRAY(" + base + ")" : base;
}

const char* KindName(MemberKind kind) {
  // There is no default label, so a compiler that checks switches over enums can point out a new
  // kind; until it is handled, the return below calls it a method.
  switch (kind) {
    case MemberKind::Method:
      return "method";
    case MemberKind::PropertyGet:
      return "propget";
    case MemberKind::PropertyPut:
      return "propput";
    case MemberKind::PropertyPutRef:
      return "propputref";
  }
  return "method";
}

std::string Hex(std::int32_t value) {
  char text[16];
  // %X needs an unsigned argument. The text takes 10 characters plus the terminator, so it fits
  // the buffer; an event dispid of 1 becomes 0x00000001.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

std::string Unbraced(const char* guid) {
  std::string text = guid;
  // Cuts the first and last character without looking at them, so it relies on the table writing
  // its GUIDs in braces. The argument must not be null.
  return text.size() > 2 ? text.substr(1, text.size() - 2) : text;
}

void WriteIdlMembers(std::ostringstream& out, const InterfaceInfo& iface) {
  for (const MemberInfo& member : iface.members) {
    out << "    [id(";
    // The marker for host members is no real dispid, so words are printed instead of its number.
    if (member.dispid == kDispidByName)
      out << "by name";
    else
      out << Hex(member.dispid);
    out << ")";
    if (member.kind != MemberKind::Method)
      out << ", " << KindName(member.kind);
    if (const char* help = MemberHelp(iface, member))
      out << ", helpstring(" << JsonString(help) << ")";
    out << "] " << TypeName(member.result) << " " << member.name << "(";
    bool first = true;
    for (const ParamInfo& param : member.params) {
      // The separator goes before each parameter but the first. For Process this gives "[in, out]
      // SAFEARRAY(unsigned char)* byteData".
      out << (first ? "" : ", ") << "[in" << (param.byRef ? ", out" : "")
          << (param.optional ? ", optional" : "") << "] " << TypeName(param.type)
          << (param.byRef ? "* " : " ") << param.name;
      first = false;
    }
    out << ");\n";
  }
}

std::string JsonOrNull(const char* text) {
  return text ? JsonString(text) : "null";
}

void WriteJsonType(std::ostringstream& out, const TypeRef& type) {
  out << "{\"vt\":" << type.vt << ",\"name\":" << JsonString(TypeName(type)) << "}";
}

// An interface without a name and iid still becomes an object, with null for both and an empty
// member list, so readers find the same shape for CZipLibMemToMem's events as for others. The
// clsid key, in contrast, appears only when there is one.
void WriteJsonInterface(std::ostringstream& out, const InterfaceInfo& iface) {
  out << "{\"name\":" << JsonOrNull(iface.name) << ",\"iid\":" << JsonOrNull(iface.iid);
  if (iface.clsid)
    out << ",\"clsid\":" << JsonString(iface.clsid);
  out << ",\"members\":[";
  bool firstMember = true;
  for (const MemberInfo& member : iface.members) {
    // JSON has no hexadecimal numbers, so the dispid is decimal here: 0x60030002 of Process
    // appears as 1610809346. Members found by name show the numeric value of kDispidByName.
    out << (firstMember ? "" : ",") << "{\"name\":" << JsonString(member.name) << ",\"kind\":\""
        << KindName(member.kind) << "\",\"invkind\":" << static_cast<int>(member.kind)
        << ",\"dispid\":" << member.dispid << ",\"result\":";
    WriteJsonType(out, member.result);
    out << ",\"params\":[";
    bool firstParam = true;
    for (const ParamInfo& param : member.params) {
      out << (firstParam ? "" : ",") << "{\"name\":" << JsonString(param.name) << ",\"type\":";
      WriteJsonType(out, param.type);
      out << ",\"byref\":" << (param.byRef ? "true" : "false")
          << ",\"optional\":" << (param.optional ? "true" : "false") << "}";
      firstParam = false;
    }
    out << "],\"help\":" << JsonOrNull(MemberHelp(iface, member)) << "}";
    firstMember = false;
  }
  out << "]}";
}

// Serves both the enums and the constants; the latter have no GUID and show null. The values form
// an object keyed by name, so names must be unique within one enum.
void WriteJsonEnums(std::ostringstream& out, std::span<const EnumInfo> enums) {
  out << "[";
  bool first = true;
  for (const EnumInfo& info : enums) {
    out << (first ? "" : ",") << "{\"name\":" << JsonString(info.name)
        << ",\"guid\":" << JsonOrNull(info.guid) << ",\"values\":{";
    bool firstValue = true;
    for (const EnumValue& value : info.values) {
      out << (firstValue ? "" : ",") << JsonString(value.name) << ":" << value.value;
      firstValue = false;
    }
    out << "}}";
    first = false;
  }
  out << "]";
}

}  // namespace

std::string TypeLibraryIdl() {
  const TypeLibraryInfo& lib = TypeLibrary();
  std::ostringstream out;
  out << "[uuid(" << Unbraced(lib.guid) << "), version(" << lib.major << "." << lib.minor << ")]\n"
      << "library " << lib.name << "\n{\n";
  for (const EnumInfo& info : lib.enums) {
    out << "  [uuid(" << Unbraced(info.guid) << ")]\n  typedef enum " << info.name << " {\n";
    for (const EnumValue& value : info.values)
      out << "    " << value.name << " = " << value.value << ",\n";
    out << "  } " << info.name << ";\n\n";
  }
  for (const ClassInfo& info : lib.classes) {
    out << "  [uuid(" << Unbraced(info.defaultInterface.iid) << "), dual, oleautomation]\n  interface "
        << info.defaultInterface.name << " : IDispatch {\n";
    WriteIdlMembers(out, info.defaultInterface);
    out << "  };\n\n";
    // Tested here and again inside the coclass, so that a class without events neither declares an
    // event interface nor refers to one.
    if (info.events.iid) {
      out << "  [uuid(" << Unbraced(info.events.iid) << ")]\n  dispinterface " << info.events.name << " {\n";
      WriteIdlMembers(out, info.events);
      out << "  };\n\n";
    }
    out << "  [uuid(" << Unbraced(info.clsid) << "), progid(\"" << info.progId << "\")"
        << (info.help ? ", helpstring(" + JsonString(info.help) + ")" : "") << "]\n  coclass " << info.name
        << " {\n    [default] interface " << info.defaultInterface.name << ";\n";
    if (info.events.iid)
      out << "    [default, source] dispinterface " << info.events.name << ";\n";
    out << "  };\n\n";
  }
  // Written after the classes, so that the _CMail interface is already declared when the typedefs
  // refer to it.
  for (const AliasInfo& alias : lib.aliases)
    out << "  [uuid(" << Unbraced(alias.guid) << "), hidden]\n  typedef " << alias.target << " " << alias.name
        << ";\n";
  out << "\n  // Host-side interfaces: members this library calls, found by name.\n";
  for (const InterfaceInfo& iface : lib.hostInterfaces) {
    out << "  [uuid(" << Unbraced(iface.iid) << ")";
    if (iface.clsid)
      out << ", global object " << Unbraced(iface.clsid);
    out << "]\n  interface " << iface.name << " : IDispatch {\n";
    WriteIdlMembers(out, iface);
    out << "  };\n";
  }
  out << "};\n";
  return out.str();
}

std::string TypeLibraryJson() {
  const TypeLibraryInfo& lib = TypeLibrary();
  std::ostringstream out;
  out << "{\"name\":" << JsonString(lib.name) << ",\"guid\":" << JsonString(lib.guid) << ",\"version\":\""
      << lib.major << "." << lib.minor << "\",\"classes\":[";
  bool first = true;
  for (const ClassInfo& info : lib.classes) {
    out << (first ? "" : ",") << "{\"name\":" << JsonString(info.name)
        << ",\"clsid\":" << JsonString(info.clsid) << ",\"progid\":" << JsonString(info.progId)
        << ",\"interface\":";
    WriteJsonInterface(out, info.defaultInterface);
    out << ",\"events\":";
    WriteJsonInterface(out, info.events);
    out << ",\"help\":" << JsonOrNull(info.help) << "}";
    first = false;
  }
  out << "],\"aliases\":[";
  // The flag is shared by the three lists written here and has to be set again before each, or the
  // list would begin with a comma.
  first = true;
  for (const AliasInfo& alias : lib.aliases) {
    out << (first ? "" : ",") << "{\"name\":" << JsonString(alias.name)
        << ",\"guid\":" << JsonString(alias.guid)
        << ",\"hidden\":true,\"alias_of\":" << JsonString(alias.target) << "}";
    first = false;
  }
  out << "],\"enums\":";
  WriteJsonEnums(out, lib.enums);
  out << ",\"constants\":";
  WriteJsonEnums(out, lib.constants);
  out << ",\"host_interfaces\":[";
  first = true;
  for (const InterfaceInfo& iface : lib.hostInterfaces) {
    out << (first ? "" : ",");
    WriteJsonInterface(out, iface);
    first = false;
  }
  out << "]}";
  return out.str();
}

}  // namespace swmail
