// The network mail backend against scripted servers (tests/fake_mail_server.py) that answer as hostile or
// unusual servers do: huge listings, another message's answer, refused STARTTLS, cut-off and trickled
// answers, replies that echo credentials. Each test checks what the backend made of it and, through the
// server's record, what it sent and what it did not.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_mail_server.hpp"
#include "mail_test_support.hpp"
#include "mailwire/network_settings.hpp"
#include "mailwire/pop3_wire.hpp"
#include "mailwire/remote_store.hpp"
#include "mailwire/smtp_wire.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_backend.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail {
namespace {

using testing::CatchError;
using testing::FakeMailServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "pw-secret-41";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Sent(const FakeMailServer& server, const std::string& text) {
  return server.Received().find(text) != std::string::npos;
}

class FakeServerTest : public ::testing::Test {
 protected:
  MailProgramConfig Program(const std::string& backend, const std::string& store,
                            const std::string& submit = "smtp://127.0.0.1:9") {
    MailProgramConfig config;
    config.name = "Fake " + backend;
    config.backend = backend;
    config.values = {
        {"StoreUrl", store},     {"SubmitUrl", submit},   {"User", "hq"},      {"Address", "hq@example.test"},
        {"AllowPlaintext", "1"}, {"ConnectTimeout", "2"}, {"IdleTimeout", "2"}};
    return config;
  }
  std::unique_ptr<MailBackend> SignedOn(const MailProgramConfig& config) {
    std::unique_ptr<MailBackend> backend = MakeMailBackend(config);
    backend->SignOn("", kPassword);
    return backend;
  }
  std::unique_ptr<MailBackend> Imap(const FakeMailServer& server) {
    return SignedOn(Program("imap", server.Url("imap")));
  }
  std::unique_ptr<MailBackend> Pop3(const FakeMailServer& server) {
    return SignedOn(Program("pop3", server.Url("pop3")));
  }
  // Sends one small message through `server` with the settings of `Program` and `change`.
  void Submit(const FakeMailServer& server, const std::map<std::string, std::string>& change = {}) {
    MailProgramConfig config = Program("imap", "imap://127.0.0.1:9", server.Url("smtp"));
    for (const auto& [name, value] : change)
      config.values[name] = value;
    const mail::NetworkSettings settings = mail::ReadNetworkSettings(config);
    mail::Credentials credentials;
    credentials.user = "hq";
    credentials.password = kPassword;
    mail::SubmitBySmtp(settings, credentials, {"hq@example.test", {"shop@example.test"}},
                       "Subject: figures\n\n.line of a dot\ntext\n");
  }

  // Sends `count` small messages through one submitter; the error of the first that fails, if any.
  std::vector<std::int32_t> SubmitSeveral(const FakeMailServer& server, int count) {
    const mail::NetworkSettings settings =
        mail::ReadNetworkSettings(Program("imap", "imap://127.0.0.1:9", server.Url("smtp")));
    mail::Credentials credentials;
    credentials.user = "hq";
    credentials.password = kPassword;
    mail::SmtpSubmitter submitter(settings, credentials);
    std::vector<std::int32_t> results;
    for (int i = 0; i < count; ++i) {
      try {
        submitter.Submit({"hq@example.test", {"shop@example.test"}},
                         "Subject: part " + std::to_string(i) + "\n\ntext\n");
        results.push_back(0);
      } catch (const Error& error) {
        results.push_back(error.Number());
      }
    }
    return results;
  }

  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++count;
    return count;
  }

  testing::TempFolder folder_;
};

// ---------------------------------------------------------------------------------------------------------
// IMAP listings and reads

TEST_F(FakeServerTest, ImapListingOfAHundredThousandMessagesIsCompleteInOrderWithSubjects) {
  FakeMailServer server("imap_big", folder_.path());
  const auto backend = Imap(server);
  const std::vector<MailboxEntry> listed = backend->ListInbox();
  ASSERT_EQ(listed.size(), 100000u);
  for (std::size_t i : {std::size_t{0}, std::size_t{2339}, std::size_t{54321}, std::size_t{99999}}) {
    EXPECT_EQ(listed[i].id, "7:" + std::to_string(i + 1));
    ASSERT_TRUE(listed[i].header.has_value());
    EXPECT_EQ(*listed[i].header, "Subject: message " + std::to_string(i + 1) +
                                     "\r\nDate: Thu, 24 Dec 2026 04:00:00 +0000\r\n\r\n");
  }
  const std::string received = server.Received();
  EXPECT_LE(std::count(received.begin(), received.end(), '\n'), 100) << "one command per message?";
  EXPECT_EQ(received.find("SELECT"), std::string::npos) << "listing opened the mailbox for writing";
}

TEST_F(FakeServerTest, ImapListingShorterThanTheMailboxIsAnError) {
  FakeMailServer server("imap_short_search", folder_.path());
  const Error error = CatchError([&] { Imap(server)->ListInbox(); });
  EXPECT_EQ(error.Number(), kErrMailFailure);
  EXPECT_NE(error.Description().find("listed 2 messages of the 3"), std::string::npos) << error.Description();
}

// Another collector expunging while the mailbox is searched: the search is made again, not failed.
TEST_F(FakeServerTest, ImapListingChangedByAnotherClientIsSearchedAgain) {
  FakeMailServer server("imap_expunged_while_listed", folder_.path());
  const std::vector<MailboxEntry> listed = Imap(server)->ListInbox();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].id, "7:4");
  EXPECT_EQ(Count(server.Received(), "UID SEARCH"), 2u);
}

TEST_F(FakeServerTest, ImapAnswerForAnotherUidIsRefusedAndNothingIsDeleted) {
  FakeMailServer server("imap_wrong_uid", folder_.path());
  const auto backend = Imap(server);
  const std::vector<MailboxEntry> listed = backend->ListInbox();
  ASSERT_EQ(listed.size(), 2u);
  const Error error = CatchError([&] { backend->FetchMessage(listed[0].id); });
  EXPECT_EQ(error.Number(), kErrMailInvalidMessage);
  EXPECT_NE(error.Description().find("another message"), std::string::npos) << error.Description();
  EXPECT_FALSE(Sent(server, "STORE"));
  EXPECT_FALSE(Sent(server, "EXPUNGE"));
}

// Reads look at the mailbox read-only and with the peek forms; only a delete selects it, and it names the
// UID in both of its commands.
TEST_F(FakeServerTest, ImapReadsChangeNothingAndFlagNewsBeforeTheAnswerIsIgnored) {
  FakeMailServer server("imap_unsolicited_flags", folder_.path());
  const auto backend = Imap(server);
  const std::vector<MailboxEntry> listed = backend->ListInbox();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(backend->FetchMessage(listed[0].id).find("body of 5"), std::string::npos);
  EXPECT_NE(backend->FetchHeader(listed[0].id).find("Subject: message 5"), std::string::npos);
  const std::string read = server.Received();
  EXPECT_NE(read.find("EXAMINE \"INBOX\""), std::string::npos) << read;
  EXPECT_NE(read.find("BODY.PEEK[HEADER.FIELDS (SUBJECT DATE)]"), std::string::npos) << read;
  EXPECT_NE(read.find("UID FETCH 5 (UID BODY.PEEK[])"), std::string::npos) << read;
  EXPECT_EQ(read.find("SELECT"), std::string::npos) << read;
  EXPECT_EQ(read.find("STORE"), std::string::npos) << read;

  backend->DeleteMessage(listed[0].id);
  const std::string deleted = server.Received().substr(read.size());
  EXPECT_NE(deleted.find("SELECT \"INBOX\""), std::string::npos) << deleted;
  EXPECT_NE(deleted.find("UID STORE 5 +FLAGS.SILENT (\\Deleted)"), std::string::npos) << deleted;
  EXPECT_NE(deleted.find("UID EXPUNGE 5"), std::string::npos) << deleted;
}

// Several messages go in one pass: one flag store and one expunge. A plain EXPUNGE (without UIDPLUS) would
// also remove what another client marked \Deleted and may still unmark, so it is sent only when nothing else
// is marked; otherwise the messages stay marked, it is said so, and a later delete expunges them.
TEST_F(FakeServerTest, ImapDeleteOfSeveralMessagesRemovesThoseAloneInOnePass) {
  struct Case {
    const char* scenario;
    bool left_marked;               // the first delete leaves them marked (an error says so)
    const char* expunge;            // the expunge command sent
    std::vector<std::string> left;  // the listing after the last delete
  };
  const std::vector<std::string> ids = {"7:1", "7:2", "7:3", "7:6"};
  for (const Case& c : std::vector<Case>{{"imap_uidplus_marked", false, "UID EXPUNGE 1:3,6", {"7:4", "7:5"}},
                                         {"imap_no_uidplus", false, "EXPUNGE", {"7:4", "7:5"}},
                                         {"imap_no_uidplus_marked", true, "EXPUNGE", {"7:4", "7:5"}}}) {
    SCOPED_TRACE(c.scenario);
    FakeMailServer server(c.scenario, folder_.path());
    const auto backend = Imap(server);
    ASSERT_EQ(backend->ListInbox().size(), 6u);
    const auto expunges = [&] {
      std::size_t count = 0;
      std::istringstream lines(server.Received());
      for (std::string line; std::getline(lines, line);)
        count += line.substr(line.find(' ') + 1) == c.expunge ? 1 : 0;
      return count;
    };
    if (c.left_marked) {
      const Error error = CatchError([&] { backend->DeleteMessages(ids); });
      EXPECT_EQ(error.Number(), kErrMailFailure);
      EXPECT_NE(
          error.Description().find("left marked \\Deleted, not expunged: the mailbox holds 1 other message"),
          std::string::npos)
          << error.Description();
      EXPECT_EQ(expunges(), 0u) << server.Received();
      EXPECT_EQ(backend->ListInbox().size(), 6u) << "the other client's message was expunged";
      // The other client has unmarked its message meanwhile: the next delete expunges ours.
    }
    backend->DeleteMessages(ids);
    const std::string received = server.Received();
    EXPECT_EQ(Count(received, "UID STORE 1:3,6 +FLAGS.SILENT (\\Deleted)\n"), c.left_marked ? 2u : 1u)
        << received;
    EXPECT_EQ(Count(received, "STORE"), c.left_marked ? 2u : 1u) << received;
    EXPECT_EQ(expunges(), 1u) << received;
    EXPECT_EQ(Count(received, "SELECT"), c.left_marked ? 2u : 1u) << received;  // the listing between too
    std::vector<std::string> left;
    for (const MailboxEntry& entry : backend->ListInbox())
      left.push_back(entry.id);
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(FakeServerTest, ImapMailboxRenewedSinceTheListingIsAClearErrorForItsIds) {
  FakeMailServer server("imap_renewed", folder_.path());
  const auto backend = Imap(server);
  const std::vector<MailboxEntry> first = backend->ListInbox();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, "7:1");
  EXPECT_EQ(backend->ListInbox()[0].id, "8:1");
  for (const auto& act : std::vector<std::function<void()>>{[&] { backend->FetchMessage(first[0].id); },
                                                            [&] { backend->DeleteMessage(first[1].id); }}) {
    const Error error = CatchError(act);
    EXPECT_EQ(error.Number(), kErrMailInvalidMessage);
    EXPECT_NE(error.Description().find("UIDVALIDITY changed from 7 to 8"), std::string::npos)
        << error.Description();
  }
  EXPECT_FALSE(Sent(server, "STORE"));
}

TEST_F(FakeServerTest, HostileImapAnswersEndWithAClearErrorAndTheNextCallStartsAfresh) {
  {
    // A message announced as a terabyte: refused at once, nothing of it held.
    FakeMailServer server("imap_huge_literal", folder_.path());
    const auto backend = Imap(server);
    const auto start = Clock::now();
    const Error error = CatchError([&] { backend->FetchMessage("7:1"); });
    EXPECT_EQ(error.Number(), kErrMailInvalidMessage);
    EXPECT_NE(error.Description().find("larger than"), std::string::npos) << error.Description();
    EXPECT_LT(SecondsSince(start), 1.5);
  }
  {
    FakeMailServer server("imap_garbage", folder_.path());
    const auto backend = Imap(server);
    const Error error = CatchError([&] { backend->ListInbox(); });
    EXPECT_EQ(error.Number(), kErrMailFailure);
    EXPECT_NE(error.Description().find("not valid IMAP"), std::string::npos) << error.Description();
    // The broken connection is dropped; the next call logs in again.
    EXPECT_EQ(CatchError([&] { backend->ListInbox(); }).Number(), kErrMailFailure);
    const std::string received = server.Received();
    EXPECT_NE(received.find("LOGIN"), received.rfind("LOGIN")) << received;
  }
}

// Two items of 40 MiB each within the 64 MiB message limit: together they pass what one answer may carry.
TEST_F(FakeServerTest, ImapAnswerCarryingMoreThanTheMessageLimitIsAnErrorForThatMessage) {
  FakeMailServer server("imap_junk_literals", folder_.path());
  const auto backend = Imap(server);
  ASSERT_EQ(backend->ListInbox().size(), 1u);
  const Error error = CatchError([&] { backend->FetchMessage("7:1"); });
  EXPECT_EQ(error.Number(), kErrMailInvalidMessage);
  EXPECT_NE(
      error.Description().find("fetching message 7:1: the server's answer carries more than the 67108864 "
                               "bytes allowed"),
      std::string::npos)
      << error.Description();
  EXPECT_FALSE(Sent(server, "STORE"));
}

// A count that goes down with no EXPUNGE cannot be trusted: the mailbox is read again, and a server that
// keeps at it fails the listing rather than have a message left out of it.
TEST_F(FakeServerTest, ImapCountThatShrinksWithoutAnExpungeFailsTheListing) {
  FakeMailServer server("imap_shrinking_exists", folder_.path());
  const Error error = CatchError([&] { Imap(server)->ListInbox(); });
  EXPECT_EQ(error.Number(), kErrMailFailure);
  EXPECT_NE(error.Description().find("count went down from 3 to 2 with no message expunged"),
            std::string::npos)
      << error.Description();
  EXPECT_EQ(Count(server.Received(), "UID SEARCH"), 5u);
}

// A mailbox that says it holds more than one listing takes (4294967295 messages, then a flood) is an error
// of the listing, told as such, with nothing held for the count; the sign-on is not in doubt.
TEST_F(FakeServerTest, ListingsOfMailboxesThatSayTheyHoldTooMuchAreErrorsSayingSo) {
  struct Case {
    const char* scenario;
    const char* backend;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"imap_lying_exists", "imap",
       "says it holds 4294967295 messages, more than the 1000000 one listing takes"},
      {"pop3_lying_stat", "pop3",
       "says it holds 4294967295 messages, more than the 1000000 one listing takes"},
      {"pop3_repeated_number", "pop3", "names message 1 twice or out of the 2 in the mailbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    FakeMailServer server(c.scenario, folder_.path());
    const auto backend = SignedOn(Program(c.backend, server.Url(c.backend)));
    const auto start = Clock::now();
    const Error error = CatchError([&] { backend->ListInbox(); });
    EXPECT_LT(SecondsSince(start), 10.0);
    EXPECT_EQ(error.Number(), kErrMailFailure);
    EXPECT_NE(error.Description().find("listing the mailbox at"), std::string::npos) << error.Description();
    EXPECT_NE(error.Description().find(c.expected), std::string::npos) << error.Description();
  }
}

// ---------------------------------------------------------------------------------------------------------
// Deadlines

TEST_F(FakeServerTest, SilentAndTricklingServersAreCutOffByTheDeadlines) {
  struct Case {
    const char* scenario;
    std::map<std::string, std::string> settings;
    double within;  // seconds
  };
  const std::vector<Case> cases = {
      // Silent after the request: the idle timeout (2 s) ends it.
      {"imap_silent_fetch", {}, 3.5},
      // A byte every quarter second never leaves the server idle; the operation timeout ends it.
      {"imap_trickle", {{"OperationTimeout", "3"}}, 4.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    FakeMailServer server(c.scenario, folder_.path());
    MailProgramConfig config = Program("imap", server.Url("imap"));
    for (const auto& [name, value] : c.settings)
      config.values[name] = value;
    const auto backend = SignedOn(config);
    ASSERT_EQ(backend->ListInbox().size(), 1u);
    const auto start = Clock::now();
    const Error error = CatchError([&] { backend->FetchMessage("7:1"); });
    EXPECT_LT(SecondsSince(start), c.within);
    EXPECT_GT(SecondsSince(start), 1.5);
    EXPECT_EQ(error.Number(), kErrMailNetworkFailure);
    EXPECT_NE(error.Description().find("timed out"), std::string::npos) << error.Description();
  }
  {
    // Silent after the end of the data: one idle timeout, not two.
    FakeMailServer server("smtp_silent_after_data", folder_.path());
    const auto start = Clock::now();
    const Error error = CatchError([&] { Submit(server); });
    EXPECT_LT(SecondsSince(start), 3.5);
    EXPECT_EQ(error.Number(), kErrMailNetworkFailure);
    EXPECT_NE(error.Description().find("timed out"), std::string::npos) << error.Description();
  }
}

// Data that keeps coming never keeps a read from its deadline: endless reply lines after the message data,
// a SEARCH line that never ends.
TEST_F(FakeServerTest, ServersSendingFasterThanTheyAreReadAreCutOffInTime) {
  {
    FakeMailServer server("smtp_endless_after_data", folder_.path());
    const auto start = Clock::now();
    const Error error = CatchError([&] { Submit(server, {{"OperationTimeout", "3"}}); });
    EXPECT_LT(SecondsSince(start), 10.0);
    EXPECT_EQ(error.Number(), kErrMailNetworkFailure);
    EXPECT_NE(error.Description().find("timed out (the operation took longer than 3 seconds)"),
              std::string::npos)
        << error.Description();
  }
  {
    // Cut off by the answer's bound or by the deadline, whichever comes first.
    FakeMailServer server("imap_endless_search", folder_.path());
    MailProgramConfig config = Program("imap", server.Url("imap"));
    config.values["OperationTimeout"] = "3";
    const auto backend = SignedOn(config);
    const auto start = Clock::now();
    const Error error = CatchError([&] { backend->ListInbox(); });
    EXPECT_LT(SecondsSince(start), 10.0);
    EXPECT_TRUE(error.Number() == kErrMailFailure || error.Number() == kErrMailNetworkFailure)
        << error.Description();
  }
}

// A server that times out once is not asked for the other messages of the call: each would cost a
// whole deadline. The next listing starts another call.
TEST_F(FakeServerTest, ATimeOutEndsTheCallAndTheNextListingStartsAnother) {
  FakeMailServer server("imap_trickle_three", folder_.path());
  MailProgramConfig config = Program("imap", server.Url("imap"));
  config.values["OperationTimeout"] = "2";
  const auto backend = SignedOn(config);
  ASSERT_EQ(backend->ListInbox().size(), 3u);
  const Error first = CatchError([&] { backend->FetchMessage("7:1"); });
  EXPECT_EQ(first.Number(), kErrMailNetworkFailure);
  EXPECT_NE(first.Description().find("timed out"), std::string::npos) << first.Description();
  const auto start = Clock::now();
  for (const char* id : {"7:2", "7:3"}) {
    const Error error = CatchError([&] { backend->FetchMessage(id); });
    EXPECT_EQ(error.Number(), kErrMailNetworkFailure);
    EXPECT_NE(error.Description().find("not asked again in this call, since it timed out before"),
              std::string::npos)
        << error.Description();
  }
  EXPECT_LT(SecondsSince(start), 2.0) << "each message waited for a deadline of its own";
  EXPECT_FALSE(Sent(server, "UID FETCH 2 (UID BODY.PEEK[])"));
  EXPECT_FALSE(Sent(server, "UID FETCH 3 (UID BODY.PEEK[])"));
  EXPECT_EQ(backend->ListInbox().size(), 3u);
}

// ---------------------------------------------------------------------------------------------------------
// No downgrade, no injection

// Plain text is allowed only where the server offers no STARTTLS at all; a refused one is an error before
// any credentials or mail are sent.
TEST_F(FakeServerTest, RefusedStartTlsIsAnErrorNeverAFallbackToPlainText) {
  struct Case {
    const char* scenario;
    const char* backend;  // "" for submission
    const char* allow;
    const char* expected;  // "" when it signs on
    const char* never_sent;
  };
  const std::vector<Case> cases = {
      {"imap_starttls_refused", "imap", "1", "refused STARTTLS: NO not now", "LOGIN"},
      {"imap_no_starttls", "imap", "0", "offers no STARTTLS", "LOGIN"},
      {"imap_no_starttls", "imap", "1", "", ""},
      {"pop3_stls_refused", "pop3", "1", "refused STLS: -ERR not now", "PASS"},
      {"smtp_starttls_454", "", "1", "refused STARTTLS: 454 4.7.0 TLS not available", "MAIL FROM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " AllowPlaintext=" + c.allow);
    FakeMailServer server(c.scenario, folder_.path());
    std::optional<Error> error;
    try {
      if (c.backend[0] == '\0') {
        Submit(server, {{"AllowPlaintext", c.allow}});
      } else {
        MailProgramConfig config = Program(c.backend, server.Url(c.backend));
        config.values["AllowPlaintext"] = c.allow;
        SignedOn(config);
      }
    } catch (const Error& e) {
      error = e;
    }
    if (c.expected[0] == '\0') {
      EXPECT_FALSE(error) << error->Description();
      EXPECT_TRUE(Sent(server, "LOGIN"));
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Number(), kErrMailNetworkFailure);
    EXPECT_NE(error->Description().find("no secure connection"), std::string::npos) << error->Description();
    EXPECT_NE(error->Description().find(c.expected), std::string::npos) << error->Description();
    EXPECT_FALSE(Sent(server, c.never_sent)) << server.Received();
    EXPECT_FALSE(Sent(server, kPassword));
  }
}

TEST_F(FakeServerTest, ControlCharactersInUserOrPasswordAreRefusedBeforeAnythingIsSent) {
  FakeMailServer server("imap_no_starttls", folder_.path());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hq\r\nA9 DELETE INBOX", kPassword}, {"hq", "pw\r\nA9 DELETE INBOX"}, {"hq\n", kPassword},
      {"hq", std::string("pw\0x", 4)},      {"hq\x7f", kPassword},
  };
  for (const auto& [user, password] : cases) {
    SCOPED_TRACE(::testing::PrintToString(user) + " / " + ::testing::PrintToString(password));
    const auto backend = MakeMailBackend(Program("imap", server.Url("imap")));
    const Error error = CatchError([&] { backend->SignOn(user, password); });
    EXPECT_EQ(error.Number(), kErrMailLoginFailure);
    EXPECT_NE(error.Description().find("control character"), std::string::npos) << error.Description();
  }
  EXPECT_EQ(server.Received(), "");
  MailProgramConfig config = Program("imap", server.Url("imap"));
  config.values["User"] = "hq\r\nA9 LOGOUT";
  const Error error = CatchError([&] { MakeMailBackend(config); });
  EXPECT_EQ(error.Number(), kErrMailLoginFailure);
  EXPECT_NE(error.Description().find("\"User\""), std::string::npos) << error.Description();
}

// ---------------------------------------------------------------------------------------------------------
// POP3

TEST_F(FakeServerTest, Pop3MessageCutOffBeforeItsEndIsAnErrorAndNotDeleted) {
  FakeMailServer server("pop3_cut_retr", folder_.path());
  const auto backend = Pop3(server);
  const std::vector<MailboxEntry> listed = backend->ListInbox();
  ASSERT_EQ(listed.size(), 1u);
  const Error error = CatchError([&] { backend->FetchMessage(listed[0].id); });
  EXPECT_EQ(error.Number(), kErrMailNetworkFailure);
  EXPECT_NE(error.Description().find("cut off"), std::string::npos) << error.Description();
  EXPECT_FALSE(Sent(server, "DELE"));
}

TEST_F(FakeServerTest, Pop3SharedUidlNamesNoMessageAndNothingIsDeletedForIt) {
  FakeMailServer server("pop3_duplicate_uidl", folder_.path());
  const auto backend = Pop3(server);
  const std::vector<MailboxEntry> listed = backend->ListInbox();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "other");
  for (const auto& act : std::vector<std::function<void()>>{[&] { backend->FetchMessage("same"); },
                                                            [&] { backend->DeleteMessage("same"); }}) {
    const Error error = CatchError(act);
    EXPECT_EQ(error.Number(), kErrMailInvalidMessage);
    EXPECT_NE(error.Description().find("cannot be told apart"), std::string::npos) << error.Description();
  }
  EXPECT_FALSE(Sent(server, "DELE"));
  EXPECT_NE(backend->FetchMessage("other").find("body of 2"), std::string::npos);
}

TEST_F(FakeServerTest, Pop3ListingOfAHundredThousandMessagesIsCompleteInOrder) {
  FakeMailServer server("pop3_hundred_thousand", folder_.path());
  const std::vector<MailboxEntry> listed = Pop3(server)->ListInbox();
  ASSERT_EQ(listed.size(), 100000u);
  for (std::size_t i : {std::size_t{0}, std::size_t{2339}, std::size_t{54321}, std::size_t{99999}})
    EXPECT_EQ(listed[i].id, "u" + std::to_string(i + 1));
}

TEST_F(FakeServerTest, Pop3ReadsUseTheSessionsListingAndADeleteIsCommittedAtOnce) {
  FakeMailServer server("pop3_three", folder_.path());
  const auto backend = Pop3(server);
  const std::vector<MailboxEntry> listed = backend->ListInbox();
  ASSERT_EQ(listed.size(), 3u);
  const std::string before = server.Received();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_NE(backend->FetchHeader(listed[i].id).find("Subject: message " + std::to_string(i + 1)),
              std::string::npos);
  }
  EXPECT_NE(backend->FetchMessage(listed[2].id).find("body of 3"), std::string::npos);
  const std::string reads = server.Received().substr(before.size());
  EXPECT_EQ(reads, "TOP 1 0\nTOP 2 0\nTOP 3 0\nRETR 3\n");
  backend->DeleteMessage(listed[1].id);
  EXPECT_EQ(server.Received().substr(before.size() + reads.size()), "DELE 2\nQUIT\n");
}

// ---------------------------------------------------------------------------------------------------------
// SMTP

TEST_F(FakeServerTest, SmtpRepliesAreReportedAsTheServerMeantThem) {
  {
    // A final 2xx after 20,000 continuation lines: the message was taken.
    FakeMailServer server("smtp_long_final", folder_.path());
    Submit(server);
    const std::string received = server.Received();
    EXPECT_NE(received.find("\n..line of a dot\n"), std::string::npos) << received;
  }
  {
    FakeMailServer server("smtp_rcpt_450", folder_.path());
    const Error error = CatchError([&] { Submit(server); });
    EXPECT_EQ(error.Number(), kErrMailFailure);
    EXPECT_NE(error.Description().find("450 4.2.0 mailbox busy"), std::string::npos) << error.Description();
    EXPECT_NE(error.Description().find("try again later"), std::string::npos) << error.Description();
    EXPECT_EQ(error.Description().find("refused the message"), std::string::npos) << error.Description();
    EXPECT_FALSE(Sent(server, "DATA"));
  }
  {
    // A 535 that echoes what AUTH PLAIN sent shows neither the password nor its base64 form.
    FakeMailServer server("smtp_auth_echo", folder_.path());
    const Error error = CatchError([&] { Submit(server); });
    EXPECT_EQ(error.Number(), kErrMailLoginFailure);
    EXPECT_NE(error.Description().find("refused the user name or password"), std::string::npos)
        << error.Description();
    const std::string received = server.Received();
    const std::string token = received.substr(received.find("AUTH PLAIN ") + 11, 20);
    EXPECT_EQ(error.Description().find(token), std::string::npos) << error.Description();
    EXPECT_EQ(error.Description().find(kPassword), std::string::npos) << error.Description();
  }
}

// STARTTLS and AUTH announced after 100 other extensions are seen: no going on in clear, no log-in missed.
TEST_F(FakeServerTest, SmtpExtensionsAfterAHundredOthersAreSeen) {
  {
    FakeMailServer server("smtp_late_starttls", folder_.path());
    const Error error = CatchError([&] { Submit(server); });
    EXPECT_EQ(error.Number(), kErrMailNetworkFailure);
    EXPECT_NE(error.Description().find("refused STARTTLS: 454"), std::string::npos) << error.Description();
    EXPECT_FALSE(Sent(server, "MAIL FROM"));
  }
  {
    FakeMailServer server("smtp_late_auth", folder_.path());
    Submit(server);
    EXPECT_TRUE(Sent(server, "AUTH PLAIN "));
  }
}

TEST_F(FakeServerTest, SmtpConnectionIsKeptBetweenMessagesAndRedialledOnlyBeforeTheSender) {
  {
    // Two messages, one connection, one log-in; QUIT once at the end.
    FakeMailServer server("smtp_auth", folder_.path());
    EXPECT_EQ(SubmitSeveral(server, 2), (std::vector<std::int32_t>{0, 0}));
    // QUIT's answer is not awaited: give the server a moment (bounded) to record it.
    for (int i = 0; i < 100 && !Sent(server, "QUIT"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string received = server.Received();
    EXPECT_EQ(Count(received, "EHLO "), 1u) << received;
    EXPECT_EQ(Count(received, "AUTH "), 1u) << received;
    EXPECT_EQ(Count(received, "MAIL FROM:"), 2u) << received;
    EXPECT_EQ(Count(received, "Subject: part "), 2u) << received;
    EXPECT_EQ(Count(received, "RSET"), 0u) << received;
    EXPECT_EQ(Count(received, "QUIT"), 1u) << received;
  }
  {
    // The server closed the kept connection: dialled again, each message delivered once.
    FakeMailServer server("smtp_close_after_one", folder_.path());
    EXPECT_EQ(SubmitSeveral(server, 3), (std::vector<std::int32_t>{0, 0, 0}));
    const std::string received = server.Received();
    EXPECT_EQ(Count(received, "AUTH "), 3u) << received;
    for (const char* part : {"Subject: part 0", "Subject: part 1", "Subject: part 2"})
      EXPECT_EQ(Count(received, part), 1u) << received;
  }
  {
    // A 421 to MAIL FROM on the kept connection: dialled again.
    FakeMailServer server("smtp_421_on_second", folder_.path());
    EXPECT_EQ(SubmitSeveral(server, 2), (std::vector<std::int32_t>{0, 0}));
    const std::string received = server.Received();
    EXPECT_EQ(Count(received, "EHLO "), 2u) << received;
    EXPECT_EQ(Count(received, "Subject: part 1"), 1u) << received;
  }
  {
    // Cut after the data (every time): the server may have the message, so it is reported, not sent
    // again; the next message goes on a new connection.
    FakeMailServer server("smtp_cut_after_data", folder_.path());
    EXPECT_EQ(SubmitSeveral(server, 2),
              (std::vector<std::int32_t>{kErrMailNetworkFailure, kErrMailNetworkFailure}));
    const std::string received = server.Received();
    EXPECT_EQ(Count(received, "Subject: part 0"), 1u) << received;
    EXPECT_EQ(Count(received, "Subject: part 1"), 1u) << received;
    EXPECT_EQ(Count(received, "EHLO "), 2u) << received;
  }
  {
    // A refused recipient leaves the connection in step: RSET, then the next message on it.
    FakeMailServer server("smtp_rcpt_450", folder_.path());
    EXPECT_EQ(SubmitSeveral(server, 2), (std::vector<std::int32_t>{kErrMailFailure, kErrMailFailure}));
    const std::string received = server.Received();
    EXPECT_EQ(Count(received, "EHLO "), 1u) << received;
    EXPECT_EQ(Count(received, "RSET"), 1u) << received;
    EXPECT_EQ(Count(received, "DATA"), 0u) << received;
  }
}

}  // namespace
}  // namespace swmail
