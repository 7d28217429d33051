// The mail session of CMail: opened once and reused, closed on request.
#include "swmail/cmail.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail {
namespace {

constexpr const char* kSessionReused = "Mail client MAPI session already established";
constexpr const char* kSessionOpened = "Establishing new mail client MAPI session";
constexpr const char* kSessionClosed = "Logging off mail client MAPI session";

std::string SignOnFailureText(const CaughtError& failure) {
  // The cancelled wording is chosen by error number, and either way the description of the caught
  // error ends the text.
  if (failure.number == kErrMailNotSupported) {
    return "Failed to log into e-mail client application (operation may have been cancelled) Error - " +
           failure.description;
  }
  return "Failed to login to email client application. \r\nPlease check your email application and ensure "
         "you have an email account setup before you try sending email again.\r\n\r\n" +
         failure.description;
}

}  // namespace

// Opens the session unless one is already established; in that case `userName` and `password` are
// not looked at. Failures are raised as error and status, then waited on, and do not leave as
// exceptions from the sign-on steps.
bool CMail::EstablishSession(const std::string& userName, const std::string& password) {
  if (holder_->session.Established()) {
    RaiseStatus(kSessionReused);
    return true;
  }
  bool signedOn = false;
  try {
    // Inside the try, so missing settings or a failure to set the mail client are reported like a
    // failed sign-on.
    SetDefaultMailClient(RequireEmailSettings()->MailProgramName());
    CreateMailControls();  // every new session starts on fresh controls
    MAPISession& session = holder_->session;
    session.SetDownLoadMail(false);
    session.SetLogonUI(false);
    session.SetUserName(userName);
    session.SetPassword(password);
    session.SignOn();
    // Set straight after SignOn so that the handler can tell a failed sign-on from a later
    // failure.
    signedOn = true;
    session.SetEstablished(true);
    holder_->message.SetSessionID(session.SessionID());
    RaiseStatus(kSessionOpened);
    return true;
  } catch (...) {
    const std::string text = SignOnFailureText(DescribeCaught(std::current_exception()));
    RaiseError(text);
    RaiseStatus(text);
    Wait(env_.waits.afterFailedSignOn);
    // False when SignOn itself or a step before it failed. If a later step throws, such as handing
    // the session ID to the message control, the error is still raised but the result is true.
    return signedOn;
  }
}

bool CMail::EndSession() {
  bool succeeded = true;
  try {
    holder_->session.SignOff();
  } catch (...) {
    succeeded = false;
  }
  // Cleared even when SignOff threw, so the next EstablishSession signs on afresh instead of
  // reusing this session.
  holder_->session.SetEstablished(false);
  if (!succeeded)
    return false;
  RaiseStatus(kSessionClosed);
  return true;
}

// With direct internet no mail session is opened and only the connection is tested; `mode` is
// filled by that call and not used here.
bool CMail::EnsureConnection() {
  if (!RequireEmailSettings()->UseDirectInternet())
    return EstablishSession("", "");
  std::int16_t mode = 0;
  return IsConnectedToInternet(mode);
}

bool CMail::CloseNetworkConnections() {
  try {
    if (settings_) {
      // A null settings object or direct internet use leaves the session alone.
      if (auto email = settings_->EmailSettings(); email && !email->UseDirectInternet())
        EndSession();
    }
  } catch (...) {
    // the outcome is not reported here; a successful sign-off has raised its status text
  }
  return false;
}

}  // namespace swmail
