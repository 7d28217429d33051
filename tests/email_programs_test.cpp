/*
 * Checks how the installed mail programs are listed from the subkeys of one registry key, counted,
 * and put into a combo box. The names come back in an array whose element 0 is an empty text, so
 * the upper bound equals the number of names read; the count and the combo box pass over blank
 * entries. Some tests use a real temporary registry, others a scripted set of key calls that can
 * fail, run on without end or record how they were called. Filling the combo box also reads the
 * default program, which sends a message to the host when MAPI is not installed.
 */
#include "swmail/email_programs.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "registry_test_support.hpp"
#include "swmail/mail_program.hpp"

namespace swmail {
namespace {

using test::TempRegistry;

// Key calls that list a fixed set of names; the call at `failAt` fails with `failCode`.
class ScriptedKeys : public RegistryKeyApi {
 public:
  explicit ScriptedKeys(std::vector<std::string> names) : names_(std::move(names)) {}

  std::int32_t OpenKeyEx(RegKey, std::string_view subKey, std::uint32_t, std::uint32_t samDesired,
                         RegKey& result) override {
    // Kept so that a test can check the path and the access mask that were asked for.
    openedPath = subKey;
    openedMask = samDesired;
    if (!keyExists)
      return kRegFileNotFound;
    result = 0x100;
    return kRegSuccess;
  }
  std::int32_t EnumKey(RegKey, std::uint32_t index, char* name, std::uint32_t nameSize) override {
    // Counted before anything can fail, so the total includes the call that ends the list.
    ++enumCalls;
    lastBufferSize = nameSize;
    if (index == failAt)
      return failCode;
    if (endless) {
      // Two bytes: the letter and the NUL that ends it.
      std::memcpy(name, "x", 2);
      return kRegSuccess;
    }
    if (index >= names_.size())
      return kRegNoMoreItems;
    std::memcpy(name, names_[index].data(), names_[index].size());  // a NUL inside stays where it is
    name[names_[index].size()] = '\0';
    return kRegSuccess;
  }
  std::int32_t CloseKey(RegKey) override {
    ++closes;
    return kRegSuccess;
  }

  bool keyExists = true;
  bool endless = false;
  // No enumeration here gets as far as this index, so the scripted failure stays off until a test
  // sets another.
  std::uint32_t failAt = UINT32_MAX;
  std::int32_t failCode = 0;
  std::string openedPath;
  std::uint32_t openedMask = 0;
  int enumCalls = 0;
  int closes = 0;
  std::uint32_t lastBufferSize = 0;

 private:
  std::vector<std::string> names_;
};

class RecordingMessages : public HostMessages {
 public:
  void ReportMessage(std::string& message, const std::optional<Variant>& extra, std::int32_t& flags,
                     std::int32_t kind) override {
    texts.push_back(message);
    // Once true it stays true, so one check covers all messages received.
    extraGiven = extraGiven || extra.has_value();
    lastFlags = flags;
    lastKind = kind;
  }
  std::vector<std::string> texts;
  bool extraGiven = false;
  // Starts at a value that no test expects, so finding 0 here proves that a message came in.
  std::int32_t lastFlags = -1;
  std::int32_t lastKind = -1;
};

std::vector<std::string> Names(const BoundedArray<std::string>& array) {
  return array.Elements();
}

void AddProgramKey(Registry& registry, const std::string& name) {
  registry.CreateKey(kHkeyLocalMachine, std::string(kMailClientsKey) + "\\" + name);
}

// Only the text "1" counts as installed. Without this value, reading the default program reports a
// message.
void MarkMapiInstalled(Registry& registry) {
  registry.SetValue(kHkeyLocalMachine, kMessagingSubsystemKey, kMapiValueName, {kRegSz, "1"});
}

TEST(EmailPrograms, WithoutTheKeyTheArrayIsOneEmptyElementAndTheCountZero) {
  TempRegistry registry;
  const auto names = GetMailClientNames(*registry);
  ASSERT_TRUE(names.IsAllocated());
  EXPECT_EQ(names.LowerBound(), 0);
  EXPECT_EQ(names.UpperBound(), 0);
  EXPECT_EQ(Names(names), std::vector<std::string>{""});
  EXPECT_EQ(CountMailClients(*registry), 0);

  // The key without subkeys gives the same.
  registry->CreateKey(kHkeyLocalMachine, kMailClientsKey);
  EXPECT_EQ(Names(GetMailClientNames(*registry)), std::vector<std::string>{""});
}

TEST(EmailPrograms, ThreeProgramsComeInEnumerationOrderAfterAnEmptyElement) {
  TempRegistry registry;
  // Created in reverse alphabetical order and expected in alphabetical order, so the result
  // follows the enumeration and not the creation.
  for (const char* name : {"Windows Mail", "Outlook Express", "Local Post Office"})
    AddProgramKey(*registry, name);
  const auto names = GetMailClientNames(*registry);
  EXPECT_EQ(names.UpperBound(), 3);
  EXPECT_EQ(Names(names),
            (std::vector<std::string>{"", "Local Post Office", "Outlook Express", "Windows Mail"}));
  EXPECT_EQ(CountMailClients(*registry), 3);
}

TEST(EmailPrograms, OneHundredAndFiftyProgramsGrowTheArrayPastOneStep) {
  TempRegistry registry;
  std::vector<std::string> expected{""};
  registry->WriteTransaction([&] {
    for (int i = 0; i < 150; ++i) {
      char name[16];
      // The three-digit padding makes text order equal number order; unpadded, "Program 10" would
      // sort before "Program 2".
      std::snprintf(name, sizeof name, "Program %03d", i);
      AddProgramKey(*registry, name);
      expected.push_back(name);
    }
  });
  const auto names = GetMailClientNames(*registry);
  EXPECT_EQ(names.UpperBound(), 150);
  EXPECT_EQ(Names(names), expected);
  EXPECT_EQ(CountMailClients(*registry), 150);
}

TEST(EmailPrograms, EnumerationReadsWithTheReadMaskAndClosesTheKey) {
  // The length 8 is given because a string made from the literal alone would end at the NUL and
  // lose "hidden".
  ScriptedKeys keys({"A", std::string("B\0hidden", 8), "  spaced  ", "   "});
  const auto names = GetMailClientNames(keys);
  EXPECT_EQ(keys.openedPath, "SOFTWARE\\Clients\\Mail");
  EXPECT_EQ(keys.openedMask, 0x20019u);
  EXPECT_EQ(keys.closes, 1);
  EXPECT_EQ(keys.lastBufferSize, 260u);
  // Each name is cut at its first NUL and not trimmed; only the count ignores spaces.
  EXPECT_EQ(Names(names), (std::vector<std::string>{"", "A", "B", "  spaced  ", "   "}));
  // "A", "B" and "  spaced  " count. The empty first element and the name made of spaces do not,
  // though both are in the array.
  EXPECT_EQ(CountMailClients(keys), 3);

  keys.keyExists = false;
  keys.closes = 0;
  EXPECT_EQ(Names(GetMailClientNames(keys)), std::vector<std::string>{""});
  // A key that was never opened must not be closed.
  EXPECT_EQ(keys.closes, 0);
}

// Any error code ends the list just as its normal end does: the names before it stay and no later
// index is tried. Failing at index 2 leaves "A" and "B" behind the empty element, and "C" is not
// read.
TEST(EmailPrograms, AFailingEnumerationEndsTheListWhereItFails) {
  struct Case {
    std::uint32_t failAt;
    std::int32_t code;
    std::vector<std::string> expected;
  } cases[] = {
      {0, kRegIoFailed, {""}},
      {2, kRegMoreData, {"", "A", "B"}},
      {1, kRegKeyDeleted, {"", "A"}},
  };
  for (const Case& c : cases) {
    ScriptedKeys keys({"A", "B", "C"});
    keys.failAt = c.failAt;
    keys.failCode = c.code;
    EXPECT_EQ(Names(GetMailClientNames(keys)), c.expected) << c.failAt;
    // The key is closed on the failing path too, once.
    EXPECT_EQ(keys.closes, 1);
  }
}

TEST(EmailPrograms, AtMostNineHundredNinetyNineThousandNineHundredNinetyNineNamesAreRead) {
  ScriptedKeys keys({});
  keys.endless = true;
  const auto names = EnumRegistrySubkeys(keys, kHkeyLocalMachine, "SOFTWARE\\Clients\\Mail");
  EXPECT_EQ(names.UpperBound(), kMaxSubkeyNames);
  // Equal to the limit, so no further call is made to ask whether more names follow. With the
  // empty element the array then has one element more than the limit.
  EXPECT_EQ(keys.enumCalls, kMaxSubkeyNames);
  EXPECT_EQ(names.Elements()[0], "");
  EXPECT_EQ(names.Elements()[kMaxSubkeyNames], "x");
}

TEST(EmailPrograms, AnEmptyPathEnumeratesTheRootItself) {
  TempRegistry registry;
  registry->CreateKey(kHkeyLocalMachine, "SOFTWARE");
  registry->CreateKey(kHkeyLocalMachine, "HARDWARE");
  EXPECT_EQ(Names(EnumRegistrySubkeys(*registry, kHkeyLocalMachine, "")),
            (std::vector<std::string>{"", "HARDWARE", "SOFTWARE"}));
}

// The factory is built from the registry, so the registry has to be declared before it: members
// are initialised in the order of their declaration.
struct ComboFixture : ::testing::Test {
  TempRegistry registry;
  HostRegistryFactory factory = MakeHostRegistryFactory(*registry);
  RecordingMessages messages;
  ListComboBox combo;

  void Fill(ComboBox* target) { FillMailClientList(target, *registry, factory, messages); }
};

TEST_F(ComboFixture, WithoutProgramsTheComboSaysSoAndIsDisabled) {
  Fill(&combo);
  EXPECT_EQ(combo.Text(), "No Mail Clients are installed");
  EXPECT_FALSE(combo.Enabled());
  EXPECT_TRUE(combo.Items().empty());
  // MAPI is not marked as installed here, yet nothing is reported: without programs the filling
  // ends before it reads the default.
  EXPECT_TRUE(messages.texts.empty());
}

// Filling neither clears the list nor enables the combo box again, so a caller who fills twice
// must do both. MAPI is marked as installed to keep the message out of this test.
TEST_F(ComboFixture, FillingTwiceListsEveryNameTwiceAndADisabledComboStaysDisabled) {
  Fill(&combo);  // no programs yet: disabled
  AddProgramKey(*registry, "Outlook Express");
  AddProgramKey(*registry, "Local");
  MarkMapiInstalled(*registry);
  Fill(&combo);
  Fill(&combo);
  EXPECT_EQ(combo.Items(),
            (std::vector<std::string>{"Local", "Outlook Express", "Local", "Outlook Express"}));
  EXPECT_FALSE(combo.Enabled());
  EXPECT_EQ(combo.Text(), "No Mail Clients are installed");  // the text is not touched either
  EXPECT_TRUE(messages.texts.empty());
}

TEST_F(ComboFixture, NamesAreTrimmedAndMissingMapiIsReportedToTheHost) {
  // The second name is nothing but spaces; it is empty after trimming and is left out.
  ScriptedKeys keys({" Padded ", "  ", "Plain"});
  FillMailClientList(&combo, keys, factory, messages);
  EXPECT_EQ(combo.Items(), (std::vector<std::string>{"Padded", "Plain"}));
  // The missing MAPI only leads to a message: the names stay listed and the combo box stays
  // usable.
  EXPECT_TRUE(combo.Enabled());
  ASSERT_EQ(messages.texts, std::vector<std::string>{"MAPI is not installed."});
  EXPECT_FALSE(messages.extraGiven);
  EXPECT_EQ(messages.lastFlags, 0);
  EXPECT_EQ(messages.lastKind, 2);
}

TEST_F(ComboFixture, ANullComboOrAFailingRegistryEndsTheFillingQuietly) {
  AddProgramKey(*registry, "A");
  // The registry holds a program and MAPI is missing, so a filling that went on past the null
  // pointer would have left a message.
  EXPECT_NO_FATAL_FAILURE(Fill(nullptr));
  EXPECT_TRUE(messages.texts.empty());  // the filling ended before the default was read

  // A registry object that fails after the names were added: what was added stays.
  HostRegistryFactory failing = []() -> std::unique_ptr<HostRegistry> { throw std::runtime_error("down"); };
  FillMailClientList(&combo, *registry, failing, messages);
  EXPECT_EQ(combo.Items(), std::vector<std::string>{"A"});
}

// The default is stored from the start, but without MAPI it is held back and reported instead. The
// second reading succeeds and adds no message, so the total stays at one.
TEST_F(ComboFixture, ReadDefaultMailClientGivesTheDefaultOnlyWhenMapiIsInstalled) {
  registry->SetValue(kHkeyLocalMachine, kMailClientsKey, "", {kRegSz, "Local"});
  EXPECT_EQ(ReadDefaultMailClient(factory, messages), "");
  EXPECT_EQ(messages.texts, std::vector<std::string>{"MAPI is not installed."});
  MarkMapiInstalled(*registry);
  EXPECT_EQ(ReadDefaultMailClient(factory, messages), "Local");
  EXPECT_EQ(messages.texts.size(), 1u);
}

}  // namespace
}  // namespace swmail
