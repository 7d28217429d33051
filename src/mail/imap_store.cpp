// The IMAP store: messages named by UID within the mailbox's UIDVALIDITY.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "mail/remote_store.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail::mail {
namespace {

// A UID as IMAP writes it: 1 to 4294967295 in decimal.
bool IsUid(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.front() == '0')
    return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoull(text) <= 0xffffffffull;
}

// The words of every line of `reply` that starts with `prefix` (the prefix taken off).
std::vector<std::string> WordsAfter(const std::string& reply, const std::string& prefix) {
  std::vector<std::string> words;
  for (const std::string& line : ReplyLines(reply)) {
    if (line.compare(0, prefix.size(), prefix) != 0)
      continue;
    std::size_t word = prefix.size();
    while (word < line.size()) {
      while (word < line.size() && line[word] == ' ')
        ++word;
      const std::size_t stop = std::min(line.find(' ', word), line.size());
      if (stop > word)
        words.push_back(line.substr(word, stop - word));
      word = stop;
    }
  }
  return words;
}

// A mailbox name as an IMAP quoted string.
std::string Quoted(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

class ImapStore final : public RemoteStore {
 public:
  ImapStore(const NetworkSettings& settings, const Credentials& credentials)
      : connection_(settings, credentials), settings_(settings) {
    char* escaped = curl_easy_escape(connection_.easy().get(), settings.mailbox.c_str(),
                                     static_cast<int>(settings.mailbox.size()));
    if (escaped == nullptr)
      throw std::bad_alloc();
    mailbox_url_ = settings.store.Base() + "/" + escaped;
    curl_free(escaped);
  }

  void SignOn() override {
    connection_.Command(settings_.store.Base() + "/", "NOOP", "signing on");
    try {
      ReadUidValidity();
    } catch (const Error& e) {
      if (e.Number() != kErrMailFailure)
        throw;
      ThrowMailError(kErrMailLoginFailure,
                     "the mailbox " + settings_.mailbox + " cannot be opened (" + e.Description() + ")");
    }
  }

  // Ids are "<UIDVALIDITY>:<UID>": each names its message for as long as the mailbox is not renewed, even
  // when a later listing fails or another control lists meanwhile.
  std::vector<std::string> List() override {
    const std::string uidvalidity = ReadUidValidity();
    const std::string mailbox = MailboxUrl(uidvalidity);
    // On a session kept open the mailbox stays selected, and a server need not show new mail to a search
    // until the client asks for news: NOOP does.
    connection_.Command(mailbox, "NOOP", "checking the mailbox for new mail");
    const std::string reply = connection_.Command(mailbox, "UID SEARCH ALL", "listing the mailbox");
    std::vector<std::uint64_t> uids;
    for (const std::string& word : WordsAfter(reply, "* SEARCH")) {
      if (!IsUid(word))
        ThrowMailError(kErrMailFailure, "the server listed \"" + word.substr(0, 20) + "\" as a UID");
      uids.push_back(std::stoull(word));
    }
    // A UID is given to each new message in increasing order: by UID is the order received.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::vector<std::string> ids;
    ids.reserve(uids.size());
    for (std::uint64_t uid : uids)
      ids.push_back(uidvalidity + ":" + std::to_string(uid));
    return ids;
  }

  std::string Fetch(const std::string& id, bool whole) override {
    const MessageId message = ParseId(id);
    const std::string url =
        MailboxUrl(message.uidvalidity) + "/;UID=" + message.uid + (whole ? "" : ";SECTION=HEADER");
    const std::size_t limit = whole ? settings_.maxMessageBytes : settings_.maxHeaderBytes;
    const CURLcode code = connection_.Run(url, limit, [](CurlEasy&) {});
    const std::string what = std::string(whole ? "message " : "the header of message ") + id;
    if (code == CURLE_WRITE_ERROR && connection_.easy().Overflowed()) {
      ThrowMailError(kErrMailInvalidMessage, what + " is larger than " + std::to_string(limit) + " bytes");
    }
    if (code == CURLE_REMOTE_FILE_NOT_FOUND)
      ThrowMailError(kErrMailInvalidMessage, Gone(id));
    if (code != CURLE_OK)
      connection_.Fail(code, "fetching " + what);
    if (connection_.easy().Received().empty())
      ThrowMailError(kErrMailInvalidMessage, Gone(id));
    return connection_.easy().Received();
  }

  void Delete(const std::string& id) override {
    const MessageId message = ParseId(id);
    const std::string mailbox = MailboxUrl(message.uidvalidity);
    const std::string doing = "deleting message " + id;
    // Both commands name the UID, under the UIDVALIDITY it was listed with: a message that arrived or left
    // meanwhile cannot be taken instead.
    Checked(connection_.Run(mailbox, 1024 * 1024,
                            Request("UID STORE " + message.uid + " +FLAGS.SILENT (\\Deleted)")),
            doing);
    const CURLcode code = connection_.Run(mailbox, 1024 * 1024, Request("UID EXPUNGE " + message.uid));
    if (code == CURLE_QUOTE_ERROR) {
      // A server without UIDPLUS: EXPUNGE removes what is marked \Deleted, this message among them.
      Checked(connection_.Run(mailbox, 1024 * 1024, Request("EXPUNGE")), doing);
    } else {
      Checked(code, doing);
    }
  }

 private:
  static std::function<void(CurlEasy&)> Request(std::string request) {
    return
        [request = std::move(request)](CurlEasy& easy) { easy.Set(CURLOPT_CUSTOMREQUEST, request.c_str()); };
  }

  void Checked(CURLcode code, const std::string& doing) {
    if (code == CURLE_REMOTE_FILE_NOT_FOUND) {
      ThrowMailError(kErrMailInvalidMessage, "the mailbox " + settings_.mailbox +
                                                 " was renewed (its UIDVALIDITY changed); list it again");
    }
    if (code != CURLE_OK)
      connection_.Fail(code, doing);
  }

  struct MessageId {
    std::string uidvalidity;
    std::string uid;
  };

  static MessageId ParseId(const std::string& id) {
    const std::size_t colon = id.find(':');
    MessageId parsed;
    if (colon != std::string::npos) {
      parsed.uidvalidity = id.substr(0, colon);
      parsed.uid = id.substr(colon + 1);
    }
    if (!IsUid(parsed.uidvalidity) || !IsUid(parsed.uid))
      ThrowMailError(kErrMailInvalidMessage, "\"" + id.substr(0, 40) + "\" names no message");
    return parsed;
  }

  std::string Gone(const std::string& id) const {
    return "message " + id + " is no longer in the mailbox " + settings_.mailbox;
  }

  // The mailbox with the UIDVALIDITY it had when listed: should it be renewed meanwhile, curl refuses to
  // select it rather than act on another message with the same UID.
  std::string MailboxUrl(const std::string& uidvalidity) const {
    return mailbox_url_ + ";UIDVALIDITY=" + uidvalidity;
  }

  std::string ReadUidValidity() {
    const std::string reply =
        connection_.Command(settings_.store.Base() + "/",
                            "STATUS " + Quoted(settings_.mailbox) + " (UIDVALIDITY)", "opening the mailbox");
    const std::vector<std::string> words = WordsAfter(reply, "* STATUS");
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i].find("UIDVALIDITY") == std::string::npos)
        continue;
      std::string value = words[i + 1];
      while (!value.empty() && value.back() == ')')
        value.pop_back();
      if (IsUid(value))
        return value;
    }
    ThrowMailError(kErrMailFailure, "the server did not give the UIDVALIDITY of " + settings_.mailbox);
  }

  StoreConnection connection_;
  const NetworkSettings& settings_;
  std::string mailbox_url_;
};

}  // namespace

std::unique_ptr<RemoteStore> MakeImapStore(const NetworkSettings& settings, const Credentials& credentials) {
  return std::make_unique<ImapStore>(settings, credentials);
}

}  // namespace swmail::mail
