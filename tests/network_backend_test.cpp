// The network mail backend against real servers on loopback (dovecot for IMAP and POP3, postfix for SMTP)
// and against peers that misbehave. The servers start once for this binary; see tests/CMakeLists.txt.
#include "swmail/network_backend.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fake_mail_peers.hpp"
#include "mail_servers.hpp"
#include "mail_test_support.hpp"
#include "mailwire/network_settings.hpp"
#include "mailwire/pop3_wire.hpp"
#include "mailwire/remote_store.hpp"
#include "mailwire/smtp_wire.hpp"
#include "swmail/cmail.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_backend.hpp"
#include "swmail/mail_controls.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/mail_program.hpp"

namespace swmail {
namespace {

using testing::CatchError;
using testing::MailServers;
using testing::TempFolder;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kStore = "store1@example.test";
constexpr const char* kStorePassword = "secret1";
constexpr const char* kHq = "hq@example.test";
constexpr const char* kHqPassword = "secret2";

// The servers of this binary (started once, see mail_servers.hpp).
MailServers* Servers() {
  return testing::SharedMailServers::Servers();
}

std::string Url(const char* scheme, int offset, const char* host = "localhost") {
  return std::string(scheme) + "://" + host + ":" + std::to_string(Servers()->Port(offset));
}

// Writes `password` into an owner-only file of `folder`.
std::string PasswordFile(const TempFolder& folder, const std::string& password, mode_t mode = 0600) {
  const fs::path path = folder.Path() / ("password-" + std::to_string(std::rand()));
  testing::WriteFile(path, password + "\n");
  ::chmod(path.c_str(), mode);
  return path.string();
}

class NetworkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SWMAIL_REQUIRE_MAIL_SERVERS();
    Servers()->EmptyMailbox(kHq);
    Servers()->EmptyMailbox(kStore);
  }

  // An e-mail program of the account `user`, reading over `store` and sending over submission (587).
  MailProgramConfig Program(const std::string& backend, const std::string& store, const std::string& user,
                            const std::string& password) {
    MailProgramConfig config;
    config.name = "Test " + backend;
    config.backend = backend;
    config.values["StoreUrl"] = store;
    config.values["SubmitUrl"] = Url("smtp", MailServers::kSubmission);
    config.values["User"] = user;
    config.values["Address"] = user;
    config.values["PasswordFile"] = PasswordFile(folder_, password);
    config.values["CaFile"] = Servers()->CaFile().string();
    config.values["ConnectTimeout"] = "3";
    config.values["IdleTimeout"] = "3";
    return config;
  }
  MailProgramConfig Hq(const std::string& backend = "imap", const std::string& store = "") {
    return Program(backend, store.empty() ? Url("imaps", MailServers::kImaps) : store, kHq, kHqPassword);
  }
  // One way to a server, for a table of cases: HQ's program with `backend` and `store` (the IMAPS server
  // when ""), and with `submit` as its submission URL when that is not "".
  struct Route {
    const char* what;
    std::string backend;
    std::string store;
    std::string submit;
  };
  MailProgramConfig Hq(const Route& route) {
    MailProgramConfig config = Hq(route.backend, route.store);
    if (!route.submit.empty())
      config.values["SubmitUrl"] = route.submit;
    return config;
  }
  MailProgramConfig Shop() {
    return Program("imap", Url("imaps", MailServers::kImaps), kStore, kStorePassword);
  }

  static std::unique_ptr<MailBackend> SignedOn(const MailProgramConfig& config) {
    std::unique_ptr<MailBackend> backend = MakeMailBackend(config);
    backend->SignOn("", "");
    return backend;
  }

  // Sends a plain message from the shop to head office through the backend and waits for its delivery.
  void Deliver(const std::string& subject, const std::string& body) {
    const int before = Servers()->MessageCount(kHq);
    const std::unique_ptr<MailBackend> shop = SignedOn(Shop());
    shop->SubmitMessage({kStore, {kHq}}, "From: " + std::string(kStore) + "\nTo: " + kHq +
                                             "\nSubject: " + subject + "\n\n" + body);
    ASSERT_TRUE(Servers()->WaitForCount(kHq, before + 1)) << "not delivered: " << subject;
  }

  TempFolder folder_;
};

// What the independent reader (Python's imaplib and email) finds in head office's inbox.
struct ReadMessage {
  std::string subject;
  std::string body;
  std::vector<std::pair<std::string, std::string>> attachments;
};

std::string FromHex(const std::string& hex) {
  std::string bytes;
  if (hex == "-")
    return bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::vector<ReadMessage> ReadWithPython(const std::string& account, const std::string& password) {
  const std::string command = "IMAP_READER_PASSWORD='" + password + "' python3 '" + SWMAIL_TEST_SOURCE_DIR +
                              "/imap_reader.py' 127.0.0.1 " +
                              std::to_string(Servers()->Port(MailServers::kImaps)) + " '" +
                              Servers()->CaFile().string() + "' " + account;
  std::istringstream lines(testing::RunCommand(command));
  std::vector<ReadMessage> messages;
  std::string word;
  while (lines >> word) {
    if (word == "MESSAGE") {
      std::string uid;
      lines >> uid;
      messages.emplace_back();
    } else if (messages.empty()) {
      break;
    } else if (word == "SUBJECT" || word == "BODY") {
      std::string hex;
      lines >> hex;
      (word == "SUBJECT" ? messages.back().subject : messages.back().body) = FromHex(hex);
    } else if (word == "ATTACHMENT") {
      std::string name, bytes;
      lines >> name >> bytes;
      messages.back().attachments.emplace_back(FromHex(name), FromHex(bytes));
    }
  }
  return messages;
}

void ExpectNoSecret(const Error& error) {
  for (const char* secret : {kStorePassword, kHqPassword, "wrong-password-77"}) {
    EXPECT_EQ(error.Description().find(secret), std::string::npos) << error.Description();
  }
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------------------
// Settings

TEST(NetworkSettingsTest, UnusableSettingsAreLoginFailuresNamingTheValue) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> change;
    std::string backend;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no store", {{"StoreUrl", ""}}, "imap", "\"StoreUrl\""},
      {"no submission", {{"SubmitUrl", ""}}, "imap", "\"SubmitUrl\""},
      {"no address", {{"Address", ""}}, "imap", "\"Address\""},
      {"bad address", {{"Address", "not an address"}}, "imap", "\"Address\""},
      {"POP3 URL for IMAP", {{"StoreUrl", "pop3s://mail.example.test"}}, "imap", "imap://, imaps://"},
      {"IMAP URL for POP3", {{"StoreUrl", "imaps://mail.example.test"}}, "pop3", "pop3://, pop3s://"},
      {"web URL for submission", {{"SubmitUrl", "https://mail.example.test"}}, "imap", "smtp://, smtps://"},
      {"password in the URL",
       {{"StoreUrl", "imaps://hq:hunter2@mail.example.test"}},
       "imap",
       "user name or password"},
      {"plaintext to another machine", {{"AllowPlaintext", "1"}}, "imap", "loopback"},
      {"plaintext to a name that looks like loopback",
       {{"AllowPlaintext", "1"}, {"StoreUrl", "imap://127.0.0.1.example.test"}},
       "imap",
       "loopback"},
      {"timeout not a number", {{"IdleTimeout", "soon"}}, "imap", "\"IdleTimeout\""},
      {"timeout of zero", {{"ConnectTimeout", "0"}}, "imap", "\"ConnectTimeout\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MailProgramConfig config;
    config.name = "Head office";
    config.backend = c.backend;
    config.values = {{"StoreUrl", "imaps://mail.example.test"},
                     {"SubmitUrl", "smtp://mail.example.test:587"},
                     {"User", "hq"},
                     {"Address", "hq@example.test"},
                     {"PasswordEnv", "SWMAIL_TEST_NO_SUCH_VARIABLE"}};
    for (const auto& [name, value] : c.change)
      config.values[name] = value;
    const Error error = CatchError([&] { MakeMailBackend(config); });
    EXPECT_EQ(error.Number(), kErrMailLoginFailure);
    EXPECT_NE(error.Description().find(c.expected), std::string::npos) << error.Description();
    EXPECT_EQ(error.Description().find("hunter2"), std::string::npos) << error.Description();
  }
}

TEST(NetworkSettingsTest, PlaintextIsAllowedOnlyForLoopbackAndBackendNamesIgnoreCase) {
  MailProgramConfig config;
  config.name = "Local";
  config.backend = "IMAP";
  config.values = {{"StoreUrl", "imap://127.0.0.1:1143"},
                   {"SubmitUrl", "smtp://localhost:1025"},
                   {"Address", "hq@example.test"},
                   {"AllowPlaintext", "1"}};
  EXPECT_NE(MakeMailBackend(config), nullptr);
  config.backend = "Pop3";
  config.values["StoreUrl"] = "pop3://[::1]:1110";
  EXPECT_NE(MakeMailBackend(config), nullptr);
}

TEST_F(NetworkBackendTest, PasswordComesFromTheSignOnTheOwnerOnlyFileOrTheEnvironment) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> values;
    std::string sign_on_password;
    std::int32_t expected;  // 0: signs on
    const char* text;
  };
  ::setenv("SWMAIL_TEST_HQ_PASSWORD", kHqPassword, 1);
  ::unsetenv("SWMAIL_TEST_UNSET_PASSWORD");
  const std::vector<Case> cases = {
      {"owner-only file", {{"PasswordFile", PasswordFile(folder_, kHqPassword)}}, "", 0, ""},
      {"file others can read",
       {{"PasswordFile", PasswordFile(folder_, kHqPassword, 0644)}},
       "",
       kErrMailLoginFailure,
       "others"},
      {"file the group can read",
       {{"PasswordFile", PasswordFile(folder_, kHqPassword, 0640)}},
       "",
       kErrMailLoginFailure,
       "others"},
      {"missing file",
       {{"PasswordFile", (folder_.Path() / "none").string()}},
       "",
       kErrMailLoginFailure,
       "none"},
      {"environment", {{"PasswordFile", ""}, {"PasswordEnv", "SWMAIL_TEST_HQ_PASSWORD"}}, "", 0, ""},
      {"unset variable",
       {{"PasswordFile", ""}, {"PasswordEnv", "SWMAIL_TEST_UNSET_PASSWORD"}},
       "",
       kErrMailLoginFailure,
       "SWMAIL_TEST_UNSET_PASSWORD"},
      {"no source at all", {{"PasswordFile", ""}}, "", kErrMailLoginFailure, "\"PasswordFile\""},
      {"sign-on password wins over an unreadable file",
       {{"PasswordFile", PasswordFile(folder_, "not-it", 0644)}},
       kHqPassword,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MailProgramConfig config = Hq();
    for (const auto& [name, value] : c.values)
      config.values[name] = value;
    const std::unique_ptr<MailBackend> backend = MakeMailBackend(config);
    if (c.expected == 0) {
      backend->SignOn("", c.sign_on_password);
      EXPECT_TRUE(backend->ListInbox().empty());
    } else {
      const Error error = CatchError([&] { backend->SignOn("", c.sign_on_password); });
      EXPECT_EQ(error.Number(), c.expected);
      EXPECT_NE(error.Description().find(c.text), std::string::npos) << error.Description();
      ExpectNoSecret(error);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Reading and deleting

struct StoreCase {
  const char* name;
  const char* backend;
  const char* scheme;
  int port;
};

class StoreTest : public NetworkBackendTest, public ::testing::WithParamInterface<StoreCase> {};

// Lists in the order received, reads subjects from the header alone, fetches bodies, and deletes by identity
// while another session changes the mailbox, so that numbers by position would pick the wrong message.
TEST_P(StoreTest, ListsReadsAndDeletesByIdentityWhileTheMailboxChanges) {
  const StoreCase& c = GetParam();
  for (const char* subject : {"first", "second", "third"})
    Deliver(subject, std::string("body of ") + subject);
  const MailProgramConfig config = Hq(c.backend, Url(c.scheme, c.port));
  const std::unique_ptr<MailBackend> reader = SignedOn(config);

  const std::vector<MailboxEntry> listed = reader->ListInbox();
  ASSERT_EQ(listed.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& [subject, entry] : std::vector<std::pair<const char*, MailboxEntry>>{
           {"first", listed[0]}, {"second", listed[1]}, {"third", listed[2]}}) {
    ids.push_back(entry.id);
    const std::string header = entry.header ? *entry.header : reader->FetchHeader(entry.id);
    EXPECT_NE(header.find(std::string("Subject: ") + subject), std::string::npos) << header;
    EXPECT_EQ(header.find("body of"), std::string::npos) << "the header came with the body";
  }

  // Another client removes the first message; the ids of the others still name the same messages.
  const std::unique_ptr<MailBackend> other = SignedOn(config);
  other->DeleteMessage(other->ListInbox().front().id);
  other->SignOff();
  EXPECT_NE(reader->FetchMessage(ids[1]).find("body of second"), std::string::npos);
  reader->DeleteMessage(ids[2]);
  reader->DeleteMessage(ids[0]);  // gone already: counts as removed

  const Error gone = CatchError([&] { reader->FetchMessage(ids[2]); });
  EXPECT_EQ(gone.Number(), kErrMailInvalidMessage) << gone.Description();
  const std::vector<MailboxEntry> left = reader->ListInbox();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, ids[1]);
  reader->SignOff();
  EXPECT_TRUE(Servers()->WaitForCount(kHq, 1));
  EXPECT_EQ(CatchError([&] { reader->ListInbox(); }).Number(), kErrMailNoSession);
}

// A session kept open across calls sees mail that arrived after it listed the inbox.
TEST_P(StoreTest, NewMailIsSeenOnASessionKeptOpen) {
  const StoreCase& c = GetParam();
  const std::unique_ptr<MailBackend> reader = SignedOn(Hq(c.backend, Url(c.scheme, c.port)));
  EXPECT_TRUE(reader->ListInbox().empty());
  Deliver("late", "body of late");
  EXPECT_EQ(reader->ListInbox().size(), 1u);
  Deliver("later", "body of later");
  const std::vector<MailboxEntry> listed = reader->ListInbox();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_NE(reader->FetchMessage(listed[1].id).find("body of later"), std::string::npos);
  reader->DeleteMessage(listed[0].id);
  const std::vector<MailboxEntry> left = reader->ListInbox();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, listed[1].id);
}

INSTANTIATE_TEST_SUITE_P(Servers, StoreTest,
                         ::testing::Values(StoreCase{"ImapStartTls", "imap", "imap", MailServers::kImap},
                                           StoreCase{"Imaps", "imap", "imaps", MailServers::kImaps},
                                           StoreCase{"Pop3StartTls", "pop3", "pop3", MailServers::kPop3},
                                           StoreCase{"Pop3s", "pop3", "pop3s", MailServers::kPop3s}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------
// Sending through the mail controls (GMime builds the message), checked with an independent reader

std::string RandomBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes)
    byte = static_cast<char>(random());
  return bytes;
}

class SendTest : public NetworkBackendTest, public ::testing::WithParamInterface<StoreCase> {
 protected:
  // Sends one message from the shop to head office through the controls.
  void Send(const std::string& subject, const std::string& note,
            const std::vector<std::pair<std::string, std::string>>& attachments) {
    MailProgramConfig config = Shop();
    config.values["SubmitUrl"] = Url(GetParam().scheme, GetParam().port);
    MAPISession session([config] { return MakeMailBackend(config); });
    session.SignOn();
    MAPIMessages messages(folder_.Path() / "work");
    messages.SetSessionID(session.SessionID());
    messages.Compose();
    messages.SetMsgSubject(subject);
    messages.SetMsgNoteText(note);
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      const fs::path file = folder_.Path() / ("attachment" + std::to_string(i));
      testing::WriteFile(file, attachments[i].second);
      messages.SetAttachmentIndex(static_cast<std::int32_t>(i));
      messages.SetAttachmentPathName(file.string());
      messages.SetAttachmentName(attachments[i].first);
    }
    messages.SetRecipIndex(0);
    messages.SetRecipAddress(std::string("SMTP:") + kHq);
    messages.ResolveName();
    messages.Send(false);
    session.SignOff();
  }
};

TEST_P(SendTest, MessagesArriveWholeAsAnotherReaderSeesThem) {
  // Lines of a lone dot must not end the message early.
  const std::string note = "Hello head office,\n.\n..two dots\nlast line";
  Send("Weekly figures", note, {});
  const std::string binary = testing::BinaryBytes();
  const std::string large = RandomBytes(300000);
  Send("Two attachments", "", {{"figures.bin", binary}, {"stock.dat", large}});
  ASSERT_TRUE(Servers()->WaitForCount(kHq, 2));

  const std::vector<ReadMessage> read = ReadWithPython(kHq, kHqPassword);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].subject, "Weekly figures");
  // The reader sees the text with SMTP's line ends.
  EXPECT_EQ(read[0].body, "Hello head office,\r\n.\r\n..two dots\r\nlast line");
  EXPECT_TRUE(read[0].attachments.empty());
  EXPECT_EQ(read[1].subject, "Two attachments");
  EXPECT_EQ(read[1].body, "");
  ASSERT_EQ(read[1].attachments.size(), 2u);
  EXPECT_EQ(read[1].attachments[0].first, "figures.bin");
  EXPECT_EQ(read[1].attachments[0].second, binary);
  EXPECT_EQ(read[1].attachments[1].first, "stock.dat");
  EXPECT_EQ(read[1].attachments[1].second, large);
}

INSTANTIATE_TEST_SUITE_P(Submission, SendTest,
                         ::testing::Values(StoreCase{"StartTls", "", "smtp", MailServers::kSubmission},
                                           StoreCase{"Smtps", "", "smtps", MailServers::kSmtps}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkBackendTest, UnknownRecipientIsRefusedWithTheServersReplyAndNothingIsSent) {
  const std::unique_ptr<MailBackend> shop = SignedOn(Shop());
  EXPECT_TRUE(shop->ResolveRecipient("nobody@example.test"));  // any valid address resolves
  EXPECT_FALSE(shop->ResolveRecipient("head office"));
  const Error error = CatchError([&] {
    shop->SubmitMessage({kStore, {kHq, "nobody@example.test"}}, "Subject: lost\n\ntext\n");
  });
  EXPECT_EQ(error.Number(), kErrMailUnknownRecipient);
  EXPECT_NE(error.Description().find("550"), std::string::npos) << error.Description();
  EXPECT_NE(error.Description().find("nobody@example.test"), std::string::npos) << error.Description();
  ExpectNoSecret(error);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Servers()->MessageCount(kHq), 0) << "a refused transaction delivered to the other recipient";
}

// ---------------------------------------------------------------------------------------------------------
// TLS

TEST_F(NetworkBackendTest, CertificateThatDoesNotVerifyIsAFailureNeverAFallback) {
  const std::vector<Route> cases = {
      {"IMAPS", "imap", Url("imaps", MailServers::kImaps), ""},
      {"IMAP STARTTLS", "imap", Url("imap", MailServers::kImap), ""},
      {"POP3S", "pop3", Url("pop3s", MailServers::kPop3s), ""},
      {"SMTP STARTTLS", "imap", "", Url("smtp", MailServers::kSubmission)},
      {"SMTPS", "imap", "", Url("smtps", MailServers::kSmtps)},
  };
  for (const Route& c : cases) {
    SCOPED_TRACE(c.what);
    MailProgramConfig config = Hq(c);
    config.values.erase("CaFile");
    Error error(0, "", "");
    if (c.submit.empty()) {
      error = CatchError([&] { SignedOn(config); });
    } else {
      const mail::NetworkSettings settings = mail::ReadNetworkSettings(config);
      mail::Credentials credentials;
      credentials.user = kHq;
      credentials.password = kHqPassword;
      error = CatchError([&] {
        mail::SubmitBySmtp(settings, credentials, {kHq, {kHq}}, "Subject: unverified\n\ntext\n");
      });
    }
    EXPECT_EQ(error.Number(), kErrMailNetworkFailure);
    EXPECT_NE(error.Description().find("certificate"), std::string::npos) << error.Description();
    ExpectNoSecret(error);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Servers()->MessageCount(kHq), 0);
}

// A server that offers no STARTTLS: refused unless "AllowPlaintext" is set (loopback only); then its own
// refusal of the transaction comes back with its reply.
TEST_F(NetworkBackendTest, PlainUrlNeedsStartTlsUnlessPlaintextIsAllowed) {
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "plaintext allowed" : "STARTTLS required");
    testing::PlainSmtpServer server;
    MailProgramConfig config = Shop();
    config.values["SubmitUrl"] = "smtp://127.0.0.1:" + std::to_string(server.port());
    config.values["AllowPlaintext"] = allow ? "1" : "0";
    const std::unique_ptr<MailBackend> shop = SignedOn(config);
    const Error error = CatchError([&] {
      shop->SubmitMessage({kStore, {kHq}}, "Subject: in clear\n\ntext\n");
    });
    const std::string heard = server.Received();
    if (allow) {
      EXPECT_EQ(error.Number(), kErrMailFailure);
      EXPECT_NE(error.Description().find("554 no transactions here"), std::string::npos)
          << error.Description();
      EXPECT_NE(heard.find("MAIL FROM:<store1@example.test>"), std::string::npos) << heard;
    } else {
      EXPECT_EQ(error.Number(), kErrMailNetworkFailure);
      EXPECT_NE(error.Description().find("no secure connection"), std::string::npos) << error.Description();
      EXPECT_EQ(heard.find("MAIL FROM"), std::string::npos) << heard;
    }
    EXPECT_EQ(heard.find("AUTH"), std::string::npos) << heard;
    ExpectNoSecret(error);
  }
}

TEST(NetworkWireTest, LineEndsBecomeCrlfAndTheHeaderBlockEndsAtTheFirstEmptyLine) {
  const std::vector<std::pair<std::string, std::string>> line_ends = {
      {"a\nb\n", "a\r\nb\r\n"},   {"a\r\nb", "a\r\nb"}, {"a\rb\r", "a\r\nb\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb"}, {"\n\n", "\r\n\r\n"}, {"", ""},
  };
  for (const auto& [in, out] : line_ends)
    EXPECT_EQ(mail::WithCrlfLineEnds(in), out) << in;
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Subject: x\r\n\r\nbody\r\n\r\nmore", "Subject: x\r\n\r\n"},
      {"Subject: x\n\nbody", "Subject: x\n\n"},
      {"Subject: x\r\nTo: y\r\n", "Subject: x\r\nTo: y\r\n"},
  };
  for (const auto& [in, out] : headers)
    EXPECT_EQ(mail::HeaderBlock(in), out) << in;
}

// ---------------------------------------------------------------------------------------------------------
// Servers that go away or say nothing

TEST_F(NetworkBackendTest, ServerThatGoesAwayMidSendIsAFailureAndDeliversNothing) {
  struct Case {
    const char* what;
    std::size_t cut_after;
    bool stall;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"passes everything", SIZE_MAX, false, true},
      {"closes part way", 40000, false, false},
      {"stops taking data part way", 40000, true, false},
  };
  std::string body;
  for (int line = 0; line < 5000; ++line)
    body += std::string(70, static_cast<char>('a' + line % 26)) + "\n";
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::CuttingProxy proxy(Servers()->Port(MailServers::kSmtps), c.cut_after, c.stall);
    MailProgramConfig config = Shop();
    config.values["SubmitUrl"] = "smtps://127.0.0.1:" + std::to_string(proxy.port());
    config.values["IdleTimeout"] = "2";
    const std::unique_ptr<MailBackend> shop = SignedOn(config);
    const auto start = Clock::now();
    const std::string message = "Subject: " + std::string(c.what) + "\n\n" + body;
    if (c.delivered) {
      shop->SubmitMessage({kStore, {kHq}}, message);
      ++expected;
      EXPECT_TRUE(Servers()->WaitForCount(kHq, expected));
      continue;
    }
    const Error error = CatchError([&] { shop->SubmitMessage({kStore, {kHq}}, message); });
    EXPECT_EQ(error.Number(), kErrMailNetworkFailure) << error.Description();
    EXPECT_LT(SecondsSince(start), 8.0) << "the idle timeout of 2 s did not end the send";
  }
  // The proxies have closed every connection: the server has dropped what it got of the cut messages.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Servers()->MessageCount(kHq), expected);
}

TEST_F(NetworkBackendTest, SilentServerEndsWithinTheConnectTimeout) {
  testing::SilentServer silent;
  const std::string address = "127.0.0.1:" + std::to_string(silent.Port());
  const std::vector<Route> cases = {
      {"IMAP sign-on", "imap", "imap://" + address, ""},
      {"IMAPS sign-on", "imap", "imaps://" + address, ""},
      {"POP3 sign-on", "pop3", "pop3://" + address, ""},
      {"SMTP send", "imap", "", "smtp://" + address},
  };
  for (const Route& c : cases) {
    SCOPED_TRACE(c.what);
    MailProgramConfig config = Hq(c);
    config.values["ConnectTimeout"] = "1";
    const auto start = Clock::now();
    const Error error = CatchError([&] {
      const std::unique_ptr<MailBackend> backend = SignedOn(config);
      backend->SubmitMessage({kHq, {kHq}}, "Subject: silence\n\ntext\n");
    });
    EXPECT_EQ(error.Number(), kErrMailNetworkFailure) << error.Description();
    EXPECT_LT(SecondsSince(start), 5.0);
  }
}

// ---------------------------------------------------------------------------------------------------------
// The mail session of CMail over the servers: the shop's own e-mail program is a network one.

class NetworkSessionTest : public NetworkBackendTest {
 protected:
  // A CMail whose host uses `program` (installed as "Shop mail" in a registry of its own).
  std::unique_ptr<CMail> MakeMail(MailProgramConfig program) {
    program.name = "Shop mail";
    registry_ = std::make_shared<Registry>(folder_.Path() / "registry.db");
    AddMailProgram(*registry_, program);
    CMailEnvironment env;
    env.workFolder = folder_.Path() / "work";
    env.registry = registry_;
    env.waiter = waiter_;
    auto mail = std::make_unique<CMail>(std::move(env));
    mail->SetSettings(
        std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, "Shop mail")));
    mail->Listeners().OnError = [this](const std::string& text) { log_.push_back("error: " + text); };
    mail->Listeners().OnStatusMsg = [this](const std::string& text) { log_.push_back("status: " + text); };
    return mail;
  }

  bool Logged(const std::string& line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  void ExpectNoSecretLogged() const {
    for (const std::string& line : log_) {
      for (const char* secret : {kStorePassword, kHqPassword, "wrong-password-77"})
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  std::shared_ptr<Registry> registry_;
  std::shared_ptr<RecordingWaiter> waiter_ = std::make_shared<RecordingWaiter>();
  std::vector<std::string> log_;
};

TEST_F(NetworkSessionTest, SessionIsReusedForMessagesWithAndWithoutAttachmentsThenClosed) {
  const std::string binary = testing::BinaryBytes();
  testing::WriteFile(folder_.Path() / "a.bin", binary);
  testing::WriteFile(folder_.Path() / "b.txt", "stock list\n");
  auto mail = MakeMail(Shop());
  ASSERT_TRUE(mail->EstablishSession("", ""));
  std::string body = "Plain text\nno attachment\n", error;
  EXPECT_TRUE(mail->SendMAPIMessageDirect(kHq, "No attachment", body, {}, {}, error)) << error;
  std::string empty;
  EXPECT_TRUE(mail->SendMAPIMessageDirect(
      kHq, "Two attachments", empty, BoundedArray<std::string>(0, {"sales.bin", "stock.txt"}),
      BoundedArray<std::string>(0,
                                {(folder_.Path() / "a.bin").string(), (folder_.Path() / "b.txt").string()}),
      error))
      << error;
  EXPECT_EQ(empty, "  ");
  EXPECT_FALSE(mail->CloseNetworkConnections());
  EXPECT_EQ(log_,
            (std::vector<std::string>{
                "status: Establishing new mail client MAPI session",
                "status: Mail client MAPI session already established", "status: Mail posted: No attachment",
                "status: Mail client MAPI session already established",
                "status: Mail posted: Two attachments", "status: Logging off mail client MAPI session"}));

  ASSERT_TRUE(Servers()->WaitForCount(kHq, 2));
  const std::vector<ReadMessage> read = ReadWithPython(kHq, kHqPassword);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].subject, "No attachment");
  EXPECT_EQ(read[0].body, "Plain text\r\nno attachment\r\n");  // as it travels
  EXPECT_TRUE(read[0].attachments.empty());
  EXPECT_EQ(read[1].body, "  ");
  ASSERT_EQ(read[1].attachments.size(), 2u);
  EXPECT_EQ(read[1].attachments[0], (std::pair<std::string, std::string>{"sales.bin", binary}));
  EXPECT_EQ(read[1].attachments[1], (std::pair<std::string, std::string>{"stock.txt", "stock list\n"}));
}

TEST_F(NetworkSessionTest, SetUpTestSendsItsMessageThroughTheServers) {
  auto mail = MakeMail(Shop());
  std::vector<std::string> steps;
  mail->Listeners().OnTestSettingsExecute = [&steps](std::int32_t step, std::int32_t status,
                                                     const std::string& error) {
    steps.push_back(std::to_string(step) + "," + std::to_string(status) + error);
  };
  EXPECT_TRUE(mail->TestMailClient(mail->Settings(), kHq, "Set-up check"));
  EXPECT_EQ(steps, (std::vector<std::string>{"1,1", "1,2", "2,1", "2,2", "5,1", "5,2", "6,1", "6,2"}));
  EXPECT_EQ(log_, (std::vector<std::string>{"status: Establishing new mail client MAPI session",
                                            "status: Logging off mail client MAPI session"}));
  ExpectNoSecretLogged();

  ASSERT_TRUE(Servers()->WaitForCount(kHq, 1));
  const std::vector<ReadMessage> read = ReadWithPython(kHq, kHqPassword);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].subject, "Norvale Shopwright Test Message");
  EXPECT_EQ(read[0].body, "Set-up check\r\n\r\n");
  EXPECT_EQ(read[0].attachments, (std::vector<std::pair<std::string, std::string>>{{"Test data file", ""}}));
}

TEST_F(NetworkSessionTest, UnknownRecipientFailsWithTheServersReply) {
  auto mail = MakeMail(Shop());
  std::string body = "text", error;
  EXPECT_FALSE(mail->SendMAPIMessageDirect("nobody@example.test", "Lost", body, {}, {}, error));
  EXPECT_NE(error.find("550"), std::string::npos) << error;
  EXPECT_TRUE(Logged("error: " + error));
  EXPECT_FALSE(Logged("status: Mail posted: Lost"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Servers()->MessageCount(kHq), 0);
  ExpectNoSecretLogged();
}

TEST_F(NetworkSessionTest, CertificateThatDoesNotVerifyFailsTheSignOn) {
  MailProgramConfig program = Shop();
  program.values.erase("CaFile");
  auto mail = MakeMail(program);
  std::string body = "text", error;
  EXPECT_FALSE(mail->SendMAPIMessageDirect(kHq, "Unsafe", body, {}, {}, error));
  EXPECT_EQ(error.rfind("Failed to login to email client application. ", 0), 0u) << error;
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_[0].find("certificate"), std::string::npos) << log_[0];
  EXPECT_EQ(waiter_->Waits(), (std::vector<std::int32_t>{500}));
  EXPECT_FALSE(mail->SessionControl().Established());
}

TEST_F(NetworkSessionTest, ServerThatGoesAwayMidSendFailsAndDeliversNothing) {
  testing::CuttingProxy proxy(Servers()->Port(MailServers::kSmtps), 20000, false);
  MailProgramConfig program = Shop();
  program.values["SubmitUrl"] = "smtps://127.0.0.1:" + std::to_string(proxy.port());
  program.values["IdleTimeout"] = "2";
  const std::string large(300000, 'x');
  testing::WriteFile(folder_.Path() / "large.dat", large);
  auto mail = MakeMail(program);
  std::string body = "text", error;
  const auto start = Clock::now();
  EXPECT_FALSE(mail->SendMAPIMessageDirect(
      kHq, "Cut off", body, BoundedArray<std::string>(0, {"large.dat"}),
      BoundedArray<std::string>(0, {(folder_.Path() / "large.dat").string()}), error));
  EXPECT_LT(SecondsSince(start), 8.0);
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(Logged("error: " + error));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Servers()->MessageCount(kHq), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Wrong credentials. Last in this binary (parameterized suites run after the others, in the order written):
// after a failed log-in dovecot holds up the next one from the same address for about 4 s.

class WrongPasswordTest : public NetworkBackendTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(WrongPasswordTest, IsALoginFailureThatNeverShowsThePassword) {
  const StoreCase& c = GetParam();
  MailProgramConfig config = c.backend[0] != '\0' ? Hq(c.backend, Url(c.scheme, c.port)) : Hq();
  // Room for dovecot's penalty after the previous case.
  config.values["ConnectTimeout"] = "10";
  config.values["IdleTimeout"] = "10";
  Error error(0, "", "");
  if (c.backend[0] != '\0') {
    const std::unique_ptr<MailBackend> backend = MakeMailBackend(config);
    error = CatchError([&] { backend->SignOn("", "wrong-password-77"); });
    EXPECT_EQ(CatchError([&] { backend->ListInbox(); }).Number(), kErrMailNoSession);
  } else {
    // Submission checks the password itself (postfix asks dovecot).
    config.values["SubmitUrl"] = Url(c.scheme, c.port);
    const mail::NetworkSettings settings = mail::ReadNetworkSettings(config);
    mail::Credentials credentials;
    credentials.user = kHq;
    credentials.password = "wrong-password-77";
    error = CatchError([&] {
      mail::SubmitBySmtp(settings, credentials, {kHq, {kHq}}, "Subject: x\n\ntext\n");
    });
  }
  EXPECT_EQ(error.Number(), kErrMailLoginFailure) << error.Description();
  EXPECT_NE(error.Description().find("refused the user name or password"), std::string::npos)
      << error.Description();
  ExpectNoSecret(error);
}

INSTANTIATE_TEST_SUITE_P(Servers, WrongPasswordTest,
                         ::testing::Values(StoreCase{"Imap", "imap", "imaps", MailServers::kImaps},
                                           StoreCase{"Pop3", "pop3", "pop3s", MailServers::kPop3s},
                                           StoreCase{"Submission", "", "smtp", MailServers::kSubmission}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same for a whole mail session; after the cases above, for the same reason.
class WrongPasswordSessionTest : public NetworkSessionTest,
                                 public ::testing::WithParamInterface<const char*> {};

TEST_P(WrongPasswordSessionTest, SignOnFailsWithTheLoginTextAndNoSecret) {
  MailProgramConfig program = Shop();
  program.values["PasswordFile"] = PasswordFile(folder_, "wrong-password-77");
  program.values["ConnectTimeout"] = "10";
  program.values["IdleTimeout"] = "10";
  auto mail = MakeMail(program);
  EXPECT_FALSE(mail->EstablishSession("", ""));
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0].rfind("error: Failed to login to email client application. ", 0), 0u) << log_[0];
  EXPECT_NE(log_[0].find("refused the user name or password"), std::string::npos) << log_[0];
  ExpectNoSecretLogged();
  std::string body = "text", error;
  EXPECT_FALSE(mail->SendMAPIMessageDirect(kHq, "Never", body, {}, {}, error));
  EXPECT_EQ(Servers()->MessageCount(kHq), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, WrongPasswordSessionTest, ::testing::Values("Imaps"));

}  // namespace
}  // namespace swmail
