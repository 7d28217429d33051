#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <vector>

#include "command.hpp"
#include "compress/detail/page_memory.hpp"
#include "core/posix_file.hpp"

namespace swmail::tool {
namespace {

/// Bytes read at a time into a whole file's array.
constexpr std::size_t kReadBlock = std::size_t{8} << 20;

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

// --- temporary files removed on an interrupt
// -----------------------------------------------------------------

// The temporary files of the live outputs, for the interrupt handler (which may only read these slots).
constexpr std::size_t kTemporarySlots = 8;
std::atomic<const char*> g_temporaries[kTemporarySlots];
struct sigaction g_previous[2];  // what SIGINT and SIGTERM did before
constexpr int kInterrupts[2] = {SIGINT, SIGTERM};

// An interrupt that would end the tool removes the temporary files first, then ends it as the signal does.
// Where the signal was already handled (a job that stops in order on it), that handling runs instead, and
// the outputs remove their own files as they unwind.
extern "C" void OnInterrupt(int signal) {
  const int index = signal == SIGINT ? 0 : 1;
  const struct sigaction& previous = g_previous[index];
  const bool handled = (previous.sa_flags & SA_SIGINFO) != 0
                           ? previous.sa_sigaction != nullptr
                           : previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN;
  if (handled) {
    if ((previous.sa_flags & SA_SIGINFO) != 0)
      previous.sa_sigaction(signal, nullptr, nullptr);
    else
      previous.sa_handler(signal);
    return;
  }
  if (previous.sa_handler == SIG_IGN)
    return;
  for (auto& slot : g_temporaries) {
    if (const char* path = slot.load())
      ::unlink(path);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void WatchInterrupts() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 2; ++i)
      ::sigaction(kInterrupts[i], &action, &g_previous[i]);
    return true;
  }();
  (void)installed;
}

void RegisterTemporary(const std::string& path) {
  WatchInterrupts();
  for (auto& slot : g_temporaries) {
    const char* empty = nullptr;
    if (slot.compare_exchange_strong(empty, path.c_str()))
      return;
  }
}

void ForgetTemporary(const std::string& path) noexcept {
  for (auto& slot : g_temporaries) {
    const char* mine = path.c_str();
    slot.compare_exchange_strong(mine, nullptr);
  }
}

// --- output targets
// ------------------------------------------------------------------------------------------

// How an output reaches its target.
enum class TargetKind { Replace, Stream };

// Regular files (and new paths) are replaced atomically; a character device or a FIFO, or a link to one
// (/proc/self/fd/1 ...), is written as a stream; anything else is refused. `mode` is what a replacement
// gets: the permission bits of an old regular file, without its set-user and set-group bits; the usual
// ones for a new file, and for a link (whose target does not lend it a mode).
TargetKind JudgeTarget(const std::string& path, mode_t& mode) {
  struct stat own {};
  mode = NewFileMode();
  if (::lstat(path.c_str(), &own) != 0) {
    if (errno == ENOENT)
      return TargetKind::Replace;
    Fail("examine", path, errno);
  }
  struct stat target = own;
  if (S_ISLNK(own.st_mode) && ::stat(path.c_str(), &target) != 0)
    return TargetKind::Replace;  // a dangling link: replaced like a new file
  if (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode))
    return TargetKind::Stream;
  if (S_ISLNK(own.st_mode) && S_ISREG(target.st_mode))
    return TargetKind::Replace;
  if (!S_ISREG(own.st_mode))
    throw ToolExit{kExitIo, "cannot write '" + path + "': not a regular file, a character device or a FIFO"};
  mode = own.st_mode & 0777;
  return TargetKind::Replace;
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
  mode_t mode = 0;
  if (JudgeTarget(path, mode) == TargetKind::Stream) {
    m_fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0)
      Fail("open", path, errno);
    m_stream = true;
    return;
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  m_fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (m_fd < 0)
    Fail("create a file beside", path, errno);
  m_temporary = std::move(temporary);
  RegisterTemporary(m_temporary);
  if (::fchmod(m_fd, mode) != 0) {
    const int error = errno;
    Discard();
    Fail("set the permissions of", path, error);
  }
}

AtomicOutput::~AtomicOutput() {
  if (m_stream && m_fd >= 0)
    ::close(m_fd);
  Discard();
}

void AtomicOutput::Discard() noexcept {
  if (m_temporary.empty())
    return;
  if (m_fd >= 0)
    ::close(m_fd);
  m_fd = -1;
  ::unlink(m_temporary.c_str());
  ForgetTemporary(m_temporary);
  m_temporary.clear();
}

void AtomicOutput::Write(std::span<const std::uint8_t> bytes) {
  if (m_temporary.empty()) {
    WriteAll(m_fd, m_stream ? m_path : std::string("standard output"), bytes);
    return;
  }
  m_writer.Write(m_fd, m_temporary, bytes);
}

void WritebackWriter::Write(int fd, const std::string& name, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t step =
        std::min<std::size_t>(bytes.size(), kWritebackStep - (m_written - m_writebackFrom));
    WriteAll(fd, name, bytes.first(step));
    bytes = bytes.subspan(step);
    m_written += step;
    if (m_written - m_writebackFrom == kWritebackStep) {
      ::sync_file_range(fd, static_cast<off_t>(m_writebackFrom), static_cast<off_t>(kWritebackStep),
                        SYNC_FILE_RANGE_WRITE);
      m_writebackFrom = m_written;
    }
  }
}

void AtomicOutput::Commit() {
  if (m_stream) {
    const int closed = ::close(m_fd);
    m_fd = -1;
    if (closed != 0)
      Fail("close", m_path, errno);
    return;
  }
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
  ForgetTemporary(m_temporary);
  m_temporary.clear();
  // Make the rename itself durable.
  namespace fs = std::filesystem;
  const fs::path target(m_path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  posix::FlushFolder(folder);
}

bool IsStreamTarget(const std::string& path) {
  if (path == kStdStream)
    return true;
  struct stat target {};
  return ::stat(path.c_str(), &target) == 0 && (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode));
}

ByteArray ReadWholeFile(const std::string& path) {
  InputFile input(path);
  ByteArray data;
  // A regular file's size is reserved once (one byte more, so that reading the end needs no growth), in
  // huge pages where the system allows, and read straight into the result, a block at a time.
  if (input.Size() >= 0)
    data.reserve(static_cast<std::size_t>(input.Size()) + 1);
  compress::AdviseHugePages(data.data(), data.capacity());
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
