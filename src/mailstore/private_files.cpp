/*
 * Creates private files and locked folders, clears away folders whose owner has gone, and reads
 * mail files within a size limit. A folder in use is marked by a lock on its open descriptor,
 * which the system drops when the process ends; the sweep relies on this to tell live folders from
 * abandoned ones. Reads open the file once and do their checks on that descriptor, so the file
 * checked is the file read. Failed system calls become exceptions carrying their errno value,
 * except in the sweep and the clean-up, which ignore them.
 */
#include "mailstore/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "swmail/internal/posix_file.hpp"
#include "swmail/work_folder.hpp"

namespace swmail::mail {
namespace {

// Throws the failure `error` (an errno value, taken before anything else could change errno) about `what`.
[[noreturn]] void ThrowErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

using Descriptor = posix::UniqueFd;

}  // namespace

void EnsurePrivateFolder(const std::filesystem::path& folder) {
  EnsureOwnerOnlyFolder(folder);
}

namespace {

// Takes the lock of the folder open at `fd` without waiting; true when it is ours now.
bool TryLock(int fd) noexcept {
  int result;
  do
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

HeldFolder::HeldFolder(const std::filesystem::path& parent, std::string_view prefix) {
  EnsurePrivateFolder(parent);
  // A sweeper of another process may take a new folder's lock before this one does and remove it: then
  // the folder is gone (no links left) and a new one is made.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = (parent / std::string(prefix)).string() + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer ending in a
    // zero byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
      // Saved first, because building the message string may change errno.
      const int error = errno;
      ThrowErrno(error, "cannot create a folder in " + parent.string());
    }
    Descriptor fd(::open(name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // The order matters: the link count is read only once the lock is ours. From then on no
    // sweeper can take the lock, so a folder that still has a link stays.
    if (fd.Get() >= 0 && TryLock(fd.Get()) && ::fstat(fd.Get(), &info) == 0 && info.st_nlink > 0) {
      path_ = name.data();
      // Ownership passes to the object; if the local descriptor closed here, the lock would be
      // lost.
      fd_ = fd.Release();
      return;
    }
  }
  // Reached after eight failed attempts. They may have failed for different reasons, so a fixed
  // EAGAIN is reported.
  ThrowErrno(EAGAIN, "cannot hold a folder in " + parent.string());
}

HeldFolder::~HeldFolder() {
  std::error_code ignored;
  // Removed while the lock is still held, so no sweeper works on the same folder; closing the
  // descriptor then frees the lock.
  std::filesystem::remove_all(path_, ignored);
  ::close(fd_);
}

void RemoveAbandonedFolders(const std::filesystem::path& parent, std::string_view prefix) noexcept {
  DIR* folder = ::opendir(parent.c_str());
  if (folder == nullptr)
    return;
  // Names are collected before anything is removed, so the folder does not change while it is
  // being listed.
  std::vector<std::string> names;
  try {
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name(entry->d_name);
      if (name.substr(0, prefix.size()) == prefix)
        names.emplace_back(name);
    }
  } catch (...) {
    // If collecting fails, for example for lack of memory, nothing is removed in this run.
    names.clear();
  }
  for (const std::string& name : names) {
    Descriptor fd(::openat(::dirfd(folder), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // The lock is tried last, so folders of other users are never locked. A lock that cannot be
    // taken means a live holder, and the folder is skipped.
    if (fd.Get() < 0 || ::fstat(fd.Get(), &info) != 0 || info.st_uid != ::geteuid() || !TryLock(fd.Get()))
      continue;
    std::error_code ignored;
    std::filesystem::remove_all(parent / name, ignored);  // the lock goes with the descriptor
  }
  ::closedir(folder);
}

void WriteAll(int fd, std::string_view bytes, const std::filesystem::path& what) {
  // The call returns 0 on success and otherwise the error number, so errno is not consulted.
  if (const int error = posix::WriteAll(fd, bytes))
    ThrowErrno(error, "cannot write " + what.string());
}

std::filesystem::path WritePrivateFile(const std::filesystem::path& folder, std::string_view prefix,
                                       std::string_view bytes) {
  EnsurePrivateFolder(folder);
  std::string pattern = (folder / std::string(prefix)).string() + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp creates the file exclusively with mode 0600, so a name already in use is never
  // opened.
  Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.Get() < 0) {
    const int error = errno;
    ThrowErrno(error, "cannot create a file in " + folder.string());
  }
  const std::filesystem::path path(name.data());
  try {
    WriteAll(fd.Get(), bytes, path);
    // Some file systems report a failed write only on close, so its result counts. `Release` comes
    // first, so that the descriptor is not closed a second time.
    if (::close(fd.Release()) != 0) {
      const int error = errno;
      ThrowErrno(error, "cannot write " + path.string());
    }
  } catch (...) {
    ::unlink(path.c_str());
    // The partly written file has been unlinked by now; the caller gets either a complete file or
    // the exception.
    throw;
  }
  return path;
}

namespace {

// Opens `path`, relative to the folder descriptor `folder` (AT_FDCWD for the working folder).
Descriptor OpenRegularFile(int folder, const std::filesystem::path& path, struct stat& info, Links links) {
  const int noFollow = links == Links::kFollow ? 0 : O_NOFOLLOW;
  // With O_NOFOLLOW the open fails when the last part of the path is a symbolic link.
  Descriptor fd(::openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC | noFollow));
  if (fd.Get() < 0) {
    const int error = errno;
    ThrowErrno(error, "cannot open " + path.string());
  }
  if (::fstat(fd.Get(), &info) != 0) {
    const int error = errno;
    ThrowErrno(error, "cannot read " + path.string());
  }
  if (!S_ISREG(info.st_mode)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            path.string() + " is not a file");
  }
  return fd;
}

// Reads `wanted` more bytes into `bytes`, fewer at the end of the file; returns how many came.
std::size_t ReadMore(int fd, std::string& bytes, std::size_t wanted, const std::filesystem::path& path) {
  const std::size_t start = bytes.size();
  bytes.resize(start + wanted);
  std::size_t got = 0;
  const int error = posix::ReadFull(fd, std::span(bytes).subspan(start), got);
  // Cuts off the unfilled tail, on an error too, so `bytes` holds only what was really read after
  // its earlier content.
  bytes.resize(start + got);
  if (error != 0)
    ThrowErrno(error, "cannot read " + path.string());
  return got;
}

}  // namespace

std::string ReadHeaderBlock(const std::filesystem::path& path, std::size_t limit) {
  return ReadHeaderBlockAt(AT_FDCWD, path, limit);
}

std::string ReadHeaderBlockAt(int folder, const std::filesystem::path& path, std::size_t limit) {
  struct stat info {};
  Descriptor fd = OpenRegularFile(folder, path, info, Links::kRefuse);
  constexpr std::size_t kPiece = 8192;
  std::string bytes;
  while (bytes.size() < limit) {
    // The longest end mark has 4 bytes, so one split between pieces starts at most 3 bytes back.
    // If the first 8192 bytes end in "\r\n\r", the search resumes at 8189 and finds the mark once
    // "\n" arrives.
    const std::size_t searched_from = bytes.size() < 3 ? 0 : bytes.size() - 3;
    // The last piece is cut to the limit: with 10000 the reads ask for 8192 and then 1808 bytes.
    if (ReadMore(fd.Get(), bytes, std::min(kPiece, limit - bytes.size()), path) == 0)
      break;
    std::size_t block_end = std::string::npos;
    // Both marks are sought and the earlier end wins, so a "\n\n" in the body does not extend a
    // header that ended with "\r\n\r\n".
    for (std::string_view end : {std::string_view("\n\n"), std::string_view("\r\n\r\n")}) {
      const auto at = bytes.find(end, searched_from);
      if (at != std::string::npos)
        block_end = std::min(block_end, at + end.size());
    }
    if (block_end != std::string::npos) {
      bytes.resize(block_end);
      return bytes;
    }
  }
  return bytes;
}

std::string ReadFileBytes(const std::filesystem::path& path, std::uint64_t limit, Links links) {
  return ReadFileBytesAt(AT_FDCWD, path, limit, links);
}

std::string ReadFileBytesAt(int folder, const std::filesystem::path& path, std::uint64_t limit, Links links) {
  struct stat info {};
  Descriptor fd = OpenRegularFile(folder, path, info, links);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Checked before the buffer is allocated; a file of exactly `limit` bytes is accepted.
  if (size > limit) {
    throw std::length_error(path.string() + " is larger than " + std::to_string(limit) + " bytes");
  }
  std::string bytes;
  // At most the size seen by fstat is read, so a file that grows meanwhile cannot exceed the
  // limit.
  ReadMore(fd.Get(), bytes, static_cast<std::size_t>(size), path);  // fewer bytes when the file shrank
  return bytes;
}

}  // namespace swmail::mail
