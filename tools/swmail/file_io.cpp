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
#include "swmail/internal/page_memory.hpp"
#include "swmail/internal/posix_file.hpp"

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
    : fd_(STDIN_FILENO), owned_(path != kStdStream), name_(owned_ ? path : "standard input") {
  if (owned_) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      Fail("open", path, errno);
  }
  struct stat info {};
  if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode))
    size_ = static_cast<std::int64_t>(info.st_size);
}

InputFile::~InputFile() {
  if (owned_)
    ::close(fd_);
}

std::size_t InputFile::Read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0)
      return static_cast<std::size_t>(got);
    if (errno != EINTR)
      Fail("read", name_, errno);
  }
}

AtomicOutput::AtomicOutput(const std::string& path) : path_(path), fd_(STDOUT_FILENO) {
  if (path == kStdStream)
    return;
  namespace fs = std::filesystem;
  const fs::path target(path);
  if (target.filename().empty())
    Fail("write", path, EISDIR);
  mode_t mode = 0;
  if (JudgeTarget(path, mode) == TargetKind::Stream) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0)
      Fail("open", path, errno);
    stream_ = true;
    return;
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  fd_ = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd_ < 0)
    Fail("create a file beside", path, errno);
  temporary_ = std::move(temporary);
  RegisterTemporary(temporary_);
  if (::fchmod(fd_, mode) != 0) {
    const int error = errno;
    Discard();
    Fail("set the permissions of", path, error);
  }
}

AtomicOutput::~AtomicOutput() {
  if (stream_ && fd_ >= 0)
    ::close(fd_);
  Discard();
}

void AtomicOutput::Discard() noexcept {
  if (temporary_.empty())
    return;
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  ::unlink(temporary_.c_str());
  ForgetTemporary(temporary_);
  temporary_.clear();
}

void AtomicOutput::Write(std::span<const std::uint8_t> bytes) {
  if (temporary_.empty()) {
    WriteAll(fd_, stream_ ? path_ : std::string("standard output"), bytes);
    return;
  }
  writer_.Write(fd_, temporary_, bytes);
}

void WritebackWriter::Write(int fd, const std::string& name, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t step =
        std::min<std::size_t>(bytes.size(), kWritebackStep - (written_ - writebackFrom_));
    WriteAll(fd, name, bytes.first(step));
    bytes = bytes.subspan(step);
    written_ += step;
    if (written_ - writebackFrom_ == kWritebackStep) {
      ::sync_file_range(fd, static_cast<off_t>(writebackFrom_), static_cast<off_t>(kWritebackStep),
                        SYNC_FILE_RANGE_WRITE);
      writebackFrom_ = written_;
    }
  }
}

void AtomicOutput::Commit() {
  if (stream_) {
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0)
      Fail("close", path_, errno);
    return;
  }
  if (temporary_.empty())
    return;
  if (::fsync(fd_) != 0)
    Fail("flush", temporary_, errno);
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0)
    Fail("close", temporary_, errno);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0)
    Fail("rename into", path_, errno);
  ForgetTemporary(temporary_);
  temporary_.clear();
  // Make the rename itself durable.
  namespace fs = std::filesystem;
  const fs::path target(path_);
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
