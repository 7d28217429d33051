/*
 * Checks how mail programs are registered, read back, replaced and removed in the registry, and
 * how those steps move the installed mark and the default client. Each test works on its own
 * TempRegistry. Programs are written straight to that registry, while the installed and default
 * queries go through a factory made from it, so they see what the writes left. The order of calls
 * within a test matters, since later expectations build on entries made earlier.
 */
#include "swmail/mail_program.hpp"

#include <gtest/gtest.h>

#include "mail_test_support.hpp"
#include "registry_test_support.hpp"
#include "swmail/default_mail_client.hpp"
#include "swmail/error.hpp"

namespace swmail {
namespace {

using test::TempRegistry;
using testing::MaildirProgram;

// Gives a missing value a text of its own, so a test can tell it from one that is present but
// empty.
std::string Get(Registry& registry, const char* key, const char* name) {
  auto value = registry.GetValue(kHkeyLocalMachine, key, name);
  return value ? value->data : "<absent>";
}

TEST(MailProgram, AddingTheFirstProgramMarksTheMailLayerInstalledAndMakesItTheDefault) {
  TempRegistry registry;
  HostRegistryFactory factory = MakeHostRegistryFactory(*registry);
  EXPECT_FALSE(IsMapiInstalled(factory));
  AddMailProgram(*registry, MaildirProgram("Local Post", "/srv/post", "shop@example.org"));
  EXPECT_TRUE(IsMapiInstalled(factory));
  EXPECT_EQ(GetDefaultMailClient(factory), "Local Post");
  EXPECT_EQ(GetHostMailClient(factory), "Local Post");

  // A second program changes neither the mark nor the default.
  registry->SetValue(kHkeyLocalMachine, kMessagingSubsystemKey, kMapiValueName, {kRegSz, "0"});
  AddMailProgram(*registry, MaildirProgram("Second", "/srv/post", "office@example.org"));
  // The "0" planted above would be overwritten if adding a second program wrote the mark again.
  EXPECT_EQ(Get(*registry, kMessagingSubsystemKey, "MAPI"), "0");
  EXPECT_EQ(GetDefaultMailClient(factory), "Local Post");

  // The host's own entry wins over the machine's default.
  SetDefaultMailClient(factory, "Second");
  EXPECT_EQ(GetHostMailClient(factory), "Second");
}

TEST(MailProgram, ReadsBackWithTheCreatedCaseAndReplacesOnAddingAgain) {
  TempRegistry registry;
  MailProgramConfig config = MaildirProgram("Local Post", "/srv/post", "shop@example.org");
  config.values["Extra"] = "kept?";
  AddMailProgram(*registry, config);

  // The lookup ignores case, but the name comes back as it was created.
  auto read = ReadMailProgram(*registry, "local POST");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "Local Post");
  EXPECT_EQ(read->backend, "maildir");
  EXPECT_EQ(read->Value("postoffice"), "/srv/post");
  EXPECT_EQ(read->Value("ADDRESS"), "shop@example.org");
  EXPECT_EQ(read->Value("Backend"), "maildir");
  EXPECT_EQ(read->Value("missing"), "");

  AddMailProgram(*registry, MaildirProgram("Local Post", "/srv/other", "x@example.org"));
  read = ReadMailProgram(*registry, "Local Post");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Value("PostOffice"), "/srv/other");
  // Counted in the map because Value() returns "" for a missing name as well as for an empty
  // value. Adding again replaces the whole set of values instead of merging into it.
  EXPECT_EQ(read->values.count("Extra"), 0u);
  EXPECT_EQ(registry->SubkeyNames(kHkeyLocalMachine, kMailClientsKey),
            std::vector<std::string>{"Local Post"});

  EXPECT_FALSE(ReadMailProgram(*registry, "Nobody"));
  // A backslash separates registry key levels, so this name would point below the program's own
  // key.
  EXPECT_FALSE(ReadMailProgram(*registry, "Local Post\\deeper"));
  EXPECT_FALSE(ReadMailProgram(*registry, ""));
}

TEST(MailProgram, RefusesBadNamesAndPasswords) {
  TempRegistry registry;
  MailProgramConfig withPassword = MaildirProgram("P", "/srv", "a@b");
  withPassword.values["SmtpPassword"] = "secret";
  MailProgramConfig noBackend = MaildirProgram("Q", "/srv", "a@b");
  noBackend.backend.clear();
  // Registry key names hold at most 255 characters, so the name of 256 is one too long.
  for (const MailProgramConfig& bad :
       {MaildirProgram("", "/srv", "a@b"), MaildirProgram("A\\B", "/srv", "a@b"),
        MaildirProgram(" padded", "/srv", "a@b"), MaildirProgram(std::string(256, 'n'), "/srv", "a@b"),
        withPassword, noBackend}) {
    try {
      AddMailProgram(*registry, bad);
      // Does not end the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted " << bad.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), kErrInvalidArgument);
    }
  }
  // A refused program must leave nothing behind, neither a client key nor the installed mark.
  EXPECT_TRUE(registry->SubkeyNames(kHkeyLocalMachine, kMailClientsKey).empty());
  EXPECT_EQ(Get(*registry, kMessagingSubsystemKey, "MAPI"), "<absent>");
}

TEST(MailProgram, ValuesThatOnlySayWhereThePasswordIsAreAllowed) {
  TempRegistry registry;
  MailProgramConfig network = MaildirProgram("Net", "/srv", "a@b");
  network.backend = "imap";
  network.values["PasswordFile"] = "/home/shop/.swmail-password";
  network.values["passwordenv"] = "SHOP_MAIL_PASSWORD";
  AddMailProgram(*registry, network);
  const auto read = ReadMailProgram(*registry, "Net");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Value("PasswordFile"), "/home/shop/.swmail-password");
  EXPECT_EQ(read->Value("PasswordEnv"), "SHOP_MAIL_PASSWORD");
}

TEST(MailProgram, RemovingClearsTheEntriesThatNamedIt) {
  TempRegistry registry;
  HostRegistryFactory factory = MakeHostRegistryFactory(*registry);
  AddMailProgram(*registry, MaildirProgram("One", "/srv", "one@x"));
  AddMailProgram(*registry, MaildirProgram("Two", "/srv", "two@x"));
  // Sets the host's own entry only; the machine default stays "One", the first program added.
  SetDefaultMailClient(factory, "Two");

  EXPECT_TRUE(RemoveMailProgram(*registry, "two"));
  // The result tells whether a program was there to remove, so a repeat gives false.
  EXPECT_FALSE(RemoveMailProgram(*registry, "two"));
  EXPECT_EQ(Get(*registry, kMapiAppsKey, kHostExecutableName), "<absent>");
  EXPECT_EQ(GetDefaultMailClient(factory), "One");

  EXPECT_TRUE(RemoveMailProgram(*registry, "One"));
  EXPECT_EQ(GetDefaultMailClient(factory), "");
  // The installed mark outlasts the last program.
  EXPECT_TRUE(IsMapiInstalled(factory));
  EXPECT_FALSE(RemoveMailProgram(*registry, ""));
}

}  // namespace
}  // namespace swmail
