// Owner-only folders and files of the mail layer, and whole-file reads and writes on descriptors.
// Failures throw std::system_error; callers turn them into their own mail errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace swmail::mail {

/// Creates `folder` (and missing parents) when it does not exist; a folder created here is owner-only (0700).
/// The folder must then be a real folder (no link) of this user that no one else can write to, else `Error`.
void EnsurePrivateFolder(const std::filesystem::path& folder);

/// Creates a new owner-only (0600) file in `folder` whose name starts with `prefix` and ends in random
/// characters, writes `bytes` to it and closes it; returns its path. Never opens an existing file.
std::filesystem::path WritePrivateFile(const std::filesystem::path& folder, std::string_view prefix,
                                       std::string_view bytes);

/// An owner-only folder of this process inside a parent folder, held with an exclusive flock(2) on the
/// folder itself for as long as the object lives, so that another process can tell a folder in use from one
/// left by a process that was killed (see `RemoveAbandonedFolders`). The object removes the folder and the
/// files in it when it ends.
class HeldFolder {
 public:
  /// Creates the folder `parent`/`prefix` followed by random characters (the parent is made as by
  /// `EnsurePrivateFolder`) and takes its lock. Throws std::system_error.
  HeldFolder(const std::filesystem::path& parent, std::string_view prefix);
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  const std::filesystem::path& Path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

/// Removes every folder of this user in `parent` whose name starts with `prefix` and whose lock can be
/// taken (no live `HeldFolder` holds it), with the files in it. Never throws; what cannot be removed stays.
void RemoveAbandonedFolders(const std::filesystem::path& parent, std::string_view prefix) noexcept;

/// Writes all of `bytes` to the descriptor `fd`.
void WriteAll(int fd, std::string_view bytes, const std::filesystem::path& what);

/// Whether a read may go through a symbolic link. A path that comes from a mailbox never does; a file the
/// host names (an outgoing attachment) may be a link to a file.
enum class Links { kRefuse, kFollow };

/// The whole regular file `path` (through a symbolic link only with `Links::kFollow`); std::length_error
/// when it is larger than `limit` bytes.
std::string ReadFileBytes(const std::filesystem::path& path, std::uint64_t limit,
                          Links links = Links::kRefuse);

/// The header block at the start of the regular file `path` (not through a symbolic link): the bytes up to
/// and including the first empty line ("\n\n" or "\r\n\r\n"), read in small pieces; at most `limit` bytes
/// when no empty line comes before.
std::string ReadHeaderBlock(const std::filesystem::path& path, std::size_t limit);

/// As `ReadFileBytes` and `ReadHeaderBlock`, with `path` relative to the open folder descriptor `folder`.
std::string ReadFileBytesAt(int folder, const std::filesystem::path& path, std::uint64_t limit,
                            Links links = Links::kRefuse);
std::string ReadHeaderBlockAt(int folder, const std::filesystem::path& path, std::size_t limit);

}  // namespace swmail::mail
