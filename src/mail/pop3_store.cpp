// The POP3 store: messages named by their UIDL. POP3 numbers messages afresh in every session, so a number is
// only used on the connection whose UIDL listing gave it; a transfer that had to open a new connection is
// redone from the listing.
#include <algorithm>
#include <map>
#include <memory>

#include "mail/remote_store.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail::mail {
namespace {

constexpr int kAttempts = 3;

struct Listing {
  // Message numbers by UIDL, and the UIDLs in message-number order.
  std::map<std::string, std::string> number_of;
  std::vector<std::string> in_order;
};

bool IsNumber(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A unique-id as POP3 defines it: 1 to 70 characters from 0x21 to 0x7e.
bool IsUidl(const std::string& text) {
  return !text.empty() && text.size() <= 70 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

class Pop3Store final : public RemoteStore {
 public:
  Pop3Store(const NetworkSettings& settings, const Credentials& credentials)
      : connection_(settings, credentials), base_(settings.store.Base() + "/") {}

  void SignOn() override {
    connection_.Command(base_, "NOOP", "signing on", true);
    ReadListing();
  }

  // A POP3 session sees the maildrop as it was when it began: a listing on a session kept open would miss
  // mail that arrived since. Each listing therefore starts a session of its own.
  std::vector<std::string> List() override {
    EndSession("listing the mailbox");
    return ReadListing().in_order;
  }

  std::string Fetch(const std::string& id, bool whole) override {
    const std::string what = std::string(whole ? "message " : "the header of message ") + id;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const Listing listing = ReadListing();
      const auto found = listing.number_of.find(id);
      if (found == listing.number_of.end())
        ThrowMailError(kErrMailInvalidMessage, Gone(id));
      const std::string& number = found->second;
      const std::size_t limit =
          whole ? connection_.settings().maxMessageBytes : connection_.settings().maxHeaderBytes;
      CURLcode code = whole ? connection_.Run(base_ + number, limit, [](CurlEasy&) {})
                            : connection_.Run(base_, limit, [&](CurlEasy& easy) {
                                easy.Set(CURLOPT_CUSTOMREQUEST, ("TOP " + number + " 0").c_str());
                              });
      if (!whole && code == CURLE_WRITE_ERROR && connection_.easy().Overflowed()) {
        code = CURLE_OK;  // a header longer than the limit: its start will do for the subject
      } else if (!whole && code == CURLE_QUOTE_ERROR) {
        return HeaderBlock(Fetch(id, true));  // a server without TOP
      }
      if (code == CURLE_WRITE_ERROR && connection_.easy().Overflowed()) {
        ThrowMailError(kErrMailInvalidMessage, what + " is larger than " + std::to_string(limit) + " bytes");
      }
      if (code != CURLE_OK)
        connection_.Fail(code, "fetching " + what);
      if (connection_.easy().NewConnections() != 0)
        continue;  // numbered by another session
      return whole ? connection_.easy().Received() : HeaderBlock(connection_.easy().Received());
    }
    ThrowMailError(kErrMailNetworkFailure, "fetching " + what + ": the connection kept breaking");
  }

  void Delete(const std::string& id) override {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const Listing listing = ReadListing();
      const auto found = listing.number_of.find(id);
      if (found == listing.number_of.end())
        return;  // gone, by us or by another client
      const CURLcode code = connection_.Run(base_ + found->second, 0, [](CurlEasy& easy) {
        easy.Set(CURLOPT_CUSTOMREQUEST, "DELE");
        easy.Set(CURLOPT_NOBODY, 1L);
      });
      if (code != CURLE_OK)
        connection_.Fail(code, "deleting message " + id);
      if (connection_.easy().NewConnections() != 0) {
        // The number came from another session and may name another message here: take it back.
        connection_.Command(base_, "RSET", "deleting message " + id, true);
        continue;
      }
      // The deletion takes effect when the session ends with QUIT; end it now, so that it is not lost.
      EndSession("deleting message " + id);
    }
    if (ReadListing().number_of.count(id) != 0) {
      ThrowMailError(kErrMailFailure, "deleting message " + id + ": the server kept it");
    }
  }

 private:
  // Ends the session (QUIT), so that the next request starts a new one; what it deleted takes effect.
  void EndSession(const std::string& doing) {
    const CURLcode quit = connection_.Run(base_, 0, [](CurlEasy& easy) {
      easy.Set(CURLOPT_CUSTOMREQUEST, "NOOP");
      easy.Set(CURLOPT_NOBODY, 1L);
      easy.Set(CURLOPT_FORBID_REUSE, 1L);
    });
    if (quit != CURLE_OK)
      connection_.Fail(quit, doing);
  }

  Listing ReadListing() {
    const CURLcode code = connection_.Run(base_, 16 * 1024 * 1024,
                                          [](CurlEasy& easy) { easy.Set(CURLOPT_CUSTOMREQUEST, "UIDL"); });
    if (code == CURLE_QUOTE_ERROR) {
      ThrowMailError(kErrMailFailure, "the POP3 server at " + connection_.settings().store.Base() +
                                          " offers no UIDL, so its messages cannot be named safely");
    }
    if (code != CURLE_OK)
      connection_.Fail(code, "listing the mailbox");
    Listing listing;
    for (const std::string& line : ReplyLines(connection_.easy().Received())) {
      if (line.empty())
        continue;
      const auto space = line.find(' ');
      const std::string number = line.substr(0, space);
      const std::string uidl = space == std::string::npos ? std::string() : line.substr(space + 1);
      if (!IsNumber(number) || !IsUidl(uidl)) {
        ThrowMailError(kErrMailFailure, "the server's UIDL listing has a line that is not \"number id\"");
      }
      if (listing.number_of.emplace(uidl, number).second)
        listing.in_order.push_back(uidl);
    }
    // UIDL lists by message number, and POP3 numbers messages in the order they arrived.
    std::stable_sort(listing.in_order.begin(), listing.in_order.end(), [&](const auto& a, const auto& b) {
      return std::stoull(listing.number_of.at(a)) < std::stoull(listing.number_of.at(b));
    });
    return listing;
  }

  static std::string Gone(const std::string& id) { return "message " + id + " is no longer in the mailbox"; }

  StoreConnection connection_;
  std::string base_;
};

}  // namespace

std::unique_ptr<RemoteStore> MakePop3Store(const NetworkSettings& settings, const Credentials& credentials) {
  return std::make_unique<Pop3Store>(settings, credentials);
}

}  // namespace swmail::mail
