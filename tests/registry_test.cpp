/*
 * Checks a store of keys and named values kept in an SQLite file, using real database files in
 * temporary folders. Calls that take a root and a path throw on bad arguments, which
 * `ErrorNumberOf` turns into a number with 0 for no error; calls that work on opened keys return
 * result codes instead. Reopening a file shows what is durable, a second object on it shows what
 * is committed, and a forked process shows that write transactions exclude each other.
 */
#include "swmail/registry.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "registry_test_support.hpp"
#include "support/environment.hpp"
#include "support/errors.hpp"
#include "swmail/error.hpp"

namespace swmail {

// GoogleTest finds this function through the namespace of its argument, so it has to stand in
// `swmail` itself and not in the unnamed namespace below. Without it a failed comparison would not
// show the kind and text readably.
void PrintTo(const RegistryValue& value, std::ostream* out) {
  *out << "{" << value.kind << ", \"" << value.data << "\"}";
}

namespace {

using test::TempFolder;
using test::TempRegistry;

constexpr RegKey kHklm = kHkeyLocalMachine;

RegistryValue Text(std::string data) {
  return RegistryValue{kRegSz, std::move(data)};
}

// Only the permission bits are returned. If the file cannot be read, the failed expectation is
// recorded and the zeroed structure gives 0, which matches none of the expected modes.
int ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return static_cast<int>(info.st_mode & 0777);
}

using test::ErrorNumberOf;

TEST(Registry, KeepsKeysAndValuesAcrossReopeningWithOwnerOnlyFiles) {
  TempFolder folder;
  const auto file = folder.Path() / "nested" / "deeper" / "registry.db";
  {
    // The inner scope closes the database before it is opened again, so what is read below must
    // come from the file.
    Registry registry(file);
    // An empty value name means the key's default value. Neither this key nor its parents exist
    // yet: setting a value creates the whole path.
    registry.SetValue(kHklm, "SOFTWARE\\Clients\\Mail", "", Text("Local"));
    registry.SetValue(kHklm, "SOFTWARE\\Clients\\Mail\\Local", "PostOffice", Text("/srv/post"));
    registry.SetValue(kHklm, "SOFTWARE\\Clients\\Mail\\Local", "Path", {kRegExpandSz, "%ProgramFiles%\\x"});
    registry.CreateKey(kHklm, "SOFTWARE\\Empty");
  }
  Registry reopened(file);
  EXPECT_EQ(reopened.GetValue(kHklm, "SOFTWARE\\Clients\\Mail", ""), Text("Local"));
  EXPECT_EQ(reopened.GetValue(kHklm, "SOFTWARE\\Clients\\Mail\\Local", "PostOffice"), Text("/srv/post"));
  EXPECT_EQ(reopened.GetValue(kHklm, "SOFTWARE\\Clients\\Mail\\Local", "Path"),
            (RegistryValue{kRegExpandSz, "%ProgramFiles%\\x"}));
  EXPECT_TRUE(reopened.KeyExists(kHklm, "SOFTWARE\\Empty"));
  // Only direct children are listed, so "Mail" and "Local" do not appear here.
  EXPECT_EQ(reopened.SubkeyNames(kHklm, "SOFTWARE"), (std::vector<std::string>{"Clients", "Empty"}));

  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(ModeOf(file.parent_path()), 0700);
  EXPECT_EQ(ModeOf(file.parent_path().parent_path()), 0700);
  // SQLite keeps these side files only at certain times and in certain journal modes, so a missing
  // one is fine. One that exists can hold the same data and needs the same mode.
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    const auto sideFile = file.string() + side;
    if (std::filesystem::exists(sideFile)) {
      EXPECT_EQ(ModeOf(sideFile), 0600) << sideFile;
    }
  }
}

TEST(Registry, NamesCompareWithoutCaseAndKeepTheirCreatedCase) {
  TempRegistry registry;
  registry->SetValue(kHklm, "SOFTWARE\\Clients\\Mail\\Outlook Express", "DLLPathEx", Text("a"));
  // Another case of the same key and value updates them in place.
  registry->SetValue(kHklm, "software\\CLIENTS\\mail\\OUTLOOK express", "dllpathEX", Text("b"));
  // Creating a key that exists under another case must do nothing; a second "SOFTWARE" would show
  // up in the list below.
  registry->CreateKey(kHklm, "Software\\clients");

  EXPECT_EQ(registry->SubkeyNames(kHklm, ""), std::vector<std::string>{"SOFTWARE"});
  EXPECT_EQ(registry->SubkeyNames(kHklm, "SOFTWARE\\Clients\\Mail"),
            std::vector<std::string>{"Outlook Express"});
  EXPECT_EQ(registry->StoredKeyName(kHklm, "software\\clients\\mail\\outlook EXPRESS"), "Outlook Express");
  const auto values = registry->Values(kHklm, "Software\\Clients\\Mail\\Outlook Express");
  // A single entry proves that the second write found the first one: the name keeps its first
  // spelling while the data is the newer "b".
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, "DLLPathEx");
  EXPECT_EQ(values[0].second, Text("b"));
  EXPECT_EQ(registry->GetValue(kHklm, "SOFTWARE\\CLIENTS\\MAIL\\outlook express", "DLLPATHEX"), Text("b"));

  // Case folding covers the ASCII letters only; the default value is its own, empty, name.
  registry->SetValue(kHklm, "SOFTWARE\\x", "\xC3\xA9", Text("lower e acute"));
  // The bytes C3 A9 and C3 89 are the small and capital e acute, which stay two different names.
  EXPECT_FALSE(registry->GetValue(kHklm, "SOFTWARE\\x", "\xC3\x89"));
  EXPECT_FALSE(registry->GetValue(kHklm, "SOFTWARE\\x", ""));
  EXPECT_TRUE(registry->DeleteValue(kHklm, "software\\X", "\xC3\xA9"));
  // The result tells whether something was removed, so a repeated delete is false and not an
  // error.
  EXPECT_FALSE(registry->DeleteValue(kHklm, "software\\X", "\xC3\xA9"));
}

TEST(Registry, EnumeratesSubkeysByNameThroughTheKeyCalls) {
  TempRegistry registry;
  for (const char* name : {"beta", "~y", "Gamma", "_x", "Alpha"}) {
    registry->CreateKey(kHklm, std::string("SOFTWARE\\Clients\\Mail\\") + name);
  }
  // Letters compare as lower case, which places "_" (0x5F) before "a" (0x61) and "~" (0x7E) after
  // "z" (0x7A). Folding to upper case instead would move "_x" behind "Gamma".
  const std::vector<std::string> expected{"_x", "Alpha", "beta", "Gamma", "~y"};
  EXPECT_EQ(registry->SubkeyNames(kHklm, "SOFTWARE\\Clients\\Mail"), expected);

  RegKey key = 0;
  ASSERT_EQ(registry->OpenKeyEx(kHklm, "software\\clients\\mail", 0, kKeyRead, key), kRegSuccess);
  char name[260];
  // The order of the indexes must be that of the name list, whatever order the keys were created
  // in.
  for (std::uint32_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(registry->EnumKey(key, i, name, sizeof name), kRegSuccess);
    EXPECT_EQ(std::string(name), expected[i]);
  }
  // The first index past the last subkey ends an enumeration, so a caller can count up until this
  // code comes.
  EXPECT_EQ(registry->EnumKey(key, 5, name, sizeof name), kRegNoMoreItems);
  EXPECT_EQ(registry->EnumKey(key, 1, name, 5), kRegMoreData);  // "Alpha" and its NUL need 6
  EXPECT_EQ(registry->EnumKey(key, 1, name, 6), kRegSuccess);

  // A key opened relative to an open key, and the root enumerated directly.
  RegKey sub = 0;
  ASSERT_EQ(registry->OpenKeyEx(key, "Gamma", 0, kKeyRead, sub), kRegSuccess);
  EXPECT_EQ(registry->EnumKey(sub, 0, name, sizeof name), kRegNoMoreItems);
  ASSERT_EQ(registry->EnumKey(kHklm, 0, name, sizeof name), kRegSuccess);
  EXPECT_EQ(std::string(name), "SOFTWARE");

  // A key deleted while open.
  registry->DeleteKey(kHklm, "SOFTWARE\\Clients\\Mail\\Gamma");
  // The handle outlives its key: using it reports the deletion, and closing it below still
  // succeeds.
  EXPECT_EQ(registry->EnumKey(sub, 0, name, sizeof name), kRegKeyDeleted);

  EXPECT_EQ(registry->CloseKey(sub), kRegSuccess);
  EXPECT_EQ(registry->CloseKey(key), kRegSuccess);
  // A closed handle is forgotten, so closing it again or enumerating through it is an invalid
  // handle.
  EXPECT_EQ(registry->CloseKey(key), kRegInvalidHandle);
  // A predefined root can be passed to `CloseKey` although it was never opened.
  EXPECT_EQ(registry->CloseKey(kHklm), kRegSuccess);
  EXPECT_EQ(registry->EnumKey(key, 0, name, sizeof name), kRegInvalidHandle);
}

TEST(Registry, OpenReportsThePlatformResultCodes) {
  TempRegistry registry;
  registry->CreateKey(kHklm, "SOFTWARE\\Clients");
  struct Case {
    RegKey root;
    std::string path;
    std::uint32_t options;
    std::int32_t result;
  } cases[] = {
      {kHklm, "SOFTWARE\\Clients", 0, kRegSuccess},
      {kHklm, "", 0, kRegSuccess},
      {kHklm, "SOFTWARE\\Clients\\Mail", 0, kRegFileNotFound},
      {kHklm, "SOFTWARE\\\\Clients", 0, kRegFileNotFound},
      {kHklm, "SOFTWARE\\Clients", 1, kRegInvalidParameter},
      {0x80000001u, "SOFTWARE", 0, kRegInvalidHandle},
      {0x1234, "SOFTWARE", 0, kRegInvalidHandle},
  };
  // An empty path opens the root itself. A doubled backslash is merely not found here, whereas
  // creating such a key throws. Nonzero options are refused even though the key exists, and a root
  // other than the supported one counts as an invalid handle.
  for (const Case& c : cases) {
    RegKey key = 0;
    EXPECT_EQ(registry->OpenKeyEx(c.root, c.path, c.options, kKeyRead, key), c.result) << c.path;
    // Only a successful open yields a handle that has to be closed.
    if (c.result == kRegSuccess) {
      EXPECT_EQ(registry->CloseKey(key), kRegSuccess);
    }
  }
}

TEST(Registry, RejectsMalformedNamesAndRoots) {
  TempRegistry registry;
  // One character over the limit: a name of 255 is accepted further down.
  const std::string longName(256, 'k');
  // The explicit length 3 matters, because a string built from the bare literal would end at the
  // NUL and be the valid name "A".
  for (const std::string& path : {std::string("\\SOFTWARE"), std::string("SOFTWARE\\"), std::string("A\\\\B"),
                                  longName, std::string("A\0B", 3)}) {
    EXPECT_EQ(ErrorNumberOf([&] { registry->CreateKey(kHklm, path); }), kErrInvalidArgument) << path;
    // Asking about a malformed path is allowed and answers false; only the calls that change
    // something throw.
    EXPECT_FALSE(registry->KeyExists(kHklm, path));
  }
  EXPECT_EQ(ErrorNumberOf([&] { registry->CreateKey(kHklm, std::string(255, 'k')); }), 0);
  EXPECT_EQ(ErrorNumberOf([&] { registry->CreateKey(0x80000001u, "SOFTWARE"); }), kErrInvalidArgument);
  // The empty path names the root, which cannot be deleted.
  EXPECT_EQ(ErrorNumberOf([&] { registry->DeleteKey(kHklm, ""); }), kErrInvalidArgument);
  EXPECT_EQ(ErrorNumberOf([&] { registry->SetValue(kHklm, "K", "v", {4, "x"}); }), kErrInvalidArgument);
  // `SetValue` creates missing keys, so a refused value must not leave its new key behind.
  EXPECT_FALSE(registry->KeyExists(kHklm, "K"));
}

TEST(Registry, DeletingAKeyRemovesItsSubtreeOnly) {
  TempRegistry registry;
  registry->SetValue(kHklm, "SOFTWARE\\Clients\\Mail\\A", "Backend", Text("maildir"));
  registry->SetValue(kHklm, "SOFTWARE\\Clients\\Mail\\A\\Deep", "x", Text("y"));
  registry->SetValue(kHklm, "SOFTWARE\\Clients\\Mail\\B", "Backend", Text("maildir"));
  // The path is spelled in another case than the stored key and must still find it.
  EXPECT_TRUE(registry->DeleteKey(kHklm, "software\\clients\\mail\\a"));
  EXPECT_FALSE(registry->DeleteKey(kHklm, "SOFTWARE\\Clients\\Mail\\A"));
  EXPECT_FALSE(registry->KeyExists(kHklm, "SOFTWARE\\Clients\\Mail\\A\\Deep"));
  // A value of a missing key is simply absent; reading it does not throw.
  EXPECT_FALSE(registry->GetValue(kHklm, "SOFTWARE\\Clients\\Mail\\A", "Backend"));
  EXPECT_EQ(registry->GetValue(kHklm, "SOFTWARE\\Clients\\Mail\\B", "Backend"), Text("maildir"));
  // A key of the same name made afresh starts empty.
  registry->CreateKey(kHklm, "SOFTWARE\\Clients\\Mail\\A");
  EXPECT_TRUE(registry->Values(kHklm, "SOFTWARE\\Clients\\Mail\\A").empty());
}

TEST(Registry, AFailedTransactionLeavesNothingBehind) {
  TempRegistry registry;
  registry->SetValue(kHklm, "K", "kept", Text("1"));
  // The exception passes through `WriteTransaction` to the caller after the changes are undone.
  // That covers the overwritten value as well as the key "K\New", which was created as a side
  // effect.
  EXPECT_THROW(registry->WriteTransaction([&] {
    registry->SetValue(kHklm, "K", "kept", Text("changed"));
    registry->SetValue(kHklm, "K\\New", "v", Text("x"));
    throw std::runtime_error("crash in the middle");
  }),
               std::runtime_error);
  EXPECT_EQ(registry->GetValue(kHklm, "K", "kept"), Text("1"));
  EXPECT_FALSE(registry->KeyExists(kHklm, "K\\New"));

  // A failing inner group undoes only its own changes.
  registry->WriteTransaction([&] {
    registry->SetValue(kHklm, "K", "outer", Text("o"));
    // The inner exception is caught inside the outer group. If it got out, the outer group would
    // fail too and "outer" would be lost as well.
    try {
      registry->WriteTransaction([&] {
        registry->SetValue(kHklm, "K", "inner", Text("i"));
        throw std::runtime_error("inner");
      });
    } catch (const std::runtime_error&) {
    }
  });
  EXPECT_EQ(registry->GetValue(kHklm, "K", "outer"), Text("o"));
  EXPECT_FALSE(registry->GetValue(kHklm, "K", "inner"));

  // The changes of one object are seen by another on the same file once committed.
  Registry other(registry.file);
  // The first object is still open here, so the change has to be visible without closing it.
  EXPECT_EQ(other.GetValue(kHklm, "K", "outer"), Text("o"));
}

TEST(Registry, TwoProcessesWriteOneDatabaseAtTheSameTime) {
  TempFolder folder;
  const auto file = folder.Path() / "shared.db";
  // The temporary object closes its database at the end of this statement, before the fork. An
  // SQLite connection must not be carried into a child process.
  Registry(file).CreateKey(kHklm, "SOFTWARE\\Shared");
  constexpr int kWrites = 150;
  // Each process opens its own connection here, after the fork.
  auto writeAll = [&](const std::string& who) {
    Registry registry(file);
    for (int i = 0; i < kWrites; ++i) {
      registry.WriteTransaction([&] {
        registry.SetValue(kHklm, "SOFTWARE\\Shared\\" + who, "v" + std::to_string(i), Text(who));
        // Read-modify-write of one shared value: only safe when transactions really exclude each other.
        const auto count = registry.GetValue(kHklm, "SOFTWARE\\Shared", "count");
        // The first writer finds no count and starts at 0. If both processes read 41 at the same
        // time, both would write 42 and one step would be lost, leaving the total below 300.
        const int n = count ? std::stoi(count->data) : 0;
        registry.SetValue(kHklm, "SOFTWARE\\Shared", "count", Text(std::to_string(n + 1)));
      });
    }
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status and leaves with `_exit`, so it neither goes on to
  // the remaining tests nor runs the destructors of objects copied from the parent. An exception
  // must not escape for the same reason.
  if (child == 0) {
    int status = 0;
    try {
      writeAll("child");
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  // An expectation and not an assertion, so that the parent still waits for the child if its own
  // writes fail.
  EXPECT_NO_THROW(writeAll("parent"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  Registry registry(file);
  EXPECT_EQ(registry.Values(kHklm, "SOFTWARE\\Shared\\child").size(), static_cast<std::size_t>(kWrites));
  EXPECT_EQ(registry.Values(kHklm, "SOFTWARE\\Shared\\parent").size(), static_cast<std::size_t>(kWrites));
  EXPECT_EQ(registry.GetValue(kHklm, "SOFTWARE\\Shared", "count"), Text(std::to_string(2 * kWrites)));
}

TEST(Registry, RefusesAFileThatIsNotARegistryDatabase) {
  TempFolder folder;
  const auto file = folder.Path() / "not-a-database.db";
  std::ofstream(file) << "this is plain text, long enough to fill a page header of a database file......";
  // The refusal comes from the constructor, before any key is touched.
  EXPECT_EQ(ErrorNumberOf([&] { Registry registry(file); }), kErrRegistry);
  // An SQLite database of a later format of ours.
  const auto later = folder.Path() / "later.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(later.c_str(), &db), SQLITE_OK);
  // SQLite stores this number in the file without interpreting it, so the file is a perfectly good
  // database and only a check of the format number can refuse it.
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(ErrorNumberOf([&] { Registry registry(later); }), kErrRegistry);
  // The counterpart: a missing folder is created and is no reason to fail.
  EXPECT_EQ(ErrorNumberOf([&] { Registry registry(folder.Path() / "new-folder" / "x.db"); }), 0);
  std::ofstream(folder.Path() / "plain") << "x";
  // "plain" is a file and cannot serve as a folder; the system's failure comes out as the registry
  // error too.
  EXPECT_EQ(ErrorNumberOf([&] { Registry registry(folder.Path() / "plain" / "x.db"); }), kErrRegistry);
}

TEST(Registry, DefaultPathIsTheChosenFileElseTheUserConfigurationFolder) {
  const char* home = std::getenv("HOME");
  const std::string homeDefault =
      home && home[0] == '/' ? (std::filesystem::path(home) / ".config/swmail/registry.db").string() : "";
  struct Case {
    std::optional<std::string> chosen;  // SWMAIL_REGISTRY
    std::optional<std::string> config;  // XDG_CONFIG_HOME
    std::string expected;               // empty: not checked (no usable home folder)
  };
  // The chosen file wins over the configuration folder, and an empty choice counts as none. A
  // relative path is accepted for the chosen file but ignored for the configuration folder, where
  // the home folder is used instead.
  const Case cases[] = {
      {std::nullopt, "/tmp/config-of-user", "/tmp/config-of-user/swmail/registry.db"},
      {std::nullopt, "relative/is/ignored", homeDefault},
      {std::nullopt, std::nullopt, homeDefault},
      {"/srv/swmail/hq.db", "/tmp/config-of-user", "/srv/swmail/hq.db"},
      {"/srv/swmail/hq.db", std::nullopt, "/srv/swmail/hq.db"},
      {"relative.db", "/tmp/config-of-user", "relative.db"},  // as given, like --registry
      {"", "/tmp/config-of-user", "/tmp/config-of-user/swmail/registry.db"},
  };
  for (const Case& c : cases) {
    if (c.expected.empty())
      continue;
    // Both variables are controlled for each case, so the settings the test was started with
    // cannot change the result.
    const test::ScopedEnvironment chosen("SWMAIL_REGISTRY", c.chosen);
    const test::ScopedEnvironment config("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(Registry::DefaultPath(), std::filesystem::path(c.expected))
        << "SWMAIL_REGISTRY=" << c.chosen.value_or("(unset)")
        << " XDG_CONFIG_HOME=" << c.config.value_or("(unset)");
  }
}

TEST(Registry, CaseInsensitiveOrderAndEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
    bool equal;
  } cases[] = {
      {"alpha", "ALPHA", false, true}, {"Alpha", "beta", true, false}, {"_x", "alpha", true, false},
      {"Zeta", "~y", true, false},     {"abc", "ABCD", true, false},   {"", "", false, true},
  };
  for (const Case& c : cases) {
    // Order and equality have to agree: names that are equal are not less in either direction. A
    // name that is a prefix of another comes first, as "abc" before "ABCD".
    EXPECT_EQ(CaseInsensitiveLess{}(c.a, c.b), c.less) << c.a << " < " << c.b;
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " = " << c.b;
  }
}

}  // namespace
}  // namespace swmail
