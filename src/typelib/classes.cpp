// The four public classes behind dispatch: each member of the type library mapped onto the C++ class, and
// the C++ events raised to the advised sinks.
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

template <class T>
T& Arg(std::vector<AutoVariant>& args, std::size_t index) {
  return std::get<T>(args.at(index));
}

bool IsGet(const MemberInfo& member) noexcept {
  return member.kind == MemberKind::PropertyGet;
}

// Takes back a by-reference event argument that a sink may have changed, if it still has the wanted type.
template <class T>
void TakeBack(const AutoVariant& value, std::uint16_t vt, T& target) {
  AutoVariant out;
  if (ChangeType(value, vt, out) == kSOk)
    target = std::get<T>(std::move(out));
}

[[noreturn]] void NotImplemented(const MemberInfo& member) {
  ThrowError(kErrInvalidArgument, std::string("member ") + member.name + " is not available");
}

class ZipObject final : public AutomationObject {
 public:
  explicit ZipObject(const ClassInfo& info) : AutomationObject(info) {}

 protected:
  void Call(const MemberInfo& member, std::vector<AutoVariant>& args, AutoVariant& result) override {
    switch (member.dispid) {
      case 0x68030001:
        if (IsGet(member))
          result = zip_.ZipMethod();
        else
          zip_.SetZipMethod(Arg<std::int32_t>(args, 0));
        return;
      case 0x68030000:
        result = zip_.ErrorText();
        return;
      case 0x60030002:
        result = zip_.Process(Arg<ByteArray>(args, 0));
        return;
      default:
        NotImplemented(member);
    }
  }

 private:
  CZipLibMemToMem zip_;
};

class ServerObject final : public AutomationObject {
 public:
  explicit ServerObject(const ClassInfo& info) : AutomationObject(info) {
    auto& events = server_.Listeners();
    events.OnError = [this](const std::string& text) {
      std::vector<AutoVariant> args{text};
      Raise(1, args);
    };
    events.OnSink = [this](ByteArray& data) { RaiseBytes(2, data); };
    events.OnSource = [this](ByteArray& data) { RaiseBytes(3, data); };
    events.OnConnectRequest = [this](bool& accept) {
      std::vector<AutoVariant> args{accept};
      Raise(4, args);
      TakeBack(args[0], kVtBool, accept);
    };
    events.OnProgress = [this](std::int32_t sent, std::int32_t total, std::string& description) {
      std::vector<AutoVariant> args{sent, total, description};
      Raise(5, args);
      TakeBack(args[2], kVtBstr, description);
    };
  }

 protected:
  void Call(const MemberInfo& member, std::vector<AutoVariant>& args, AutoVariant& result) override {
    const bool get = IsGet(member);
    switch (member.dispid) {
      case 0x60030004:
        server_.StartListening(Arg<std::int32_t>(args, 0), Arg<std::string>(args, 1),
                               Arg<std::string>(args, 2));
        return;
      case 0x60030005:
        server_.StopListening();
        return;
      case 0x40000001:
        result = server_.LocalPort();
        return;
      case 0x40000002:
        if (get)
          result = server_.BindAddress();
        else
          server_.SetBindAddress(Arg<std::string>(args, 0));
        return;
      case 0x40000003:
        result = server_.State();
        return;
      case 0x40000004:
        result = server_.RemoteHostIP();
        return;
      case 0x40000010:
        if (get)
          result = useTls_;
        else
          useTls_ = Arg<bool>(args, 0);
        break;
      case 0x40000011:
        Text(get, args, result, tls_.certificateChainFile);
        break;
      case 0x40000012:
        Text(get, args, result, tls_.privateKeyFile);
        break;
      case 0x40000013:
        Text(get, args, result, tls_.clientCaFile);
        break;
      case 0x40000014:
        Text(get, args, result, tls_.clientPin);
        break;
      case 0x40000015:
        if (get) {
          result = tls_.port.value_or(-1);
        } else {
          const std::int32_t port = Arg<std::int32_t>(args, 0);
          tls_.port = port < 0 ? std::nullopt : std::optional<std::int32_t>(port);
        }
        break;
      case 0x40000016:
        result = server_.TlsLocalPort();
        return;
      default:
        NotImplemented(member);
    }
    if (!get)
      server_.SetTls(useTls_ ? std::optional<TlsServerSettings>(tls_) : std::nullopt);
  }

 private:
  static void Text(bool get, std::vector<AutoVariant>& args, AutoVariant& result, std::string& field) {
    if (get)
      result = field;
    else
      field = Arg<std::string>(args, 0);
  }

  void RaiseBytes(std::int32_t dispid, ByteArray& data) {
    std::vector<AutoVariant> args{std::move(data)};
    Raise(dispid, args);
    data.clear();
    TakeBack(args[0], kVtUi1 | kVtArray, data);
  }

  CSyncServer server_;
  TlsServerSettings tls_;
  bool useTls_ = false;
};

class ClientObject final : public AutomationObject {
 public:
  explicit ClientObject(const ClassInfo& info) : AutomationObject(info) {
    auto& events = client_.Listeners();
    events.OnError = [this](const std::string& text) {
      std::vector<AutoVariant> args{text};
      Raise(1, args);
    };
    events.OnProgress = [this](std::int32_t sent, std::int32_t total, std::string& description) {
      std::vector<AutoVariant> args{sent, total, description};
      Raise(2, args);
      TakeBack(args[2], kVtBstr, description);
    };
  }

 protected:
  void Call(const MemberInfo& member, std::vector<AutoVariant>& args, AutoVariant& result) override {
    const bool get = IsGet(member);
    switch (member.dispid) {
      case 0x60030004:
        result =
            client_.SendTo(Arg<ByteArray>(args, 0), Arg<std::string>(args, 1), Arg<std::int32_t>(args, 2),
                           Arg<std::string>(args, 3), Arg<std::string>(args, 4));
        return;
      case 0x60030005:
        result = client_.GetFrom(Arg<std::string>(args, 0), Arg<std::int32_t>(args, 1),
                                 Arg<std::string>(args, 2), Arg<std::string>(args, 3));
        return;
      case 0x40000001:
        if (get)
          result = static_cast<std::int32_t>(client_.IdleTimeout().count());
        else
          client_.SetIdleTimeout(std::chrono::milliseconds(Arg<std::int32_t>(args, 0)));
        return;
      case 0x40000003:
        result = client_.State();
        return;
      case 0x40000010:
        if (get)
          result = useTls_;
        else
          useTls_ = Arg<bool>(args, 0);
        break;
      case 0x40000011:
        Text(get, args, result, tls_.caFile);
        break;
      case 0x40000012:
        Text(get, args, result, tls_.pin);
        break;
      case 0x40000013:
        Text(get, args, result, tls_.certificateFile);
        break;
      case 0x40000014:
        Text(get, args, result, tls_.privateKeyFile);
        break;
      default:
        NotImplemented(member);
    }
    if (!get)
      client_.SetTls(useTls_ ? std::optional<TlsClientSettings>(tls_) : std::nullopt);
  }

 private:
  static void Text(bool get, std::vector<AutoVariant>& args, AutoVariant& result, std::string& field) {
    if (get)
      result = field;
    else
      field = Arg<std::string>(args, 0);
  }

  CSyncClient client_;
  TlsClientSettings tls_;
  bool useTls_ = false;
};

BoundedArray<std::string> Bounded(const StringArray& strings) {
  if (strings.empty())
    return {};
  return BoundedArray<std::string>(0, strings);
}

class MailObject final : public AutomationObject {
 public:
  explicit MailObject(const ClassInfo& info) : AutomationObject(info) {
    auto& events = mail_.Listeners();
    events.OnError = [this](const std::string& text) { RaiseText(1, text); };
    events.OnStatusMsg = [this](const std::string& text) { RaiseText(2, text); };
    events.OnProgress = [this](const std::string& text) { RaiseText(3, text); };
    events.OnTestSettingsAddTest = [this](std::int32_t id, const std::string& description) {
      std::vector<AutoVariant> args{id, description};
      Raise(4, args);
    };
    events.OnTestSettingsExecute = [this](std::int32_t id, std::int32_t status, const std::string& error) {
      std::vector<AutoVariant> args{id, status, error};
      Raise(5, args);
    };
  }

 protected:
  void Call(const MemberInfo& member, std::vector<AutoVariant>& args, AutoVariant& result) override {
    switch (member.dispid) {
      case 0x6003000D:
        result = mail_.EmailMailClientProgramsArray().Elements();
        return;
      case 0x6003000E: {
        const auto combo = typelib::ComboBoxOver(Arg<DispatchPtr>(args, 0));
        mail_.LoadComboBoxEmailClientPrograms(combo.get());
        return;
      }
      case 0x68030009:
        if (IsGet(member)) {
          result = settings_;
        } else {
          settings_ = Arg<DispatchPtr>(args, 0);
          mail_.SetSettings(typelib::HostSettingsOver(settings_));
        }
        return;
      case 0x68030008:
        if (IsGet(member))
          result = mail_.CompressDecodeData();
        else
          mail_.SetCompressDecodeData(Arg<bool>(args, 0));
        return;
      case 0x68030007:
        result = mail_.IsConnectedToInternet(Arg<std::int16_t>(args, 0));
        return;
      case 0x60030018:
        mail_.StopTest();
        return;
      case 0x60030019:
        result = ToAutoVariant(mail_.LoadPhoneEntries(nullptr));
        return;
      case 0x6003001A:
        settings_ = Arg<DispatchPtr>(args, 0);
        result = mail_.TestMailClient(typelib::HostSettingsOver(settings_), Arg<std::string>(args, 1),
                                      Arg<std::string>(args, 2));
        return;
      case 0x6003001B:
        result = mail_.TestMailClientExtended(typelib::HostSettingsOver(Arg<DispatchPtr>(args, 0)),
                                              Arg<std::string>(args, 1), Arg<std::string>(args, 2));
        return;
      case 0x60030020:
        result = mail_.RetreiveMAPIMessage(Arg<std::int32_t>(args, 0));
        return;
      case 0x60030027:
        result =
            mail_.Retrieve(Arg<std::string>(args, 0), Arg<std::string>(args, 1), Arg<std::int32_t>(args, 2));
        return;
      case 0x60030028:
        result = mail_.CloseNetworkConnections();
        return;
      case 0x6003002A:
        result =
            mail_.SendTo(ToVariant(args.at(0)), Arg<std::string>(args, 1), Arg<std::string>(args, 2),
                         Arg<std::string>(args, 3), Arg<std::string>(args, 4), Arg<std::int32_t>(args, 5));
        return;
      case 0x6003002D: {
        const auto names = Bounded(Arg<StringArray>(args, 3));
        const auto files = Bounded(Arg<StringArray>(args, 4));
        result =
            mail_.SendMAPIMessageDirect(Arg<std::string>(args, 0), Arg<std::string>(args, 1),
                                        Arg<std::string>(args, 2), names, files, Arg<std::string>(args, 5));
        return;
      }
      case 0x60030038:
        result = mail_.CountEmailClientsInstalled();
        return;
      case 0x60030042:
        mail_.SetDefaultMailClient(Arg<std::string>(args, 0));
        return;
      case 0x6003004A:
        result = mail_.NoEmailClientError();
        return;
      case 0x6003004B:
        result = mail_.GetDefaultMailClient();
        return;
      default:
        NotImplemented(member);
    }
  }

 private:
  void RaiseText(std::int32_t dispid, const std::string& text) {
    std::vector<AutoVariant> args{text};
    Raise(dispid, args);
  }

  CMail mail_;
  DispatchPtr settings_;
};

}  // namespace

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
  if (key.empty())
    throw Error(kCoEClassString, kLibrarySource, "No class was named");
  if (key.front() == '{') {
    const ClassInfo* info = FindClass(key);
    if (!info)
      throw Error(kClassEClassNotAvailable, kLibrarySource, "This library has no class " + std::string(key));
    return CreateInstance(*info);
  }
  Registry registry(Registry::DefaultPath());
  const auto clsid = RegisteredClsid(registry, key);
  if (!clsid)
    throw Error(kRegDbEClassNotReg, kLibrarySource,
                "The class " + std::string(key) + " is not registered (run: swmail register)");
  const ClassInfo* info = FindClass(*clsid);
  if (!info)
    throw Error(kClassEClassNotAvailable, kLibrarySource,
                "The class registered for " + std::string(key) + " is not one of this library's");
  return CreateInstance(*info);
}

}  // namespace swmail
