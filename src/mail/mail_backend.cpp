/*
 * Picks the backend for a configured e-mail program by its backend name, and refuses an unknown
 * name as a login failure.
 */
#include "swmail/mail_backend.hpp"

#include "swmail/mail_errors.hpp"
#include "swmail/maildir.hpp"
#include "swmail/network_backend.hpp"

namespace swmail {
namespace {

// The reference points into `config`, which must outlive its use. A missing setting and an empty
// one fail alike.
const std::string& RequiredValue(const MailProgramConfig& config, const char* name) {
  const auto found = config.values.find(name);
  if (found == config.values.end() || found->second.empty()) {
    ThrowMailError(kErrMailLoginFailure,
                   "the e-mail program \"" + config.name + "\" has no \"" + name + "\" setting");
  }
  return found->second;
}

// Two names are equal when neither sorts before the other, so "IMAP" matches "imap".
bool Names(const std::string& backend, const char* name) {
  return !CaseInsensitiveLess{}(backend, name) && !CaseInsensitiveLess{}(name, backend);
}

}  // namespace

std::unique_ptr<MailBackend> MakeMailBackend(const MailProgramConfig& config) {
  if (Names(config.backend, "imap") || Names(config.backend, "pop3"))
    return MakeNetworkMailBackend(config);
  if (!Names(config.backend, "maildir")) {
    ThrowMailError(kErrMailLoginFailure, "the e-mail program \"" + config.name +
                                             "\" names the unknown mail backend \"" + config.backend + "\"");
  }
  // These two settings are demanded for maildir only; the network backend gets the whole
  // configuration.
  return MakeMaildirBackend(RequiredValue(config, "PostOffice"), RequiredValue(config, "Address"));
}

}  // namespace swmail
