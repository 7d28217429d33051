// The four public classes behind dispatch: each member of the type library mapped onto the C++ class, and
// the C++ events raised to the advised sinks.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "host_objects.hpp"
#include "swmail/automation.hpp"
#include "swmail/cmail.hpp"
#include "swmail/error.hpp"
#include "swmail/registration.hpp"
#include "swmail/sync_client.hpp"
#include "swmail/sync_server.hpp"
#include "swmail/zip_mem.hpp"

namespace swmail {
namespace {

// A type as automation names it, for the texts of failures.
std::string TypeName(std::uint16_t vt) {
  // Array types are matched as the element type combined with kVtArray, so a byte array reads
  // "Byte()" in a message. A type not listed falls through to its decimal number, so every input
  // gets some text.
  switch (vt) {
    case kVtEmpty:
      return "Empty";
    case kVtBool:
      return "Boolean";
    case kVtI2:
      return "Integer";
    case kVtI4:
      return "Long";
    case kVtR8:
      return "Double";
    case kVtBstr:
      return "String";
    case kVtDispatch:
      return "Object";
    case kVtUi1 | kVtArray:
      return "Byte()";
    case kVtBstr | kVtArray:
      return "String()";
    default:
      return "type " + std::to_string(vt);
  }
}

// Nothing is converted here: std::get throws if the argument holds another alternative, and at()
// throws if it is absent. The arguments must therefore already have the member's parameter types.
// The reference returned points into `args` and lives only as long as that element is unchanged.
template <class T>
T& Arg(std::vector<AutoVariant>& args, std::size_t index) {
  if constexpr (std::is_same_v<T, ByteArray>)
    return OwnBytes(args.at(index));  // borrowed bytes become the member's own
  else
    return std::get<T>(args.at(index));
}

// Every kind other than PropertyGet counts as a write, so Field and Accessor then read argument 0.
bool IsGet(const MemberInfo& member) noexcept {
  return member.kind == MemberKind::PropertyGet;
}

// Takes back by-reference argument `name` of event `event`, which a sink may have changed; a value that does
// not convert to the argument's type is the sink's failure (error 13).
template <class T>
void TakeBack(const AutoVariant& value, std::uint16_t vt, T& target, const char* event, const char* name) {
  // The conversion goes into a separate variant, so `target` keeps its old value when the sink's
  // value does not convert and the error is thrown.
  AutoVariant out;
  if (ChangeType(value, vt, out) != kSOk)
    ThrowError(kErrTypeMismatch, std::string("the handler of ") + event + " left " + name + " as " +
                                     TypeName(VarTypeOf(value)) + ", not " + TypeName(vt));
  // The converted bytes may still be in borrowed form, so OwnBytes makes them the variant's own
  // before they are moved out.
  if constexpr (std::is_same_v<T, ByteArray>)
    target = std::move(OwnBytes(out));
  else
    target = std::get<T>(std::move(out));
}

// Ends the dispatch switches: a member that has no case in its class's Call arrives here and
// becomes an invalid-argument error carrying its name.
[[noreturn]] void NotImplemented(const MemberInfo& member) {
  ThrowError(kErrInvalidArgument, std::string("member ") + member.name + " is not available");
}

// A property the object keeps itself: a get reads it into `result`, a let takes the first argument.
template <class T>
void Field(bool get, std::vector<AutoVariant>& args, AutoVariant& result, T& field) {
  // A let leaves `result` untouched and copies the argument. If the argument has the wrong type,
  // Arg throws before the assignment and the field keeps its value.
  if (get)
    result = field;
  else
    field = Arg<T>(args, 0);
}

// A property of a wrapped object, read through `getter` and changed through `setter` (which takes a `T`).
template <class T, class Object, class Getter, class Setter>
void Accessor(bool get, std::vector<AutoVariant>& args, AutoVariant& result, Object& object, Getter getter,
              Setter setter) {
  // `T` has to be named by the caller because no parameter lets it be deduced. It selects which
  // alternative is read from argument 0 before the setter runs.
  if (get)
    result = std::invoke(getter, object);
  else
    std::invoke(setter, object, Arg<T>(args, 0));
}

// A class with events, and the events that more than one class raises in the same form.
class EventObject : public AutomationObject {
 public:
  using AutomationObject::AutomationObject;

 protected:
  // Raises an event that only tells the host something: a failing handler is the host's to report (it has
  // said so already: a script's traceback), and the object goes on.
  void Notify(std::int32_t dispid, std::vector<AutoVariant>& args) noexcept {
    // The function is noexcept, so an exception from Raise that got past this block would end the
    // process. `args` belongs to the caller, who can still read it after a failed handler.
    try {
      Raise(dispid, args);
    } catch (...) {  // nothing of the object depends on the handler
    }
  }

  // The handler gets a copy of the text, and nothing is read back, so a change it makes does not
  // reach the wrapped object.
  void RaiseText(std::int32_t dispid, const std::string& text) {
    std::vector<AutoVariant> args{text};
    Notify(dispid, args);
  }

  // A progress event; its description is by reference, and what a sink left in it is taken back.
  void RaiseProgress(std::int32_t dispid, std::int32_t sent, std::int32_t total, std::string& description) {
    std::vector<AutoVariant> args{sent, total, description};
    Notify(dispid, args);
    // Only the description, args[2], is read back; changes to the two counts are dropped. Unlike
    // TakeBack, a value that does not convert to text is ignored and the old description stays, so
    // a careless handler cannot break off a transfer.
    AutoVariant text;
    if (ChangeType(args[2], kVtBstr, text) == kSOk)
      description = std::get<std::string>(std::move(text));
  }
};

// The zip object behind dispatch. Call dereferences `zip_` without a check, so no member may run
// once DropWrapped has emptied it.
class ZipObject final : public AutomationObject {
 public:
  explicit ZipObject(const ClassInfo& info) : AutomationObject(info) {}

 protected:
  void Call(const MemberInfo& member, std::vector<AutoVariant>& args, AutoVariant& result) override {
    switch (member.dispid) {
      case 0x68030001:
        Accessor<std::int32_t>(IsGet(member), args, result, *zip_, &CZipLibMemToMem::ZipMethod,
                               &CZipLibMemToMem::SetZipMethod);
        return;
      case 0x68030000:
        result = zip_->ErrorText();
        return;
      case 0x60030002: {
        // The input is read where it is (borrowed bytes are not copied); the output replaces it.
        ByteArray output;
        // A failed Process is reported as a False result, not as an error, and the caller's
        // argument keeps its input. The reason can then be read through member 0x68030000.
        if (!zip_->Process(BytesOf(args.at(0)), output)) {
          result = false;
          return;
        }
        // This must wait until Process has returned, because the assignment destroys the value
        // that BytesOf was reading from.
        args.at(0) = std::move(output);
        result = true;
        return;
      }
      default:
        NotImplemented(member);
    }
  }
  void DropWrapped() noexcept override { zip_.reset(); }

 private:
  // Filled at construction; it is an optional only so that DropWrapped can destroy the wrapped
  // object before this one goes.
  std::optional<CZipLibMemToMem> zip_{std::in_place};
};

// The server or the client behind dispatch: the wrapped object (`peer_`), its error event (1) and progress
// event, and the TLS settings it is handed whenever one of them is set (none while TLS is off).
template <class Peer, class Settings>
class PeerObject : public EventObject {
 public:
  // The text settings behind members 0x40000011 to 0x40000014, in that order.
  using TextSettings = std::array<std::string Settings::*, 4>;

  // `texts` is kept by reference, so it must outlive the object; the arrays passed here are
  // constants at namespace scope. The listeners capture `this`, so the object has to stay at one
  // address for as long as `peer_` exists.
  PeerObject(const ClassInfo& info, std::int32_t progressEvent, const TextSettings& texts)
      : EventObject(info), peer_(std::in_place), texts_(texts) {
    auto& events = peer_->Listeners();
    events.OnError = [this](const std::string& text) { RaiseText(1, text); };
    events.OnProgress = [this, progressEvent](std::int32_t sent, std::int32_t total,
                                              std::string& description) {
      RaiseProgress(progressEvent, sent, total, description);
    };
  }

 protected:
  // Runs a TLS member: 0x40000010 turns TLS on or off, the four after it are the text settings. False for
  // any other member.
  bool TlsMember(const MemberInfo& member, std::vector<AutoVariant>& args, AutoVariant& result) {
    const bool get = IsGet(member);
    // Widened to 64 bits so that a very low dispid cannot overflow the subtraction. 0x40000013
    // gives 2, the third text setting; 0x40000015 gives 4, which is past the end, so the function
    // returns false.
    const std::int64_t text = std::int64_t{member.dispid} - 0x40000011;
    if (member.dispid == 0x40000010)
      Field(get, args, result, useTls_);
    else if (text >= 0 && text < static_cast<std::int64_t>(texts_.size()))
      Field(get, args, result, tls_.*texts_[static_cast<std::size_t>(text)]);
    else
      return false;
    // Runs after the field is stored, so the peer gets the new value. With TLS still off, setting
    // a text only passes on "no TLS"; the stored texts reach the peer once 0x40000010 is set to
    // True.
    if (!get)
      ApplyTls();
    return true;
  }

  // The peer gets a copy of the settings. `tls_` keeps its values while TLS is off, so turning it
  // on again restores them.
  void ApplyTls() { peer_->SetTls(useTls_ ? std::optional<Settings>(tls_) : std::nullopt); }
  void DropWrapped() noexcept override { peer_.reset(); }

  std::optional<Peer> peer_;
  Settings tls_;
  bool useTls_ = false;

 private:
  const TextSettings& texts_;
};

// The order fixes the dispids: 0x40000011 is the certificate chain, 0x40000012 the private key,
// 0x40000013 the client CA and 0x40000014 the client pin. Reordering the entries would silently
// change what hosts set.
constexpr PeerObject<CSyncServer, TlsServerSettings>::TextSettings kServerTexts{
    &TlsServerSettings::certificateChainFile, &TlsServerSettings::privateKeyFile,
    &TlsServerSettings::clientCaFile, &TlsServerSettings::clientPin};

// Events 2, 3 and 4 go through Raise directly, so a failing handler's exception reaches the server
// code that raised the event. Errors (1) and progress (5) go through Notify, which swallows it.
class ServerObject final : public PeerObject<CSyncServer, TlsServerSettings> {
 public:
  explicit ServerObject(const ClassInfo& info) : PeerObject(info, 5, kServerTexts) {
    auto& events = peer_->Listeners();
    events.OnSink = [this](ByteArray& data) { RaiseBytes(2, "OnSink", data); };
    events.OnSource = [this](ByteArray& data) { RaiseBytes(3, "OnSource", data); };
    events.OnConnectRequest = [this](bool& accept) {
      // The handler works on a copy of `accept`. If Raise or the conversion throws, the server's
      // flag still has the value it came with.
      std::vector<AutoVariant> args{accept};
      Raise(4, args);
      TakeBack(args[0], kVtBool, accept, "OnConnectRequest", "booAccept");
    };
  }

 protected:
  void Call(const MemberInfo& member, std::vector<AutoVariant>& args, AutoVariant& result) override {
    switch (member.dispid) {
      case 0x60030004:
        peer_->StartListening(Arg<std::int32_t>(args, 0), Arg<std::string>(args, 1),
                              Arg<std::string>(args, 2));
        return;
      case 0x60030005:
        peer_->StopListening();
        return;
      case 0x40000001:
        result = peer_->LocalPort();
        return;
      case 0x40000002:
        Accessor<std::string>(IsGet(member), args, result, *peer_, &CSyncServer::BindAddress,
                              &CSyncServer::SetBindAddress);
        return;
      case 0x40000003:
        result = peer_->State();
        return;
      case 0x40000004:
        result = peer_->RemoteHostIP();
        return;
      case 0x40000015:
        if (IsGet(member)) {
          // An unset port reads as -1, and any negative value unsets it: after a let of -5 a get
          // gives -1. Zero is kept as a port value. This case does not pass through TlsMember, so
          // it has to call ApplyTls itself.
          result = tls_.port.value_or(-1);
        } else {
          const std::int32_t port = Arg<std::int32_t>(args, 0);
          tls_.port = port < 0 ? std::nullopt : std::optional<std::int32_t>(port);
          ApplyTls();
        }
        return;
      case 0x40000016:
        result = peer_->TlsLocalPort();
        return;
      default:
        if (!TlsMember(member, args, result))
          NotImplemented(member);
    }
  }

 private:
  void RaiseBytes(std::int32_t dispid, const char* event, ByteArray& data) {
    // The bytes are moved out of `data` into the argument, so `data` holds nothing usable until
    // TakeBack fills it again.
    std::vector<AutoVariant> args{std::move(data)};
    Raise(dispid, args);
    // Makes the moved-from array definitely empty, so if TakeBack throws, the server is not left
    // with stale bytes.
    data.clear();
    TakeBack(args[0], kVtUi1 | kVtArray, data, event, "bytData");
  }
};

// The same four dispids as on the server, with other meanings: here 0x40000011 is the CA file,
// 0x40000012 the pin, 0x40000013 the certificate and 0x40000014 its private key.
constexpr PeerObject<CSyncClient, TlsClientSettings>::TextSettings kClientTexts{
    &TlsClientSettings::caFile, &TlsClientSettings::pin, &TlsClientSettings::certificateFile,
    &TlsClientSettings::privateKeyFile};

// The client behind dispatch. Its progress event is number 2, where the server uses 5, and both of
// its transfer members hand the peer's return value back as the result.
class ClientObject final : public PeerObject<CSyncClient, TlsClientSettings> {
 public:
  explicit ClientObject(const ClassInfo& info) : PeerObject(info, 2, kClientTexts) {}

 protected:
  void Call(const MemberInfo& member, std::vector<AutoVariant>& args, AutoVariant& result) override {
    switch (member.dispid) {
      case 0x60030004:
        result = peer_->SendTo(Arg<ByteArray>(args, 0), Arg<std::string>(args, 1), Arg<std::int32_t>(args, 2),
                               Arg<std::string>(args, 3), Arg<std::string>(args, 4));
        return;
      case 0x60030005:
        result = peer_->GetFrom(Arg<std::string>(args, 0), Arg<std::int32_t>(args, 1),
                                Arg<std::string>(args, 2), Arg<std::string>(args, 3));
        return;
      case 0x40000001:
        if (IsGet(member))
          result = static_cast<std::int32_t>(peer_->IdleTimeout().count());
        else
          SetIdleTimeout(Arg<std::int32_t>(args, 0));
        return;
      case 0x40000003:
        result = peer_->State();
        return;
      default:
        if (!TlsMember(member, args, result))
          NotImplemented(member);
    }
  }

 private:
  // Shorter waits end puts that the server is still storing: it takes them, and the store puts again.
  static constexpr std::int32_t kMinIdleTimeoutMs = 1000;

  void SetIdleTimeout(std::int32_t milliseconds) {
    // The limit is inclusive: 1000 is accepted, while 999, zero and negative values throw before
    // the peer is touched, so the earlier timeout stays in force.
    if (milliseconds < kMinIdleTimeoutMs)
      ThrowInvalidArgument("IdleTimeout is in milliseconds and must be at least " +
                           std::to_string(kMinIdleTimeoutMs) + " (1 s), not " + std::to_string(milliseconds));
    peer_->SetIdleTimeout(std::chrono::milliseconds(milliseconds));
  }
};

// An empty list becomes a default-constructed array instead of one built with 0 and no elements,
// so "no names" or "no files" reaches the mail layer in the type's own default state.
BoundedArray<std::string> Bounded(const StringArray& strings) {
  if (strings.empty())
    return {};
  return BoundedArray<std::string>(0, strings);
}

// The mail object behind dispatch. All five of its events go through Notify, so a failing handler
// does not interrupt the mail operation that raised it.
class MailObject final : public EventObject {
 public:
  explicit MailObject(const ClassInfo& info) : EventObject(info), mail_(std::in_place) {
    auto& events = mail_->Listeners();
    events.OnError = [this](const std::string& text) { RaiseText(1, text); };
    events.OnStatusMsg = [this](const std::string& text) { RaiseText(2, text); };
    events.OnProgress = [this](const std::string& text) { RaiseText(3, text); };
    events.OnTestSettingsAddTest = [this](std::int32_t id, const std::string& description) {
      std::vector<AutoVariant> args{id, description};
      Notify(4, args);
    };
    events.OnTestSettingsExecute = [this](std::int32_t id, std::int32_t status, const std::string& error) {
      std::vector<AutoVariant> args{id, status, error};
      Notify(5, args);
    };
  }

 protected:
  void Call(const MemberInfo& member, std::vector<AutoVariant>& args, AutoVariant& result) override {
    switch (member.dispid) {
      case 0x6003000D:
        result = mail_->EmailMailClientProgramsArray().Elements();
        return;
      case 0x6003000E: {
        // The wrapper lives only until the end of this case, and the mail object gets a bare
        // pointer to it. The pointer is null when the host passed no object.
        const auto combo = typelib::ComboBoxOver(Arg<DispatchPtr>(args, 0));
        mail_->LoadComboBoxEmailClientPrograms(combo.get());
        return;
      }
      case 0x68030009:
        if (IsGet(member)) {
          // A get returns the host's own object as it was given, not the HostSettings wrapper made
          // for the mail layer.
          result = settings_;
        } else {
          // A null object is allowed: HostSettingsOver turns it into a null pointer, and that is
          // what SetSettings receives.
          settings_ = Arg<DispatchPtr>(args, 0);
          mail_->SetSettings(typelib::HostSettingsOver(settings_));
        }
        return;
      case 0x68030008:
        Accessor<bool>(IsGet(member), args, result, *mail_, &CMail::CompressDecodeData,
                       &CMail::SetCompressDecodeData);
        return;
      case 0x68030007:
        result = mail_->IsConnectedToInternet(Arg<std::int16_t>(args, 0));
        return;
      case 0x60030018:
        mail_->StopTest();
        return;
      case 0x60030019:
        result = ToAutoVariant(mail_->LoadPhoneEntries(nullptr));
        return;
      case 0x6003001A:
        // The object passed here also becomes the value that 0x68030009 reads back, and it is
        // stored before the test starts, so it stays even if the test throws.
        settings_ = Arg<DispatchPtr>(args, 0);
        result = mail_->TestMailClient(typelib::HostSettingsOver(settings_), Arg<std::string>(args, 1),
                                       Arg<std::string>(args, 2));
        return;
      case 0x6003001B:
        // Unlike 0x6003001A, this uses the host's object for the one call and leaves `settings_`
        // as it was.
        result = mail_->TestMailClientExtended(typelib::HostSettingsOver(Arg<DispatchPtr>(args, 0)),
                                               Arg<std::string>(args, 1), Arg<std::string>(args, 2));
        return;
      case 0x60030020:
        result = mail_->RetreiveMAPIMessage(Arg<std::int32_t>(args, 0));
        return;
      case 0x60030027:
        result =
            mail_->Retrieve(Arg<std::string>(args, 0), Arg<std::string>(args, 1), Arg<std::int32_t>(args, 2));
        return;
      case 0x60030028:
        result = mail_->CloseNetworkConnections();
        return;
      case 0x6003002A:
        // The first argument is converted from whatever type it holds, not read as one fixed type
        // as the other five are.
        result =
            mail_->SendTo(ToVariant(args.at(0)), Arg<std::string>(args, 1), Arg<std::string>(args, 2),
                          Arg<std::string>(args, 3), Arg<std::string>(args, 4), Arg<std::int32_t>(args, 5));
        return;
      case 0x6003002D: {
        const auto names = Bounded(Arg<StringArray>(args, 3));
        const auto files = Bounded(Arg<StringArray>(args, 4));
        result =
            mail_->SendMAPIMessageDirect(Arg<std::string>(args, 0), Arg<std::string>(args, 1),
                                         Arg<std::string>(args, 2), names, files, Arg<std::string>(args, 5));
        return;
      }
      case 0x60030038:
        result = mail_->CountEmailClientsInstalled();
        return;
      case 0x60030042:
        mail_->SetDefaultMailClient(Arg<std::string>(args, 0));
        return;
      case 0x6003004A:
        result = mail_->NoEmailClientError();
        return;
      case 0x6003004B:
        result = mail_->GetDefaultMailClient();
        return;
      case 0x40000001:
        result = DataTransfersJson(mail_->ListDataTransfers(Arg<std::int32_t>(args, 0)));
        return;
      case 0x40000002:
        result = mail_->DropDataTransfer(Arg<std::string>(args, 0), Arg<std::int32_t>(args, 1));
        return;
      default:
        NotImplemented(member);
    }
  }
  void DropWrapped() noexcept override {
    // Both have to go: the mail object can hold a wrapper with its own reference to the host's
    // settings object, and `settings_` holds another. Keeping either would keep the host's object
    // alive.
    mail_.reset();
    settings_.reset();
  }
  // A handler of the set-up test's events stops the test while it runs.
  bool MayRunDuringCall(const MemberInfo& member) const noexcept override {
    // 0x60030018 is StopTest, the one member for which this answers true. Without it, a handler of
    // event 4 or 5 could not stop the test that raised the event.
    return member.dispid == 0x60030018;
  }

 private:
  std::optional<CMail> mail_;
  DispatchPtr settings_;
};

}  // namespace

// The class is chosen by an exact, case-sensitive match on the name in its ClassInfo. A new class
// needs a branch here as well, or it ends in the "no class" error.
DispatchPtr CreateInstance(const ClassInfo& info) {
  const std::string_view name = info.name;
  if (name == "CZipLibMemToMem")
    return std::make_shared<ZipObject>(info);
  if (name == "CSyncServer")
    return std::make_shared<ServerObject>(info);
  if (name == "CSyncClient")
    return std::make_shared<ClientObject>(info);
  if (name == "CMail")
    return std::make_shared<MailObject>(info);
  throw Error(kClassEClassNotAvailable, kLibrarySource, "This library has no class " + std::string(name));
}

DispatchPtr CreateObject(std::string_view key) {
  // Has to come first, because front() on an empty key is undefined behaviour.
  if (key.empty())
    throw Error(kCoEClassString, kLibrarySource, "No class was named");
  // A key that starts with a brace is taken as a class id and looked up directly, so it works
  // without any registration. Any other key is a name that must first be resolved through the
  // registry file.
  if (key.front() == '{') {
    const ClassInfo* info = FindClass(key);
    if (!info)
      throw Error(kClassEClassNotAvailable, kLibrarySource, "This library has no class " + std::string(key));
    return CreateInstance(*info);
  }
  // A lookup creates nothing: without a registry file no class is registered.
  const std::filesystem::path path = Registry::DefaultPath();
  // Selects the overload of exists() that does not throw. If the path cannot be examined, the file
  // counts as absent and the caller gets the "not registered" error.
  std::error_code ignored;
  std::optional<std::string> clsid;
  if (std::filesystem::exists(path, ignored)) {
    Registry registry(path);
    clsid = RegisteredClsid(registry, key);
  }
  // Covers both a missing registry file and a file that has no entry for this name.
  if (!clsid)
    throw Error(kRegDbEClassNotReg, kLibrarySource,
                "The class " + std::string(key) + " is not registered (run: swmail register)");
  // The registry file may name a class id that this library does not have, so the id found is
  // checked against the library's own classes before anything is created.
  const ClassInfo* info = FindClass(*clsid);
  if (!info)
    throw Error(kClassEClassNotAvailable, kLibrarySource,
                "The class registered for " + std::string(key) + " is not one of this library's");
  return CreateInstance(*info);
}

}  // namespace swmail
