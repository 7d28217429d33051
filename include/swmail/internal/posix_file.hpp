// SWMail, internal tier: the library's POSIX file routines, in one place: a descriptor that closes itself,
// whole writes and reads, renames that never replace a file, folder flushes and owner-only folders. They
// report failures as errno values (taken before anything else could change errno); callers turn them into
// their own errors.
//
// The internal tier (swmail/internal/) is for the project's own tools, not a public interface: it is
// installed with the other headers, and it may change without notice in any release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "swmail/export.hpp"

namespace swmail::posix {

/// Owns a file descriptor and closes it when it goes out of scope.
class SWMAIL_API UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  /// Gives up ownership: the descriptor is the caller's to close.
  int Release() noexcept;
  /// Closes the descriptor now; returns 0, or the errno of a failed close (a write may fail only there).
  int Close() noexcept;

 private:
  int fd_ = -1;
};

/// Writes all of `bytes` to `fd`, again after an interruption; returns 0 or the errno of the failure.
SWMAIL_API int WriteAll(int fd, std::span<const std::uint8_t> bytes) noexcept;
SWMAIL_API int WriteAll(int fd, std::string_view bytes) noexcept;

/// Reads from `fd` until `bytes` is full or the file ends, again after an interruption; `got` is how many
/// bytes came (fewer than asked only at the end of the file, also on failure). Returns 0 or the errno of
/// the failure.
SWMAIL_API int ReadFull(int fd, std::span<std::uint8_t> bytes, std::size_t& got) noexcept;
SWMAIL_API int ReadFull(int fd, std::span<char> bytes, std::size_t& got) noexcept;

/// Moves `from` to `to` unless `to` exists (then EEXIST), also on a file system without no-replace renames
/// (through a hard link); returns 0 or the errno of the failure.
SWMAIL_API int RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
/// As `RenameNoReplace`, each name relative to an open folder descriptor (or AT_FDCWD).
SWMAIL_API int RenameNoReplaceAt(int from_folder, const std::filesystem::path& from, int to_folder,
                                 const std::filesystem::path& to) noexcept;

/// Flushes `folder` itself to disk, so that a rename into it lasts; a best effort.
SWMAIL_API void FlushFolder(const std::filesystem::path& folder) noexcept;

/// Creates `folder` and its missing parents, each new one owner-only (0700); existing folders are left as
/// they are (a parent may well be shared: /tmp, a home folder). Returns 0, or the errno of the first folder
/// that could not be created, named in `failed`.
SWMAIL_API int MakeOwnerOnlyFolders(const std::filesystem::path& folder, std::filesystem::path& failed);

}  // namespace swmail::posix
