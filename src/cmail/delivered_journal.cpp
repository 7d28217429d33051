#include "cmail/delivered_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/posix_file.hpp"
#include "mail/private_files.hpp"

namespace swmail::cmail {
namespace {

constexpr std::size_t kMaxGuidBytes = 200;
constexpr std::uint64_t kMaxJournalBytes = 16ull * 1024 * 1024;

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// An exclusive lock on the journal's lock file, held for the object's life.
class JournalLock {
 public:
  explicit JournalLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (!fd_.Valid()) {
      const int error = errno;
      ThrowErrno(error, "cannot open " + path.string());
    }
    while (::flock(fd_.Get(), LOCK_EX) != 0) {
      const int error = errno;
      if (error != EINTR)
        ThrowErrno(error, "cannot lock " + path.string());
    }
  }

 private:
  posix::UniqueFd fd_;  // closing releases the lock
};

// The entries of the journal file, oldest first; none when it does not exist.
std::vector<std::string> ReadEntries(const std::filesystem::path& file) {
  std::string text;
  try {
    text = mail::ReadFileBytes(file, kMaxJournalBytes);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory)
      return {};
    throw;
  }
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();  // a last line cut short by a crash still counts
    if (end > start)
      entries.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return entries;
}

bool Keepable(const std::string& guid) {
  if (guid.empty() || guid.size() > kMaxGuidBytes)
    return false;
  for (const char c : guid) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return false;
  }
  return true;
}

}  // namespace

DeliveredJournal::DeliveredJournal(const std::filesystem::path& folder, std::size_t capacity)
    : file_(folder / kFileName), lock_(folder / "delivered-transfers.lock"), capacity_(capacity) {}

bool DeliveredJournal::Contains(const std::string& guid) {
  if (!known_) {
    std::vector<std::string> entries = ReadEntries(file_);
    known_.emplace(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  return known_->count(guid) != 0;
}

bool DeliveredJournal::Record(const std::string& guid) {
  if (!Keepable(guid))
    throw std::invalid_argument("a transfer GUID of this form cannot be recorded as delivered");
  const JournalLock lock(lock_);
  std::vector<std::string> entries = ReadEntries(file_);
  for (const std::string& entry : entries) {
    if (entry == guid) {
      if (known_)
        known_->insert(guid);
      return false;
    }
  }
  if (entries.size() + 1 < 2 * capacity_) {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int error = errno;
      ThrowErrno(error, "cannot open " + file_.string());
    }
    try {
      mail::WriteAll(fd, guid + "\n", file_);
      if (::fsync(fd) != 0) {
        const int error = errno;
        ThrowErrno(error, "cannot flush " + file_.string());
      }
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  } else {
    // Compaction: the newest entries into a new file, renamed over the old one.
    entries.push_back(guid);
    std::string text;
    for (std::size_t i = entries.size() > capacity_ ? entries.size() - capacity_ : 0; i < entries.size(); ++i)
      text += entries[i] + "\n";
    const std::filesystem::path fresh = mail::WritePrivateFile(file_.parent_path(), ".delivered-", text);
    std::error_code ec;
    std::filesystem::rename(fresh, file_, ec);
    if (ec) {
      std::filesystem::remove(fresh);
      throw std::system_error(ec, "cannot replace " + file_.string());
    }
  }
  if (known_)
    known_->insert(guid);
  return true;
}

}  // namespace swmail::cmail
