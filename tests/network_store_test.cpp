// The IMAP store against the loopback dovecot with a mailbox of 10,000 messages: the listing is complete,
// reading changes no flag (checked with Python's imaplib), and a delete removes exactly the messages named.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "mail_servers.hpp"
#include "mail_test_support.hpp"
#include "swmail/mail_backend.hpp"
#include "swmail/mail_program.hpp"

namespace swmail {
namespace {

using testing::MailServers;
namespace fs = std::filesystem;

constexpr const char* kHq = "hq@example.test";
constexpr const char* kHqPassword = "secret2";
constexpr int kMessages = 10000;

MailServers& Servers() {
  return *testing::SharedMailServers::Servers();
}

class NetworkStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SWMAIL_REQUIRE_MAIL_SERVERS();
    Servers().EmptyMailbox(kHq);
  }
  void TearDown() override {
    if (testing::SharedMailServers::Servers() != nullptr)
      Servers().EmptyMailbox(kHq);
  }

  MailProgramConfig Hq() {
    const fs::path password = folder_.path() / "password";
    testing::WriteFile(password, std::string(kHqPassword) + "\n");
    ::chmod(password.c_str(), 0600);
    MailProgramConfig config;
    config.name = "HQ";
    config.backend = "imap";
    config.values = {
        {"StoreUrl", "imaps://localhost:" + std::to_string(Servers().Port(MailServers::kImaps))},
        {"SubmitUrl", "smtps://localhost:" + std::to_string(Servers().Port(MailServers::kSmtps))},
        {"User", kHq},
        {"Address", kHq},
        {"PasswordFile", password.string()},
        {"CaFile", Servers().CaFile().string()}};
    return config;
  }

  // Runs one of the Python clients of the mailbox (`script` in the test folder, with `arguments`).
  std::string PythonClient(const std::string& script, const std::string& arguments = "") {
    return testing::RunCommand("IMAP_READER_PASSWORD='" + std::string(kHqPassword) + "' python3 '" +
                               SWMAIL_TEST_SOURCE_DIR + "/" + script + "' 127.0.0.1 " +
                               std::to_string(Servers().Port(MailServers::kImaps)) + " '" +
                               Servers().CaFile().string() + "' " + kHq + " " + arguments);
  }

  std::string Fill(int messages) {
    return testing::RunCommand("python3 '" + std::string(SWMAIL_TEST_SOURCE_DIR) + "/fill_maildir.py' '" +
                               Servers().Maildir(kHq).string() + "' " + std::to_string(messages));
  }

  // The flags of every message by UID, as Python's imaplib sees them.
  std::map<std::string, std::string> Flags() {
    std::istringstream lines(PythonClient("imap_flags.py"));
    std::map<std::string, std::string> flags;
    std::string uid, line;
    while (lines >> uid && std::getline(lines, line))
      flags[uid] = line.substr(line.find_first_not_of(' '));
    return flags;
  }

  testing::TempFolder folder_;
};

TEST_F(NetworkStoreTest, TenThousandMessagesListCompletelyAndOnlyTheDeleteChangesTheMailbox) {
  ASSERT_EQ(Fill(kMessages), std::to_string(kMessages) + "\n");
  const std::unique_ptr<MailBackend> backend = MakeMailBackend(Hq());
  backend->SignOn("", "");
  const std::vector<MailboxEntry> listed = backend->ListInbox();
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(kMessages));
  std::set<std::string> subjects;
  for (const MailboxEntry& entry : listed) {
    ASSERT_TRUE(entry.header.has_value()) << entry.id;
    subjects.insert(entry.header->substr(0, entry.header->find("\r\n")));
  }
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(subjects.count("Subject: fill 0") + subjects.count("Subject: fill 9999"), 2u);

  // Reading headers and whole messages marks nothing read.
  for (std::size_t i : {std::size_t{0}, std::size_t{4321}, std::size_t{9999}}) {
    EXPECT_NE(backend->FetchHeader(listed[i].id).find("Subject: fill "), std::string::npos);
    EXPECT_NE(backend->FetchMessage(listed[i].id).find("body of fill "), std::string::npos);
  }
  const std::map<std::string, std::string> before = Flags();
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [uid, flags] : before)
    ASSERT_EQ(flags.find("\\Seen"), std::string::npos) << uid << " " << flags;

  // A delete removes the message named and no other.
  const std::string gone = listed[4321].id.substr(listed[4321].id.find(':') + 1);
  backend->DeleteMessage(listed[4321].id);
  const std::map<std::string, std::string> after = Flags();
  EXPECT_EQ(after.size(), static_cast<std::size_t>(kMessages - 1));
  EXPECT_EQ(after.count(gone), 0u);
  EXPECT_EQ(backend->ListInbox().size(), static_cast<std::size_t>(kMessages - 1));
}

// Several messages deleted together go, and no other: not the one another client marked \Deleted (and may
// still unmark) either.
TEST_F(NetworkStoreTest, ADeleteOfSeveralMessagesRemovesThoseAloneAndLeavesAnotherClientsMark) {
  ASSERT_EQ(Fill(10), "10\n");
  const std::unique_ptr<MailBackend> backend = MakeMailBackend(Hq());
  backend->SignOn("", "");
  const std::vector<MailboxEntry> listed = backend->ListInbox();
  ASSERT_EQ(listed.size(), 10u);
  const auto uid = [&](std::size_t i) { return listed[i].id.substr(listed[i].id.find(':') + 1); };
  ASSERT_EQ(PythonClient("imap_mark.py", uid(5)), "marked\n");
  backend->DeleteMessages({listed[1].id, listed[2].id, listed[3].id, listed[7].id, listed[3].id});
  const std::map<std::string, std::string> after = Flags();
  EXPECT_EQ(after.size(), 6u);
  for (std::size_t i : {1, 2, 3, 7})
    EXPECT_EQ(after.count(uid(i)), 0u) << i;
  ASSERT_EQ(after.count(uid(5)), 1u);
  EXPECT_NE(after.at(uid(5)).find("\\Deleted"), std::string::npos) << after.at(uid(5));
  // Gone already counts as removed.
  backend->DeleteMessages({listed[1].id, listed[0].id});
  EXPECT_EQ(backend->ListInbox().size(), 5u);
}

}  // namespace
}  // namespace swmail
