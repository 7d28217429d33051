// The type library's table: every identity and member of the four classes and of the host-side interfaces.
#include "swmail/typelib.hpp"

#include <array>

#include "swmail/sync_state.hpp"
#include "swmail/text.hpp"

namespace swmail {
namespace {

// Holds the constant description of the library that registration, the text listings and name
// lookups read. Parameter arrays feed member arrays, these feed the interfaces of the classes and
// of the host, and kLibrary ties them together, so each table has to be defined before the one
// that refers to it. TypeLibrary hands out that single object, while FindClass, FindMember and
// MemberHelp search its rows in order and compare names without regard to case. Nothing here
// changes at run time, so the pointers they return stay valid for as long as the library is
// loaded.
constexpr TypeRef kNone{kVtEmpty};
constexpr TypeRef kI2{kVtI2};
constexpr TypeRef kI4{kVtI4};
constexpr TypeRef kBool{kVtBool};
constexpr TypeRef kStr{kVtBstr};
constexpr TypeRef kVariant{kVtVariant};
// The array flag is combined with the element type, so the element type is recovered by masking
// out kVtArray, as the text listing does.
constexpr TypeRef kBytes{kVtUi1 | kVtArray};
constexpr TypeRef kStrings{kVtBstr | kVtArray};
constexpr TypeRef kObject{kVtDispatch};
// A TypeRef with a name keeps its plain variant type for the call, while the listings show the
// name: this one is an IDispatch pointer that prints as HostSettings.
constexpr TypeRef kHostSettings{kVtDispatch, "HostSettings"};
constexpr TypeRef kEmailSettings{kVtDispatch, "EmailSettings"};
// Passed as a 32-bit integer and listed as enZipMemType; the name has to match the entry in
// kEnums.
constexpr TypeRef kZipMemType{kVtI4, "enZipMemType"};

constexpr MemberKind kMethod = MemberKind::Method;
constexpr MemberKind kGet = MemberKind::PropertyGet;
constexpr MemberKind kPut = MemberKind::PropertyPut;
constexpr MemberKind kPutRef = MemberKind::PropertyPutRef;

// Parameters shared by several members.
constexpr std::array<ParamInfo, 1> kPutI4{{{"value", kI4, false}}};
constexpr std::array<ParamInfo, 1> kPutBool{{{"value", kBool, false}}};
constexpr std::array<ParamInfo, 1> kPutStr{{{"value", kStr, false}}};
// Shared by the OnError event of CSyncServer, CSyncClient and CMail, so a change here alters three
// event interfaces.
constexpr std::array<ParamInfo, 1> kOneError{{{"strError", kStr, false}}};

// --- CZipLibMemToMem --------------------------------------------------------------------------------------
constexpr std::array<ParamInfo, 1> kZipMethodPut{{{"value", kZipMemType, false}}};
// By reference, because Process returns its output through the same argument and uses its result
// only for success or failure.
constexpr std::array<ParamInfo, 1> kProcessParams{{{"byteData", kBytes, true}}};
// The two ZipMethod rows share one dispid and differ in kind, so a member is identified by dispid
// and kind together. The put row carries no help, and MemberHelp takes the text from the get row.
// The array size has to equal the number of rows: a larger one still compiles and leaves blank
// rows at the end.
constexpr std::array<MemberInfo, 4> kZipMembers{{
    {"ZipMethod",
     kGet,
     0x68030001,
     {},
     kZipMemType,
     "What Process does: enZipMemType_Zip (0) compresses, enZipMemType_UnZip (1) decompresses."},
    {"ZipMethod", kPut, 0x68030001, kZipMethodPut, kNone},
    {"ErrorText", kGet, 0x68030000, {}, kStr, "The failure of the last Process, empty when it succeeded."},
    {"Process", kMethod, 0x60030002, kProcessParams, kBool,
     "Compresses or decompresses byteData in place, as ZipMethod says; False (byteData unchanged, ErrorText "
     "set) on failure."},
}};

// --- CSyncServer ------------------------------------------------------------------------------------------
constexpr std::array<ParamInfo, 3> kStartListeningParams{{
    {"lngPort", kI4, false},
    {"strClientId", kStr, true},
    {"strServerID", kStr, true},
}};
// Row order is the order of the listings, not that of the dispids: RemoteHostIP has 0x40000004 and
// stands last. Each get row precedes its put row, which decides what FindMember returns.
// LocalPort, State, TlsLocalPort and RemoteHostIP have no put row and are therefore read-only.
constexpr std::array<MemberInfo, 20> kServerMembers{{
    {"StartListening", kMethod, 0x60030004, kStartListeningParams, kNone,
     "Listens on lngPort (0: a port the system chooses, see LocalPort) for clients that know the same "
     "identifier pair."},
    {"StopListening",
     kMethod,
     0x60030005,
     {},
     kNone,
     "Closes the listener and any connection; the server is idle afterwards."},
    {"LocalPort", kGet, 0x40000001, {}, kI4, "The port listened on (the one the system chose for 0)."},
    {"BindAddress",
     kGet,
     0x40000002,
     {},
     kStr,
     "The numeric address to listen on; empty (the default) for all interfaces."},
    {"BindAddress", kPut, 0x40000002, kPutStr, kNone},
    {"State",
     kGet,
     0x40000003,
     {},
     kI4,
     "The server's enSyncState (0 idle, 2 listening, 4 authenticated, 5 sending data ...)."},
    {"UseTls",
     kGet,
     0x40000010,
     {},
     kBool,
     "True: connections use TLS with the Tls settings; False (the default): clear text."},
    {"UseTls", kPut, 0x40000010, kPutBool, kNone},
    {"TlsCertificateChainFile", kGet, 0x40000011, {}, kStr, "The server's certificate chain, a PEM file."},
    {"TlsCertificateChainFile", kPut, 0x40000011, kPutStr, kNone},
    {"TlsPrivateKeyFile",
     kGet,
     0x40000012,
     {},
     kStr,
     "The server's private key, a PEM file readable by its owner only."},
    {"TlsPrivateKeyFile", kPut, 0x40000012, kPutStr, kNone},
    {"TlsClientCaFile",
     kGet,
     0x40000013,
     {},
     kStr,
     "When set, clients must present a certificate issued by a CA of this PEM file."},
    {"TlsClientCaFile", kPut, 0x40000013, kPutStr, kNone},
    {"TlsClientPin",
     kGet,
     0x40000014,
     {},
     kStr,
     "When set, clients must present the certificate of this SHA-256 fingerprint."},
    {"TlsClientPin", kPut, 0x40000014, kPutStr, kNone},
    {"TlsPort",
     kGet,
     0x40000015,
     {},
     kI4,
     "A port of its own for TLS (the StartListening port stays clear); -1 (the default): none."},
    {"TlsPort", kPut, 0x40000015, kPutI4, kNone},
    {"TlsLocalPort",
     kGet,
     0x40000016,
     {},
     kI4,
     "The TLS port listened on when TLS has a port of its own, else -1."},
    {"RemoteHostIP",
     kGet,
     0x40000004,
     {},
     kStr,
     "The peer's address: in OnConnectRequest the requesting peer's, else the connected one's."},
}};
// Used in both directions: OnSink hands the received bytes to the handler, while OnSource expects
// the handler to store the bytes to send in the same argument.
constexpr std::array<ParamInfo, 1> kBytesByRef{{{"bytData", kBytes, true}}};
// By reference because the handler's answer travels back through it.
constexpr std::array<ParamInfo, 1> kAcceptParams{{{"booAccept", kBool, true}}};
// Shared by the OnProgress events of the server and the client. The two counts are 32-bit signed
// values, so neither can express more than 2147483647 bytes.
constexpr std::array<ParamInfo, 3> kSyncProgressParams{{
    {"lngBytesTransmitted", kI4, false},
    {"lngBytesTotal", kI4, false},
    {"strDescription", kStr, true},
}};
// Event dispids are small numbers that count within one interface. OnProgress is 5 here but 2 in
// kClientEvents, so code that raises or receives events cannot carry a number over from one class
// to another.
constexpr std::array<MemberInfo, 5> kServerEvents{{
    {"OnError", kMethod, 1, kOneError, kNone, "A failure, as a prefix followed by its description."},
    {"OnSink", kMethod, 2, kBytesByRef, kNone,
     "The bytes a client put, decompressed. A handler that fails makes the put one not taken."},
    {"OnSource", kMethod, 3, kBytesByRef, kNone,
     "Fill bytData (return the bytes) with what a client that gets receives."},
    {"OnConnectRequest", kMethod, 4, kAcceptParams, kNone,
     "A client asks to connect: set booAccept (return True) to accept it."},
    {"OnProgress", kMethod, 5, kSyncProgressParams, kNone,
     "Progress of the exchange: byte counts and a text."},
}};

// --- CSyncClient ------------------------------------------------------------------------------------------
constexpr std::array<ParamInfo, 5> kClientSendToParams{{
    {"bytData", kBytes, true},
    {"strAddress", kStr, false},
    {"lngPort", kI4, false},
    {"strClientId", kStr, true},
    {"strServerID", kStr, true},
}};
// The same address and identifier arguments as SendTo, without the leading byte array, since
// GetFrom delivers its bytes as the result.
constexpr std::array<ParamInfo, 4> kClientGetFromParams{{
    {"strAddress", kStr, false},
    {"lngPort", kI4, false},
    {"strClientId", kStr, true},
    {"strServerID", kStr, true},
}};
// Dispids are unique within an interface only: 0x40000011 is TlsCaFile here and
// TlsCertificateChainFile in kServerMembers, and 0x40000001 is IdleTimeout here and LocalPort
// there. A caller that has bound to a number must therefore keep using it with the same interface.
constexpr std::array<MemberInfo, 15> kClientMembers{{
    {"SendTo", kMethod, 0x60030004, kClientSendToParams, kBool,
     "Puts bytData to the server at strAddress:lngPort; True once the server took it, False on any failure "
     "(reported through OnError)."},
    {"GetFrom", kMethod, 0x60030005, kClientGetFromParams, kBytes,
     "Gets the server's bytes; empty when nothing was received (reported through OnError)."},
    {"IdleTimeout",
     kGet,
     0x40000001,
     {},
     kI4,
     "How long a call waits while nothing happens on its connection, in milliseconds: 60000 (60 s) by "
     "default, at least 1000."},
    {"IdleTimeout", kPut, 0x40000001, kPutI4, kNone},
    {"State",
     kGet,
     0x40000003,
     {},
     kI4,
     "The client's enSyncState (0 idle, 3 challenge sent, 7 awaiting reply ...)."},
    {"UseTls",
     kGet,
     0x40000010,
     {},
     kBool,
     "True: calls connect with TLS or not at all; False (the default): clear text."},
    {"UseTls", kPut, 0x40000010, kPutBool, kNone},
    {"TlsCaFile",
     kGet,
     0x40000011,
     {},
     kStr,
     "Verifies the server by the CAs of this PEM file and the host name (none set: the system's CAs)."},
    {"TlsCaFile", kPut, 0x40000011, kPutStr, kNone},
    {"TlsPin",
     kGet,
     0x40000012,
     {},
     kStr,
     "Verifies the server by the SHA-256 fingerprint of its certificate."},
    {"TlsPin", kPut, 0x40000012, kPutStr, kNone},
    {"TlsCertificateFile",
     kGet,
     0x40000013,
     {},
     kStr,
     "The client's certificate (PEM), for a server that asks for one."},
    {"TlsCertificateFile", kPut, 0x40000013, kPutStr, kNone},
    {"TlsPrivateKeyFile",
     kGet,
     0x40000014,
     {},
     kStr,
     "The private key of the client's certificate (PEM, readable by its owner only)."},
    {"TlsPrivateKeyFile", kPut, 0x40000014, kPutStr, kNone},
}};
// Both rows reuse parameter arrays of the server's events, so the handlers have the same
// signatures although the OnProgress numbers differ.
constexpr std::array<MemberInfo, 2> kClientEvents{{
    {"OnError", kMethod, 1, kOneError, kNone,
     "A failure, as a prefix followed by its description: why SendTo or GetFrom failed."},
    {"OnProgress", kMethod, 2, kSyncProgressParams, kNone,
     "Progress of the exchange: byte counts and a text."},
}};

// --- CMail ------------------------------------------------------------------------------------------------
constexpr std::array<ParamInfo, 1> kComboParams{{{"objCombo", kObject, true}}};
// Belongs to a put-by-reference row, the form automation uses to assign an object itself rather
// than its default value. Settings has no plain put row.
constexpr std::array<ParamInfo, 1> kSettingsPut{{{"value", kHostSettings, true}}};
// Gives IsConnectedToInternet an argument although it is a property get. The Boolean result
// answers the question, and the flags come back through this by-reference integer.
constexpr std::array<ParamInfo, 1> kModeParams{{{"intMode", kI2, true}}};
constexpr std::array<ParamInfo, 1> kControlParams{{{"objControl", kObject, true}}};
constexpr std::array<ParamInfo, 3> kTestParams{{
    {"objSettings", kHostSettings, true},
    {"strEmailAddress", kStr, false},
    {"strMessage", kStr, false},
}};
// Differs from kTestParams only in the name of the second parameter, strRecipientAddress instead
// of strEmailAddress. Parameter names are part of the listings, so merging the two arrays would
// change the published text.
constexpr std::array<ParamInfo, 3> kTestExtendedParams{{
    {"objSettings", kHostSettings, true},
    {"strRecipientAddress", kStr, false},
    {"strMessage", kStr, false},
}};
// Shared by RetreiveMAPIMessage and PendingTransfers, whose help texts give the number a different
// range: PendingTransfers documents -1 as all senders, the other names one sender.
constexpr std::array<ParamInfo, 1> kSenderParams{{{"nSenderID", kI4, false}}};
constexpr std::array<ParamInfo, 3> kRetrieveParams{{
    {"strUserName", kStr, true},
    {"strPassword", kStr, true},
    {"nSenderID", kI4, false},
}};
// The data is a VARIANT here, whereas SendTo of CSyncClient declares a byte array, so the two
// methods of that name do not take the same argument type.
constexpr std::array<ParamInfo, 6> kMailSendToParams{{
    {"bytArrData", kVariant, true},
    {"strVersion", kStr, true},
    {"strEmailAddress", kStr, true},
    {"strUserName", kStr, true},
    {"strPassword", kStr, true},
    {"nSenderID", kI4, false},
}};
// The Boolean result says whether the message went out, and strError brings the reason back by
// reference. The attachments are given as two separate string arrays, one of names and one of full
// paths.
constexpr std::array<ParamInfo, 6> kDirectParams{{
    {"strRecipientAddress", kStr, true},
    {"strSubject", kStr, true},
    {"strMsgBody", kStr, true},
    {"strAttachName", kStrings, true},
    {"strAttachFullPathFile", kStrings, true},
    {"strError", kStr, true},
}};
constexpr std::array<ParamInfo, 1> kMailClientParams{{{"strMailClient", kStr, false}}};
constexpr std::array<ParamInfo, 2> kDropTransferParams{{
    {"strGuid", kStr, false},
    {"nSenderID", kI4, false},
}};
// Lookup by name ignores case but not spelling, so RetreiveMAPIMessage has to stay exactly as
// written for callers that bind by name; Retrieve is a different member. The dispid range does not
// reveal the kind: 0x40000001 and 0x40000002 are methods here but properties in the sync server.
// Settings pairs its get row with a put-by-reference row, CompressDecodeData with a plain put.
constexpr std::array<MemberInfo, 22> kMailMembers{{
    {"EmailMailClientProgramsArray",
     kMethod,
     0x6003000D,
     {},
     kStrings,
     "The installed e-mail programs, after an empty first element."},
    {"LoadComboBoxEmailClientPrograms", kMethod, 0x6003000E, kComboParams, kNone,
     "Fills a combo box (AddItem, Text, Enabled) with the installed e-mail programs."},
    {"Settings",
     kGet,
     0x68030009,
     {},
     kHostSettings,
     "The host's settings object (EmailSettings()), used by the mail operations."},
    {"Settings", kPutRef, 0x68030009, kSettingsPut, kNone},
    {"CompressDecodeData",
     kGet,
     0x68030008,
     {},
     kBool,
     "True (the default): SendTo compresses and Retrieve decompresses; both sides must agree."},
    {"CompressDecodeData", kPut, 0x68030008, kPutBool, kNone},
    {"IsConnectedToInternet", kGet, 0x68030007, kModeParams, kBool,
     "Whether the machine is on-line; intMode receives the connection flags."},
    {"StopTest",
     kMethod,
     0x60030018,
     {},
     kNone,
     "Stops the set-up test under way after its current step (may be called from its events)."},
    {"LoadPhoneEntries", kMethod, 0x60030019, kControlParams, kVariant,
     "The dial-up entries (none on this platform)."},
    {"TestMailClient", kMethod, 0x6003001A, kTestParams, kBool,
     "Tests step by step whether mail can be sent with objSettings, with a test message to strEmailAddress."},
    {"TestMailClientExtended", kMethod, 0x6003001B, kTestExtendedParams, kBool,
     "TestMailClient with the extended steps."},
    {"RetreiveMAPIMessage", kMethod, 0x60030020, kSenderParams, kBytes,
     "The data of one complete transfer of sender nSenderID; empty when none is complete."},
    {"Retrieve", kMethod, 0x60030027, kRetrieveParams, kBytes,
     "Collects one complete transfer of data mails of sender nSenderID (-1: any); empty until one is "
     "complete."},
    {"CloseNetworkConnections", kMethod, 0x60030028, {}, kBool, "Closes the mail session."},
    {"SendTo", kMethod, 0x6003002A, kMailSendToParams, kBool,
     "Sends bytArrData to strEmailAddress as one transfer of data mails; False on failure (reported through "
     "OnError)."},
    {"SendMAPIMessageDirect", kMethod, 0x6003002D, kDirectParams, kBool,
     "Sends an ordinary message with attachments; strError says why it failed."},
    {"CountEmailClientsInstalled", kMethod, 0x60030038, {}, kI4, "How many e-mail programs are installed."},
    {"SetDefaultMailClient", kMethod, 0x60030042, kMailClientParams, kNone,
     "Makes strMailClient the machine's default e-mail program."},
    {"NoEmailClientError",
     kMethod,
     0x6003004A,
     {},
     kStr,
     "The text shown when no e-mail program is installed."},
    {"GetDefaultMailClient", kMethod, 0x6003004B, {}, kStr, "The machine's default e-mail program."},
    {"PendingTransfers", kMethod, 0x40000001, kSenderParams, kStr,
     "The transfers of data mails in the mailbox (of sender nSenderID, -1: all) as JSON text."},
    {"DropTransfer", kMethod, 0x40000002, kDropTransferParams, kI4,
     "Removes every mail of transfer strGuid (of sender nSenderID, -1: any); returns how many."},
}};
constexpr std::array<ParamInfo, 1> kStatusParams{{{"strStatus", kStr, false}}};
// A single text, unlike the byte counts and text that the sync classes pass to their event of the
// same name.
constexpr std::array<ParamInfo, 1> kProgressTextParams{{{"strProgress", kStr, false}}};
constexpr std::array<ParamInfo, 2> kAddTestParams{{
    {"lngTestID", kI4, false},
    {"strDescription", kStr, false},
}};
// Carries lngTestID but no description; the text for a step comes with OnTestSettingsAddTest,
// which passes the same parameter name next to strDescription.
constexpr std::array<ParamInfo, 3> kExecuteParams{{
    {"lngTestID", kI4, false},
    {"lngStatusType", kI4, false},
    {"strError", kStr, false},
}};
constexpr std::array<MemberInfo, 5> kMailEvents{{
    {"OnError", kMethod, 1, kOneError, kNone, "A failure, as a prefix followed by its description."},
    {"OnStatusMsg", kMethod, 2, kStatusParams, kNone, "A status text of the operation under way."},
    {"OnProgress", kMethod, 3, kProgressTextParams, kNone, "A progress text of the operation under way."},
    {"OnTestSettingsAddTest", kMethod, 4, kAddTestParams, kNone, "The set-up test announces a step."},
    {"OnTestSettingsExecute", kMethod, 5, kExecuteParams, kNone,
     "The set-up test ran a step: its status and the error, if any."},
}};

// Each row gives name, CLSID, ProgID, default interface, event interface and help. CZipLibMemToMem
// raises no events, and its null name and iid are the mark that registration and the IDL listing
// test before they use an event interface. The GUIDs are written with braces because registration
// uses them unchanged as key names. Clients store these identities, so altering one cuts off those
// that were built against it.
constexpr std::array<ClassInfo, 4> kClasses{{
    {"CSyncServer",
     "{0A2412A2-E214-48F2-AF06-735E7A2D242E}",
     "SWMail.CSyncServer",
     {"_CSyncServer", "{75082086-7343-4C3A-9011-046D82A61091}", kServerMembers},
     {"__CSyncServer", "{DBAF193F-C710-474C-81A9-0D47C921C286}", kServerEvents},
     "The head office's side of the TCP sync: serves the puts and gets of CSyncClient objects."},
    {"CSyncClient",
     "{FF79E6C8-B5B1-49FA-9DE5-73DA08F98A86}",
     "SWMail.CSyncClient",
     {"_CSyncClient", "{70A6EA1E-D6BF-46EA-8EEA-D7FD1953336D}", kClientMembers},
     {"__CSyncClient", "{F52EE5A3-EE6D-4917-9635-19AEFE25B89B}", kClientEvents},
     "A store's side of the TCP sync: puts a byte array to a CSyncServer or gets one from it."},
    {"CZipLibMemToMem",
     "{62F5E114-FCAC-43B3-87EA-8D4EADBF459E}",
     "SWMail.CZipLibMemToMem",
     {"_CZipLibMemToMem", "{21699C1B-EA37-46E3-9FDA-1F45E9A8B35D}", kZipMembers},
     {nullptr, nullptr, {}},
     "Compresses and decompresses byte arrays in memory (zstd frames)."},
    {"CMail",
     "{440999E7-23D6-46B3-BFBE-AB0F4149FEC2}",
     "SWMail.CMail",
     {"_CMail", "{0443FCCD-4D02-4C83-8584-C2848C4FF270}", kMailMembers},
     {"__CMail", "{55334786-DA9B-4FD2-B846-5698F4A6A006}", kMailEvents},
     "Data by mail, the mail set-up test, direct messages and the installed e-mail programs."},
}};

// Three further type names for the _CMail interface, each with a GUID of its own. They appear in
// the listings as hidden typedefs; FindClass does not search them and registration writes no keys
// for them.
constexpr std::array<AliasInfo, 3> kAliases{{
    {"CMail___v0", "{396BDD29-9267-44C2-8CD4-4A4A60CC5309}", "_CMail"},
    {"CMail___v1", "{5A2643D4-EFD5-4CFF-8E59-E6CAF4BC1B57}", "_CMail"},
    {"CMail___v2", "{4BD7A77C-459E-4727-B208-F72AB1639736}", "_CMail"},
}};

// The numbers are also spelled out in the help text of ZipMethod, so both places have to change
// together.
constexpr std::array<EnumValue, 2> kZipMemTypeValues{{
    {"enZipMemType_Zip", 0},
    {"enZipMemType_UnZip", 1},
}};
// Each entry needs a GUID, because the IDL listing prints it without testing for null.
constexpr std::array<EnumInfo, 1> kEnums{{
    {"enZipMemType", "{F0729DFD-C165-4D37-9CB8-D63FEC5CC5C4}", kZipMemTypeValues},
}};

// --- Host-side interfaces: the members the library calls, found by name ------------------------------------
constexpr std::array<MemberInfo, 1> kHostSettingsMembers{{
    {"EmailSettings", kMethod, kDispidByName, {}, kEmailSettings},
}};
// kDispidByName stands in place of a number: the host assigns the dispids of its own objects, so
// the name is what identifies a member. These two properties belong to the object that
// EmailSettings() of HostSettings returns.
constexpr std::array<MemberInfo, 2> kEmailSettingsMembers{{
    {"UseDirectInternet", kGet, kDispidByName, {}, kBool},
    {"MailProgramName", kGet, kDispidByName, {}, kStr},
}};
constexpr std::array<ParamInfo, 1> kToIntegerParams{{{"value", kVariant, false}}};
// Accepts a VARIANT of whatever type and is declared to return a 16-bit integer, so results lie
// between -32768 and 32767.
constexpr std::array<MemberInfo, 1> kConversionMembers{{
    {"ToInteger", kMethod, kDispidByName, kToIntegerParams, kI2},
}};
// The fourth field marks vExtra as optional. It sits before two required parameters, so leaving it
// out still needs a placeholder in its position when arguments are passed by position.
constexpr std::array<ParamInfo, 4> kReportParams{{
    {"strMessage", kStr, true},
    {"vExtra", kVariant, false, true},
    {"lngFlags", kI4, true},
    {"lngKind", kI4, false},
}};
constexpr std::array<MemberInfo, 1> kMessagesMembers{{
    {"ReportMessage", kMethod, kDispidByName, kReportParams, kNone},
}};
constexpr std::array<ParamInfo, 5> kWriteValueParams{{
    {"lngRoot", kI4, false},
    {"strKeyPath", kStr, false},
    {"strValueName", kStr, false},
    {"vValue", kVariant, false},
    {"lngKind", kI4, false},
}};
// Starts with the same three parameters as kWriteValueParams, then takes a default where the write
// takes the value, and has no kind.
constexpr std::array<ParamInfo, 4> kReadValueParams{{
    {"lngRoot", kI4, false},
    {"strKeyPath", kStr, false},
    {"strValueName", kStr, false},
    {"vDefault", kVariant, false},
}};
constexpr std::array<MemberInfo, 2> kRegistryMembers{{
    {"WriteValue", kMethod, kDispidByName, kWriteValueParams, kNone},
    {"ReadValue", kMethod, kDispidByName, kReadValueParams, kVariant},
}};
constexpr std::array<ParamInfo, 1> kAddItemParams{{{"Item", kStr, false}}};
// The part of a combo box that LoadComboBoxEmailClientPrograms is described as using. Text and
// Enabled are listed as puts alone, so the table promises no reading of them.
constexpr std::array<MemberInfo, 3> kComboMembers{{
    {"AddItem", kMethod, kDispidByName, kAddItemParams, kNone},
    {"Text", kPut, kDispidByName, kPutStr, kNone},
    {"Enabled", kPut, kDispidByName, kPutBool, kNone},
}};
// The optional fourth field is a CLSID, which the IDL listing prints as a global object.
// HostConversion, HostMessages and HostRegistry have one. The other three have none; HostSettings,
// for example, is an object the host assigns through CMail's Settings property.
constexpr std::array<InterfaceInfo, 6> kHostInterfaces{{
    {"HostSettings", "{B8F9FFE1-4161-4483-B66C-696924976657}", kHostSettingsMembers},
    {"EmailSettings", "{0EEDD79E-FB0B-4B99-BF88-88B19BAE4872}", kEmailSettingsMembers},
    {"HostConversion", "{5180D53F-A628-4708-9E82-A7A4C38665EB}", kConversionMembers,
     "{FEF1795E-A13D-4F59-920A-5B8BE74FBEEC}"},
    {"HostMessages", "{93158A79-8095-4CD5-9486-98E40C6B3A8B}", kMessagesMembers,
     "{F6C3305E-11D9-49F5-B37F-1ABE82C400A5}"},
    {"HostRegistry", "{DE432A90-A58A-4F73-AB12-F3AFD5ED73A8}", kRegistryMembers,
     "{96552AFE-A1FC-476B-9EF6-C3416B91E5DD}"},
    {"_ComboBox", "{33AD4F09-6699-11CF-B70C-00AA0060D393}", kComboMembers},
}};

// The numbers come from the constants in the header, so this table follows them by itself. The
// help texts of the two State properties repeat some of them as plain digits and do not.
constexpr std::array<EnumValue, 9> kSyncStateValues{{
    {"enSyncState_Idle", enSyncState_Idle},
    {"enSyncState_Connected", enSyncState_Connected},
    {"enSyncState_Listening", enSyncState_Listening},
    {"enSyncState_ChallengeSent", enSyncState_ChallengeSent},
    {"enSyncState_Authenticated", enSyncState_Authenticated},
    {"enSyncState_SendingData", enSyncState_SendingData},
    {"enSyncState_DataSent", enSyncState_DataSent},
    {"enSyncState_AwaitingReply", enSyncState_AwaitingReply},
    {"enSyncState_ReplyReceived", enSyncState_ReplyReceived},
}};
// Kept apart from kEnums because enSyncState has no GUID. The JSON text writes both tables and
// gives null for the missing GUID, while the IDL text goes through kEnums alone and could not
// print a null one.
constexpr std::array<EnumInfo, 1> kConstants{{{"enSyncState", nullptr, kSyncStateValues}}};

// The numbers 1 and 3 become the text "1.3", which is part of the registry key below TypeLib.
// Unregistering deletes the key of the version in this table, so after a change the key of an
// earlier version is no longer covered.
constexpr TypeLibraryInfo kLibrary{
    "SWMail",  "{6F43FB9D-06D2-4942-97A3-04AD785534ED}", 1, 3, kClasses, kAliases, kEnums, kHostInterfaces,
    kConstants};

// A GUID text without its braces, so that "{X}" and "X" name the same class.
std::string_view Unbraced(std::string_view text) noexcept {
  // The length test protects front() and back() from empty text and keeps a lone brace as it is.
  // The result is a view into the argument and must not outlive it.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
    return text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

const TypeLibraryInfo& TypeLibrary() noexcept {
  return kLibrary;
}

// Accepts a class name, a ProgID or a CLSID, so "CMail", "swmail.cmail" and the CLSID with or
// without braces all lead to the same row. An unknown or empty key gives null. Interface iids and
// the host's CLSIDs are not searched.
const ClassInfo* FindClass(std::string_view key) noexcept {
  for (const ClassInfo& info : kClasses) {
    // Braces are removed from both sides, since the table has them and the caller may not.
    if (EqualsIgnoreCase(key, info.name) || EqualsIgnoreCase(key, info.progId) ||
        EqualsIgnoreCase(Unbraced(key), Unbraced(info.clsid)))
      return &info;
  }
  return nullptr;
}

// A put row without text borrows that of its get row: for the put of BindAddress the loop finds
// the get row of the same name. `member` has to belong to `iface`, otherwise the text of an
// unrelated member with that name could be returned. The host-side members have no help, so they
// give null.
const char* MemberHelp(const InterfaceInfo& iface, const MemberInfo& member) noexcept {
  if (member.help)
    return member.help;
  for (const MemberInfo& other : iface.members) {
    if (other.help && EqualsIgnoreCase(other.name, member.name))
      return other.help;
  }
  return nullptr;
}

// Returns the first row with the name. For a property with both kinds that is the get row, because
// the tables list it first, so a caller that needs the put has to search by kind as well. Null
// means that the interface has no such member.
const MemberInfo* FindMember(const InterfaceInfo& iface, std::string_view name) noexcept {
  for (const MemberInfo& member : iface.members) {
    if (EqualsIgnoreCase(name, member.name))
      return &member;
  }
  return nullptr;
}

}  // namespace swmail
