/*
 * Creates private folders and files and reads files back, turning failed system calls into
 * exceptions that carry errno. WritePrivateFile makes sure of the folder, creates a uniquely named
 * file in it, fills it through WriteAll and returns its path. ReadFileBytes works on its own and
 * inspects the opened descriptor, not the path. Both hold their descriptor in a small owning
 * class, so it is closed when an exception cuts the work short.
 */
#include "mail/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace swmail::mail {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }
  // Leaves -1 behind, so the destructor does not close the same number again.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

void EnsurePrivateFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return;
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    std::filesystem::create_directories(folder.parent_path());
  }
  // EEXIST is let through because another process may have made the folder since the first check;
  // the check below then rejects anything that is not a folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) ThrowErrno("cannot create " + folder.string());
  if (!std::filesystem::is_directory(folder)) {
    throw std::system_error(std::make_error_code(std::errc::not_a_directory), folder.string());
  }
}

void WriteAll(int fd, std::string_view bytes, const std::filesystem::path& what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot write " + what.string());
    }
    // A write may take only part: if 4 of 10 bytes went out, the loop goes on with the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::filesystem::path WritePrivateFile(const std::filesystem::path& folder, std::string_view prefix,
                                       std::string_view bytes) {
  EnsurePrivateFolder(folder);
  std::string pattern = (folder / std::string(prefix)).string() + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp replaces the six X characters in place, so it needs a writable, null-terminated
  // buffer, and the final path is read from that buffer afterwards.
  Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) ThrowErrno("cannot create a file in " + folder.string());
  const std::filesystem::path path(name.data());
  try {
    WriteAll(fd.get(), bytes, path);
    // Closed by hand because close can report a write error that write did not; the destructor
    // would drop it.
    if (::close(fd.release()) != 0) ThrowErrno("cannot write " + path.string());
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  return path;
}

std::string ReadFileBytes(const std::filesystem::path& path, std::uint64_t limit, bool whole) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) ThrowErrno("cannot open " + path.string());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) ThrowErrno("cannot read " + path.string());
  if (!S_ISREG(info.st_mode)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), path.string() + " is not a file");
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // For a file of 500 bytes and a limit of 100, `whole` makes this throw; without it the first 100
  // bytes are returned.
  if (whole && size > limit) throw std::length_error(path.string() + " is larger than " + std::to_string(limit) + " bytes");
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min(size, limit)));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot read " + path.string());
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace swmail::mail
