/*
 * Connects the mail backend interface to a remote mailbox, over IMAP or POP3, and to SMTP
 * submission. Signing on settles the credentials and opens the store, which the mailbox calls then
 * go through. The submission connection is made only when the first message is sent and is kept
 * until sign-off. Two further functions check a configuration without creating a backend.
 */
#include "swmail/network_backend.hpp"

#include <algorithm>
#include <memory>

#include "mailwire/network_settings.hpp"
#include "mailwire/remote_store.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail {
namespace {

class NetworkBackend final : public MailBackend {
 public:
  explicit NetworkBackend(mail::NetworkSettings settings) : settings_(std::move(settings)) {}
  // The class is final, so this virtual call surely runs the `SignOff` below.
  ~NetworkBackend() override { SignOff(); }

  void SignOn(const std::string& userName, const std::string& password) override {
    // Ends any earlier session first, so a failed sign-on leaves the backend signed off, not on
    // the old session.
    SignOff();
    // A given name wins over the configured one; with both empty, sign-on fails before a password
    // is resolved.
    credentials_.user = userName.empty() ? settings_.user : userName;
    if (credentials_.user.empty()) {
      ThrowMailError(kErrMailLoginFailure, "the e-mail program \"" + settings_.program +
                                               "\" has no \"User\" setting and none was given");
    }
    try {
      credentials_.password = mail::ResolvePassword(settings_, password);
      mail::CheckCredentials(credentials_.user, credentials_.password);
      std::unique_ptr<mail::RemoteStore> store = settings_.imap
                                                     ? mail::MakeImapStore(settings_, credentials_)
                                                     : mail::MakePop3Store(settings_, credentials_);
      store->SignOn();
      // Stored only after its sign-on succeeded, so a non-null `store_` means that sign-on was
      // completed.
      store_ = std::move(store);
    } catch (...) {
      // The user and perhaps the password are already filled in when a step above throws; they
      // must not outlive the failed attempt.
      credentials_.Wipe();
      throw;
    }
  }

  // May be called repeatedly or without a session. Both connections end before the credentials are
  // wiped.
  void SignOff() override {
    submitter_.reset();  // QUIT
    store_.reset();      // logs out
    credentials_.Wipe();
  }

  std::string OwnAddress() const override { return settings_.address; }

  std::vector<MailboxEntry> ListInbox() override { return Store().List(); }

  std::string FetchHeader(const std::string& id) override { return Store().Fetch(id, false); }

  std::string FetchMessage(const std::string& id) override { return Store().Fetch(id, true); }

  void DeleteMessage(const std::string& id) override { Store().Delete(id); }

  void DeleteMessages(const std::vector<std::string>& ids) override { Store().DeleteAll(ids); }

  // Answers false without a session, where the other mailbox calls throw through `Store()`.
  bool CanClaim() const override { return store_ && store_->CanClaim(); }

  bool ClaimMessage(const std::string& id, const std::string& holder, const MailClaim& listed) override {
    // The holder is checked before the session, so a bad holder is reported even when signed off.
    ValidateClaimHolder(holder);
    return Store().Claim(id, holder, listed);
  }

  void ReleaseMessage(const std::string& id, const std::string& holder) override {
    ValidateClaimHolder(holder);
    Store().Release(id, holder);
  }

  bool ResolveRecipient(const std::string& address) override {
    // Called only for its session check. It stands outside the try, so being signed off throws and
    // is not reported as a bad address.
    Store();
    try {
      ValidateMailAddress(PlainAddress(address));
      return true;
    } catch (const Error&) {
      return false;
    }
  }

  void SubmitMessage(const MailEnvelope& envelope, const std::string& message) override {
    // Sending also needs a signed-on store, although the message itself goes through `submitter_`.
    Store();
    if (!submitter_)
      submitter_ = std::make_unique<mail::SmtpSubmitter>(settings_, credentials_);
    submitter_->Submit(envelope, message);
  }

 private:
  // The single gate to the remote store: it throws `kErrMailNoSession` when there is none, so
  // callers need no null check.
  mail::RemoteStore& Store() const {
    if (!store_)
      ThrowMailError(kErrMailNoSession, "not signed on to " + settings_.store.Base());
    return *store_;
  }

  mail::NetworkSettings settings_;
  mail::Credentials credentials_;
  std::unique_ptr<mail::RemoteStore> store_;
  std::unique_ptr<mail::SmtpSubmitter> submitter_;  // the SMTP connection kept for the session
};

}  // namespace

std::unique_ptr<MailBackend> MakeNetworkMailBackend(const MailProgramConfig& config) {
  return std::make_unique<NetworkBackend>(mail::ReadNetworkSettings(config));
}

NetworkProgramServers CheckNetworkProgram(const MailProgramConfig& config) {
  const mail::NetworkSettings settings = mail::ReadNetworkSettings(config);
  // Resolved with no password given, so that a failure to resolve it from the settings throws
  // here; the result is not returned.
  std::string password = mail::ResolvePassword(settings, "");
  std::fill(password.begin(), password.end(), '\0');
  return {settings.store.Base(), settings.submit.Base(), settings.ca_file};
}

// Uses only the configured user and password, and opens no mailbox store. Returning normally means
// that `CheckSmtpSignOn` did not throw.
void CheckNetworkSubmission(const MailProgramConfig& config) {
  const mail::NetworkSettings settings = mail::ReadNetworkSettings(config);
  mail::Credentials credentials;
  credentials.user = settings.user;
  credentials.password = mail::ResolvePassword(settings, "");
  mail::CheckSmtpSignOn(settings, credentials);
}

}  // namespace swmail
