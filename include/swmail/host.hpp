// SWMail: the host's objects that the mail layer calls: the settings object with its e-mail settings, the
// conversion object, the message object and the combo box. The host implements these interfaces; each has
// a ready default implementation here that a host can use as it is.
//
// All calls run on the caller's thread. A failure of any call (an exception) is a failure of the calling
// operation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "swmail/error.hpp"
#include "swmail/export.hpp"
#include "swmail/variant.hpp"

namespace swmail {

/// The host's e-mail settings. The mail layer reads each member at the moment it needs it, so a change the
/// host makes takes effect at the next operation.
class SWMAIL_API EmailSettings {
 public:
  virtual ~EmailSettings() = default;
  /// True: data mails go by a direct internet connection; false: through the e-mail program.
  virtual bool UseDirectInternet() = 0;
  /// The e-mail program chosen in the host's settings (a name of an installed e-mail program), empty when
  /// none was chosen.
  virtual std::string MailProgramName() = 0;
};

/// The host's settings object. The mail layer asks for the e-mail settings afresh at every use and lets go
/// of them at once.
class SWMAIL_API HostSettings {
 public:
  virtual ~HostSettings() = default;
  virtual std::shared_ptr<swmail::EmailSettings> EmailSettings() = 0;
};

/// Default e-mail settings: two values that the host may change at any time (from any thread).
class SWMAIL_API BasicEmailSettings : public EmailSettings {
 public:
  BasicEmailSettings() = default;
  BasicEmailSettings(bool useDirectInternet, std::string mailProgramName)
      : useDirectInternet_(useDirectInternet), mailProgramName_(std::move(mailProgramName)) {}

  bool UseDirectInternet() override;
  std::string MailProgramName() override;
  void SetUseDirectInternet(bool value);
  void SetMailProgramName(std::string value);

 private:
  std::mutex mutex_;
  bool useDirectInternet_ = false;
  std::string mailProgramName_;
};

/// Default settings object: hands out the one `BasicEmailSettings` it holds.
class SWMAIL_API BasicHostSettings : public HostSettings {
 public:
  BasicHostSettings() : email_(std::make_shared<BasicEmailSettings>()) {}
  explicit BasicHostSettings(std::shared_ptr<BasicEmailSettings> email) : email_(std::move(email)) {}

  std::shared_ptr<swmail::EmailSettings> EmailSettings() override { return email_; }
  /// The held e-mail settings, for the host to change.
  BasicEmailSettings& Email() { return *email_; }

 private:
  std::shared_ptr<BasicEmailSettings> email_;
};

/// The host's conversion object.
class SWMAIL_API HostConversion {
 public:
  virtual ~HostConversion() = default;
  /// `value` as a signed 16-bit whole number. `value` holds a whole number or a text of decimal digits.
  virtual std::int16_t ToInteger(const Variant& value) = 0;
};

/// Default conversion. Accepts a 16-bit or 32-bit whole number, or a text of decimal digits with an
/// optional leading sign and optional spaces around it ("12", " 007", "-3"). A number outside -32768 to
/// 32767 throws `Error` 6 (overflow); any other kind or text throws `Error` 13 (type mismatch).
class SWMAIL_API StandardHostConversion : public HostConversion {
 public:
  std::int16_t ToInteger(const Variant& value) override;
};

/// The conversion object of this thread, created on first use (a `StandardHostConversion`).
SWMAIL_API HostConversion& ThreadHostConversion();

/// The host's message object: hands a text to the host (to show or log it, as the host decides).
class SWMAIL_API HostMessages {
 public:
  virtual ~HostMessages() = default;
  /// `message` is the text; `extra` is an optional argument that the mail layer always leaves out
  /// (nullopt); `flags` is passed as 0 and `kind` as 2. The mail layer uses no result of the call.
  virtual void ReportMessage(std::string& message, const std::optional<Variant>& extra, std::int32_t& flags,
                             std::int32_t kind) = 0;
};

/// Default message object: writes each text as one line to a stream.
class SWMAIL_API StreamHostMessages : public HostMessages {
 public:
  explicit StreamHostMessages(std::ostream& out) : out_(out) {}
  void ReportMessage(std::string& message, const std::optional<Variant>& extra, std::int32_t& flags,
                     std::int32_t kind) override;

 private:
  std::ostream& out_;
};

/// The message object of this thread, created on first use: a `StreamHostMessages` on standard error.
SWMAIL_API HostMessages& ThreadHostMessages();

/// The host's combo box, of which the mail layer uses three operations.
class SWMAIL_API ComboBox {
 public:
  virtual ~ComboBox() = default;
  /// Appends an item at the end of the list.
  virtual void AddItem(const std::string& item) = 0;
  /// Sets the text shown in the box.
  virtual void SetText(const std::string& text) = 0;
  /// Enables or disables the box.
  virtual void SetEnabled(bool enabled) = 0;
};

/// Default combo box: keeps its list, text and enabled state in memory for the host to read.
class SWMAIL_API ListComboBox : public ComboBox {
 public:
  void AddItem(const std::string& item) override { items_.push_back(item); }
  void SetText(const std::string& text) override { text_ = text; }
  void SetEnabled(bool enabled) override { enabled_ = enabled; }

  const std::vector<std::string>& Items() const noexcept { return items_; }
  const std::string& Text() const noexcept { return text_; }
  bool Enabled() const noexcept { return enabled_; }

 private:
  std::vector<std::string> items_;
  std::string text_;
  bool enabled_ = true;
};

}  // namespace swmail
