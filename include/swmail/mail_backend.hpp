// SWMail: the interface between the mail controls and the store that holds the mail.
//
// A backend serves one e-mail program: it signs on to its store, lists the inbox, hands out the text of one
// message, deletes messages and takes finished messages for delivery. The mail controls (mail_controls.hpp)
// build and parse the MIME text themselves, so a backend only moves bytes. Messages are named by an identity
// that stays the same for as long as the message is in the store (a maildir file name, an IMAP UID).
//
// Errors: every failure is an `Error` with a number of the mail controls' family (mail_errors.hpp). A backend
// is used from one thread at a time; it keeps no callbacks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swmail/export.hpp"
#include "swmail/mail_program.hpp"

namespace swmail {

/// Who holds a listed message of a mailbox that several collectors read (see `MailBackend::CanClaim`).
struct SWMAIL_API MailClaim {
  /// The collector holding the message; "" when none does.
  std::string holder;
  /// The backend's mark of the message's state when it was listed; a claim succeeds only while the message
  /// is still in that state, so that of two collectors claiming at once one wins.
  std::string version;
};

/// One message of the inbox as listed.
struct SWMAIL_API MailboxEntry {
  /// The message's identity inside the store; stable while the message stays there.
  std::string id;
  /// The message's header block (the raw header lines and the blank line after them), when the backend read
  /// it while listing; otherwise the controls ask `FetchHeader` for it when the subject is first read. A
  /// backend may list only the lines the controls read from it: Subject and Date.
  std::optional<std::string> header;
  /// Who holds the message, from a backend that can claim; none from one that cannot, or when the backend
  /// could not tell for this message (it then cannot be claimed from this listing).
  std::optional<MailClaim> claim;
};

/// Who a finished message goes to, apart from its text.
struct SWMAIL_API MailEnvelope {
  /// The sender's plain address (the program's own address).
  std::string from;
  /// Every recipient's plain address, blind copies included, each once.
  std::vector<std::string> recipients;
};

class SWMAIL_API MailBackend {
 public:
  virtual ~MailBackend() = default;

  /// Opens the store with the credentials of the sign-on (both may be empty; a backend that needs none
  /// ignores them and never keeps them). A refusal is error 32002.
  virtual void SignOn(const std::string& userName, const std::string& password) = 0;
  /// Closes the store. Afterwards only `SignOn` may be called.
  virtual void SignOff() = 0;
  /// This program's own plain address, the sender of what it sends.
  virtual std::string OwnAddress() const = 0;
  /// Lists the inbox in the order the messages were received, the earliest first.
  virtual std::vector<MailboxEntry> ListInbox() = 0;
  /// The header block of message `id` (see `MailboxEntry::header`). 32006 when the message cannot be read.
  virtual std::string FetchHeader(const std::string& id) = 0;
  /// The whole text of message `id`. 32006 when the message cannot be read or is larger than the backend
  /// accepts.
  virtual std::string FetchMessage(const std::string& id) = 0;
  /// Removes message `id` from the store. A message that is already gone counts as removed.
  virtual void DeleteMessage(const std::string& id) = 0;
  /// True when mail to the plain address `address` can be delivered by this backend.
  virtual bool ResolveRecipient(const std::string& address) = 0;
  /// Delivers `message` (a complete MIME text with LF line ends) to every recipient of `envelope`. An address
  /// that cannot be delivered to is error 32009, raised before anything is delivered where the backend can
  /// tell in advance.
  virtual void SubmitMessage(const MailEnvelope& envelope, const std::string& message) = 0;

  // Claims, for several collectors of one mailbox. A collector claims the messages it is about to use, so
  // that another collector reading the same mailbox leaves them; a claim lasts until the message is deleted
  // or released. Holders are names of 1 to 32 lower-case letters and digits (else 32001).

  /// True when this backend's store can claim messages.
  virtual bool CanClaim() const { return false; }
  /// Claims message `id` for `holder`, atomically, if it is still in the state `listed` (its claim as the
  /// listing gave it): free, or held by another holder whose claim is being taken over. True when `holder`
  /// holds it now (or held it already); false when another collector got it first or it is gone.
  virtual bool ClaimMessage(const std::string& id, const std::string& holder, const MailClaim& listed) {
    (void)id, (void)holder, (void)listed;
    return false;
  }
  /// Gives up the claim of `holder` on message `id`; nothing when it holds none.
  virtual void ReleaseMessage(const std::string& id, const std::string& holder) { (void)id, (void)holder; }

  /// Removes the messages `ids` from the store together, where the store can (one command for all of them
  /// over IMAP); a message that is already gone counts as removed. A failure is thrown after every message
  /// was tried; which of them are gone then is for the next `ListInbox` to show. The default deletes them
  /// one by one with `DeleteMessage`.
  virtual void DeleteMessages(const std::vector<std::string>& ids);
};

/// Throws 32001 unless `holder` is a name a claim can carry (see `MailBackend::CanClaim`).
SWMAIL_API void ValidateClaimHolder(std::string_view holder);

/// The backend an e-mail program names: "maildir" (letter case does not count) with the values "PostOffice"
/// and "Address", or "imap" or "pop3" with the values of swmail/network_backend.hpp. Another backend name, or
/// a missing or empty value, is error 32002 with a description that says which. Nothing is opened yet: that
/// happens at `SignOn`.
SWMAIL_API std::unique_ptr<MailBackend> MakeMailBackend(const MailProgramConfig& config);

/// The plain address of an address given to the controls: spaces trimmed at both ends, and an address type
/// "SMTP:" in front (any letter case) taken off. "SMTP:bob@example.org" is "bob@example.org".
SWMAIL_API std::string PlainAddress(std::string_view address);

/// True when `address` carries an address type "SMTP:" in front (any letter case, after leading spaces), as
/// `PlainAddress` takes it off.
SWMAIL_API bool HasAddressType(std::string_view address) noexcept;

/// Checks that `address` (already plain) is a single mail address that can safely name a mailbox: exactly one
/// '@' with text on both sides, at most 254 bytes, no space or control character, no '/', '\\', '"', '<',
/// '>',
/// ',', ';', no "..", and no '.' at the start or the end. Throws error 32010 otherwise.
SWMAIL_API void ValidateMailAddress(std::string_view address);

}  // namespace swmail
