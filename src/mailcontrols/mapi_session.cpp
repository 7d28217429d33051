/*
 * Signs on to a mail backend made by the factory and publishes it under a session number for
 * lookup elsewhere. The number and backend are stored only after the backend accepts the
 * credentials, so a refused sign-on leaves the object free to try again. SignOff and the
 * destructor both withdraw the session through DropSession.
 */
#include <algorithm>

#include "mailcontrols/guard.hpp"
#include "mailcontrols/session_directory.hpp"
#include "swmail/mail_controls.hpp"

namespace swmail {

MAPISession::MAPISession(MailBackendFactory factory) : factory_(std::move(factory)) {}

MAPISession::~MAPISession() {
  DropSession();
  std::fill(password_.begin(), password_.end(), '\0');
}

void MAPISession::SetPassword(std::string value) {
  std::fill(password_.begin(), password_.end(), '\0');
  password_ = std::move(value);
}

void MAPISession::SignOn() {
  mail::Guarded(kMailSessionSource, kErrMailLoginFailure, [&] {
    if (backend_)
      ThrowMailError(kErrMailSessionExists, "session " + std::to_string(sessionId_));
    if (!factory_)
      ThrowMailError(kErrMailLoginFailure, "no e-mail program is set up");
    std::shared_ptr<MailBackend> backend = factory_();
    if (!backend)
      ThrowMailError(kErrMailLoginFailure, "no e-mail program is set up");
    backend->SignOn(userName_, password_);
    sessionId_ = mail::RegisterSession(backend);
    backend_ = std::move(backend);
  });
}

void MAPISession::SignOff() {
  mail::Guarded(kMailSessionSource, kErrMailFailure, [&] {
    if (!backend_)
      ThrowMailError(kErrMailNoSession, "not signed on");
    const std::shared_ptr<MailBackend> backend = backend_;
    // Withdrawn before the backend is told, so an exception from its SignOff still leaves this
    // object signed off; the local copy keeps the backend alive for that call.
    DropSession();
    backend->SignOff();
  });
}

void MAPISession::DropSession() noexcept {
  // 0 marks no session, so a second call does nothing.
  if (sessionId_ != 0)
    mail::UnregisterSession(sessionId_);
  sessionId_ = 0;
  backend_.reset();
}

}  // namespace swmail
