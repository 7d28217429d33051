#include "file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "command.hpp"
#include "core/posix_file.hpp"

namespace swmail::tool {
namespace {

/// Bytes read at a time into a whole file's array.
constexpr std::size_t kReadBlock = std::size_t{8} << 20;

/// Asks for huge pages for the large, fresh `[data, data + size)`, so that filling it takes few page faults.
/// Only a hint.
void AdviseHugePages(void* data, std::size_t size) noexcept {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (data == nullptr || size < 4 * kHugePage)
    return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first)
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

/// Output written between two starts of writeback.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw ToolExit{kExitIo, "cannot " + what + " '" + path + "': " + std::strerror(error)};
}

void WriteAll(int fd, const std::string& name, std::span<const std::uint8_t> data) {
  if (const int error = posix::WriteAll(fd, data))
    Fail("write", name, error);
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

InputFile::InputFile(const std::string& path)
    : m_fd(STDIN_FILENO), m_owned(path != kStdStream), m_name(m_owned ? path : "standard input") {
  if (m_owned) {
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
      Fail("open", path, errno);
  }
  struct stat info {};
  if (::fstat(m_fd, &info) == 0 && S_ISREG(info.st_mode))
    m_size = static_cast<std::int64_t>(info.st_size);
}

InputFile::~InputFile() {
  if (m_owned)
    ::close(m_fd);
}

std::size_t InputFile::Read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t got = ::read(m_fd, buffer.data(), buffer.size());
    if (got >= 0)
      return static_cast<std::size_t>(got);
    if (errno != EINTR)
      Fail("read", m_name, errno);
  }
}

AtomicOutput::AtomicOutput(const std::string& path) : m_path(path), m_fd(STDOUT_FILENO) {
  if (path == kStdStream)
    return;
  namespace fs = std::filesystem;
  const fs::path target(path);
  if (target.filename().empty())
    Fail("write", path, EISDIR);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  m_fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (m_fd < 0)
    Fail("create a file beside", path, errno);
  m_temporary = std::move(temporary);
  struct stat existing {};
  const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : NewFileMode();
  if (::fchmod(m_fd, mode) != 0) {
    const int error = errno;
    ::close(m_fd);
    ::unlink(m_temporary.c_str());
    Fail("set the permissions of", m_temporary, error);
  }
}

AtomicOutput::~AtomicOutput() {
  if (m_temporary.empty())
    return;
  if (m_fd >= 0)
    ::close(m_fd);
  ::unlink(m_temporary.c_str());
}

void AtomicOutput::Write(std::span<const std::uint8_t> bytes) {
  if (m_temporary.empty()) {
    WriteAll(m_fd, "standard output", bytes);
    return;
  }
  // Written in steps, each step's writeback to disk started at once, so that it runs while the rest is
  // still being written or made and the flush at the end has little left to wait for. The start of
  // writeback is only a hint: a failure shows at the flush.
  while (!bytes.empty()) {
    const std::size_t step =
        std::min<std::size_t>(bytes.size(), kWritebackStep - (m_written - m_writebackFrom));
    WriteAll(m_fd, m_temporary, bytes.first(step));
    bytes = bytes.subspan(step);
    m_written += step;
    if (m_written - m_writebackFrom == kWritebackStep) {
      ::sync_file_range(m_fd, static_cast<off_t>(m_writebackFrom), static_cast<off_t>(kWritebackStep),
                        SYNC_FILE_RANGE_WRITE);
      m_writebackFrom = m_written;
    }
  }
}

void AtomicOutput::Commit() {
  if (m_temporary.empty())
    return;
  if (::fsync(m_fd) != 0)
    Fail("flush", m_temporary, errno);
  const int closed = ::close(m_fd);
  m_fd = -1;
  if (closed != 0)
    Fail("close", m_temporary, errno);
  if (::rename(m_temporary.c_str(), m_path.c_str()) != 0)
    Fail("rename into", m_path, errno);
  m_temporary.clear();
  // Make the rename itself durable.
  namespace fs = std::filesystem;
  const fs::path target(m_path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  posix::FlushFolder(folder);
}

ByteArray ReadWholeFile(const std::string& path) {
  InputFile input(path);
  ByteArray data;
  // A regular file's size is reserved once (one byte more, so that reading the end needs no growth), in
  // huge pages where the system allows, and read straight into the result, a block at a time.
  if (input.Size() >= 0)
    data.reserve(static_cast<std::size_t>(input.Size()) + 1);
  AdviseHugePages(data.data(), data.capacity());
  for (;;) {
    if (data.size() == data.capacity())
      data.reserve(std::max(kReadBlock, 2 * data.capacity()));
    const std::size_t before = data.size();
    data.resize(before + std::min(kReadBlock, data.capacity() - before));
    const std::size_t got = input.Read({data.data() + before, data.size() - before});
    data.resize(before + got);
    if (got == 0)
      return data;
  }
}

void WriteFileAtomically(const std::string& path, const ByteArray& data) {
  AtomicOutput output(path);
  output.Write(data);
  output.Commit();
}

}  // namespace swmail::tool
