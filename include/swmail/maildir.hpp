// SWMail: the local post office, the embedded mail backend.
//
// A post office is one folder holding one Maildir per address: <post office>/<address>/{tmp,new,cur}. The
// folder of an address is the address in lower case (ASCII letters), so addresses find their mailbox without
// regard to letter case. Delivery writes the message into tmp/ under a unique name, flushes it to disk and
// renames it into new/; the name carries the delivery time, a per-process counter, the process id and the
// host name ("<seconds>.M<microseconds>P<pid>Q<counter>.<host>"), and the inbox lists by that time and
// counter, never by directory order. A message is named by its file name (without a ":2,..." suffix in cur/).
// Folders are created owner-only (0700), message files owner-only (0600). A session opens its mailbox's
// folders once, without following links, and works through them until it signs off. A message stored twice
// (one name in new/ and in cur/) is listed once; reading or deleting it is an error naming both files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "swmail/export.hpp"
#include "swmail/mail_backend.hpp"

namespace swmail {

/// Limits of the maildir backend.
struct SWMAIL_API MaildirOptions {
  /// Largest message file that is read; a larger one is error 32006 for that message.
  std::uint64_t maxMessageBytes = 64ull * 1024 * 1024;
  /// Largest header block that is read to list a message's subject.
  std::size_t maxHeaderBytes = 256 * 1024;
};

/// Mailboxes of one post-office folder. All functions validate the address first (error 32010).
class SWMAIL_API MaildirPostOffice {
 public:
  explicit MaildirPostOffice(std::filesystem::path folder);

  const std::filesystem::path& Folder() const noexcept { return folder_; }
  /// The Maildir folder of `address` (plain or with "SMTP:"), whether it exists or not.
  std::filesystem::path MailboxPath(std::string_view address) const;
  /// True when `address` has a complete Maildir (tmp, new and cur) in the post office.
  bool HasMailbox(std::string_view address) const;
  /// Creates the post-office folder and the Maildir of `address` where they are missing (owner-only).
  /// Failures are error 32001.
  void CreateMailbox(std::string_view address) const;

 private:
  std::filesystem::path folder_;
};

/// The maildir backend for the program whose own address is `address` in the post office `postOffice`.
/// `SignOn` checks that the post office and the program's own mailbox exist (error 32002 otherwise).
SWMAIL_API std::unique_ptr<MailBackend> MakeMaildirBackend(std::filesystem::path postOffice,
                                                           std::string address, MaildirOptions options = {});

}  // namespace swmail
