/*
 * Checks the operations that read, set and repair the mail client entries in the registry, and the
 * test for Windows 7 or later. Each registry operation gets a factory and asks it for an object to
 * work through; the fixture's factory wraps a real temporary registry and counts objects and
 * writes, so a test sees both what is stored and whether a write took place. Later tests hand over
 * factories that are empty, give nothing, refuse writes or open a read-only file, to see how
 * failures come out. The version tests replace the platform call in the same way.
 */
#include "swmail/default_mail_client.hpp"

#include <gtest/gtest.h>

#include "registry_test_support.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_program.hpp"

namespace swmail {
namespace {

using test::TempRegistry;

// Counts the registry objects made and the writes they do, over a real registry.
class CountingRegistry : public HostRegistry {
 public:
  // The counter belongs to the fixture and is held by reference, because a new object is made for
  // each operation and a count of its own would be lost with it.
  CountingRegistry(Registry& registry, int& writes) : inner_(registry), writes_(writes) {}
  void WriteValue(RegKey root, const std::string& keyPath, const std::string& valueName, const Variant& value,
                  std::int32_t kind) override {
    // Counted before the real write, so an attempt that fails is counted too.
    ++writes_;
    EXPECT_EQ(kind, kRegSz);
    inner_.WriteValue(root, keyPath, valueName, value, kind);
  }
  Variant ReadValue(RegKey root, const std::string& keyPath, const std::string& valueName,
                    const Variant& defaultValue) override {
    // Reads must pass an empty string as the default, which makes a missing value and an empty one
    // look alike to the operations.
    EXPECT_EQ(defaultValue, Variant(std::string()));
    return inner_.ReadValue(root, keyPath, valueName, defaultValue);
  }

 private:
  RegistryHostRegistry inner_;
  int& writes_;
};

struct DefaultClientFixture : ::testing::Test {
  TempRegistry registry;
  int made = 0;
  int writes = 0;
  HostRegistryFactory factory = [this]() -> std::unique_ptr<HostRegistry> {
    ++made;
    return std::make_unique<CountingRegistry>(*registry, writes);
  };

  // Writes straight to the registry, past the factory, so preparing a test does not change the
  // write count.
  void Set(const char* key, const char* name, const std::string& data) {
    registry->SetValue(kHkeyLocalMachine, key, name, {kRegSz, data});
  }
  // Keeps a missing value (no result) apart from an empty one (empty text), which the operations
  // themselves do not do.
  std::optional<std::string> Get(const char* key, const char* name) {
    auto value = registry->GetValue(kHkeyLocalMachine, key, name);
    return value ? std::optional<std::string>(value->data) : std::nullopt;
  }
};

// The three steps are no key, a key without a default value, and a stored default. The empty value
// name stands for the key's default value.
TEST_F(DefaultClientFixture, GetDefaultMailClientReadsTheDefaultValueOrNothing) {
  EXPECT_EQ(GetDefaultMailClient(factory), "");
  registry->CreateKey(kHkeyLocalMachine, kMailClientsKey);
  EXPECT_EQ(GetDefaultMailClient(factory), "");
  Set(kMailClientsKey, "", "Outlook Express");
  EXPECT_EQ(GetDefaultMailClient(factory), "Outlook Express");
  EXPECT_EQ(made, 3);  // one registry object per operation
}

TEST_F(DefaultClientFixture, NoEmailClientErrorPrefersPreFirstRunThenNoMail) {
  struct Case {
    const char* preFirstRun;  // nullptr: absent
    const char* noMail;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, kNoEmailClientText},
      {"", "", kNoEmailClientText},
      {nullptr, "No mail program", "No mail program"},
      {"", "No mail program", "No mail program"},
      {"Run set-up first", "No mail program", "Run set-up first"},
      {"Run set-up first", nullptr, "Run set-up first"},
  };
  for (const Case& c : cases) {
    // Removes what the previous case stored; without this a nullptr case would still find the old
    // values.
    registry->DeleteKey(kHkeyLocalMachine, kMailClientsKey);
    if (c.preFirstRun)
      Set(kMailClientsKey, "PreFirstRun", c.preFirstRun);
    if (c.noMail)
      Set(kMailClientsKey, "NoMail", c.noMail);
    EXPECT_EQ(NoEmailClientError(factory), c.expected);
  }
  // The table compares with the constant itself and would pass whatever it said, so its wording is
  // pinned here.
  EXPECT_EQ(std::string(kNoEmailClientText),
            "Either there is no default mail client or the current mail client cannot fulfill the messaging "
            "request.");
  EXPECT_EQ(writes, 0);
}

TEST_F(DefaultClientFixture, SetDefaultMailClientWritesOnlyANewTextWithCaseCounting) {
  // Nothing stored yet: an empty name changes nothing, a name is written.
  SetDefaultMailClient(factory, "");
  EXPECT_FALSE(Get(kMapiAppsKey, "Shopwright.exe"));
  SetDefaultMailClient(factory, "Outlook Express");
  EXPECT_EQ(Get(kMapiAppsKey, "Shopwright.exe"), "Outlook Express");
  EXPECT_EQ(writes, 1);

  // The steps build on each other: each starts from the name the one before left, and the write
  // count is a running total that begins at 1 and ends at 3.
  struct Step {
    const char* name;
    const char* stored;
    int writes;
  } steps[] = {
      {"Outlook Express", "Outlook Express", 1},  // the stored name itself: no write
      {"", "Outlook Express", 1},                 // empty: the entry is never cleared
      {"outlook express", "outlook express", 2},  // other letter case: written
      {"Local", "Local", 3},
  };
  for (const Step& s : steps) {
    SetDefaultMailClient(factory, s.name);
    EXPECT_EQ(Get(kMapiAppsKey, "Shopwright.exe"), s.stored) << s.name;
    EXPECT_EQ(writes, s.writes) << s.name;
  }
  // The machine's default is not touched.
  EXPECT_FALSE(Get(kMailClientsKey, ""));
}

// The value is compared as text. It is neither trimmed nor turned into a number, so " 1" and "01"
// do not count as installed.
TEST_F(DefaultClientFixture, IsMapiInstalledOnlyForTheTextOne) {
  EXPECT_FALSE(IsMapiInstalled(factory));
  for (const auto& [value, installed] : std::vector<std::pair<std::string, bool>>{
           {"0", false}, {"", false}, {" 1", false}, {"01", false}, {"1", true}}) {
    Set(kMessagingSubsystemKey, "MAPI", value);
    EXPECT_EQ(IsMapiInstalled(factory), installed) << '"' << value << '"';
  }
}

// A single space counts as a path and is left alone; only a missing or empty value is filled in.
// The variable %ProgramFiles% is stored as it stands, not expanded.
TEST_F(DefaultClientFixture, RepairsWriteTheDllPathOnlyWhenItIsEmpty) {
  RepairWindowsMailPath(factory);
  RepairOutlookExpressPath(factory);
  EXPECT_EQ(Get(kWindowsMailKey, "DLLPathEx"), "%ProgramFiles%\\Windows Mail\\msoe.dll");
  EXPECT_EQ(Get(kOutlookExpressKey, "DLLPathEx"), "%ProgramFiles%\\Outlook Express\\msoe.dll");
  EXPECT_EQ(writes, 2);

  Set(kWindowsMailKey, "DLLPathEx", "C:\\custom\\msoe.dll");
  Set(kOutlookExpressKey, "DLLPathEx", " ");
  RepairWindowsMailPath(factory);
  RepairOutlookExpressPath(factory);
  EXPECT_EQ(Get(kWindowsMailKey, "DLLPathEx"), "C:\\custom\\msoe.dll");
  EXPECT_EQ(Get(kOutlookExpressKey, "DLLPathEx"), " ");
  EXPECT_EQ(writes, 2);

  // The value now exists but is empty, which must be repaired just like a missing one.
  Set(kWindowsMailKey, "DLLPathEx", "");
  RepairWindowsMailPath(factory);
  EXPECT_EQ(Get(kWindowsMailKey, "DLLPathEx"), "%ProgramFiles%\\Windows Mail\\msoe.dll");
}

TEST_F(DefaultClientFixture, RegistryFailuresReachTheCaller) {
  // An empty std::function would throw std::bad_function_call if called; the caller must get the
  // library's Error instead.
  HostRegistryFactory none;
  EXPECT_THROW(GetDefaultMailClient(none), Error);
  HostRegistryFactory nothing = [] { return std::unique_ptr<HostRegistry>(); };
  // Caught by hand because the error number matters, not only the type.
  try {
    SetDefaultMailClient(nothing, "x");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), 91);
  }

  // A registry object whose writes fail: the failure is the operation's.
  struct RefusingRegistry : HostRegistry {
    void WriteValue(RegKey, const std::string&, const std::string&, const Variant&, std::int32_t) override {
      throw Error(kErrRegistry, "Registry", "access denied");
    }
    // Returning the fallback makes every value look empty, so the operations below go on to the
    // write that fails.
    Variant ReadValue(RegKey, const std::string&, const std::string&, const Variant& fallback) override {
      return fallback;
    }
  };
  HostRegistryFactory refusing = [] { return std::make_unique<RefusingRegistry>(); };
  EXPECT_THROW(SetDefaultMailClient(refusing, "x"), Error);
  EXPECT_THROW(RepairOutlookExpressPath(refusing), Error);
  // An empty name is dropped before any write, so the refusing registry has nothing to refuse.
  EXPECT_NO_THROW(SetDefaultMailClient(refusing, ""));
}

TEST_F(DefaultClientFixture, AReadOnlyRegistryReadsButRefusesWrites) {
  // A write the caller has no right to make: the database file is read-only.
  Set(kMailClientsKey, "", "Local");
  // Closes the open database first, so that the next opening takes place under the read-only
  // permission.
  registry.registry.reset();
  std::filesystem::permissions(registry.file, std::filesystem::perms::owner_read);
  // An account such as root can write despite the permission bits. The writes would then succeed
  // and the test would fail for no fault of the code, so it is skipped.
  if (::access(registry.file.c_str(), W_OK) == 0)
    GTEST_SKIP() << "running with rights over every file";
  Registry readOnly(registry.file);
  HostRegistryFactory readOnlyFactory = MakeHostRegistryFactory(readOnly);
  EXPECT_EQ(GetDefaultMailClient(readOnlyFactory), "Local");
  EXPECT_THROW(SetDefaultMailClient(readOnlyFactory, "x"), Error);
  EXPECT_THROW(RepairWindowsMailPath(readOnlyFactory), Error);
}

// The minor number counts only when the major one is 6: 7 with minor -1 passes, 6 with minor -1
// does not. A negative major number is compared as signed, so -7 is early.
TEST(PlatformVersion, WindowsSevenOrLaterByTheVersionTable) {
  struct Case {
    std::int32_t major, minor;
    bool expected;
  } cases[] = {
      {5, 0, false}, {5, 1, false}, {6, 0, false}, {6, 1, true},   {6, 2, true},
      {6, 3, true},  {10, 0, true}, {7, -1, true}, {-7, 5, false}, {6, -1, false},
  };
  for (const Case& c : cases) {
    FixedPlatformVersion version(c.major, c.minor);
    EXPECT_EQ(IsWindows7OrLater(version), c.expected) << c.major << "." << c.minor;
  }
  EXPECT_TRUE(IsWindows7OrLater(SystemPlatformVersion()));  // this platform counts as modern
}

TEST(PlatformVersion, AFailingOrThrowingVersionCallAnswersFalse) {
  // Version 10.0 would qualify, so the false answer comes from the failed call alone.
  FixedPlatformVersion failing(10, 0, /*succeeds=*/false);
  EXPECT_FALSE(IsWindows7OrLater(failing));

  struct Throwing : PlatformVersion {
    std::int32_t GetVersionEx(OsVersionInfo&) override { throw std::runtime_error("no version"); }
  } throwing;
  EXPECT_FALSE(IsWindows7OrLater(throwing));

  // The record's size is the single-byte form's, and only a result of exactly 1 counts.
  struct Checking : PlatformVersion {
    std::int32_t result = 1;
    std::uint32_t seenSize = 0;
    std::int32_t GetVersionEx(OsVersionInfo& info) override {
      // Taken on entry, since the caller has to set the size before the call. 148 is five 32-bit
      // fields, 20 bytes, and 128 single-byte characters.
      seenSize = info.size;
      info.majorVersion = 10;
      return result;
    }
  } checking;
  EXPECT_TRUE(IsWindows7OrLater(checking));
  EXPECT_EQ(checking.seenSize, 148u);
  // The version filled in is still 10; a result of 2 is refused although it is not zero.
  checking.result = 2;
  EXPECT_FALSE(IsWindows7OrLater(checking));
}

}  // namespace
}  // namespace swmail
