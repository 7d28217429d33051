#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "command.hpp"

namespace swmail::tool {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw ToolExit{kExitIo, "cannot " + what + " '" + path + "': " + std::strerror(error)};
}

/// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0)
      ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const noexcept { return m_fd; }
  /// Closes now and reports the result (a deferred write error shows here).
  int Close() noexcept {
    const int result = ::close(m_fd);
    m_fd = -1;
    return result;
  }

 private:
  int m_fd;
};

// Reads to the end into `data`: through a cache-sized block appended to the result, so the result grows
// geometrically and only ever holds what was read (a regular file's size is reserved up front).
void ReadAll(int fd, const std::string& path, ByteArray& data) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    data.reserve(static_cast<std::size_t>(info.st_size));
  std::vector<std::uint8_t> block(std::size_t{1} << 20);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR)
        continue;
      Fail("read", path, errno);
    }
    if (got == 0)
      return;
    data.insert(data.end(), block.begin(), block.begin() + got);
  }
}

void WriteAll(int fd, const std::string& path, const ByteArray& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0) {
      if (errno == EINTR)
        continue;
      Fail("write", path, errno);
    }
    done += static_cast<std::size_t>(put);
  }
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

ByteArray ReadWholeFile(const std::string& path) {
  ByteArray data;
  if (path == kStdStream) {
    ReadAll(STDIN_FILENO, "standard input", data);
    return data;
  }
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0)
    Fail("open", path, errno);
  ReadAll(fd.Get(), path, data);
  return data;
}

void WriteFileAtomically(const std::string& path, const ByteArray& data) {
  if (path == kStdStream) {
    WriteAll(STDOUT_FILENO, "standard output", data);
    return;
  }
  namespace fs = std::filesystem;
  const fs::path target(path);
  if (target.filename().empty())
    Fail("write", path, EISDIR);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.Get() < 0)
    Fail("create a file beside", path, errno);
  try {
    struct stat existing {};
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : NewFileMode();
    if (::fchmod(fd.Get(), mode) != 0)
      Fail("set the permissions of", temporary, errno);
    WriteAll(fd.Get(), temporary, data);
    if (::fsync(fd.Get()) != 0)
      Fail("flush", temporary, errno);
    if (fd.Close() != 0)
      Fail("close", temporary, errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
      Fail("rename into", path, errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // Make the rename itself durable.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0)
    ::fsync(dir.Get());
}

}  // namespace swmail::tool
