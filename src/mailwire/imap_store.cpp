// The IMAP store: messages named by UID within the mailbox's UIDVALIDITY.
//
// One connection is kept between calls. Listing and reading look at the mailbox read-only (EXAMINE, and the
// peek forms of FETCH), so they change nothing on the server, no \Seen flag included; only `Delete` and the
// claims select it for writing. Every answer is checked against what was asked: a FETCH answer counts only
// for the UID it was asked for, and a listing must hold as many UIDs as the mailbox has messages.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "mailwire/imap_wire.hpp"
#include "mailwire/mail_link.hpp"
#include "mailwire/remote_store.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/text.hpp"

namespace swmail::mail {
namespace {

// Searches of one listing while other clients change the mailbox under it.
constexpr int kListingAttempts = 5;
// UIDs whose subjects one listing command asks for.
constexpr std::size_t kListingBatch = 2000;
// UIDs one delete command names (a set of scattered UIDs stays well within a server's line length).
constexpr std::size_t kDeleteBatch = 2000;
// The subjects read ahead by one listing, all of them together; past it they are read when asked for.
constexpr std::size_t kListingHeaderBudget = 32 * 1024 * 1024;
// A subject line longer than this is not read ahead (it is read, bounded by the header limit, when asked).
constexpr std::size_t kListedHeaderLimit = 64 * 1024;
// Text of an answer that is no SEARCH answer: greetings, status lines, capabilities, FETCH lists.
constexpr std::size_t kAnswerText = 64 * 1024;

// The header lines the controls read from a listed message.
constexpr const char* kListedSection = "HEADER.FIELDS (SUBJECT DATE)";
// A claimed message carries the keyword of its holder: this and the holder's name.
constexpr std::string_view kClaimKeyword = "$SWMailClaim_";

bool IsClaimKeyword(std::string_view flag) {
  return flag.size() > kClaimKeyword.size() && flag.substr(0, kClaimKeyword.size()) == kClaimKeyword;
}

using Untagged = std::function<void(ImapAnswer&, std::string_view rest)>;

struct MessageId {
  std::uint32_t uidvalidity = 0;
  std::uint32_t uid = 0;
};

MessageId ParseId(const std::string& id) {
  const std::size_t colon = id.find(':');
  if (colon != std::string::npos) {
    const auto uidvalidity = ParseImapNumber(std::string_view(id).substr(0, colon));
    const auto uid = ParseImapNumber(std::string_view(id).substr(colon + 1));
    if (uidvalidity && uid)
      return {*uidvalidity, *uid};
  }
  ThrowMailError(kErrMailInvalidMessage, std::string(1, '"').append(id, 0, 40).append("\" names no message"));
}

class ImapStore final : public RemoteStore {
 public:
  ImapStore(const NetworkSettings& settings, const Credentials& credentials)
      : settings_(settings), credentials_(credentials), link_(settings, settings.store) {}

  ~ImapStore() override {
    if (!link_.IsOpen())
      return;
    try {
      // A short log-out: the server may go without waiting for its answer.
      link_.StartOperation();
      link_.Write(NextTag() + " LOGOUT\r\n");
    } catch (const Error&) {
    }
  }

  void SignOn() override {
    SignOnFresh(link_, [this] { Connect(); });
  }

  // Ids are "<UIDVALIDITY>:<UID>": each names its message for as long as the mailbox is not renewed, even
  // when a later listing fails or another client lists meanwhile. A listing starts a call afresh.
  std::vector<MailboxEntry> List() override {
    link_.StartCall();
    return Operation<std::vector<MailboxEntry>>([this] { return ListNow(); });
  }

  std::string Fetch(const std::string& id, bool whole) override {
    const MessageId message = ParseId(id);
    return Operation<std::string>([&] { return FetchNow(id, message, whole); });
  }

  void Delete(const std::string& id) override { DeleteAll({id}); }

  // All of them in one pass: one flag store and one expunge for the lot.
  void DeleteAll(const std::vector<std::string>& ids) override {
    if (ids.empty())
      return;
    std::vector<MessageId> messages;
    messages.reserve(ids.size());
    for (const std::string& id : ids)
      messages.push_back(ParseId(id));
    Operation<bool>([&] {
      DeleteNow(ids, messages);
      return true;
    });
  }

  // A claim is the holder's keyword, stored only while the message's mod-sequence is the one listed
  // (CONDSTORE's UNCHANGEDSINCE): of two collectors storing at once, the second finds it modified.
  bool CanClaim() const override { return Has("CONDSTORE"); }

  bool Claim(const std::string& id, const std::string& holder, const MailClaim& listed) override {
    const MessageId message = ParseId(id);
    return Operation<bool>([&] { return ClaimNow(id, message, holder, listed); });
  }

  void Release(const std::string& id, const std::string& holder) override {
    const MessageId message = ParseId(id);
    Operation<bool>([&] {
      WritableAs(message);
      Run("UID STORE " + std::to_string(message.uid) + " -FLAGS.SILENT (" + std::string(kClaimKeyword) +
              holder + ")",
          "giving back message " + id);
      return true;
    });
  }

 private:
  // Runs `job` as one operation on the kept connection (opened first when there is none). A kept connection
  // that the server has closed meanwhile is replaced once; any other failure closes it, so that the next
  // operation starts afresh rather than on a connection in an unknown state.
  template <class Result>
  Result Operation(const std::function<Result()>& job) {
    return RunOnKeptLink<Result>(
        link_, [this] { Connect(); }, job);
  }

  std::string NextTag() {
    just_opened_ = false;
    return std::string("A").append(std::to_string(++tag_));
  }

  // Reads answers until the one tagged `tag`, handing untagged ones to `untagged`, and returns the tagged
  // status. Every answer is looked at for news about the mailbox on the way.
  ImapStatus Complete(const std::string& tag, const Untagged& untagged, const ImapAnswerLimits& limits) {
    for (;;) {
      ImapAnswer answer = ReadImapAnswer(link_, limits);
      const ImapLine line = SplitImapLine(answer.text);
      if (line.kind == ImapAnswerKind::kTagged) {
        if (line.tag != tag)
          ThrowMailError(kErrMailFailure, "the server answered a command that was not sent");
        std::optional<ImapStatus> status = ParseImapStatus(line.rest);
        if (!status || status->status == "BYE" || status->status == "PREAUTH")
          ThrowMailError(kErrMailFailure, "the server's answer is not valid IMAP (no status)");
        link_.Answered();
        NoteCode(status->code);
        return std::move(*status);
      }
      if (line.kind == ImapAnswerKind::kContinuation)
        ThrowMailError(kErrMailFailure, "the server asked for more of a command that was complete");
      if (!Observe(line.rest) && untagged)
        untagged(answer, line.rest);
    }
  }

  // Sends `command` and completes it; a NO or BAD is error `refusal` naming `doing`.
  ImapStatus Run(const std::string& command, const std::string& doing, const Untagged& untagged = {},
                 const ImapAnswerLimits& limits = {kAnswerText, kAnswerText, 0},
                 std::int32_t refusal = kErrMailFailure) {
    const std::string tag = NextTag();
    link_.Send(tag + " " + command + "\r\n");
    ImapStatus status = Complete(tag, untagged, limits);
    if (status.status != "OK")
      Refuse(refusal, doing, status);
    return status;
  }

  [[noreturn]] void Refuse(std::int32_t number, const std::string& doing, const ImapStatus& status) const {
    ThrowMailError(number,
                   Scrub(doing + " at " + link_.Name() + ": the server said: " + status.status + " " +
                             (status.code.empty() ? "" : "[" + status.code + "] ") + Printed(status.text),
                         credentials_.password));
  }

  // News that any answer may carry; true when the untagged answer `rest` was one of them.
  bool Observe(std::string_view rest) {
    if (const std::optional<ImapStatus> status = ParseImapStatus(rest)) {
      if (status->status == "BYE") {
        ThrowMailError(kErrMailNetworkFailure, link_.Name() + " ended the session: " +
                                                   Scrub(Printed(status->text), credentials_.password));
      }
      NoteCode(status->code);
      return true;
    }
    if (rest.substr(0, 11) == "CAPABILITY ") {
      ReadCapabilities(rest.substr(11));
      return true;
    }
    if (const std::optional<ImapNumbered> numbered = ParseImapNumbered(rest)) {
      if (numbered->word == "EXISTS") {
        changed_ = changed_ || exists_ != numbered->number;
        // Only an EXPUNGE takes a message away: a count that goes down without one cannot be trusted.
        if (numbered->number < exists_)
          shrunk_ = {exists_, numbered->number};
        exists_ = numbered->number;
        return true;
      }
      if (numbered->word == "EXPUNGE") {
        changed_ = true;
        if (exists_ > 0)
          --exists_;
        return true;
      }
      return numbered->word != "FETCH";
    }
    return false;
  }

  void NoteCode(const std::string& code) {
    if (code.rfind("CAPABILITY ", 0) == 0) {
      ReadCapabilities(code.substr(11));
    } else if (code.rfind("UIDVALIDITY ", 0) == 0) {
      const std::optional<std::uint32_t> value = ParseImapNumber(std::string_view(code).substr(12));
      if (!value)
        ThrowMailError(kErrMailFailure, "the server gave a UIDVALIDITY that is not a number");
      uidvalidity_ = *value;
    }
  }

  void ReadCapabilities(std::string_view words) {
    capabilities_.clear();
    std::size_t at = 0;
    while (at < words.size()) {
      const std::size_t end = std::min(words.find(' ', at), words.size());
      capabilities_.insert(UpperAscii(words.substr(at, end - at)));
      at = end + 1;
    }
  }

  bool Has(const char* capability) const { return capabilities_.count(capability) != 0; }

  // Connects, secures the connection, logs in and opens the mailbox read-only.
  void Connect() {
    link_.Close();
    capabilities_.clear();
    selected_ = Selected::kNone;
    just_opened_ = false;
    link_.Open();
    ImapAnswer greeting = ReadImapAnswer(link_, {kAnswerText, kAnswerText, 0});
    const ImapLine line = SplitImapLine(greeting.text);
    const std::optional<ImapStatus> status =
        line.kind == ImapAnswerKind::kUntagged ? ParseImapStatus(line.rest) : std::nullopt;
    if (!status || (status->status != "OK" && status->status != "PREAUTH")) {
      ThrowMailError(kErrMailNetworkFailure, link_.Name() + " is no IMAP server that takes us (" +
                                                 Printed(greeting.text.substr(0, 200)) + ")");
    }
    if (status->status == "PREAUTH" && !settings_.store.implicit_tls) {
      // Logged in already, in clear: STARTTLS is no longer possible.
      if (!settings_.allow_plaintext)
        ThrowMailError(kErrMailNetworkFailure,
                       "no secure connection (" + link_.Name() + " logged us in before TLS could start)");
    }
    NoteCode(status->code);
    link_.Answered();
    if (capabilities_.empty())
      Run("CAPABILITY", "asking what the server offers");
    if (!settings_.store.implicit_tls && status->status != "PREAUTH")
      SecureInClear();
    if (status->status != "PREAUTH")
      LogIn();
    if (!Has("IMAP4REV1") && !Has("IMAP4REV2") && !capabilities_.empty()) {
      // Some servers list capabilities only before the log-in; ask again when the list lost its version.
      Run("CAPABILITY", "asking what the server offers");
    }
    Open(Selected::kReadOnly);
  }

  // STARTTLS on a plain connection. Going on in clear is allowed only for a server that offers no STARTTLS
  // at all (and only where the settings allow it); a refused STARTTLS is an error, never a fallback.
  void SecureInClear() {
    if (!Has("STARTTLS")) {
      if (settings_.allow_plaintext)
        return;
      ThrowMailError(kErrMailNetworkFailure,
                     "no secure connection (" + link_.Name() + " offers no STARTTLS)");
    }
    const std::string tag = NextTag();
    link_.Send(tag + " STARTTLS\r\n");
    const ImapStatus status = Complete(tag, {}, {kAnswerText, kAnswerText, 0});
    if (status.status != "OK") {
      ThrowMailError(kErrMailNetworkFailure, "no secure connection (" + link_.Name() + " refused STARTTLS: " +
                                                 status.status + " " + Printed(status.text) + ")");
    }
    if (link_.Pending() != 0) {
      ThrowMailError(kErrMailNetworkFailure,
                     "no secure connection (" + link_.Name() + " sent data before TLS began)");
    }
    link_.StartTls();
    // What the server offered in clear is not to be trusted: ask again.
    capabilities_.clear();
    Run("CAPABILITY", "asking what the server offers");
  }

  void LogIn() {
    if (Has("LOGINDISABLED")) {
      ThrowMailError(kErrMailLoginFailure,
                     "signing on at " + link_.Name() + ": the server does not take a password log-in");
    }
    const std::string tag = NextTag();
    const std::string& password = credentials_.password;
    // 8-bit names and passwords travel as literals (both, when one must), each after the server's go-ahead.
    const std::string& user = credentials_.user;
    std::vector<std::string> pieces =
        ImapCommand(tag, "LOGIN", {user, password}, !ImapQuotable(user) || !ImapQuotable(password));
    const auto wipe = [&pieces] {
      for (std::string& piece : pieces)
        std::fill(piece.begin(), piece.end(), '\0');
    };
    try {
      link_.Send(pieces.front());
      for (std::size_t i = 1; i < pieces.size(); ++i) {
        AwaitContinuation(tag);
        link_.Write(pieces[i]);
      }
    } catch (...) {
      wipe();
      throw;
    }
    wipe();
    const ImapStatus status = Complete(tag, {}, {kAnswerText, kAnswerText, 0});
    if (status.status != "OK") {
      ThrowMailError(kErrMailLoginFailure, Scrub("signing on at " + link_.Name() +
                                                     ": the server refused the user name or password (" +
                                                     status.status + " " + Printed(status.text) + ")",
                                                 password));
    }
  }

  void AwaitContinuation(const std::string& tag) {
    ImapAnswer answer = ReadImapAnswer(link_, {kAnswerText, kAnswerText, 0});
    const ImapLine line = SplitImapLine(answer.text);
    if (line.kind == ImapAnswerKind::kContinuation)
      return;
    if (line.kind == ImapAnswerKind::kTagged && line.tag == tag) {
      link_.Answered();
      ThrowMailError(kErrMailLoginFailure, "signing on at " + link_.Name() +
                                               ": the server refused the user name or password (" +
                                               Scrub(Printed(line.rest), credentials_.password) + ")");
    }
    ThrowMailError(kErrMailFailure,
                   "signing on at " + link_.Name() + ": the server did not ask for the rest");
  }

  enum class Selected { kNone, kReadOnly, kReadWrite };

  // Opens the mailbox (afresh, so that its message count and UIDVALIDITY are current).
  void Open(Selected mode) {
    uidvalidity_ = 0;
    exists_ = 0;
    selected_ = Selected::kNone;
    const std::string doing = "opening the mailbox " + settings_.mailbox;
    const std::string command = (mode == Selected::kReadOnly ? "EXAMINE " : "SELECT ") + MailboxName();
    try {
      Run(command, doing, {}, {kAnswerText, kAnswerText, 0}, kErrMailLoginFailure);
    } catch (const Error& e) {
      if (e.Number() != kErrMailLoginFailure || link_.Owed())
        throw;
      ThrowMailError(kErrMailLoginFailure, "the mailbox " + settings_.mailbox + " cannot be opened (" +
                                               e.Description().substr(MailErrorText(e.Number()).size() + 2) +
                                               ")");
    }
    if (uidvalidity_ == 0)
      ThrowMailError(kErrMailFailure, "the server did not give the UIDVALIDITY of " + settings_.mailbox);
    selected_ = mode;
    just_opened_ = true;
  }

  std::string MailboxName() const {
    if (ImapQuotable(settings_.mailbox))
      return ImapQuoted(settings_.mailbox);
    ThrowMailError(kErrMailLoginFailure,
                   "the mailbox name " + settings_.mailbox + " holds characters this store does not send");
  }

  // The message `id` names, in the mailbox as it is now: a renewed mailbox has other messages under the
  // same UIDs.
  void CheckUidValidity(const MessageId& message) const {
    if (message.uidvalidity != uidvalidity_) {
      ThrowMailError(kErrMailInvalidMessage, "the mailbox " + settings_.mailbox +
                                                 " was renewed (its UIDVALIDITY changed from " +
                                                 std::to_string(message.uidvalidity) + " to " +
                                                 std::to_string(uidvalidity_) + "); list it again");
    }
  }

  std::vector<MailboxEntry> ListNow() {
    // Opened afresh, unless the last command was the opening itself (the sign-on's): opening a large
    // mailbox costs the server a pass over its index, and news that comes later is handled below.
    const Selected mode = selected_ == Selected::kReadWrite ? Selected::kReadWrite : Selected::kReadOnly;
    if (!just_opened_)
      Open(mode);
    std::vector<std::uint32_t> uids;
    // Another client may add or remove mail while the mailbox is searched (another collector of the same
    // mailbox does): its news then comes with the answer, and the search is made again. A count that went
    // down with no EXPUNGE is read afresh (the mailbox opened again) before the search is.
    for (int attempt = 1;; ++attempt) {
      CheckListable();
      changed_ = false;
      shrunk_.reset();
      uids = SearchAll();
      CheckListable();
      if (uids.size() == exists_ && !shrunk_)
        break;
      if (attempt == kListingAttempts && shrunk_) {
        ThrowMailError(kErrMailFailure, "listing the mailbox at " + link_.Name() +
                                            ": the server's message count went down from " +
                                            std::to_string(shrunk_->first) + " to " +
                                            std::to_string(shrunk_->second) + " with no message expunged");
      }
      if (!changed_ || attempt == kListingAttempts) {
        ThrowMailError(kErrMailFailure, "listing the mailbox at " + link_.Name() + ": the server listed " +
                                            std::to_string(uids.size()) + " messages of the " +
                                            std::to_string(exists_) + " in the mailbox");
      }
      if (shrunk_)
        Open(mode);
    }
    std::vector<MailboxEntry> entries;
    entries.reserve(uids.size());
    const std::string prefix = std::to_string(uidvalidity_) + ":";
    for (std::uint32_t uid : uids)
      entries.push_back({prefix + std::to_string(uid), std::nullopt, std::nullopt});
    ReadSubjects(uids, entries);
    return entries;
  }

  // A mailbox of more messages than one listing takes is an error, before anything is held for them.
  void CheckListable() const {
    if (exists_ > kMaxListedMessages) {
      ThrowMailError(kErrMailFailure, "listing the mailbox at " + link_.Name() +
                                          ": the server says it holds " + std::to_string(exists_) +
                                          " messages, more than the " + std::to_string(kMaxListedMessages) +
                                          " one listing takes");
    }
  }

  // Every UID of the mailbox, ascending: a UID is given to each new message in increasing order, so by UID
  // is the order received. Room is left for mail that arrives while it is searched.
  std::vector<std::uint32_t> SearchAll() { return SearchUids("ALL", "listing the mailbox", 100000); }

  // The UIDs that `criteria` finds, ascending and each once; the answer may hold every UID of the mailbox
  // and `arriving` more.
  std::vector<std::uint32_t> SearchUids(const std::string& criteria, const std::string& doing,
                                        std::size_t arriving) {
    std::vector<std::uint32_t> uids;
    const std::size_t room = 64 * 1024 + (static_cast<std::size_t>(exists_) + arriving) * 11;
    Run("UID SEARCH " + criteria, doing,
        [&](ImapAnswer&, std::string_view rest) {
          if (std::optional<std::vector<std::uint32_t>> found = ParseImapSearch(rest))
            uids.insert(uids.end(), found->begin(), found->end());
        },
        {room, kAnswerText, 0});
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
  }

  // Reads the Subject and Date lines of the listed messages ahead, a batch of UIDs per command; where the
  // server can claim, also who holds each message (its flags and mod-sequence).
  void ReadSubjects(const std::vector<std::uint32_t>& uids, std::vector<MailboxEntry>& entries) {
    std::size_t budget = kListingHeaderBudget;
    const bool claims = CanClaim();
    listed_flags_.clear();
    for (std::size_t first = 0; first < uids.size() && (budget > 0 || claims); first += kListingBatch) {
      const std::size_t last = std::min(uids.size(), first + kListingBatch);
      const std::vector<std::uint32_t> batch(uids.begin() + static_cast<std::ptrdiff_t>(first),
                                             uids.begin() + static_cast<std::ptrdiff_t>(last));
      const bool subjects = budget > 0;
      std::string items = claims ? "UID FLAGS MODSEQ" : "UID";
      if (subjects)
        items += std::string(" BODY.PEEK[") + kListedSection + "]";
      Run("UID FETCH " + ImapSequenceSet(batch) + " (" + items + ")", "reading the subjects of the mailbox",
          [&](ImapAnswer& answer, std::string_view rest) {
            const std::optional<ImapNumbered> numbered = ParseImapNumbered(rest);
            if (!numbered || numbered->word != "FETCH")
              return;
            ImapFetch fetch = ParseImapFetch(answer, numbered->rest);
            const auto at =
                fetch.uid ? std::lower_bound(batch.begin(), batch.end(), *fetch.uid) : batch.end();
            if (at == batch.end() || *at != *fetch.uid)
              return;  // not asked for
            MailboxEntry& entry = entries[first + static_cast<std::size_t>(at - batch.begin())];
            if (claims && fetch.flags && fetch.modseq)
              NoteClaim(*fetch.uid, std::move(*fetch.flags), *fetch.modseq, entry);
            const ImapFetch::Body* body = fetch.Find(kListedSection);
            if (body == nullptr || body->too_large || body->bytes.size() > budget)
              return;  // news about flags, or no subject to keep
            budget -= body->bytes.size();
            entry.header = std::move(const_cast<ImapFetch::Body*>(body)->bytes);
          },
          {kAnswerText, kListedHeaderLimit, subjects ? settings_.maxHeaderBytes : 0});
    }
  }

  void NoteClaim(std::uint32_t uid, std::vector<std::string> flags, std::uint64_t modseq,
                 MailboxEntry& entry) {
    MailClaim claim;
    claim.version = std::to_string(modseq);
    for (const std::string& flag : flags) {
      if (IsClaimKeyword(flag))
        claim.holder = flag.substr(kClaimKeyword.size());
    }
    if (!claim.holder.empty())
      listed_flags_[uid] = std::move(flags);
    entry.claim = std::move(claim);
  }

  std::string FetchNow(const std::string& id, const MessageId& message, bool whole) {
    CheckUidValidity(message);
    const std::string section = whole ? "" : "HEADER";
    const std::size_t limit = whole ? settings_.maxMessageBytes : settings_.maxHeaderBytes;
    const std::string what = std::string(whole ? "message " : "the header of message ") + id;
    std::optional<std::string> bytes;
    try {
      Run("UID FETCH " + std::to_string(message.uid) + " (UID BODY.PEEK[" + section + "])",
          "fetching " + what,
          [&](ImapAnswer& answer, std::string_view rest) {
            const std::optional<ImapNumbered> numbered = ParseImapNumbered(rest);
            if (!numbered || numbered->word != "FETCH")
              return;
            ImapFetch fetch = ParseImapFetch(answer, numbered->rest);
            const ImapFetch::Body* body = fetch.Find(section);
            if (body == nullptr)
              return;  // news about flags
            if (fetch.uid != message.uid) {
              // Another message's text: taken for none.
              ThrowMailError(kErrMailInvalidMessage,
                             "the server answered the fetch of " + what + " with another message");
            }
            if (bytes)
              ThrowMailError(kErrMailInvalidMessage, "the server sent " + what + " twice");
            bytes = std::move(const_cast<ImapFetch::Body*>(body)->bytes);
          },
          {kAnswerText, limit, 0});
    } catch (const Error& e) {
      if (e.Number() == kErrMailInvalidMessage && link_.Owed() &&
          e.Description().find("announced") != std::string::npos)
        ThrowMailError(kErrMailInvalidMessage, what + " is larger than " + std::to_string(limit) + " bytes");
      if (e.Number() == kErrMailInvalidMessage && link_.Owed() &&
          e.Description().find("carries more than") != std::string::npos) {
        ThrowMailError(
            kErrMailInvalidMessage,
            "fetching " + what + ": " + e.Description().substr(MailErrorText(e.Number()).size() + 2));
      }
      throw;
    }
    if (!bytes || bytes->empty()) {
      ThrowMailError(kErrMailInvalidMessage,
                     "message " + id + " is no longer in the mailbox " + settings_.mailbox);
    }
    return std::move(*bytes);
  }

  // Selects the mailbox for writing, still the one that `message` belongs to.
  void WritableAs(const MessageId& message) {
    CheckUidValidity(message);
    if (selected_ != Selected::kReadWrite) {
      Open(Selected::kReadWrite);
      CheckUidValidity(message);
    }
  }

  bool ClaimNow(const std::string& id, const MessageId& message, const std::string& holder,
                const MailClaim& listed) {
    if (listed.holder == holder)
      return true;
    const std::optional<std::uint64_t> modseq = ParseDecimal(listed.version, 19);
    if (!modseq)
      return false;
    const std::string keyword = std::string(kClaimKeyword) + holder;
    std::string change = "+FLAGS (" + keyword + ")";
    if (!listed.holder.empty()) {
      // Taken over: the flags as listed, the old holder's keyword replaced by ours.
      const auto flags = listed_flags_.find(message.uid);
      if (flags == listed_flags_.end())
        return false;
      change = "FLAGS (";
      for (const std::string& flag : flags->second) {
        if (!IsClaimKeyword(flag) && !EqualsIgnoreCase(flag, "\\Recent"))
          change += flag + " ";
      }
      change += keyword + ")";
    }
    WritableAs(message);
    bool stored = false;
    const ImapStatus status =
        Run("UID STORE " + std::to_string(message.uid) + " (UNCHANGEDSINCE " + std::to_string(*modseq) +
                ") " + change,
            "claiming message " + id, [&](ImapAnswer& answer, std::string_view rest) {
              const std::optional<ImapNumbered> numbered = ParseImapNumbered(rest);
              if (!numbered || numbered->word != "FETCH")
                return;
              const ImapFetch fetch = ParseImapFetch(answer, numbered->rest);
              if (fetch.uid == message.uid && fetch.flags &&
                  std::find(fetch.flags->begin(), fetch.flags->end(), keyword) != fetch.flags->end())
                stored = true;
            });
    return stored && status.code.rfind("MODIFIED", 0) != 0;
  }

  void DeleteNow(const std::vector<std::string>& ids, const std::vector<MessageId>& messages) {
    std::vector<std::uint32_t> uids;
    uids.reserve(messages.size());
    for (const MessageId& message : messages) {
      WritableAs(message);
      uids.push_back(message.uid);
    }
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    const std::string doing = ids.size() == 1 ? "deleting message " + ids.front()
                                              : "deleting " + std::to_string(ids.size()) + " messages";
    // The commands name the UIDs: a message that arrived or left meanwhile cannot be taken instead.
    const bool uidplus = Has("UIDPLUS");
    for (std::size_t first = 0; first < uids.size(); first += kDeleteBatch) {
      const std::string set = ImapSequenceSet(std::vector<std::uint32_t>(
          uids.begin() + static_cast<std::ptrdiff_t>(first),
          uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), first + kDeleteBatch))));
      Run("UID STORE " + set + " +FLAGS.SILENT (\\Deleted)", doing);
      if (uidplus)
        Run("UID EXPUNGE " + set, doing);
    }
    if (uidplus)
      return;
    // A plain EXPUNGE removes every message marked \Deleted, also those another client marked and may still
    // unmark: it is sent only while the marked messages are these alone. Otherwise they stay marked, and a
    // later delete of them (the leftovers of a delivered transfer are deleted again) expunges them.
    const std::size_t others = MarkedDeleted(uids);
    if (others == 0) {
      Run("EXPUNGE", doing);
      return;
    }
    ThrowMailError(kErrMailFailure,
                   doing + " at " + link_.Name() +
                       ": left marked \\Deleted, not expunged: the mailbox holds " + std::to_string(others) +
                       " other message" + (others == 1 ? "" : "s") +
                       " marked \\Deleted that an EXPUNGE would remove too, and the server offers no "
                       "UIDPLUS to expunge only these; a later delete expunges them");
  }

  // The number of messages marked \Deleted other than `ours` (ascending UIDs).
  std::size_t MarkedDeleted(const std::vector<std::uint32_t>& ours) {
    const std::vector<std::uint32_t> marked =
        SearchUids("DELETED", "looking for messages marked \\Deleted", 0);
    return static_cast<std::size_t>(std::count_if(marked.begin(), marked.end(), [&](std::uint32_t uid) {
      return !std::binary_search(ours.begin(), ours.end(), uid);
    }));
  }

  const NetworkSettings& settings_;
  const Credentials& credentials_;
  MailLink link_;
  std::uint64_t tag_ = 0;
  std::set<std::string> capabilities_;
  Selected selected_ = Selected::kNone;
  // No command has been sent since the mailbox was opened.
  bool just_opened_ = false;
  std::uint32_t uidvalidity_ = 0;
  std::uint32_t exists_ = 0;
  // The mailbox's message count changed (EXISTS or EXPUNGE) since this was last cleared.
  bool changed_ = false;
  // The count went down (from, to) with no EXPUNGE since this was last cleared.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> shrunk_;
  // The flags of the listed messages that another collector holds, for taking a claim over.
  std::unordered_map<std::uint32_t, std::vector<std::string>> listed_flags_;
};

}  // namespace

std::unique_ptr<RemoteStore> MakeImapStore(const NetworkSettings& settings, const Credentials& credentials) {
  return std::make_unique<ImapStore>(settings, credentials);
}

}  // namespace swmail::mail
