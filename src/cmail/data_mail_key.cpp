// The key file of the data-mail tags.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "swmail/cmail.hpp"
#include "swmail/error.hpp"
#include "swmail/internal/posix_file.hpp"

namespace swmail {
namespace {

constexpr const char* kSource = "CMail";
// Both limits apply to the key without its line end.
constexpr std::size_t kMinKeyBytes = 16;
constexpr std::size_t kMaxKeyBytes = 4096;

[[noreturn]] void Refuse(const std::filesystem::path& path, const std::string& why) {
  ThrowError(kErrInvalidArgument, "the key file " + path.string() + " " + why, kSource);
}

}  // namespace

// All checks after the open go through the descriptor, so the file that was checked is the file
// that is read, even if the path is changed meanwhile.
ByteArray ReadDataMailKeyFile(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symbolic link as the last path component fail with ELOOP. O_NONBLOCK keeps
  // the open from waiting for a writer when the path names a FIFO, which the regular-file check
  // then refuses.
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.Get() < 0) {
    const int error = errno;
    if (error == ELOOP)
      Refuse(path, "is a symbolic link: name the file itself");
    ThrowError(kErrPathAccess, "the key file " + path.string() + " cannot be opened: " + std::strerror(error),
               kSource);
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) {
    const int error = errno;
    ThrowError(kErrPathAccess, "the key file " + path.string() + " cannot be read: " + std::strerror(error),
               kSource);
  }
  if (!S_ISREG(info.st_mode))
    Refuse(path, "is not a regular file");
  if (info.st_uid != ::geteuid())
    Refuse(path, "belongs to another user: make it yours (chown)");
  // The mask covers all group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((info.st_mode & 077) != 0)
    Refuse(path, "may be read or written by others: chmod 600 " + path.string());
  // The two extra bytes leave room for a CR LF after a key of full length.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxKeyBytes + 2)
    Refuse(path, "holds more than " + std::to_string(kMaxKeyBytes) + " bytes");
  ByteArray key(static_cast<std::size_t>(info.st_size) + 1);  // one more: a file that grew shows it
  std::size_t got = 0;
  if (const int error = posix::ReadFull(fd.Get(), std::span(key), got)) {
    ThrowError(kErrPathAccess, "the key file " + path.string() + " cannot be read: " + std::strerror(error),
               kSource);
  }
  key.resize(got);
  // One line end at most is removed, and a CR only when an LF followed it.
  if (!key.empty() && key.back() == '\n') {
    key.pop_back();
    if (!key.empty() && key.back() == '\r')
      key.pop_back();
  }
  if (key.size() < kMinKeyBytes)
    Refuse(path, "holds fewer than " + std::to_string(kMinKeyBytes) +
                     " bytes (make one with: head -c 32 "
                     "/dev/urandom > FILE)");
  // Needed besides the size check above: 4098 bytes without a line end pass that one and are
  // refused here.
  if (key.size() > kMaxKeyBytes)
    Refuse(path, "holds more than " + std::to_string(kMaxKeyBytes) + " bytes");
  return key;
}

}  // namespace swmail
