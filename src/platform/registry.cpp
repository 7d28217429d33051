/*
 * Keeps a tree of registry keys and string values in an SQLite file. A key is a row that points to
 * its parent, so a path is resolved one name at a time from a root's fixed id, and values hang on
 * the key's id. Changes run inside WriteTransaction, which groups them and undoes them on an
 * exception. The methods that take a root and a path throw on failure, while OpenKeyEx, EnumKey
 * and CloseKey return status codes and work through a table of handles that map to key ids.
 */
#include "swmail/registry.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "swmail/error.hpp"
#include "swmail/internal/posix_file.hpp"

namespace swmail {
namespace {

constexpr const char* kSource = "Registry";
// The root ids must match the rows that kSchema inserts.
constexpr std::int64_t kRootId = 1;
// The classes root, where the automation classes are registered; added to older files when first opened
// for writing.
constexpr std::int64_t kClassesRootId = 2;
// Must equal the user_version that kSchema sets; a new, empty file reads as 0.
constexpr int kSchemaVersion = 1;
constexpr std::size_t kMaxKeyName = 255;

// The schema. Names carry SQLite's NOCASE collation, so equality, uniqueness and order all fold the ASCII
// letters; deleting a key cascades to its subkeys and values.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  kind INTEGER NOT NULL,"
    "  data TEXT NOT NULL,"
    "  PRIMARY KEY(key, name)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, NULL, 'HKEY_LOCAL_MACHINE');"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(2, NULL, 'HKEY_CLASSES_ROOT');"
    "PRAGMA user_version = 1;";

// A name is 1 to 255 bytes long. The backslash is excluded because it separates names in a path.
bool ValidKeyName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxKeyName && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Splits a key path into its names; nullopt when one of them is not a valid key name.
std::optional<std::vector<std::string_view>> SplitKeyPath(std::string_view path) {
  std::vector<std::string_view> names;
  // An empty path is valid and means the starting key itself.
  if (path.empty())
    return names;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('\\', start);
    const std::string_view name = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    // Empty names fail here, so "A\B" splits into A and B, while "\A", "A\" and "A\\B" are
    // refused.
    if (!ValidKeyName(name))
      return std::nullopt;
    names.push_back(name);
    if (end == std::string_view::npos)
      return names;
    start = end + 1;
  }
}

// For calls that change the tree, where a bad path is an error; FindKey treats one as a key that
// does not exist.
std::vector<std::string_view> SplitKeyPathOrThrow(std::string_view path) {
  auto names = SplitKeyPath(path);
  if (!names)
    ThrowInvalidArgument("Invalid registry key path \"" + std::string(path) + "\"");
  return *names;
}

// Looser than the rule for keys: a value name may be empty or contain backslashes.
void CheckValueName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    ThrowInvalidArgument("Invalid registry value name");
}

// Creates the missing folders of `folder`, each readable by its owner only.
void CreateRegistryFolders(const std::filesystem::path& folder) {
  std::filesystem::path failed;
  if (const int error = posix::MakeOwnerOnlyFolders(folder, failed)) {
    throw Error(kErrRegistry, kSource,
                "Cannot create the registry folder " + failed.string() + ": " + std::strerror(error));
  }
}

void CreateOwnerOnlyFile(const std::filesystem::path& file) {
  // Created here with mode 0600, because SQLite would use its own, wider default. An existing file
  // is accepted with EEXIST and keeps its permissions, and SQLite takes the empty file as an empty
  // database.
  const posix::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  const int error = fd.Valid() ? 0 : errno;
  if (error != 0 && error != EEXIST) {
    throw Error(kErrRegistry, kSource,
                "Cannot create the registry database " + file.string() + ": " + std::strerror(error));
  }
}

}  // namespace

// A prepared statement that is finalised with its scope. Failures throw through the owning registry.
class Registry::Statement {
 public:
  Statement(Registry& registry, const char* sql) : registry_(registry) {
    // When this throws, the destructor does not run; SQLite leaves stmt_ null after a failed
    // prepare, so nothing leaks.
    if (sqlite3_prepare_v2(registry_.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      registry_.Fail("prepare");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1, while the columns of Int and Text count from 0.
  Statement& Bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& Bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before the statement is
    // stepped.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  /// Steps once: true when a row is ready, false when the statement is done.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
      return true;
    if (rc == SQLITE_DONE)
      return false;
    registry_.Fail("step");
  }
  std::int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Taking the length from SQLite, after the text has been fetched, keeps data with embedded
    // zero bytes whole.
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string();
  }

 private:
  Registry& registry_;
  sqlite3_stmt* stmt_ = nullptr;
};

Registry::Registry(std::filesystem::path file, RegistryOptions options) : path_(std::move(file)) {
  CreateRegistryFolders(path_.parent_path());
  CreateOwnerOnlyFile(path_);
  // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use one
  // Registry at the same time. Without the CREATE flag the file has to exist already.
  const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // it is null when there was no memory for it.
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(kErrRegistry, kSource,
                "Cannot open the registry database " + path_.string() + ": " + message);
  }
  // The destructor does not run for a constructor that throws, so the handler below closes the
  // database itself.
  try {
    sqlite3_busy_timeout(db_, options.busyTimeoutMs);
    // SQLite leaves foreign keys off for each new connection; without this, deleting a key would
    // leave its subkeys and values behind.
    Exec("PRAGMA foreign_keys = ON");
    if (!sqlite3_db_readonly(db_, "main")) {
      Exec("PRAGMA journal_mode = DELETE");
      Exec("PRAGMA synchronous = FULL");
    }
    // The version is read by a statement that is finished before anything is written: a read left open
    // while waiting for the write lock deadlocks with a process that holds that lock and waits for the
    // readers to go, and SQLite then fails at once ("database is locked") instead of waiting.
    const std::int64_t found = UserVersion();
    if (found == 0) {
      // Two processes may both read version 0. The second waits for the lock and then runs the
      // schema again, which changes nothing because its statements skip what exists.
      WriteTransaction([this] { Exec(kSchema); });
    } else if (found == kSchemaVersion && !sqlite3_db_readonly(db_, "main") && !KeyIdExists(kClassesRootId)) {
      WriteTransaction([this] {
        Exec("INSERT OR IGNORE INTO keys(id, parent, name) VALUES(2, NULL, 'HKEY_CLASSES_ROOT')");
      });
    } else if (found != kSchemaVersion) {
      throw Error(kErrRegistry, kSource,
                  "The registry database " + path_.string() + " has an unknown format version " +
                      std::to_string(found));
    }
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Registry::~Registry() {
  sqlite3_close(db_);
}

// SWMAIL_REGISTRY names the file itself and wins. Otherwise the base is XDG_CONFIG_HOME, or
// .config under HOME or under the account's home folder: HOME=/home/u gives
// /home/u/.config/swmail/registry.db. Relative folders in the two variables are ignored.
std::filesystem::path Registry::DefaultPath() {
  if (const char* chosen = std::getenv("SWMAIL_REGISTRY"); chosen && *chosen)
    return chosen;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') {
      base = home;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
      base = entry->pw_dir;
    } else {
      throw Error(kErrRegistry, kSource, "Cannot find the home folder for the registry database");
    }
    base /= ".config";
  }
  return base / "swmail" / "registry.db";
}

// The statement is finalised on return, which the constructor relies on before it starts to write.
std::int64_t Registry::UserVersion() {
  Statement version(*this, "PRAGMA user_version");
  return version.Step() ? version.Int(0) : 0;
}

void Registry::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied first, because the message belongs to SQLite and is freed on the next line.
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw Error(kErrRegistry, kSource, "Registry database " + path_.string() + ": " + text);
  }
}

void Registry::Fail(const std::string& what) {
  throw Error(kErrRegistry, kSource,
              "Registry database " + path_.string() + ": " + what + " failed: " + sqlite3_errmsg(db_));
}

// Runs `body` as one unit and passes its exception on after undoing the changes. transactionDepth_
// tells an outer call from a nested one, since SQLite does not allow BEGIN inside a transaction.
void Registry::WriteTransaction(const std::function<void()>& body) {
  if (transactionDepth_ > 0) {
    // A nested group is a savepoint: it undoes its own changes when it fails, the outer group decides.
    Exec("SAVEPOINT nested");
    ++transactionDepth_;
    try {
      body();
    } catch (...) {
      --transactionDepth_;
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so it is released too.
      // Errors are ignored here to let the original exception through.
      sqlite3_exec(db_, "ROLLBACK TO nested; RELEASE nested", nullptr, nullptr, nullptr);
      throw;
    }
    --transactionDepth_;
    Exec("RELEASE nested");
    return;
  }
  // Takes the write lock at the start, so what `body` reads cannot be changed by another process
  // before it writes. Waiting for the lock is bounded by the busy timeout.
  Exec("BEGIN IMMEDIATE");
  transactionDepth_ = 1;
  try {
    body();
    // Inside the try block, so a failed commit is rolled back as well.
    Exec("COMMIT");
  } catch (...) {
    transactionDepth_ = 0;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  transactionDepth_ = 0;
}

std::int64_t Registry::RootId(RegKey root) const {
  if (root == kHkeyClassesRoot)
    return kClassesRootId;
  if (root != kHkeyLocalMachine)
    ThrowInvalidArgument("Unknown registry root");
  return kRootId;
}

// Follows the path one name per query, ignoring ASCII case. The result is nullopt at the first
// missing name, and `start` for an empty path.
std::optional<std::int64_t> Registry::FindKey(std::int64_t start, std::string_view path) {
  const auto names = SplitKeyPath(path);
  if (!names)
    return std::nullopt;
  std::int64_t id = start;
  for (const std::string_view name : *names) {
    Statement find(*this, "SELECT id FROM keys WHERE parent = ? AND name = ?");
    find.Bind(1, id).Bind(2, name);
    if (!find.Step())
      return std::nullopt;
    id = find.Int(0);
  }
  return id;
}

// Finds or creates each key along the path: with A present, "A\B\C" adds B under A and then C
// under B. Existing keys keep their stored spelling. Callers wrap it in WriteTransaction, so a
// failure halfway leaves no partial path.
std::int64_t Registry::EnsureKey(std::int64_t start, std::string_view path) {
  const auto names = SplitKeyPathOrThrow(path);
  std::int64_t id = start;
  for (const std::string_view name : names) {
    Statement find(*this, "SELECT id FROM keys WHERE parent = ? AND name = ?");
    find.Bind(1, id).Bind(2, name);
    if (find.Step()) {
      id = find.Int(0);
      continue;
    }
    Statement insert(*this, "INSERT INTO keys(parent, name) VALUES(?, ?)");
    insert.Bind(1, id).Bind(2, name).Step();
    // Has to follow the insert directly: it returns the id of this connection's latest inserted
    // row, which becomes the next parent.
    id = sqlite3_last_insert_rowid(db_);
  }
  return id;
}

bool Registry::KeyExists(RegKey root, std::string_view path) {
  return FindKey(RootId(root), path).has_value();
}

void Registry::CreateKey(RegKey root, std::string_view path) {
  const std::int64_t rootId = RootId(root);
  WriteTransaction([&] { EnsureKey(rootId, path); });
}

bool Registry::DeleteKey(RegKey root, std::string_view path) {
  const std::int64_t rootId = RootId(root);
  // An empty path would resolve to the root's own row, and deleting that would cascade to the
  // whole tree.
  if (SplitKeyPathOrThrow(path).empty())
    ThrowInvalidArgument("The registry root cannot be deleted");
  bool deleted = false;
  WriteTransaction([&] {
    const auto id = FindKey(rootId, path);
    if (!id)
      return;
    Statement remove(*this, "DELETE FROM keys WHERE id = ?");
    // The schema's cascade removes the subkeys and values along with this row.
    remove.Bind(1, *id).Step();
    deleted = true;
  });
  return deleted;
}

// An empty list can mean a missing key as well as a key without subkeys; KeyExists tells them
// apart.
std::vector<std::string> Registry::SubkeyNames(RegKey root, std::string_view path) {
  std::vector<std::string> names;
  const auto id = FindKey(RootId(root), path);
  if (!id)
    return names;
  Statement list(*this, "SELECT name FROM keys WHERE parent = ? ORDER BY name");
  list.Bind(1, *id);
  while (list.Step())
    names.push_back(list.Text(0));
  return names;
}

// Gives the last name as it was created: a key made as "Software" and asked for as "SOFTWARE"
// returns "Software".
std::optional<std::string> Registry::StoredKeyName(RegKey root, std::string_view path) {
  const auto id = FindKey(RootId(root), path);
  if (!id)
    return std::nullopt;
  Statement name(*this, "SELECT name FROM keys WHERE id = ?");
  name.Bind(1, *id);
  // Another process may delete the key between the two queries.
  if (!name.Step())
    return std::nullopt;
  return name.Text(0);
}

std::optional<RegistryValue> Registry::GetValue(RegKey root, std::string_view path, std::string_view name) {
  CheckValueName(name);
  const auto id = FindKey(RootId(root), path);
  if (!id)
    return std::nullopt;
  Statement get(*this, "SELECT kind, data FROM vals WHERE key = ? AND name = ?");
  get.Bind(1, *id).Bind(2, name);
  if (!get.Step())
    return std::nullopt;
  return RegistryValue{static_cast<std::int32_t>(get.Int(0)), get.Text(1)};
}

// Creates the key when it is missing, in the same transaction as the value. Writing to an existing
// name replaces its kind and data but keeps the spelling of the name.
void Registry::SetValue(RegKey root, std::string_view path, std::string_view name,
                        const RegistryValue& value) {
  CheckValueName(name);
  if (value.kind != kRegSz && value.kind != kRegExpandSz) {
    ThrowInvalidArgument("Registry value kind " + std::to_string(value.kind) + " is not supported");
  }
  const std::int64_t rootId = RootId(root);
  WriteTransaction([&] {
    const std::int64_t id = EnsureKey(rootId, path);
    Statement set(*this,
                  "INSERT INTO vals(key, name, kind, data) VALUES(?, ?, ?, ?) "
                  "ON CONFLICT(key, name) DO UPDATE SET kind = excluded.kind, data = excluded.data");
    set.Bind(1, id).Bind(2, name).Bind(3, std::int64_t{value.kind}).Bind(4, value.data).Step();
  });
}

bool Registry::DeleteValue(RegKey root, std::string_view path, std::string_view name) {
  CheckValueName(name);
  const std::int64_t rootId = RootId(root);
  bool deleted = false;
  WriteTransaction([&] {
    const auto id = FindKey(rootId, path);
    if (!id)
      return;
    Statement remove(*this, "DELETE FROM vals WHERE key = ? AND name = ?");
    remove.Bind(1, *id).Bind(2, name).Step();
    // Zero changed rows means that the key exists but has no such value.
    deleted = sqlite3_changes(db_) > 0;
  });
  return deleted;
}

std::vector<std::pair<std::string, RegistryValue>> Registry::Values(RegKey root, std::string_view path) {
  std::vector<std::pair<std::string, RegistryValue>> values;
  const auto id = FindKey(RootId(root), path);
  if (!id)
    return values;
  Statement list(*this, "SELECT name, kind, data FROM vals WHERE key = ? ORDER BY name");
  list.Bind(1, *id);
  while (list.Step()) {
    values.emplace_back(list.Text(0), RegistryValue{static_cast<std::int32_t>(list.Int(1)), list.Text(2)});
  }
  return values;
}

// `index` counts from 0 in name order without regard to ASCII case. Positions shift when subkeys
// are added or removed between calls.
std::optional<std::string> Registry::SubkeyAt(std::int64_t id, std::uint32_t index) {
  Statement at(*this, "SELECT name FROM keys WHERE parent = ? ORDER BY name LIMIT 1 OFFSET ?");
  at.Bind(1, id).Bind(2, std::int64_t{index});
  if (!at.Step())
    return std::nullopt;
  return at.Text(0);
}

bool Registry::KeyIdExists(std::int64_t id) {
  Statement find(*this, "SELECT 1 FROM keys WHERE id = ?");
  find.Bind(1, id);
  return find.Step();
}

// Opens a subkey of the local machine root or of an open handle and stores a new handle in
// `result`, which stays unchanged on failure. Opening the same key twice gives two handles, each
// to be closed on its own.
std::int32_t Registry::OpenKeyEx(RegKey key, std::string_view subKey, std::uint32_t options,
                                 std::uint32_t /*samDesired*/, RegKey& result) {
  std::int64_t start = 0;
  if (key == kHkeyLocalMachine) {
    start = kRootId;
  } else if (auto open = handles_.find(key); open != handles_.end()) {
    start = open->second;
  } else {
    return kRegInvalidHandle;
  }
  if (options != 0)
    return kRegInvalidParameter;
  try {
    // Handles hold bare ids, so the key may have been deleted since; checking first keeps that
    // apart from a subkey that was not found.
    if (start != kRootId && !KeyIdExists(start))
      return kRegKeyDeleted;
    const auto id = FindKey(start, subKey);
    if (!id)
      return kRegFileNotFound;
    // Looks for a free number, not 0 and below 0x80000000, where CloseKey expects the predefined
    // roots. After 0x7FFFFFFC the next step reaches 0x80000000 and wraps to 0x100; numbers still
    // open are passed over in steps of 4.
    while (handles_.count(nextHandle_) != 0 || nextHandle_ == 0 || nextHandle_ >= 0x80000000u) {
      nextHandle_ = nextHandle_ >= 0x80000000u ? 0x100 : nextHandle_ + 4;
    }
    result = nextHandle_;
    handles_.emplace(result, *id);
    nextHandle_ += 4;
    return kRegSuccess;
  } catch (const std::exception&) {
    return kRegIoFailed;
  }
}

// Callers raise `index` from 0 until kRegNoMoreItems. Exceptions become kRegIoFailed, so none of
// the database errors leaves as a throw.
std::int32_t Registry::EnumKey(RegKey key, std::uint32_t index, char* name, std::uint32_t nameSize) {
  std::int64_t id = 0;
  if (key == kHkeyLocalMachine) {
    id = kRootId;
  } else if (auto open = handles_.find(key); open != handles_.end()) {
    id = open->second;
  } else {
    return kRegInvalidHandle;
  }
  try {
    const auto subkey = SubkeyAt(id, index);
    // No row at this index means the end of the list, or that the key itself has gone.
    if (!subkey)
      return (id == kRootId || KeyIdExists(id)) ? kRegNoMoreItems : kRegKeyDeleted;
    // The buffer needs room for the terminator too: "Mail" takes 5 bytes. A smaller one is left
    // unwritten.
    if (name == nullptr || subkey->size() + 1 > nameSize)
      return kRegMoreData;
    std::memcpy(name, subkey->data(), subkey->size());
    name[subkey->size()] = '\0';
    return kRegSuccess;
  } catch (const std::exception&) {
    return kRegIoFailed;
  }
}

std::int32_t Registry::CloseKey(RegKey key) {
  // The predefined root has no entry in handles_, so closing it succeeds and changes nothing.
  // Closing an ordinary handle twice gives kRegInvalidHandle the second time, unless its number
  // has been given out again.
  if (key >= 0x80000000u)
    return key == kHkeyLocalMachine ? kRegSuccess : kRegInvalidHandle;
  return handles_.erase(key) != 0 ? kRegSuccess : kRegInvalidHandle;
}

}  // namespace swmail
