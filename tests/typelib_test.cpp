// The type library's identities, dispatch of the four classes with their events, host-side objects, the
// data-mail transfers of a mailbox through CMail, registration and creation by ProgID.
#include "swmail/typelib.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mail_test_support.hpp"
#include "support/environment.hpp"
#include "support/temp_folder.hpp"
#include "swmail/automation.hpp"
#include "swmail/data_mail.hpp"
#include "swmail/error.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/registration.hpp"
#include "swmail/registry.hpp"

namespace swmail {
namespace {

using test::ScopedEnvironment;
using test::TempFolder;

// The MemberKind values are narrowed here to the 16-bit flags that Invoke takes, so a call below
// names its access with the same constants that the type information uses for a member's kind.
constexpr auto kMethod = static_cast<std::uint16_t>(MemberKind::Method);
constexpr auto kGet = static_cast<std::uint16_t>(MemberKind::PropertyGet);
constexpr auto kPut = static_cast<std::uint16_t>(MemberKind::PropertyPut);
constexpr auto kPutRef = static_cast<std::uint16_t>(MemberKind::PropertyPutRef);

// Returns the library's own entry rather than a copy, which is what lets later tests compare
// addresses to show that two lookups reached the same class. The name has to be one that FindClass
// knows, since the result is dereferenced.
const ClassInfo& Class(const char* name) {
  const ClassInfo* info = FindClass(name);
  EXPECT_NE(info, nullptr) << name;
  return *info;
}

TEST(TypeLibrary, HoldsTheIdentitiesOfTheLibraryClassesAndInterfaces) {
  const TypeLibraryInfo& lib = TypeLibrary();
  EXPECT_STREQ(lib.name, "SWMail");
  EXPECT_STREQ(lib.guid, "{6F43FB9D-06D2-4942-97A3-04AD785534ED}");
  EXPECT_EQ(lib.major, 1);
  EXPECT_EQ(lib.minor, 3);

  // One expected class. Null in the two event fields stands for a class without an event
  // interface, as with CZipLibMemToMem.
  struct Identity {
    const char* name;
    const char* clsid;
    const char* iface;
    const char* iid;
    const char* events;
    const char* eventsIid;
  };
  // The rows stand in the library's own class order, because the loop below pairs them with
  // lib.classes by index. Reordering either side alone fails the test.
  const Identity identities[] = {
      {"CSyncServer", "{0A2412A2-E214-48F2-AF06-735E7A2D242E}", "_CSyncServer",
       "{75082086-7343-4C3A-9011-046D82A61091}", "__CSyncServer", "{DBAF193F-C710-474C-81A9-0D47C921C286}"},
      {"CSyncClient", "{FF79E6C8-B5B1-49FA-9DE5-73DA08F98A86}", "_CSyncClient",
       "{70A6EA1E-D6BF-46EA-8EEA-D7FD1953336D}", "__CSyncClient", "{F52EE5A3-EE6D-4917-9635-19AEFE25B89B}"},
      {"CZipLibMemToMem", "{62F5E114-FCAC-43B3-87EA-8D4EADBF459E}", "_CZipLibMemToMem",
       "{21699C1B-EA37-46E3-9FDA-1F45E9A8B35D}", nullptr, nullptr},
      {"CMail", "{440999E7-23D6-46B3-BFBE-AB0F4149FEC2}", "_CMail", "{0443FCCD-4D02-4C83-8584-C2848C4FF270}",
       "__CMail", "{55334786-DA9B-4FD2-B846-5698F4A6A006}"},
  };
  // This has to stop the test on a mismatch: the loop runs to lib.classes.size() and uses the same
  // index on the identities array.
  ASSERT_EQ(lib.classes.size(), std::size(identities));
  for (std::size_t i = 0; i < lib.classes.size(); ++i) {
    const ClassInfo& info = lib.classes[i];
    const Identity& want = identities[i];
    SCOPED_TRACE(want.name);
    EXPECT_STREQ(info.name, want.name);
    EXPECT_STREQ(info.clsid, want.clsid);
    // The ProgID is derived from the class name, so CMail must give SWMail.CMail.
    EXPECT_EQ(std::string(info.progId), std::string("SWMail.") + want.name);
    EXPECT_STREQ(info.defaultInterface.name, want.iface);
    EXPECT_STREQ(info.defaultInterface.iid, want.iid);
    // Null is turned into an empty text on both sides before comparing, since a std::string must
    // not be built from a null pointer. A null and an empty name therefore count as equal here.
    EXPECT_EQ(info.events.name ? std::string(info.events.name) : "", want.events ? want.events : "");
    EXPECT_EQ(info.events.iid ? std::string(info.events.iid) : "", want.eventsIid ? want.eventsIid : "");
  }

  // The loop below indexes exactly three aliases, so a different count has to end the test first.
  // The expected names carry the index: CMail___v0, CMail___v1 and CMail___v2.
  ASSERT_EQ(lib.aliases.size(), 3u);
  const char* aliasGuids[] = {"{396BDD29-9267-44C2-8CD4-4A4A60CC5309}",
                              "{5A2643D4-EFD5-4CFF-8E59-E6CAF4BC1B57}",
                              "{4BD7A77C-459E-4727-B208-F72AB1639736}"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::string(lib.aliases[i].name), "CMail___v" + std::to_string(i));
    EXPECT_STREQ(lib.aliases[i].guid, aliasGuids[i]);
  }
  ASSERT_EQ(lib.enums.size(), 1u);
  EXPECT_STREQ(lib.enums[0].guid, "{F0729DFD-C165-4D37-9CB8-D63FEC5CC5C4}");
  ASSERT_EQ(lib.enums[0].values.size(), 2u);
  EXPECT_STREQ(lib.enums[0].values[0].name, "enZipMemType_Zip");
  EXPECT_EQ(lib.enums[0].values[1].value, 1);

  // Maps an interface name to its interface identifier and its class identifier, the latter empty
  // where the library holds null. Lookup is by name, so unlike the classes above, the order of the
  // host interfaces is free.
  const std::map<std::string, std::pair<std::string, std::string>> hosts = {
      {"HostSettings", {"{B8F9FFE1-4161-4483-B66C-696924976657}", ""}},
      {"EmailSettings", {"{0EEDD79E-FB0B-4B99-BF88-88B19BAE4872}", ""}},
      {"HostConversion",
       {"{5180D53F-A628-4708-9E82-A7A4C38665EB}", "{FEF1795E-A13D-4F59-920A-5B8BE74FBEEC}"}},
      {"HostMessages", {"{93158A79-8095-4CD5-9486-98E40C6B3A8B}", "{F6C3305E-11D9-49F5-B37F-1ABE82C400A5}"}},
      {"HostRegistry", {"{DE432A90-A58A-4F73-AB12-F3AFD5ED73A8}", "{96552AFE-A1FC-476B-9EF6-C3416B91E5DD}"}},
      {"_ComboBox", {"{33AD4F09-6699-11CF-B70C-00AA0060D393}", ""}},
  };
  ASSERT_EQ(lib.hostInterfaces.size(), hosts.size());
  for (const InterfaceInfo& iface : lib.hostInterfaces) {
    SCOPED_TRACE(iface.name);
    ASSERT_TRUE(hosts.count(iface.name));
    EXPECT_EQ(iface.iid, hosts.at(iface.name).first);
    EXPECT_EQ(iface.clsid ? std::string(iface.clsid) : "", hosts.at(iface.name).second);
  }
}

// One expected member at a fixed position. A readable and writable property takes two rows that
// share a dispatch identifier and differ in kind, and the put row counts one parameter more for
// the new value.
struct Slot {
  const char* name;
  MemberKind kind;
  std::int32_t dispid;
  std::size_t params;
};

// Compares the leading members position by position and allows further ones after them. For those,
// the mask keeps three high bits of the identifier: 0x40000001 gives 0x40000000 and passes, while
// 0x6003000D gives 0x60000000 and fails. A failed ASSERT leaves this helper but not the test that
// called it, so the remaining interfaces are still checked.
void ExpectSlots(const InterfaceInfo& iface, const std::vector<Slot>& slots) {
  SCOPED_TRACE(iface.name);
  ASSERT_GE(iface.members.size(), slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE(slots[i].name);
    EXPECT_STREQ(iface.members[i].name, slots[i].name);
    EXPECT_EQ(iface.members[i].kind, slots[i].kind);
    EXPECT_EQ(iface.members[i].dispid, slots[i].dispid);
    EXPECT_EQ(iface.members[i].params.size(), slots[i].params);
  }
  // Members beyond the original slots keep clear of the original identifiers.
  for (std::size_t i = slots.size(); i < iface.members.size(); ++i)
    EXPECT_EQ(iface.members[i].dispid & 0x70000000, 0x40000000) << iface.members[i].name;
}

TEST(TypeLibrary, ListsTheMembersInSlotOrderWithTheirDispatchIdentifiers) {
  using K = MemberKind;
  // Names are compared letter by letter, so even the spelling of RetreiveMAPIMessage is part of
  // what callers depend on. IsConnectedToInternet is a property get with an argument of its own,
  // which is why its parameter count is 1 where the other gets have 0.
  ExpectSlots(Class("CMail").defaultInterface, {{"EmailMailClientProgramsArray", K::Method, 0x6003000D, 0},
                                                {"LoadComboBoxEmailClientPrograms", K::Method, 0x6003000E, 1},
                                                {"Settings", K::PropertyGet, 0x68030009, 0},
                                                {"Settings", K::PropertyPutRef, 0x68030009, 1},
                                                {"CompressDecodeData", K::PropertyGet, 0x68030008, 0},
                                                {"CompressDecodeData", K::PropertyPut, 0x68030008, 1},
                                                {"IsConnectedToInternet", K::PropertyGet, 0x68030007, 1},
                                                {"StopTest", K::Method, 0x60030018, 0},
                                                {"LoadPhoneEntries", K::Method, 0x60030019, 1},
                                                {"TestMailClient", K::Method, 0x6003001A, 3},
                                                {"TestMailClientExtended", K::Method, 0x6003001B, 3},
                                                {"RetreiveMAPIMessage", K::Method, 0x60030020, 1},
                                                {"Retrieve", K::Method, 0x60030027, 3},
                                                {"CloseNetworkConnections", K::Method, 0x60030028, 0},
                                                {"SendTo", K::Method, 0x6003002A, 6},
                                                {"SendMAPIMessageDirect", K::Method, 0x6003002D, 6},
                                                {"CountEmailClientsInstalled", K::Method, 0x60030038, 0},
                                                {"SetDefaultMailClient", K::Method, 0x60030042, 1},
                                                {"NoEmailClientError", K::Method, 0x6003004A, 0},
                                                {"GetDefaultMailClient", K::Method, 0x6003004B, 0}});
  ExpectSlots(Class("CMail").events, {{"OnError", K::Method, 1, 1},
                                      {"OnStatusMsg", K::Method, 2, 1},
                                      {"OnProgress", K::Method, 3, 1},
                                      {"OnTestSettingsAddTest", K::Method, 4, 2},
                                      {"OnTestSettingsExecute", K::Method, 5, 3}});
  ExpectSlots(Class("CZipLibMemToMem").defaultInterface, {{"ZipMethod", K::PropertyGet, 0x68030001, 0},
                                                          {"ZipMethod", K::PropertyPut, 0x68030001, 1},
                                                          {"ErrorText", K::PropertyGet, 0x68030000, 0},
                                                          {"Process", K::Method, 0x60030002, 1}});
  ExpectSlots(Class("CSyncServer").defaultInterface,
              {{"StartListening", K::Method, 0x60030004, 3}, {"StopListening", K::Method, 0x60030005, 0}});
  // The event numbers matter beyond this list: the sink in the sync event test registers its
  // handlers under 1 to 4 directly, without any lookup by name. Renumbering an event here means
  // changing that sink too.
  ExpectSlots(Class("CSyncServer").events, {{"OnError", K::Method, 1, 1},
                                            {"OnSink", K::Method, 2, 1},
                                            {"OnSource", K::Method, 3, 1},
                                            {"OnConnectRequest", K::Method, 4, 1},
                                            {"OnProgress", K::Method, 5, 3}});
  ExpectSlots(Class("CSyncClient").defaultInterface,
              {{"SendTo", K::Method, 0x60030004, 5}, {"GetFrom", K::Method, 0x60030005, 4}});
  // OnProgress is 2 for the client but 5 for the server, so a handler table written for one class
  // does not fit the other.
  ExpectSlots(Class("CSyncClient").events, {{"OnError", K::Method, 1, 1}, {"OnProgress", K::Method, 2, 3}});

  // The by-reference arguments that callers get back.
  const auto byRef = [](const char* cls, const char* member, std::size_t param) {
    // The parameter index counts from zero. SendTo's index 2 is its third argument, the address
    // that a later test sees trimmed in place. The member must exist, as the lookup result is
    // dereferenced at once.
    return FindMember(Class(cls).defaultInterface, member)->params[param].byRef;
  };
  EXPECT_TRUE(byRef("CMail", "SendTo", 2));
  EXPECT_FALSE(byRef("CMail", "SendTo", 5));
  EXPECT_TRUE(byRef("CMail", "SendMAPIMessageDirect", 5));
  EXPECT_TRUE(byRef("CMail", "IsConnectedToInternet", 0));
  EXPECT_TRUE(byRef("CZipLibMemToMem", "Process", 0));
  EXPECT_FALSE(byRef("CSyncServer", "StartListening", 0));
}

TEST(TypeLibrary, FindsClassesAndMembersWithoutLetterCase) {
  // Class() looks the entry up by its bare name, so these lines show that a lower-case ProgID, a
  // class identifier without braces and one with braces all lead to the very same entry, not to an
  // equal copy.
  EXPECT_EQ(FindClass("swmail.csyncclient"), &Class("CSyncClient"));
  EXPECT_EQ(FindClass("ff79e6c8-b5b1-49fa-9de5-73da08f98a86"), &Class("CSyncClient"));
  EXPECT_EQ(FindClass("{FF79E6C8-B5B1-49FA-9DE5-73DA08F98A86}"), &Class("CSyncClient"));
  EXPECT_EQ(FindClass("SWMail.Nothing"), nullptr);
  EXPECT_STREQ(FindMember(Class("CMail").defaultInterface, "retreivemapimessage")->name,
               "RetreiveMAPIMessage");
}

// --- Dispatch ---------------------------------------------------------------------------------------------

struct Call {
  // Holds the failure of the name lookup if that failed, otherwise the status that the object's
  // Invoke returned. The two fields after it are filled by Invoke alone.
  std::int32_t status;
  AutoVariant result;
  ExceptionInfo error;
};

// Resolves the name and then calls the member, as a late-bound caller does. The arguments are
// taken by reference so that by-reference results land in the caller's vector; a test that wants
// to read them back has to pass a named vector.
Call Invoke(DispatchObject& object, std::string_view name, std::uint16_t flags,
            std::vector<AutoVariant>& args) {
  Call call{};
  std::int32_t dispid = 0;
  call.status = object.GetIDsOfNames(name, dispid);
  // An unknown name ends the call here, leaving the result and the error details at their
  // defaults. The table of standard errors relies on this when it skips the description check for
  // that one case.
  if (call.status == kSOk)
    call.status = object.Invoke(dispid, flags, args, call.result, call.error);
  return call;
}

// For calls whose written-back arguments are of no interest, since they vanish with the temporary
// vector. Inside the function the named parameter is an lvalue, so the inner call picks the
// overload above and does not recurse.
Call Invoke(DispatchObject& object, std::string_view name, std::uint16_t flags,
            std::vector<AutoVariant>&& args = {}) {
  return Invoke(object, name, flags, args);
}

TEST(Dispatch, RunsPropertiesAndMethodsWithByReferenceWriteBack) {
  const DispatchPtr zip = CreateInstance(Class("CZipLibMemToMem"));
  // A fresh object starts with ZipMethod 0, which compresses; 1 restores. The lower-case name also
  // shows that dispatch lookup ignores letter case.
  EXPECT_EQ(std::get<std::int32_t>(Invoke(*zip, "zipmethod", kGet).result), 0);
  EXPECT_EQ(Invoke(*zip, "ZipMethod", kPut, {std::string("1")}).status, kSOk);  // a text coerced to a number
  EXPECT_EQ(std::get<std::int32_t>(Invoke(*zip, "ZipMethod", kGet).result), 1);
  // A 16-bit number is accepted for the property as well. This put also returns the direction to 0
  // for the compression that follows.
  EXPECT_EQ(Invoke(*zip, "ZipMethod", kPut, {std::int16_t{0}}).status, kSOk);

  const ByteArray original(10000, 'a');
  std::vector<AutoVariant> args{original};
  // Process hands its output back through its first argument, so the compressed bytes are read
  // from args[0], while the result holds just success or failure.
  Call call = Invoke(*zip, "Process", kMethod, args);
  ASSERT_EQ(call.status, kSOk);
  EXPECT_EQ(std::get<bool>(call.result), true);
  const ByteArray compressed = std::get<ByteArray>(args[0]);
  EXPECT_LT(compressed.size(), original.size());

  // The put is not where the bad direction is reported. It shows up in the next Process call,
  // which returns False instead of changing the bytes.
  Invoke(*zip, "ZipMethod", kPut, {true});  // True is -1: not a direction, so the run fails
  args = {compressed};
  call = Invoke(*zip, "Process", kMethod, args);
  EXPECT_FALSE(std::get<bool>(call.result));
  EXPECT_EQ(std::get<ByteArray>(args[0]), compressed) << "a failed run leaves the bytes as they were";

  Invoke(*zip, "ZipMethod", kPut, {std::int32_t{1}});
  // The arguments are deliberately not refilled: the failed run left the compressed bytes in
  // place, and this run restores the original from them.
  call = Invoke(*zip, "Process", kMethod, args);
  EXPECT_TRUE(std::get<bool>(call.result));
  EXPECT_EQ(std::get<ByteArray>(args[0]), original);
  EXPECT_EQ(std::get<std::string>(Invoke(*zip, "ErrorText", kGet).result), "");
}

// Each TLS setting of the server and the client is a property of its own: what is put in one reads back
// from it and from no other.
TEST(Dispatch, KeepsEachTlsSettingOfTheServerAndTheClient) {
  // The values put are derived from the property names, so no two settings of a class receive the
  // same text.
  const std::map<std::string, std::vector<std::string>> settings = {
      {"CSyncServer", {"TlsCertificateChainFile", "TlsPrivateKeyFile", "TlsClientCaFile", "TlsClientPin"}},
      {"CSyncClient", {"TlsCaFile", "TlsPin", "TlsCertificateFile", "TlsPrivateKeyFile"}},
  };
  for (const auto& [name, texts] : settings) {
    SCOPED_TRACE(name);
    const DispatchPtr object = CreateInstance(Class(name.c_str()));
    EXPECT_EQ(std::get<bool>(Invoke(*object, "UseTls", kGet).result), false);
    // All puts come before the first get. If two properties shared one store, the earlier would
    // read back the later one's value, for example /etc/TlsClientPin where /etc/TlsPrivateKeyFile
    // was put. A get straight after its own put would miss that.
    for (const std::string& text : texts)
      ASSERT_EQ(Invoke(*object, text, kPut, {"/etc/" + text}).status, kSOk) << text;
    for (const std::string& text : texts)
      EXPECT_EQ(std::get<std::string>(Invoke(*object, text, kGet).result), "/etc/" + text);
  }
  const DispatchPtr server = CreateInstance(Class("CSyncServer"));
  EXPECT_EQ(std::get<std::int32_t>(Invoke(*server, "TlsPort", kGet).result), -1);
  ASSERT_EQ(Invoke(*server, "TlsPort", kPut, {std::int32_t{8443}}).status, kSOk);
  EXPECT_EQ(std::get<std::int32_t>(Invoke(*server, "TlsPort", kGet).result), 8443);
  // The value is normalised on its way in: -5 reads back as -1, the same value that a new server
  // reports. Starting from 8443 shows that a port already set can be taken away again.
  ASSERT_EQ(Invoke(*server, "TlsPort", kPut, {std::int32_t{-5}}).status, kSOk);  // any negative: none
  EXPECT_EQ(std::get<std::int32_t>(Invoke(*server, "TlsPort", kGet).result), -1);
}

TEST(Dispatch, ReportsTheStandardErrors) {
  const DispatchPtr zip = CreateInstance(Class("CZipLibMemToMem"));
  const DispatchPtr client = CreateInstance(Class("CSyncClient"));
  // One failing call and the status it must give. The arguments are held by value and the loop
  // below uses a non-const reference, because Invoke takes its argument vector as modifiable.
  struct Case {
    const char* what;
    DispatchPtr object;
    const char* member;
    std::uint16_t flags;
    std::vector<AutoVariant> args;
    std::int32_t status;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown name", zip, "Compress", kMethod, {}, kDispEUnknownName});
  cases.push_back({"too few arguments", zip, "Process", kMethod, {}, kDispEBadParamCount});
  cases.push_back({"too many", zip, "ErrorText", kGet, {std::int32_t{1}}, kDispEBadParamCount});
  cases.push_back({"text for bytes", zip, "Process", kMethod, {std::string("x")}, kDispETypeMismatch});
  cases.push_back({"bytes for a number", zip, "ZipMethod", kPut, {ByteArray{1}}, kDispETypeMismatch});
  // The type alone does not decide: the text 1 is accepted for this property in the test above,
  // while a text that does not read as a number is a type mismatch.
  cases.push_back({"not a number", zip, "ZipMethod", kPut, {std::string("one")}, kDispETypeMismatch});
  // 5e10 is a valid number but lies beyond the 32-bit maximum of 2147483647, hence overflow rather
  // than type mismatch.
  cases.push_back({"too large", zip, "ZipMethod", kPut, {5e10}, kDispEOverflow});
  cases.push_back(
      {"put on a read-only property", zip, "ErrorText", kPut, {std::string()}, kDispEMemberNotFound});
  // The argument has the right type and count, so the call gets as far as the object, which
  // refuses a timeout of zero itself. Such a refusal arrives as kDispEException with the details
  // in the error record.
  cases.push_back({"failure inside", client, "IdleTimeout", kPut, {std::int32_t{0}}, kDispEException});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Call call = Invoke(*c.object, c.member, c.flags, c.args);
    EXPECT_EQ(call.status, c.status);
    if (c.status != kDispEUnknownName) {
      EXPECT_FALSE(call.error.description.empty());
    }
  }
  // The refused put is repeated to look at the details that the table does not cover: the error
  // number and a source that is filled in.
  std::vector<AutoVariant> args{std::int32_t{0}};
  const Call call = Invoke(*client, "IdleTimeout", kPut, args);
  EXPECT_EQ(call.error.number, 5);
  EXPECT_FALSE(call.error.source.empty());

  AutoVariant result;
  ExceptionInfo error;
  // Calling by identifier skips the name lookup, so Invoke itself has to reject a number that
  // belongs to no member.
  EXPECT_EQ(zip->Invoke(0x12345, kMethod, {}, result, error), kDispEMemberNotFound);
}

TEST(Dispatch, CoercesBetweenNumbersTextsAndBooleans) {
  struct Case {
    AutoVariant in;
    std::uint16_t vt;
    std::int32_t status;
    AutoVariant out;
  };
  // Rows that expect a failure carry Empty as a filler, since the output is compared after a
  // success only. The 16-bit row fails because 40000 is above 32767, and True becomes -1, not 1.
  // The last row asks for a variant, which keeps the value and its type as they are.
  const Case cases[] = {
      {std::string(" 42 "), kVtI4, kSOk, std::int32_t{42}},
      {std::string("-7"), kVtI2, kSOk, std::int16_t{-7}},
      {std::string("40000"), kVtI2, kDispEOverflow, Empty{}},
      {2.5, kVtI4, kSOk, std::int32_t{2}},  // half to even
      {3.5, kVtI4, kSOk, std::int32_t{4}},
      {true, kVtI4, kSOk, std::int32_t{-1}},
      {std::int32_t{0}, kVtBool, kSOk, false},
      {std::string("True"), kVtBool, kSOk, true},
      {std::string("yes"), kVtBool, kDispETypeMismatch, Empty{}},
      {std::int32_t{12}, kVtBstr, kSOk, std::string("12")},
      {false, kVtBstr, kSOk, std::string("False")},
      {Empty{}, kVtBstr, kSOk, std::string()},
      {ByteArray{1, 2}, kVtBstr, kDispETypeMismatch, Empty{}},
      {std::string("x"), kVtDispatch, kDispETypeMismatch, Empty{}},
      {std::int32_t{1}, kVtVariant, kSOk, std::int32_t{1}},
  };
  for (const Case& c : cases) {
    // Subtracting the array's start from the element's address gives the row number, which the
    // failure message needs because the rows have no names.
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases) << " to " << c.vt);
    AutoVariant out;
    EXPECT_EQ(ChangeType(c.in, c.vt, out), c.status);
    if (c.status == kSOk) {
      EXPECT_EQ(out, c.out);
    }
  }
}

// A host's own dispatch object: members by name, each a handler of its arguments.
class HostObject : public DispatchObject {
 public:
  using Handler = std::function<AutoVariant(std::span<AutoVariant> args)>;
  // Identifiers start at 1 and follow the order of registration: the size is read before the
  // handler is appended, so the first member gets 1 and sits at index 0. Registering a name again
  // points it to the newer handler.
  void On(const std::string& name, Handler handler) {
    ids_[name] = static_cast<std::int32_t>(handlers_.size()) + 1;
    handlers_.push_back(std::move(handler));
  }
  // Events come by dispatch identifier (a sink has no named members).
  void OnEvent(std::int32_t dispid, Handler handler) { events_[dispid] = std::move(handler); }
  // Holds the identifier of each call received, as decimal text and in order. Name lookups are not
  // recorded.
  std::vector<std::string> calls;

  // Unlike the library's own objects, this lookup is case-sensitive, so a member has to be
  // registered with the exact spelling that the library asks for.
  std::int32_t GetIDsOfNames(std::string_view name, std::int32_t& dispid) override {
    const auto it = ids_.find(std::string(name));
    if (it == ids_.end())
      return kDispEUnknownName;
    dispid = it->second;
    return kSOk;
  }
  // The flags are ignored, so a get, a put and a method call on one name all reach the same
  // handler; a put finds its value in the arguments. Handlers work on the caller's own span, and
  // an assignment to args[0] is how a sink returns a by-reference argument.
  std::int32_t Invoke(std::int32_t dispid, std::uint16_t, std::span<AutoVariant> args, AutoVariant& result,
                      ExceptionInfo&) override {
    // Recorded before the identifier is checked, so a call that ends in kDispEMemberNotFound is
    // counted too.
    calls.push_back(std::to_string(dispid));
    // Event handlers are tried first and would hide a named member with the same number. The
    // objects in these tests use one kind or the other, not both.
    if (const auto it = events_.find(dispid); it != events_.end()) {
      result = it->second(args);
      return kSOk;
    }
    if (dispid < 1 || dispid > static_cast<std::int32_t>(handlers_.size()))
      return kDispEMemberNotFound;
    // Undoes the offset of one that On() added; the range check above keeps the index inside the
    // vector.
    result = handlers_[dispid - 1](args);
    return kSOk;
  }

 private:
  // The values are one-based positions in handlers_, so handlers must not be removed or reordered
  // once they are registered.
  std::map<std::string, std::int32_t> ids_;
  std::vector<Handler> handlers_;
  std::map<std::int32_t, Handler> events_;
};

TEST(Dispatch, DeliversSyncEventsToSinksAndTakesBackTheirByReferenceArguments) {
  const DispatchPtr serverObject = CreateInstance(Class("CSyncServer"));
  const DispatchPtr clientObject = CreateInstance(Class("CSyncClient"));
  // Advise and Unadvise are reached through AutomationObject, hence the cast. A reference cast
  // throws if the object is of another kind. The smart pointers above keep the ownership and must
  // outlive these references.
  auto& server = dynamic_cast<AutomationObject&>(*serverObject);
  auto& client = dynamic_cast<AutomationObject&>(*clientObject);

  auto serverSink = std::make_shared<HostObject>();
  ByteArray sunk;
  std::vector<std::string> errors;
  // The server offers the connection as False, and the sink accepts it by overwriting the
  // argument. The number -1 has to be coerced to a Boolean on the way back, which the successful
  // transfer below confirms.
  serverSink->OnEvent(4, [](std::span<AutoVariant> args) {
    EXPECT_EQ(args[0], AutoVariant(false));
    args[0] = std::int32_t{-1};  // True as a number, coerced back
    return Empty{};
  });
  serverSink->OnEvent(2, [&](std::span<AutoVariant> args) {
    sunk = std::get<ByteArray>(args[0]);
    return Empty{};
  });
  // Supplies what the server sends out: these five bytes are what GetFrom has to return further
  // down.
  serverSink->OnEvent(3, [](std::span<AutoVariant> args) {
    args[0] = ByteArray{'r', 'e', 'p', 'l', 'y'};
    return Empty{};
  });
  serverSink->OnEvent(1, [&](std::span<AutoVariant> args) {
    errors.push_back(std::get<std::string>(args[0]));
    return Empty{};
  });
  // Advise fills in the cookie, which is the handle that Unadvise later needs to end this one
  // connection.
  std::uint32_t cookie = 0;
  ExceptionInfo error;
  ASSERT_EQ(server.Advise(serverSink, cookie, error), kSOk);
  auto clientSink = std::make_shared<HostObject>();
  int progress = 0;
  clientSink->OnEvent(2, [&](std::span<AutoVariant>) {
    ++progress;
    return Empty{};
  });
  std::uint32_t clientCookie = 0;
  ASSERT_EQ(client.Advise(clientSink, clientCookie, error), kSOk);

  Invoke(server, "BindAddress", kPut, {std::string("127.0.0.1")});
  // Port 0 leaves the choice to the system, so the test cannot collide with a port in use. The
  // real number is read from LocalPort afterwards and passed to the client.
  std::vector<AutoVariant> listen{std::int32_t{0}, std::string("client"), std::string("server")};
  ASSERT_EQ(Invoke(server, "StartListening", kMethod, listen).status, kSOk);
  const auto port = std::get<std::int32_t>(Invoke(server, "LocalPort", kGet).result);
  ASSERT_GT(port, 0);

  const ByteArray data(50000, 7);
  // The two names have to be the ones given to StartListening, in the same order: client first,
  // then server.
  Call put = Invoke(client, "SendTo", kMethod,
                    {data, std::string("127.0.0.1"), port, std::string("client"), std::string("server")});
  ASSERT_EQ(put.status, kSOk);
  EXPECT_EQ(put.result, AutoVariant(true)) << (errors.empty() ? "" : errors.front());
  // A successful SendTo does not promise that the server's sink has already been called. This
  // thread's event loop is run until the bytes arrive, with ten seconds as the limit so that a
  // lost event fails the test instead of hanging it.
  EventLoop::ForThisThread().RunUntil([&] { return !sunk.empty(); },
                                      EventLoop::Clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(sunk, data);
  EXPECT_GT(progress, 0);

  Call get = Invoke(client, "GetFrom", kMethod,
                    {std::string("127.0.0.1"), port, std::string("client"), std::string("server")});
  ASSERT_EQ(get.status, kSOk);
  EXPECT_EQ(std::get<ByteArray>(get.result), (ByteArray{'r', 'e', 'p', 'l', 'y'}));

  // Unadvised: the sink hears nothing more.
  ASSERT_EQ(client.Unadvise(clientCookie, error), kSOk);
  // The cookie is used up by the first Unadvise; a second attempt is an error and not a silent
  // success.
  EXPECT_EQ(client.Unadvise(clientCookie, error), kEInvalidArg);
  // The count from the earlier transfers is cleared so that the next one starts at zero. The
  // server is still listening, so the transfer runs against a live peer and a remaining connection
  // to the sink would show up as progress.
  progress = 0;
  Invoke(client, "GetFrom", kMethod,
         {std::string("127.0.0.1"), port, std::string("client"), std::string("server")});
  EXPECT_EQ(progress, 0);
  Invoke(server, "StopListening", kMethod);

  const DispatchPtr zip = CreateInstance(Class("CZipLibMemToMem"));
  // This class has no event interface in the type library, so there is nothing that a sink could
  // connect to.
  EXPECT_EQ(dynamic_cast<AutomationObject&>(*zip).Advise(clientSink, clientCookie, error), kENoInterface);
}

TEST(Dispatch, CallsTheHostsOwnSettingsAndComboBoxObjects) {
  // The registry and the work folder are redirected into a temporary folder before the mail object
  // is created. The registry there is empty, and the combo box part below depends on finding no
  // mail program in it.
  TempFolder folder;
  const ScopedEnvironment registry("SWMAIL_REGISTRY", (folder / "registry.db").string());
  const ScopedEnvironment work("SWMAIL_WORK_DIR", (folder / "work").string());
  const DispatchPtr mail = CreateInstance(Class("CMail"));

  // An unset Settings property reads as a null object reference, not as an empty variant.
  EXPECT_EQ(Invoke(*mail, "Settings", kGet).result, AutoVariant(DispatchPtr()));
  auto email = std::make_shared<HostObject>();
  email->On("UseDirectInternet", [](auto) { return AutoVariant(true); });
  email->On("MailProgramName", [](auto) { return AutoVariant(std::string("Nothing")); });
  auto settings = std::make_shared<HostObject>();
  settings->On("EmailSettings", [&](auto) { return AutoVariant(DispatchPtr(email)); });
  ASSERT_EQ(Invoke(*mail, "Settings", kPutRef, {DispatchPtr(settings)}).status, kSOk);
  EXPECT_EQ(Invoke(*mail, "Settings", kGet).result, AutoVariant(DispatchPtr(settings)));
  // The direct-internet mode, read through the host's objects: nothing is sent, and nothing fails.
  std::vector<AutoVariant> args{ByteArray{1, 2, 3}, std::string("7.5"), std::string("  to@example.test "),
                                std::string(),      std::string(),      std::int32_t{42}};
  // The call succeeds with the result False: nothing was sent, yet this is not reported as an
  // error. The host's recorded calls then prove that the mode really came from its objects.
  const Call send = Invoke(*mail, "SendTo", kMethod, args);
  ASSERT_EQ(send.status, kSOk) << send.error.description;
  EXPECT_EQ(send.result, AutoVariant(false));
  EXPECT_FALSE(email->calls.empty()) << "the host's e-mail settings were not asked";
  EXPECT_EQ(std::get<std::string>(args[2]), "to@example.test") << "the trimmed address is written back";

  // No e-mail programs: the host's combo box shows so and is disabled.
  auto combo = std::make_shared<HostObject>();
  std::vector<std::string> seen;
  // The handlers write what they receive into one shared list, so the order across different
  // members can be checked, not merely that each was called.
  combo->On("AddItem", [&](std::span<AutoVariant> a) {
    seen.push_back("AddItem " + std::get<std::string>(a[0]));
    return Empty{};
  });
  combo->On("Text", [&](std::span<AutoVariant> a) {
    seen.push_back("Text " + std::get<std::string>(a[0]));
    return Empty{};
  });
  combo->On("Enabled", [&](std::span<AutoVariant> a) {
    seen.push_back(std::get<bool>(a[0]) ? "Enabled" : "Disabled");
    return Empty{};
  });
  ASSERT_EQ(Invoke(*mail, "LoadComboBoxEmailClientPrograms", kMethod, {DispatchPtr(combo)}).status, kSOk);
  // The whole list is compared: the text is set first, the box is disabled after it, and no item
  // is added.
  EXPECT_EQ(seen, (std::vector<std::string>{"Text No Mail Clients are installed", "Disabled"}));

  // The argument starts at -5 so that a write-back is visible. The property's result is left
  // unchecked, since it depends on the machine that runs the test.
  std::vector<AutoVariant> mode{std::int16_t{-5}};
  const Call online = Invoke(*mail, "IsConnectedToInternet", kGet, mode);
  ASSERT_EQ(online.status, kSOk);
  EXPECT_NE(std::get<std::int16_t>(mode[0]), -5) << "intMode is written back";

  // A host object that fails: the failure reaches the caller as the operation's, not as a crash.
  auto broken = std::make_shared<HostObject>();
  // This object has no members at all, so asking it for EmailSettings gives kDispEUnknownName. The
  // check below accepts either form of failure, an exception status or the result False.
  Invoke(*mail, "Settings", kPutRef, {DispatchPtr(broken)});
  std::vector<AutoVariant> again{ByteArray{1},  std::string("7.5"), std::string("to@example.test"),
                                 std::string(), std::string(),      std::int32_t{42}};
  const Call failed = Invoke(*mail, "SendTo", kMethod, again);
  EXPECT_TRUE(failed.status == kDispEException || failed.result == AutoVariant(false));
}

// Data mails written straight into a mailbox's new/ folder, received in the order given. Only their subjects
// matter to the listing and to a drop.
void PostDataMails(const std::filesystem::path& mailbox, const std::vector<std::string>& subjects) {
  // The counter lives across calls, which keeps file names unique. All mails share one second, so
  // their order rests on the part after M: the first is M100001, the next M100002. Starting from
  // 100000 keeps the digits equally long, so sorting by text agrees with the order of posting.
  static int posted = 0;
  for (const std::string& subject : subjects) {
    ++posted;
    testing::WriteFile(
        mailbox / "new" /
            ("1700000000.M" + std::to_string(100000 + posted) + "P1Q" + std::to_string(posted) + ".test"),
        "From: store@example.test\nTo: hq@example.test\nSubject: " + subject + "\n\n \n");
  }
}

// The host's settings for the e-mail program `program`, as dispatch objects of the host.
DispatchPtr MailSettings(const std::string& program) {
  // The lambdas capture by value because they outlive this function: the settings object holds a
  // handler that owns the e-mail object, which in turn holds its own copy of the program name.
  auto email = std::make_shared<HostObject>();
  email->On("UseDirectInternet", [](auto) { return AutoVariant(false); });
  email->On("MailProgramName", [program](auto) { return AutoVariant(program); });
  auto settings = std::make_shared<HostObject>();
  settings->On("EmailSettings", [email](auto) { return AutoVariant(DispatchPtr(email)); });
  return settings;
}

TEST(Dispatch, ListsAndDropsTheDataTransfersOfTheMailbox) {
  TempFolder folder;
  const ScopedEnvironment registryPath("SWMAIL_REGISTRY", (folder / "registry.db").string());
  const ScopedEnvironment work("SWMAIL_WORK_DIR", (folder / "work").string());
  const auto postOffice = testing::MakePostOffice(folder / "post", {"hq@example.test"});
  {
    // The registry is opened in a scope of its own, so this handle is closed before the mail
    // object works with the same file.
    Registry registry(folder / "registry.db");
    AddMailProgram(registry, testing::MaildirProgram("HQ", postOffice.string(), "hq@example.test"));
  }
  const std::filesystem::path mailbox = postOffice / "hq@example.test";
  const std::string waiting = "{88888888-8888-4888-8888-888888888888}";
  const std::string complete = "{42424242-4242-4242-8242-424242424242}";
  // Sender 8's transfer lacks its part 2, and its part 1 came twice; sender 42's is complete.
  PostDataMails(mailbox,
                {BuildSubject("7.5", 8, waiting, 1, 2), BuildSubject("7.5", 42, complete, 1, 1),
                 BuildSubject("7.5", 8, waiting, 1, 2), "Fwd: " + BuildSubject("7.5", 8, waiting, 2, 2)});

  const DispatchPtr mail = CreateInstance(Class("CMail"));
  ASSERT_EQ(Invoke(*mail, "Settings", kPutRef, {MailSettings("HQ")}).status, kSOk);
  // Asks for the transfers of one sender, or of all senders with -1. After a failed call it
  // returns an empty text, in which the searches below find nothing, so the tests stay readable
  // instead of throwing on a wrong variant type.
  const auto pending = [&](std::int32_t sender) {
    const Call call = Invoke(*mail, "PendingTransfers", kMethod, {sender});
    EXPECT_EQ(call.status, kSOk) << call.error.description;
    return call.status == kSOk ? std::get<std::string>(call.result) : std::string();
  };
  // Matched as a piece of the listing, so the order of the keys counts. Sender 8 appears as
  // ID0008. Part 1 is listed once although it arrived twice, while the mail count includes the
  // duplicate.
  const std::string waitingJson =
      "\"sender\":\"ID0008\",\"version\":\"7.5\",\"guid\":\"" + waiting +
      "\",\"count\":2,\"parts\":[1],\"missing\":[2],\"mails\":2,\"state\":\"waiting\","
      "\"blocks_sender\":true";
  const std::string completeJson =
      "\"sender\":\"ID0042\",\"version\":\"7.5\",\"guid\":\"" + complete +
      "\",\"count\":1,\"parts\":[1],\"missing\":[],\"mails\":1,\"state\":\"complete\","
      "\"blocks_sender\":false";
  const std::string all = pending(-1);
  EXPECT_EQ(all.front(), '[');
  EXPECT_NE(all.find(waitingJson), std::string::npos) << all;
  EXPECT_NE(all.find(completeJson), std::string::npos) << all;
  // The first mail posted belongs to the waiting transfer and the second to the complete one, so
  // the waiting identifier has to appear first.
  EXPECT_LT(all.find(waiting), all.find(complete)) << "not in the order of their earliest mails: " << all;
  EXPECT_EQ(pending(42).find(waiting), std::string::npos) << "another sender's transfer is listed";
  EXPECT_NE(pending(42).find(completeJson), std::string::npos);
  // A sender without transfers gives an empty array and not an error.
  EXPECT_EQ(pending(7), "[]");

  // A drop names the transfer and its sender (-1: any); each mail of it goes, duplicates included, and
  // nothing of another transfer or sender.
  struct Drop {
    // Refers to the strings declared above, which outlive the loop; a temporary must not be passed
    // here.
    const std::string& guid;
    std::int32_t sender;
    std::int32_t removed;
  };
  // The order of the rows matters. The first two pair a transfer with the wrong sender and must
  // remove nothing. The third removes both copies of part 1. The fourth accepts any sender, yet
  // finds nothing left to remove.
  for (const Drop& drop :
       {Drop{waiting, 42, 0}, Drop{complete, 8, 0}, Drop{waiting, 8, 2}, Drop{waiting, -1, 0}}) {
    const Call call = Invoke(*mail, "DropTransfer", kMethod, {drop.guid, drop.sender});
    ASSERT_EQ(call.status, kSOk) << call.error.description;
    EXPECT_EQ(call.result, AutoVariant(drop.removed)) << drop.guid << " of " << drop.sender;
  }
  const std::string after = pending(-1);
  EXPECT_EQ(after.find(waiting), std::string::npos) << after;
  EXPECT_NE(after.find(completeJson), std::string::npos) << after;
  // Counts the entries of one folder. Both new and cur are added up below because reading a
  // maildir may move a mail from one to the other. Of the four mails posted, two were dropped, so
  // two remain.
  const auto files = [](const std::filesystem::path& dir) {
    return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
  };
  EXPECT_EQ(files(mailbox / "new") + files(mailbox / "cur"), 2)
      << "the complete transfer and the forwarded mail stay";

  // Failures come back through the error model: here the host has given no settings.
  const DispatchPtr unset = CreateInstance(Class("CMail"));
  // Both calls run while the list is built, and each must fail in the same way: an exception
  // status, with the number and source telling the caller that an object was not set.
  for (const Call& failed : {Invoke(*unset, "PendingTransfers", kMethod, {std::int32_t{-1}}),
                             Invoke(*unset, "DropTransfer", kMethod, {waiting, std::int32_t{-1}})}) {
    EXPECT_EQ(failed.status, kDispEException);
    EXPECT_EQ(failed.error.number, kErrObjectNotSet);
    EXPECT_EQ(failed.error.source, "CMail");
    EXPECT_NE(failed.error.description, "");
  }
}

TEST(Dispatch, RefusesCallsFromAnotherThread) {
  const DispatchPtr zip = CreateInstance(Class("CZipLibMemToMem"));
  std::int32_t status = 0;
  ExceptionInfo error;
  // The identifier is given directly, so that Invoke is the one call made from the other thread.
  // Joining at once makes the status and the error record complete before they are read below.
  std::thread([&] {
    AutoVariant result;
    status = zip->Invoke(0x68030000, kGet, {}, result, error);
  }).join();
  EXPECT_EQ(status, kRpcEWrongThread);
  EXPECT_NE(error.description.find("thread"), std::string::npos);
  AutoVariant result;
  // The same call from the creating thread succeeds, so it was the thread that was refused and not
  // the member or its arguments.
  EXPECT_EQ(zip->Invoke(0x68030000, kGet, {}, result, error), kSOk);
}

// --- Registration -----------------------------------------------------------------------------------------

// Every key and value under both roots, as "path|name=value" lines.
std::vector<std::string> Snapshot(Registry& registry) {
  std::vector<std::string> lines;
  // Held in a std::function so that the lambda can call itself for the subkeys. A key gets a line
  // of its own, so an empty key that is left behind is noticed as well. The type of a value is not
  // part of its line, so a change of type alone would not show.
  std::function<void(RegKey, const std::string&)> walk = [&](RegKey root, const std::string& path) {
    lines.push_back(std::to_string(root) + ":" + path);
    for (const auto& [name, value] : registry.Values(root, path))
      lines.push_back(std::to_string(root) + ":" + path + "|" + name + "=" + value.data);
    // The separator is left out at the root, where the path is still empty; otherwise the paths
    // would begin with a backslash.
    for (const std::string& sub : registry.SubkeyNames(root, path))
      walk(root, path.empty() ? sub : path + "\\" + sub);
  };
  walk(kHkeyLocalMachine, "");
  walk(kHkeyClassesRoot, "");
  return lines;
}

TEST(Registration, RegistersIdempotentlyAndUnregistersExactly) {
  TempFolder folder;
  Registry registry(folder / "registry.db");
  // Entries of other programs are put in first, one under each root. Without them, the comparison
  // at the end could not tell an exact removal from one that clears everything.
  registry.SetValue(kHkeyLocalMachine, "SOFTWARE\\Clients\\Mail", "", {kRegSz, "Other"});
  registry.SetValue(kHkeyClassesRoot, "CLSID\\{00000000-1111-2222-3333-444444444444}", "",
                    {kRegSz, "Theirs"});
  const auto before = Snapshot(registry);

  RegisterServer(registry, "/opt/swmail/libswmail.so.1");
  const auto registered = Snapshot(registry);
  RegisterServer(registry, "/opt/swmail/libswmail.so.1");
  EXPECT_EQ(Snapshot(registry), registered) << "registering twice changes nothing";

  const std::string clsid = "CLSID\\{FF79E6C8-B5B1-49FA-9DE5-73DA08F98A86}";
  EXPECT_EQ(registry.GetValue(kHkeyClassesRoot, clsid, "")->data, "CSyncClient");
  EXPECT_EQ(registry.GetValue(kHkeyClassesRoot, clsid + "\\InprocServer32", "")->data,
            "/opt/swmail/libswmail.so.1");
  EXPECT_EQ(registry.GetValue(kHkeyClassesRoot, clsid + "\\InprocServer32", "ThreadingModel")->data,
            "Apartment");
  EXPECT_EQ(registry.GetValue(kHkeyClassesRoot, clsid + "\\ProgID", "")->data, "SWMail.CSyncClient");
  EXPECT_EQ(registry.GetValue(kHkeyClassesRoot, clsid + "\\TypeLib", "")->data,
            "{6F43FB9D-06D2-4942-97A3-04AD785534ED}");
  // The path from ProgID to class identifier is what creation by name follows, the reverse of the
  // ProgID entry checked above.
  EXPECT_EQ(registry.GetValue(kHkeyClassesRoot, "SWMail.CMail\\CLSID", "")->data,
            "{440999E7-23D6-46B3-BFBE-AB0F4149FEC2}");
  EXPECT_TRUE(registry.KeyExists(kHkeyClassesRoot, "TypeLib\\{6F43FB9D-06D2-4942-97A3-04AD785534ED}\\1.3"));
  // This is the identifier of CMail's event interface, so event interfaces are registered as well
  // as the default ones.
  EXPECT_TRUE(registry.KeyExists(kHkeyClassesRoot, "Interface\\{55334786-DA9B-4FD2-B846-5698F4A6A006}"));
  EXPECT_EQ(RegisteredClsid(registry, "swmail.cmail"), "{440999E7-23D6-46B3-BFBE-AB0F4149FEC2}");

  UnregisterServer(registry);
  EXPECT_EQ(Snapshot(registry), before);
  // Removing what is no longer there must neither fail nor touch the other programs' entries.
  UnregisterServer(registry);
  EXPECT_EQ(Snapshot(registry), before);
  EXPECT_EQ(RegisteredClsid(registry, "SWMail.CMail"), std::nullopt);
}

TEST(Registration, CreatesByProgIdThroughTheRegistryAndByClassIdDirectly) {
  TempFolder folder;
  const ScopedEnvironment chosen("SWMAIL_REGISTRY", (folder / "registry.db").string());
  // The count covers the whole process, so it is taken as a starting value and later checks are
  // relative to it instead of assuming zero.
  const long alive = LiveObjectCount();
  try {
    // A plain try block is used because the error's number has to be checked as well as the throw
    // itself. This must come before the registration below, which makes the same ProgID valid.
    CreateObject("SWMail.CZipLibMemToMem");
    ADD_FAILURE() << "an unregistered ProgID made an object";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), kRegDbEClassNotReg);
  }
  {
    Registry registry(folder / "registry.db");
    RegisterServer(registry, "/opt/swmail/libswmail.so.1");
  }
  {
    const DispatchPtr byProgId = CreateObject("swmail.cziplibmemtomem");
    // Comparing addresses shows that the object carries the library's own class entry. The first
    // Class() is the object's member function, the second the lookup helper at the top.
    EXPECT_EQ(&dynamic_cast<AutomationObject&>(*byProgId).Class(), &Class("CZipLibMemToMem"));
    const DispatchPtr byClsid = CreateObject("{0A2412A2-E214-48F2-AF06-735E7A2D242E}");
    EXPECT_EQ(&dynamic_cast<AutomationObject&>(*byClsid).Class(), &Class("CSyncServer"));
    // Both objects are still held at this point, hence two more than at the start. The scope then
    // releases them, and the count must fall back to its starting value.
    EXPECT_EQ(LiveObjectCount(), alive + 2);
  }
  EXPECT_EQ(LiveObjectCount(), alive);
  // Registration does not help a class that the library does not have: an unknown class identifier
  // and an unknown ProgID both throw.
  EXPECT_THROW(CreateObject("{00000000-0000-0000-0000-000000000000}"), Error);
  EXPECT_THROW(CreateObject("SWMail.Nothing"), Error);
}

}  // namespace
}  // namespace swmail
