/*
 * Wraps POSIX descriptor, read, write, rename and folder calls so that failures come back as errno
 * values, with 0 for success. UniqueFd owns one descriptor, and -1 marks it as empty. The read and
 * write loops hide short transfers and interrupted calls from their callers.
 */
#include "swmail/internal/posix_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace swmail::posix {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() noexcept {
  return std::exchange(fd_, -1);
}

int UniqueFd::Close() noexcept {
  if (fd_ < 0)
    return 0;
  // The member becomes -1 before close runs, so a second Close does nothing even when this one
  // reports an error.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

int WriteAll(int fd, std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      const int error = errno;
      if (error == EINTR)
        continue;
      return error;
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

int WriteAll(int fd, std::string_view bytes) noexcept {
  return WriteAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

int ReadFull(int fd, std::span<std::uint8_t> bytes, std::size_t& got) noexcept {
  got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR)
        continue;
      return error;
    }
    // End of file is not an error: the result is 0, and the caller sees it by `got` being less
    // than the size asked for.
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

int ReadFull(int fd, std::span<char> bytes, std::size_t& got) noexcept {
  return ReadFull(fd, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()), got);
}

int RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  return RenameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

int RenameNoReplaceAt(int from_folder, const std::filesystem::path& from, int to_folder,
                      const std::filesystem::path& to) noexcept {
  if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  const int error = errno;
  // Only these two errors lead to the fallback; any other, such as EEXIST for a name already
  // taken, is final.
  if (error != EINVAL && error != ENOSYS)
    return error;
  // A file system without the flag: a hard link fails on an existing name, too.
  if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) != 0)
    return errno;
  ::unlinkat(from_folder, from.c_str(), 0);
  return 0;
}

void FlushFolder(const std::filesystem::path& folder) noexcept {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid())
    ::fsync(fd.Get());
}

int MakeOwnerOnlyFolders(const std::filesystem::path& folder, std::filesystem::path& failed) {
  std::error_code ignored;
  if (folder.empty() || std::filesystem::is_directory(folder, ignored))
    return 0;
  const std::filesystem::path parent = folder.parent_path();
  // The parent of a root folder is the root itself, so this comparison ends the recursion there.
  if (!parent.empty() && parent != folder) {
    if (const int error = MakeOwnerOnlyFolders(parent, failed))
      return error;
  }
  // Mode 0700 applies to folders made here; existing ones keep theirs.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int error = errno;
    if (error != EEXIST) {
      failed = folder;
      return error;
    }
  }
  return 0;
}

}  // namespace swmail::posix
