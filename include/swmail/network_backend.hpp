// SWMail: the network mail backend, for e-mail programs whose mail lives on real mail servers.
//
// The store is read over IMAP (backend "imap") or POP3 (backend "pop3"); mail is sent over SMTP. The e-mail
// program's values (all text):
//
// - "StoreUrl": imap://host[:port][/mailbox] or imaps://... for the backend "imap" (mailbox INBOX by
//   default); pop3://host[:port] or pop3s://... for the backend "pop3".
// - "SubmitUrl": smtp://host[:port] (STARTTLS required) or smtps://host[:port] (TLS from the start).
// - "User": the user name of the mail account, for the store and for submission.
// - "Address": this program's own address, the sender of what it sends.
// - "PasswordFile": a file holding the password (its first line); it must belong to this process's user and
//   grant nothing to group or others (mode 0600 or 0400).
// - "PasswordEnv": the name of an environment variable holding the password (when there is no
//   "PasswordFile").
// - "CaFile" (optional): a PEM file of the certificate authorities to trust, for servers with a private CA.
// - "ConnectTimeout" (optional): seconds to reach a server and complete a TLS handshake; 15 by default (the
//   log-in, like every later exchange, falls under "IdleTimeout").
// - "IdleTimeout" (optional): seconds a server may stay silent, or take no data, during an operation; 60 by
//   default.
// - "OperationTimeout" (optional): seconds one operation (sign-on, listing, one read, one delete, one
//   submission) may take in all, however slowly the server trickles or however fast it sends; 600 by
//   default. A timeout is 32014 with "timed out" in its description; after one, the reads and deletes that
//   follow fail at once (32014) until the next listing or sign-on, rather than wait for a deadline each.
// - "AllowPlaintext" (optional): "1" lets imap://, pop3:// and smtp:// go on without TLS when the server
//   offers no STARTTLS, for servers on this machine only (a loopback host); for local test servers.
//
// A URL never holds a user name or password. A non-empty password given to `SignOn` is used instead of the
// file or the variable, and a non-empty user name given to `SignOn` instead of "User"; the password is kept
// in memory only while the session is open and appears in no error text. TLS is always verified, host name
// included: a plain URL requires STARTTLS (unless "AllowPlaintext" applies), and there is no fallback to an
// unverified connection.
//
// Messages are named by their IMAP UID (in the mailbox's current UIDVALIDITY) or their POP3 UIDL. Listing
// and reading change nothing on the server: IMAP examines the mailbox read-only and fetches with the peek
// forms (the listing reads the Subject and Date lines of every message ahead, in batches). IMAP deletes with
// UID STORE \Deleted and UID EXPUNGE of that UID (EXPUNGE on a server without UIDPLUS); POP3 deletes at once
// (DELE, then QUIT) by the number the session's own UIDL listing gave. A POP3 server without UIDL cannot be
// used, and two POP3 messages with the same UIDL are neither listed, read nor deleted. Plain text goes on
// only where a server offers no STARTTLS at all and "AllowPlaintext" allows it; a refused STARTTLS is 32014.
// A user name or password with a control character in it is refused (32002) before anything is sent.
//
// Errors: 32002 for settings that cannot be used, a password that cannot be read, or credentials the server
// refuses; 32014 when a server cannot be reached, fails TLS verification, stays silent past a timeout or goes
// away; 32006 for a message that has left the store or is too large (one answer carries at most the
// message limit, 64 MiB); 32009 for a recipient the SMTP server refuses; 32001 for another refusal, with
// the server's reply in the description, and for a mailbox that says it holds more than the 1,000,000
// messages one listing takes.
#pragma once

#include <memory>
#include <string>

#include "swmail/export.hpp"
#include "swmail/mail_backend.hpp"

namespace swmail {

/// The backend of an e-mail program whose backend is "imap" or "pop3" (letter case does not count). Checks
/// the values (error 32002 naming the value that is missing or wrong); nothing is read or opened until
/// `SignOn`.
SWMAIL_API std::unique_ptr<MailBackend> MakeNetworkMailBackend(const MailProgramConfig& config);

/// What a check of an e-mail program served by mail servers found without the network.
struct SWMAIL_API NetworkProgramServers {
  std::string store;   ///< "scheme://host[:port]" of the mailbox's server
  std::string submit;  ///< the same of the submission server
  std::string caFile;  ///< the program's CA file; "" for the system's certificate authorities
};

/// Checks what can be checked of `config` without the network, the way a sign-on reads it: the values, and
/// the password (the file exists and only its owner can read it, or the variable is set; what is read is
/// wiped at once). Error 32002 naming what is wrong.
SWMAIL_API NetworkProgramServers CheckNetworkProgram(const MailProgramConfig& config);

/// Signs on to the submission server of `config` and off again, sending nothing, as a submission would.
/// A refusal is a mail error with the server's reply (32002 for the log-in).
SWMAIL_API void CheckNetworkSubmission(const MailProgramConfig& config);

}  // namespace swmail
