// The mail layer's host-side interfaces over a host's dispatch objects, by the member names of the type
// library. A failure of the host's object becomes an error of the operation that called it.
#include "host_objects.hpp"

#include "swmail/error.hpp"

namespace swmail::typelib {
namespace {

template <class T>
T Coerced(const AutoVariant& value, std::uint16_t vt, const char* member) {
  AutoVariant out;
  if (ChangeType(value, vt, out) != kSOk)
    ThrowError(kErrTypeMismatch, std::string("the host's ") + member + " gave a value of the wrong type");
  return std::get<T>(out);
}

class DispatchEmailSettings final : public EmailSettings {
 public:
  explicit DispatchEmailSettings(DispatchPtr object) : object_(std::move(object)) {}
  bool UseDirectInternet() override {
    return Coerced<bool>(CallByName(*object_, "UseDirectInternet", MemberKind::PropertyGet), kVtBool,
                         "UseDirectInternet");
  }
  std::string MailProgramName() override {
    return Coerced<std::string>(CallByName(*object_, "MailProgramName", MemberKind::PropertyGet), kVtBstr,
                                "MailProgramName");
  }

 private:
  DispatchPtr object_;
};

class DispatchHostSettings final : public HostSettings {
 public:
  explicit DispatchHostSettings(DispatchPtr object) : object_(std::move(object)) {}
  std::shared_ptr<swmail::EmailSettings> EmailSettings() override {
    // A method or a read-only property: both kinds are asked for, as a late-bound caller does.
    const AutoVariant value =
        CallByName(*object_, "EmailSettings",
                   static_cast<MemberKind>(static_cast<std::uint16_t>(MemberKind::Method) |
                                           static_cast<std::uint16_t>(MemberKind::PropertyGet)));
    const auto* object = std::get_if<DispatchPtr>(&value);
    if (!object || !*object)
      ThrowError(kErrObjectNotSet, "the host's EmailSettings gave no object");
    return std::make_shared<DispatchEmailSettings>(*object);
  }

 private:
  DispatchPtr object_;
};

class DispatchComboBox final : public ComboBox {
 public:
  explicit DispatchComboBox(DispatchPtr object) : object_(std::move(object)) {}
  void AddItem(const std::string& item) override {
    CallByName(*object_, "AddItem", MemberKind::Method, {item});
  }
  void SetText(const std::string& text) override {
    CallByName(*object_, "Text", MemberKind::PropertyPut, {text});
  }
  void SetEnabled(bool enabled) override {
    CallByName(*object_, "Enabled", MemberKind::PropertyPut, {enabled});
  }

 private:
  DispatchPtr object_;
};

}  // namespace

std::shared_ptr<HostSettings> HostSettingsOver(const DispatchPtr& object) {
  if (!object)
    return nullptr;
  return std::make_shared<DispatchHostSettings>(object);
}

std::unique_ptr<ComboBox> ComboBoxOver(const DispatchPtr& object) {
  if (!object)
    return nullptr;
  return std::make_unique<DispatchComboBox>(object);
}

}  // namespace swmail::typelib
