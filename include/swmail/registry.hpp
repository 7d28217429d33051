// SWMail: the registry, a hierarchical store of keys with named text values, kept in an SQLite database.
//
// Layout. Every key lives under a root; the roots are the local-machine root `kHkeyLocalMachine`
// (0x80000002) and the classes root `kHkeyClassesRoot` (0x80000000). A key is named by a path of names
// separated by backslashes ("SOFTWARE\Clients\Mail"). Each key holds named values of a string kind (`kRegSz`,
// `kRegExpandSz`) and a default value, the value with the empty name.
//
// Names. Key and value names compare without letter case (the ASCII letters A-Z and a-z; other characters
// compare exactly) and keep the case they were created with. A key name is 1 to 255 bytes of UTF-8 without
// a backslash or NUL; a value name may be empty (the default value) and contain anything but NUL.
//
// Order. The subkeys of a key enumerate by name, ASCII letters compared as lower case and every other byte
// by its value ("_x", "Alpha", "beta", "Gamma", "~y" come in that order, since '_' sorts before the lower
// case letters and '~' after them). The order is stable: it changes only when keys are added or removed.
//
// Transactions and sharing. Every write is one SQLite transaction, so a crash never leaves half a change;
// `WriteTransaction` groups several writes into one. The database keeps SQLite's rollback journal (so a
// file that the user may only read can still be read) and a busy timeout, so several processes (and
// several `Registry` objects) can use one file at the same time: each waits up to the busy timeout for
// another's write to finish. A registry file without write rights reads normally; writes to it fail.
//
// Errors. A failure of the database (unreadable file, a lock held past the timeout, a full disk) throws
// `Error` number `kErrRegistry` with source "Registry"; a malformed name throws number 5. The
// enumeration calls of `RegistryKeyApi` never throw: they return the platform's result codes.
//
// Threads. One `Registry` object belongs to one thread at a time; use one object per thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "swmail/error.hpp"
#include "swmail/export.hpp"
#include "swmail/text.hpp"

struct sqlite3;

namespace swmail {

/// A key handle as the registry calls use it: a predefined root or a handle returned by `OpenKeyEx`.
using RegKey = std::uint32_t;

/// The local-machine root.
inline constexpr RegKey kHkeyLocalMachine = 0x80000002u;
/// The classes root, which holds the registration of the automation classes (see registration.hpp). The
/// key-handle calls of `RegistryKeyApi` know only the local-machine root; the path calls know both.
inline constexpr RegKey kHkeyClassesRoot = 0x80000000u;

/// Value kinds stored by this registry: plain text, and text that names environment variables (stored
/// and returned literally, never expanded).
inline constexpr std::int32_t kRegSz = 1;
inline constexpr std::int32_t kRegExpandSz = 2;

/// The access mask for reading a key (query values, enumerate subkeys, notify, read control).
inline constexpr std::uint32_t kKeyRead = 0x20019u;

/// Result codes of the registry calls.
enum RegistryResult : std::int32_t {
  kRegSuccess = 0,
  kRegFileNotFound = 2,       ///< the key does not exist
  kRegInvalidHandle = 6,      ///< the handle is not an open key or a root
  kRegInvalidParameter = 87,  ///< options other than 0
  kRegMoreData = 234,         ///< the name does not fit the buffer
  kRegNoMoreItems = 259,      ///< the index is past the last subkey
  kRegKeyDeleted = 1018,      ///< the open key was deleted meanwhile
  kRegIoFailed = 1016,        ///< the database could not be read
};

// A registry database failure is error `kErrRegistry` (8030, error.hpp), source "Registry".

/// The key-enumeration calls of the platform registry, the interface through which the list of installed
/// e-mail programs is read. Implemented by `Registry`; tests may put a fake in its place.
class SWMAIL_API RegistryKeyApi {
 public:
  virtual ~RegistryKeyApi() = default;
  /// Opens `subKey` under `key` (a root or an open key). `options` must be 0; `samDesired` is the access
  /// wanted (this registry keeps no rights per key: the file's rights decide who may read and write). An
  /// empty `subKey` opens `key` itself again. On success stores a new handle in `result` and returns 0;
  /// returns 2 when the key does not exist, 6 for a bad handle, 87 for bad options, 1016 when the database
  /// fails.
  virtual std::int32_t OpenKeyEx(RegKey key, std::string_view subKey, std::uint32_t options,
                                 std::uint32_t samDesired, RegKey& result) = 0;
  /// Copies the name of subkey number `index` of `key`, in the enumeration order, with a terminating NUL
  /// into `name` (room for `nameSize` bytes). Returns 0, 259 past the last subkey, 234 when the name and
  /// its NUL do not fit (nothing is copied), 6 for a bad handle, 1018 when the key was deleted, 1016 when
  /// the database fails.
  virtual std::int32_t EnumKey(RegKey key, std::uint32_t index, char* name, std::uint32_t nameSize) = 0;
  /// Closes a handle from `OpenKeyEx`. Closing a root does nothing and returns 0; any other unknown
  /// handle returns 6.
  virtual std::int32_t CloseKey(RegKey key) = 0;
};

/// A stored value: its kind and its text.
struct SWMAIL_API RegistryValue {
  std::int32_t kind = kRegSz;
  std::string data;
  bool operator==(const RegistryValue&) const = default;
};

// Names compare with ASCII case folded: `CaseInsensitiveLess` and `EqualsIgnoreCase` (text.hpp).

/// Settings of a `Registry`.
struct SWMAIL_API RegistryOptions {
  /// How long a write waits for another process's write to finish before it fails, in milliseconds.
  int busyTimeoutMs = 10000;
};

/// The registry database.
class SWMAIL_API Registry : public RegistryKeyApi {
 public:
  /// Opens the database at `file`, creating it when missing. A missing file is created readable and
  /// writable by its owner only (0600), missing folders on the way with 0700; SQLite's journal (-journal)
  /// takes the file's rights. Throws `Error` `kErrRegistry` when the file cannot be opened or is not
  /// a registry database of this format.
  explicit Registry(std::filesystem::path file, RegistryOptions options = {});
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// The default place of the database: $SWMAIL_REGISTRY when it is set and not empty (taken as it is, as
  /// the tool's --registry), else the per-user $XDG_CONFIG_HOME/swmail/registry.db, or
  /// $HOME/.config/swmail/registry.db when XDG_CONFIG_HOME is unset or not absolute.
  static std::filesystem::path DefaultPath();

  const std::filesystem::path& Path() const noexcept { return path_; }

  // Keys. `root` must be `kHkeyLocalMachine` or `kHkeyClassesRoot` (else `Error` 5); `path` is a
  // backslash-separated key path, empty for the root itself.

  /// True when the key exists.
  bool KeyExists(RegKey root, std::string_view path);
  /// Creates the key and any missing keys above it; an existing key is left as it is.
  void CreateKey(RegKey root, std::string_view path);
  /// Deletes the key with all its subkeys and values; returns false when it did not exist. The root
  /// cannot be deleted (`Error` 5).
  bool DeleteKey(RegKey root, std::string_view path);
  /// The names of the subkeys of a key in the enumeration order; empty when the key does not exist.
  std::vector<std::string> SubkeyNames(RegKey root, std::string_view path);
  /// The name of an existing key as it was created (the last path element); nullopt when missing.
  std::optional<std::string> StoredKeyName(RegKey root, std::string_view path);

  // Values. The empty name is the key's default value.

  /// The value, or nullopt when the key or the value does not exist.
  std::optional<RegistryValue> GetValue(RegKey root, std::string_view path, std::string_view name);
  /// Stores a value of kind `kRegSz` or `kRegExpandSz` (other kinds: `Error` 5), creating the key when
  /// missing. A value that exists keeps the case of its name.
  void SetValue(RegKey root, std::string_view path, std::string_view name, const RegistryValue& value);
  /// Deletes a value; returns false when the key or the value did not exist.
  bool DeleteValue(RegKey root, std::string_view path, std::string_view name);
  /// Every value of a key, the default value included, ordered by name; empty when the key is missing.
  std::vector<std::pair<std::string, RegistryValue>> Values(RegKey root, std::string_view path);

  /// Runs `body` inside one write transaction: every change it makes through this object is committed
  /// together, or, when it throws, none is. Calls may nest; only the outermost commits.
  void WriteTransaction(const std::function<void()>& body);

  // RegistryKeyApi.
  std::int32_t OpenKeyEx(RegKey key, std::string_view subKey, std::uint32_t options, std::uint32_t samDesired,
                         RegKey& result) override;
  std::int32_t EnumKey(RegKey key, std::uint32_t index, char* name, std::uint32_t nameSize) override;
  std::int32_t CloseKey(RegKey key) override;

 private:
  class Statement;
  std::optional<std::int64_t> FindKey(std::int64_t start, std::string_view path);
  std::int64_t RootId(RegKey root) const;
  std::int64_t EnsureKey(std::int64_t start, std::string_view path);
  std::optional<std::string> SubkeyAt(std::int64_t id, std::uint32_t index);
  bool KeyIdExists(std::int64_t id);
  std::int64_t UserVersion();
  void Exec(const char* sql);
  [[noreturn]] void Fail(const std::string& what);

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  int transactionDepth_ = 0;
  std::map<RegKey, std::int64_t> handles_;
  RegKey nextHandle_ = 0x100;
};

}  // namespace swmail
