// The POP3 store: messages named by their UIDL.
//
// POP3 numbers messages afresh in every session and shows each session the maildrop as it was when the
// session began. A listing therefore starts a session of its own and reads its UIDL listing once; reads and
// deletes on that session use its numbers, looked up by UIDL, with no listing of their own (a session
// begun for them reads one first). The sign-on only logs in, so that a listing's failure is told as such. A
// delete takes effect only when the session ends with QUIT, so a delete ends the session at once (and the
// next call starts another). A UIDL that two messages share names neither: they are not listed, read or
// deleted.
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>

#include "mailwire/mail_link.hpp"
#include "mailwire/pop3_wire.hpp"
#include "mailwire/remote_store.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/text.hpp"

namespace swmail::mail {
namespace {

constexpr std::size_t kStatusLine = 64 * 1024;
constexpr std::size_t kListingLine = 1024;

// A unique-id as POP3 defines it: 1 to 70 characters from 0x21 to 0x7e.
bool IsUidl(const std::string& text) {
  return !text.empty() && text.size() <= 70 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// A message number or count: at most ten digits.
std::optional<std::uint64_t> Number(std::string_view text) {
  return ParseDecimal(text, 10);
}

bool IsOk(std::string_view line) {
  const std::optional<Pop3Status> status = ParsePop3Status(line);
  return status && status->ok;
}

class Pop3Store final : public RemoteStore {
 public:
  Pop3Store(const NetworkSettings& settings, const Credentials& credentials)
      : settings_(settings), credentials_(credentials), link_(settings, settings.store) {}

  ~Pop3Store() override {
    if (!link_.IsOpen())
      return;
    try {
      link_.StartOperation();
      link_.Write(Pop3Command("QUIT"));
    } catch (const Error&) {
    }
  }

  void SignOn() override {
    SignOnFresh(link_, [this] { Connect(); });
  }

  // A session kept open would miss mail that arrived since it began: each listing starts a session.
  std::vector<MailboxEntry> List() override {
    link_.StartCall();
    link_.StartOperation();
    EndSession(false);
    try {
      Session();
    } catch (...) {
      link_.Close();
      throw;
    }
    std::vector<MailboxEntry> entries;
    entries.reserve(in_order_.size());
    for (const std::string& uidl : in_order_)
      entries.push_back({uidl, std::nullopt, std::nullopt});
    return entries;
  }

  std::string Fetch(const std::string& id, bool whole) override {
    const std::string what = std::string(whole ? "message " : "the header of message ") + id;
    return Operation<std::string>([&]() -> std::string {
      EnsureListing();
      const std::string number = NumberOf(id, what);
      if (whole)
        return Retrieve(Pop3Command("RETR", number), what, settings_.maxMessageBytes);
      std::string header;
      try {
        header = Retrieve(Pop3Command("TOP", number + " 0"), what, settings_.maxHeaderBytes);
      } catch (const Error& e) {
        if (e.Number() != kErrMailInvalidMessage || link_.Owed())
          throw;
        if (e.Description().find("-ERR") == std::string::npos)
          throw;
        // A server without TOP: the header is the start of the whole message.
        header = Retrieve(Pop3Command("RETR", number), what, settings_.maxMessageBytes);
      }
      return HeaderBlock(header);
    });
  }

  void Delete(const std::string& id) override {
    const std::string doing = "deleting message " + id;
    Operation<bool>([&] {
      EnsureListing();
      const auto found = number_of_.find(id);
      if (found == number_of_.end())
        return true;  // gone, by us or by another client
      const std::string number = NumberOf(id, "message " + id);
      Expect(Pop3Command("DELE", number), doing);
      // The deletion takes effect when the session ends with QUIT: end it now, so that it is not lost.
      EndSession(true);
      return true;
    });
  }

 private:
  // Runs `job` on the current session (a new one when there is none). A kept connection that the server
  // closed meanwhile is replaced once; the new session's numbers are found by UIDL again.
  template <class Result>
  Result Operation(const std::function<Result()>& job) {
    return RunOnKeptLink<Result>(
        link_, [this] { Session(); }, job);
  }

  // The status line of the answer to what was sent last: "+OK" goes on (the answer is whole unless `more`
  // lines follow), "-ERR" is error `refusal`.
  std::string Status(const std::string& doing, std::int32_t refusal = kErrMailFailure, bool more = false) {
    const std::string line = link_.ReadLine(kStatusLine);
    const std::optional<Pop3Status> status = ParsePop3Status(line);
    if (status && status->ok) {
      if (!more)
        link_.Answered();
      return line;
    }
    if (status) {
      link_.Answered();
      ThrowMailError(refusal, Scrub(doing + " at " + link_.Name() + ": the server said: " + Printed(line),
                                    credentials_.password));
    }
    ThrowMailError(kErrMailFailure, doing + " at " + link_.Name() + ": the server's answer is not POP3 (" +
                                        Printed(line, 100) + ")");
  }

  // Sends the command line `command` and reads its one-line answer.
  std::string Expect(const std::string& command, const std::string& doing,
                     std::int32_t refusal = kErrMailFailure) {
    link_.Send(command);
    return Status(doing, refusal);
  }

  // Sends the command line `command` and reads its multi-line answer, at most `limit` bytes of it.
  std::string Retrieve(const std::string& command, const std::string& what, std::size_t limit) {
    link_.Send(command);
    Status("fetching " + what, kErrMailInvalidMessage, true);
    std::string text;
    try {
      text = ReadPop3Lines(link_, limit);
    } catch (const Error& e) {
      if (e.Number() == kErrMailInvalidMessage)
        ThrowMailError(kErrMailInvalidMessage, what + " is larger than " + std::to_string(limit) + " bytes");
      if (e.Number() == kErrMailNetworkFailure) {
        // Cut off before its terminating line: never taken for the whole message.
        ThrowMailError(kErrMailNetworkFailure,
                       "fetching " + what + ": the answer was cut off (" + e.Description() + ")");
      }
      throw;
    }
    link_.Answered();
    return text;
  }

  std::string NumberOf(const std::string& id, const std::string& what) const {
    if (duplicated_.count(id) != 0) {
      ThrowMailError(kErrMailInvalidMessage,
                     what + " cannot be told apart from another message with the same id");
    }
    const auto found = number_of_.find(id);
    if (found == number_of_.end())
      ThrowMailError(kErrMailInvalidMessage, "message " + id + " is no longer in the mailbox");
    return found->second;
  }

  // A session with its listing read.
  void Session() {
    Connect();
    ReadListing();
  }

  void EnsureListing() {
    if (!listed_)
      ReadListing();
  }

  // Connects, secures the connection and logs in.
  void Connect() {
    link_.Close();
    number_of_.clear();
    duplicated_.clear();
    in_order_.clear();
    listed_ = false;
    link_.Open();
    const std::string greeting = link_.ReadLine(kStatusLine);
    if (!IsOk(greeting)) {
      ThrowMailError(kErrMailNetworkFailure,
                     link_.Name() + " is no POP3 server that takes us (" + Printed(greeting, 200) + ")");
    }
    link_.Answered();
    if (!settings_.store.implicit_tls)
      SecureInClear();
    Expect(Pop3Command("USER", credentials_.user), "signing on", kErrMailLoginFailure);
    try {
      std::string command = Pop3Command("PASS", credentials_.password);
      Expect(command, "signing on", kErrMailLoginFailure);
      std::fill(command.begin(), command.end(), '\0');
    } catch (const Error& e) {
      if (e.Number() != kErrMailLoginFailure)
        throw;
      ThrowMailError(kErrMailLoginFailure,
                     "signing on at " + link_.Name() + ": the server refused the user name or password (" +
                         e.Description().substr(e.Description().find("said: ") + 6) + ")");
    }
  }

  // What the server offers ("CAPA"); nothing when it does not say.
  std::set<std::string> Capabilities() {
    link_.Send(Pop3Command("CAPA"));
    const std::string line = link_.ReadLine(kStatusLine);
    std::set<std::string> capabilities;
    if (!IsOk(line)) {
      link_.Answered();
      return capabilities;
    }
    std::string text = ReadPop3Lines(link_, 64 * 1024);
    link_.Answered();
    for (const std::string& entry : SplitLines(text)) {
      capabilities.insert(UpperAscii(std::string_view(entry).substr(0, entry.find(' '))));
    }
    return capabilities;
  }

  // STLS on a plain connection: going on in clear only where the server offers no STLS at all and the
  // settings allow it; a refused STLS is an error.
  void SecureInClear() {
    const std::set<std::string> capabilities = Capabilities();
    const bool offered = capabilities.count("STLS") != 0;
    if (!offered && settings_.allow_plaintext)
      return;
    if (!offered && !capabilities.empty())
      ThrowMailError(kErrMailNetworkFailure, "no secure connection (" + link_.Name() + " offers no STLS)");
    link_.Send(Pop3Command("STLS"));
    const std::string line = link_.ReadLine(kStatusLine);
    if (!IsOk(line)) {
      ThrowMailError(kErrMailNetworkFailure,
                     "no secure connection (" + link_.Name() + " refused STLS: " + Printed(line) + ")");
    }
    if (link_.Pending() != 0) {
      ThrowMailError(kErrMailNetworkFailure,
                     "no secure connection (" + link_.Name() + " sent data before TLS began)");
    }
    link_.StartTls();
  }

  void ReadListing() {
    const std::string stat = Expect(Pop3Command("STAT"), "listing the mailbox");
    const std::size_t space = stat.find(' ', 4);
    const std::optional<std::uint64_t> count = Number(std::string_view(stat).substr(4, space - 4));
    if (!count)
      ThrowMailError(kErrMailFailure,
                     "listing the mailbox at " + link_.Name() + ": STAT gave no message count");
    if (*count > kMaxListedMessages) {
      ThrowMailError(kErrMailFailure, "listing the mailbox at " + link_.Name() +
                                          ": the server says it holds " + std::to_string(*count) +
                                          " messages, more than the " + std::to_string(kMaxListedMessages) +
                                          " one listing takes");
    }
    link_.Send(Pop3Command("UIDL"));
    const std::string line = link_.ReadLine(kStatusLine);
    if (!IsOk(line)) {
      ThrowMailError(kErrMailFailure, "the POP3 server at " + link_.Name() +
                                          " offers no UIDL, so its messages cannot be named safely");
    }
    std::vector<std::pair<std::uint64_t, std::string>> listed;
    // Each number of the maildrop (1 to its count) once.
    std::vector<bool> seen(static_cast<std::size_t>(*count) + 1);
    for (;;) {
      const std::string entry = link_.ReadLine(kListingLine);
      if (entry == ".")
        break;
      if (listed.size() >= *count)
        Unlisted("its UIDL listing has more messages than the " + std::to_string(*count) + " in the mailbox");
      const std::size_t gap = entry.find(' ');
      const std::optional<std::uint64_t> number = Number(std::string_view(entry).substr(0, gap));
      const std::string uidl = gap == std::string::npos ? std::string() : entry.substr(gap + 1);
      if (!number || !IsUidl(uidl))
        Unlisted("its UIDL listing has a line that is not \"number id\"");
      if (*number == 0 || *number > *count || seen[*number])
        Unlisted("its UIDL listing names message " + std::to_string(*number) + " twice or out of the " +
                 std::to_string(*count) + " in the mailbox");
      seen[*number] = true;
      listed.emplace_back(*number, uidl);
    }
    link_.Answered();
    if (listed.size() != *count) {
      Unlisted("its UIDL listing names " + std::to_string(listed.size()) + " of the " +
               std::to_string(*count) + " messages in the mailbox");
    }
    listed_ = true;
    // POP3 numbers messages in the order they arrived.
    std::stable_sort(listed.begin(), listed.end());
    for (auto& [number, uidl] : listed) {
      if (!number_of_.emplace(uidl, std::to_string(number)).second)
        duplicated_.insert(uidl);
    }
    for (auto& [number, uidl] : listed) {
      if (duplicated_.count(uidl) == 0)
        in_order_.push_back(std::move(uidl));
    }
  }

  [[noreturn]] void Unlisted(const std::string& why) const {
    ThrowMailError(kErrMailFailure, "listing the mailbox at " + link_.Name() + ": " + why);
  }

  // Ends the session with QUIT; with `confirmed`, the server must say that it did what was asked.
  void EndSession(bool confirmed) {
    if (!link_.IsOpen())
      return;
    try {
      Expect(Pop3Command("QUIT"), "ending the session");
    } catch (const Error&) {
      link_.Close();
      if (confirmed)
        throw;
    }
    link_.Close();
  }

  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find("\r\n", at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 2;
    }
    return lines;
  }

  const NetworkSettings& settings_;
  const Credentials& credentials_;
  MailLink link_;
  std::unordered_map<std::string, std::string> number_of_;
  std::set<std::string> duplicated_;
  std::vector<std::string> in_order_;
  bool listed_ = false;  // this session's listing was read
};

}  // namespace

std::unique_ptr<RemoteStore> MakePop3Store(const NetworkSettings& settings, const Credentials& credentials) {
  return std::make_unique<Pop3Store>(settings, credentials);
}

}  // namespace swmail::mail
