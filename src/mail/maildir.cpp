/*
 * Keeps mail in a post office folder that holds one Maildir per address, and serves it as a mail
 * backend. `SignOn` checks the folders and opens the session that listing, reading, deleting and
 * submitting require. Messages are named by an identity taken from the file name, and `paths_`
 * remembers where each was last seen; when a file has moved, the folders are scanned again.
 * Submitting resolves the recipients to mailboxes first and then writes one file into each, by way
 * of tmp/ and new/.
 */
#include "swmail/maildir.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <system_error>

#include "core/posix_file.hpp"
#include "mail/maildir_names.hpp"
#include "mail/private_files.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/text.hpp"

namespace swmail {
namespace fs = std::filesystem;
namespace {

// A folder counts as a mailbox only with all three. `Scan` reads just new/ and cur/, since tmp/
// holds files still being written.
constexpr const char* kBoxes[] = {"tmp", "new", "cur"};

std::string ErrnoText(int error) {
  return std::generic_category().message(error);
}

std::string HostName() {
  // The buffer is zeroed and its last byte withheld from the call, so a name cut short still ends
  // in a null.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return "localhost";
  return name;
}

// Deliveries of this process; with the time and the process id it makes every name unique.
std::atomic<std::uint64_t> g_delivery_counter{0};

// Writes `message` into tmp/ of `mailbox`, flushes it to disk and moves it into new/.
void Deliver(const fs::path& mailbox, const std::string& message) {
  static const std::string host = HostName();
  // Only a name clash leads to another attempt, which takes a fresh time and counter and so a new
  // name; other failures throw at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    mail::DeliveryStamp stamp;
    stamp.seconds = static_cast<std::uint64_t>(now.tv_sec);
    stamp.micros = static_cast<std::uint64_t>(now.tv_nsec / 1000);
    stamp.counter = ++g_delivery_counter;
    const std::string name = mail::MakeDeliveryName(stamp, ::getpid(), host);
    const fs::path temporary = mailbox / "tmp" / name;
    // O_EXCL makes an existing name fail instead of being overwritten, and 0600 keeps the mail
    // readable by its owner alone.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // Saved at once, because building the message text may change errno.
      const int error = errno;
      if (error == EEXIST)
        continue;
      ThrowMailError(kErrMailFailure, "cannot create " + temporary.string() + ": " + ErrnoText(error));
    }
    try {
      mail::WriteAll(fd, message, temporary);
      // The bytes must reach the disk before the rename, or a crash could leave an empty or
      // partial message in new/.
      if (::fsync(fd) != 0) {
        const int error = errno;
        throw std::system_error(error, std::generic_category(), "cannot flush " + temporary.string());
      }
    } catch (const std::system_error& e) {
      ::close(fd);
      ::unlink(temporary.c_str());
      ThrowMailError(kErrMailFailure, e.what());
    }
    // Closing can still report a failed write, so the message is not moved into new/ until it
    // succeeds.
    if (::close(fd) != 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      ThrowMailError(kErrMailFailure, "cannot write " + temporary.string() + ": " + ErrnoText(error));
    }
    const fs::path final_path = mailbox / "new" / name;
    // A message already in new/ under this name is left alone; the temporary file is dropped and
    // the next attempt uses another name.
    if (const int error = posix::RenameNoReplace(temporary, final_path)) {
      ::unlink(temporary.c_str());
      if (error == EEXIST)
        continue;
      ThrowMailError(kErrMailFailure, "cannot deliver into " + final_path.string() + ": " + ErrnoText(error));
    }
    // The rename changed the folder, not the file, so the folder needs a flush of its own.
    posix::FlushFolder(mailbox / "new");
    return;
  }
  ThrowMailError(kErrMailFailure, "no unique file name in " + mailbox.string());
}

class MaildirBackend final : public MailBackend {
 public:
  // The address is only reduced to its plain form here; `SignOn` validates it.
  MaildirBackend(fs::path post_office, std::string address, MaildirOptions options)
      : office_(std::move(post_office)), address_(PlainAddress(address)), options_(options) {}

  // Both arguments go unused: the checks on the address and folders decide. `signed_on_` is set
  // last, so a first sign-on that fails opens no session.
  void SignOn(const std::string&, const std::string&) override {
    try {
      // `HasMailbox` below validates too, but its error would not be turned into a login failure.
      ValidateMailAddress(address_);
    } catch (const Error& e) {
      ThrowMailError(kErrMailLoginFailure,
                     "the program's own address is not valid (" + e.Description() + ")");
    }
    std::error_code ec;
    // With the error code, a folder that is missing or cannot be examined gives false instead of
    // an exception.
    if (!fs::is_directory(office_.Folder(), ec)) {
      ThrowMailError(kErrMailLoginFailure, "there is no post office at " + office_.Folder().string());
    }
    if (!office_.HasMailbox(address_)) {
      ThrowMailError(kErrMailLoginFailure, "there is no mailbox for " + address_ + " in the post office " +
                                               office_.Folder().string());
    }
    inbox_ = office_.MailboxPath(address_);
    // The folders must be real folders of ours that nobody else can write to: a link below the post office
    // (a new/ swapped for a link to another folder) would send listing and deleting elsewhere.
    try {
      mail::EnsurePrivateFolder(office_.Folder());
      mail::EnsurePrivateFolder(inbox_);
      for (const char* box : kBoxes)
        mail::EnsurePrivateFolder(inbox_ / box);
    } catch (const Error& e) {
      ThrowMailError(kErrMailLoginFailure,
                     "the mailbox of " + address_ + " cannot be used: " + e.Description());
    }
    signed_on_ = true;
  }

  void SignOff() override {
    signed_on_ = false;
    paths_.clear();
  }

  std::string OwnAddress() const override { return address_; }

  std::vector<MailboxEntry> ListInbox() override {
    RequireSession();
    // The fresh scan replaces the old paths, and `ids` is copied from its keys, so `paths_.at`
    // below finds each one.
    paths_ = Scan();
    std::vector<std::string> ids;
    ids.reserve(paths_.size());
    for (const auto& [id, path] : paths_)
      ids.push_back(id);
    mail::SortByReceived(ids);
    std::vector<MailboxEntry> entries;
    entries.reserve(ids.size());
    // Headers read ahead are kept by the controls; past this much in all, the rest are read when asked for,
    // so that a mailbox of many large headers cannot take unbounded memory.
    constexpr std::size_t kReadAheadBudget = std::size_t{16} << 20;
    std::size_t readAhead = 0;
    for (std::string& id : ids) {
      MailboxEntry entry;
      // The total is tested before a read, so the last header may pass the budget: at 16777215
      // bytes one more is read, at 16777216 none.
      if (readAhead < kReadAheadBudget) {
        try {
          entry.header = ReadHeader(paths_.at(id));
          readAhead += entry.header->size();
        } catch (const std::exception&) {
          // Left for FetchHeader, which reports it as a fault of this message.
        }
      }
      // Moved only now, because the lookup above still needed the id.
      entry.id = std::move(id);
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  std::string FetchHeader(const std::string& id) override {
    RequireSession();
    // Outside the try, so that the error for a vanished message is not wrapped as one that cannot
    // be read.
    const fs::path path = Locate(id);
    try {
      return ReadHeader(path);
    } catch (const std::exception& e) {
      ThrowMailError(kErrMailInvalidMessage, "message " + id + " cannot be read (" + e.what() + ")");
    }
  }

  std::string FetchMessage(const std::string& id) override {
    RequireSession();
    const fs::path path = Locate(id);
    try {
      // A link put in the file's place after the scan is refused here, not followed.
      return mail::ReadFileBytes(path, options_.maxMessageBytes, mail::Links::kRefuse);
    } catch (const std::exception& e) {
      ThrowMailError(kErrMailInvalidMessage, "message " + id + " cannot be read (" + e.what() + ")");
    }
  }

  // Deleting a message that is already gone succeeds quietly; only a failure other than a missing
  // file throws.
  void DeleteMessage(const std::string& id) override {
    RequireSession();
    auto found = paths_.find(id);
    if (found == paths_.end() || !Unlink(found->second)) {
      // Moved meanwhile (new/ to cur/, or renamed for its flags): look again.
      paths_ = Scan();
      // The new scan replaced the map's contents, so the old iterator must not be used again.
      found = paths_.find(id);
      if (found != paths_.end())
        Unlink(found->second);
    }
    paths_.erase(id);
  }

  bool ResolveRecipient(const std::string& address) override {
    RequireSession();
    return office_.HasMailbox(address);
  }

  void SubmitMessage(const MailEnvelope& envelope, const std::string& message) override {
    RequireSession();
    // All recipients are resolved before the first delivery, so one unknown recipient means that
    // nobody gets the message.
    std::vector<fs::path> mailboxes;
    for (const std::string& recipient : envelope.recipients) {
      if (!office_.HasMailbox(recipient))
        ThrowMailError(kErrMailUnknownRecipient, PlainAddress(recipient));
      mailboxes.push_back(office_.MailboxPath(recipient));
    }
    for (const fs::path& mailbox : mailboxes)
      Deliver(mailbox, message);
  }

 private:
  // Removes a message file; false when it was not there.
  static bool Unlink(const fs::path& path) {
    if (::unlink(path.c_str()) == 0)
      return true;
    const int error = errno;
    if (error == ENOENT)
      return false;
    ThrowMailError(kErrMailFailure, "cannot delete " + path.string() + ": " + ErrnoText(error));
  }

  void RequireSession() const {
    if (!signed_on_)
      ThrowMailError(kErrMailNoSession, "the mailbox is not open");
  }

  // Every message file of new/ and cur/ by identity; hidden files, folders and links are no messages.
  std::map<std::string, fs::path> Scan() const {
    std::map<std::string, fs::path> found;
    for (const char* box : {"new", "cur"}) {
      std::error_code ec;
      fs::directory_iterator it(inbox_ / box, ec);
      // A folder that cannot be opened is an error, since skipping it would make its messages look
      // deleted.
      if (ec)
        ThrowMailError(kErrMailFailure, "cannot list " + (inbox_ / box).string() + ": " + ec.message());
      for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.')
          continue;
        std::error_code type_ec;
        // `is_regular_file` follows links, so a link to a regular file passes it and needs the
        // second test.
        if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec))
          continue;
        // `emplace` keeps the first entry, so an identity found in both folders resolves to new/.
        found.emplace(mail::MessageIdOfFileName(name), entry.path());
      }
    }
    return found;
  }

  // Trusts a remembered path only while a regular file is there, and otherwise scans once more
  // before giving up.
  fs::path Locate(const std::string& id) {
    auto found = paths_.find(id);
    if (found != paths_.end()) {
      std::error_code ec;
      // `symlink_status` looks at the entry itself, so a link does not pass as a message.
      if (fs::is_regular_file(fs::symlink_status(found->second, ec)))
        return found->second;
    }
    paths_ = Scan();
    found = paths_.find(id);
    if (found == paths_.end())
      ThrowMailError(kErrMailInvalidMessage, "message " + id + " is no longer in the mailbox");
    return found->second;
  }

  std::string ReadHeader(const fs::path& path) const {
    return mail::ReadHeaderBlock(path, options_.maxHeaderBytes);
  }

  MaildirPostOffice office_;
  std::string address_;
  MaildirOptions options_;
  // Empty until `SignOn` sets it.
  fs::path inbox_;
  bool signed_on_ = false;
  // Identity to last known path. Another program may move the files, so an entry is a hint to be
  // checked.
  std::map<std::string, fs::path> paths_;
};

}  // namespace

MaildirPostOffice::MaildirPostOffice(fs::path folder) : folder_(std::move(folder)) {}

fs::path MaildirPostOffice::MailboxPath(std::string_view address) const {
  const std::string plain = PlainAddress(address);
  ValidateMailAddress(plain);
  return folder_ / LowerAscii(plain);
}

// An address that fails validation throws from `MailboxPath`; false means only that one of the
// three folders was not found.
bool MaildirPostOffice::HasMailbox(std::string_view address) const {
  const fs::path mailbox = MailboxPath(address);
  for (const char* box : kBoxes) {
    std::error_code ec;
    if (!fs::is_directory(mailbox / box, ec))
      return false;
  }
  return true;
}

void MaildirPostOffice::CreateMailbox(std::string_view address) const {
  const fs::path mailbox = MailboxPath(address);
  try {
    // Parents come first, as each folder is made inside the one before.
    mail::EnsurePrivateFolder(folder_);
    mail::EnsurePrivateFolder(mailbox);
    for (const char* box : kBoxes)
      mail::EnsurePrivateFolder(mailbox / box);
  } catch (const std::exception& e) {
    ThrowMailError(kErrMailFailure, "cannot create the mailbox " + mailbox.string() + " (" + e.what() + ")");
  }
}

// Does not look at the post office yet: a wrong folder or address shows at `SignOn`.
std::unique_ptr<MailBackend> MakeMaildirBackend(fs::path postOffice, std::string address,
                                                MaildirOptions options) {
  return std::make_unique<MaildirBackend>(std::move(postOffice), std::move(address), options);
}

}  // namespace swmail
