// The backend an e-mail program names.
#include "swmail/mail_backend.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/maildir.hpp"
#include "swmail/network_backend.hpp"
#include "swmail/text.hpp"

namespace swmail {
namespace {

// Value gives empty text for a missing setting, so absent and empty ones raise the same login
// failure.
std::string RequiredValue(const MailProgramConfig& config, const char* name) {
  std::string value = config.Value(name);
  if (value.empty()) {
    ThrowMailError(kErrMailLoginFailure,
                   "the e-mail program \"" + config.name + "\" has no \"" + name + "\" setting");
  }
  return value;
}

bool Names(const std::string& backend, const char* name) {
  return EqualsIgnoreCase(backend, name);
}

}  // namespace

// Chooses by backend name, ignoring case; an unknown or empty name is a login failure.
std::unique_ptr<MailBackend> MakeMailBackend(const MailProgramConfig& config) {
  if (Names(config.backend, "imap") || Names(config.backend, "pop3"))
    return MakeNetworkMailBackend(config);
  if (!Names(config.backend, "maildir")) {
    ThrowMailError(kErrMailLoginFailure, "the e-mail program \"" + config.name +
                                             "\" names the unknown mail backend \"" + config.backend + "\"");
  }
  // C++ does not fix the order of these two reads, so when both settings are missing the error may
  // name either one.
  return MakeMaildirBackend(RequiredValue(config, "PostOffice"), RequiredValue(config, "Address"));
}

}  // namespace swmail
