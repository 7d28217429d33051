#include "swmail/maildir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "mailstore/maildir_names.hpp"
#include "mailstore/private_files.hpp"
#include "swmail/error.hpp"
#include "swmail/internal/posix_file.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/text.hpp"

namespace swmail {
namespace fs = std::filesystem;
namespace {

constexpr const char* kBoxes[] = {"tmp", "new", "cur"};
// Messages that a collector of the mailbox has claimed, named "<holder>,<n|c>,<name in new/ or cur/>". The
// folder has no dot in front, so that mail readers take it for none of the mailbox's folders.
constexpr const char* kClaimedBox = "swmail-claimed";

std::string ErrnoText(int error) {
  return std::generic_category().message(error);
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return "localhost";
  return name;
}

// Deliveries of this process; with the time and the process id it makes every name unique.
std::atomic<std::uint64_t> g_delivery_counter{0};

// The folders of one mailbox, opened once without following a link, each relative to the folder above it.
// Everything a session or a delivery does in the mailbox goes through these descriptors, so a folder
// swapped for a link after they were opened cannot send it elsewhere.
struct MailboxFolders {
  fs::path path;  // for messages only
  posix::UniqueFd root;
  posix::UniqueFd tmp;
  posix::UniqueFd fresh;  // new/
  posix::UniqueFd cur;
  posix::UniqueFd claimed;  // opened when it exists
};

// Opens the folder `name` below `parent` (no link) and checks it is this user's and no one else can write to
// it.
posix::UniqueFd OpenPrivateFolderAt(int parent, const fs::path& name, const fs::path& shown) {
  posix::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    const int error = errno;
    ThrowMailError(kErrMailFailure, "cannot open the folder " + shown.string() + ": " + ErrnoText(error));
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) {
    const int error = errno;
    ThrowMailError(kErrMailFailure, "cannot read the folder " + shown.string() + ": " + ErrnoText(error));
  }
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    ThrowMailError(kErrMailFailure, shown.string() + " is not a private folder of this user");
  return fd;
}

MailboxFolders OpenMailboxFolders(const fs::path& office, const fs::path& mailbox) {
  const posix::UniqueFd office_fd = OpenPrivateFolderAt(AT_FDCWD, office, office);
  MailboxFolders folders;
  folders.path = mailbox;
  folders.root = OpenPrivateFolderAt(office_fd.Get(), mailbox.filename(), mailbox);
  const int box = folders.root.Get();
  folders.tmp = OpenPrivateFolderAt(box, "tmp", mailbox / "tmp");
  folders.fresh = OpenPrivateFolderAt(box, "new", mailbox / "new");
  folders.cur = OpenPrivateFolderAt(box, "cur", mailbox / "cur");
  return folders;
}

// Writes `message` into tmp/ of `mailbox`, flushes it to disk and moves it into new/.
void Deliver(const MailboxFolders& mailbox, const std::string& message) {
  static const std::string host = HostName();
  for (int attempt = 0; attempt < 8; ++attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    mail::DeliveryStamp stamp;
    stamp.seconds = static_cast<std::uint64_t>(now.tv_sec);
    stamp.micros = static_cast<std::uint64_t>(now.tv_nsec / 1000);
    stamp.counter = ++g_delivery_counter;
    const std::string name = mail::MakeDeliveryName(stamp, ::getpid(), host);
    const fs::path temporary = mailbox.path / "tmp" / name;
    const int tmp = mailbox.tmp.Get();
    const int fd = ::openat(tmp, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      const int error = errno;
      if (error == EEXIST)
        continue;
      ThrowMailError(kErrMailFailure, "cannot create " + temporary.string() + ": " + ErrnoText(error));
    }
    try {
      mail::WriteAll(fd, message, temporary);
      if (::fsync(fd) != 0) {
        const int error = errno;
        throw std::system_error(error, std::generic_category(), "cannot flush " + temporary.string());
      }
    } catch (const std::system_error& e) {
      ::close(fd);
      ::unlinkat(tmp, name.c_str(), 0);
      ThrowMailError(kErrMailFailure, e.what());
    }
    if (::close(fd) != 0) {
      const int error = errno;
      ::unlinkat(tmp, name.c_str(), 0);
      ThrowMailError(kErrMailFailure, "cannot write " + temporary.string() + ": " + ErrnoText(error));
    }
    if (const int error = posix::RenameNoReplaceAt(tmp, name, mailbox.fresh.Get(), name)) {
      ::unlinkat(tmp, name.c_str(), 0);
      if (error == EEXIST)
        continue;
      ThrowMailError(kErrMailFailure, "cannot deliver into " + (mailbox.path / "new" / name).string() + ": " +
                                          ErrnoText(error));
    }
    ::fsync(mailbox.fresh.Get());  // so that the rename lasts; a best effort
    return;
  }
  ThrowMailError(kErrMailFailure, "no unique file name in " + mailbox.path.string());
}

// The names of the regular files (no links, folders or hidden files) in the open folder `folder`.
std::vector<std::string> MessageFilesIn(int folder, const fs::path& shown) {
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
  if (dir == nullptr) {
    const int error = errno;
    if (own >= 0)
      ::close(own);
    ThrowMailError(kErrMailFailure, "cannot list " + shown.string() + ": " + ErrnoText(error));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat info {};
    if (name.empty() || name.front() == '.')
      continue;
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      names.push_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0)
    ThrowMailError(kErrMailFailure, "cannot list " + shown.string() + ": " + ErrnoText(error));
  return names;
}

class MaildirBackend final : public MailBackend {
 public:
  MaildirBackend(fs::path post_office, std::string address, MaildirOptions options)
      : office_(std::move(post_office)), address_(PlainAddress(address)), options_(options) {}

  void SignOn(const std::string&, const std::string&) override {
    try {
      ValidateMailAddress(address_);
    } catch (const Error& e) {
      ThrowMailError(kErrMailLoginFailure,
                     "the program's own address is not valid (" + e.Description() + ")");
    }
    std::error_code ec;
    if (!fs::is_directory(office_.Folder(), ec)) {
      ThrowMailError(kErrMailLoginFailure, "there is no post office at " + office_.Folder().string());
    }
    if (!office_.HasMailbox(address_)) {
      ThrowMailError(kErrMailLoginFailure, "there is no mailbox for " + address_ + " in the post office " +
                                               office_.Folder().string());
    }
    // The folders must be real folders of ours that nobody else can write to: a link below the post office
    // (a new/ swapped for a link to another folder) would send listing and deleting elsewhere. They are
    // opened once here and used through their descriptors for the whole session.
    try {
      mail::EnsurePrivateFolder(office_.Folder());
      const fs::path mailbox = office_.MailboxPath(address_);
      mail::EnsurePrivateFolder(mailbox);
      for (const char* box : kBoxes)
        mail::EnsurePrivateFolder(mailbox / box);
      inbox_ = OpenMailboxFolders(office_.Folder(), mailbox);
    } catch (const Error& e) {
      ThrowMailError(kErrMailLoginFailure,
                     "the mailbox of " + address_ + " cannot be used: " + e.Description());
    }
  }

  void SignOff() override {
    inbox_.reset();
    files_ = {};
  }

  std::string OwnAddress() const override { return address_; }

  std::vector<MailboxEntry> ListInbox() override {
    RequireSession();
    files_ = Scan();
    std::vector<std::string> ids;
    ids.reserve(files_.found.size());
    for (const auto& [id, file] : files_.found)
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
      if (readAhead < kReadAheadBudget && !files_.twins.contains(id)) {
        try {
          entry.header = ReadHeader(files_.found.at(id));
          readAhead += entry.header->size();
        } catch (const std::exception&) {
          // Left for FetchHeader, which reports it as a fault of this message.
        }
      }
      const MessageFile& file = files_.found.at(id);
      entry.claim = MailClaim{file.holder, file.Shown()};
      entry.id = std::move(id);
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  std::string FetchHeader(const std::string& id) override {
    RequireSession();
    const MessageFile file = Locate(id);
    try {
      return ReadHeader(file);
    } catch (const std::exception& e) {
      ThrowMailError(kErrMailInvalidMessage, "message " + id + " cannot be read (" + e.what() + ")");
    }
  }

  std::string FetchMessage(const std::string& id) override {
    RequireSession();
    const MessageFile file = Locate(id);
    try {
      return mail::ReadFileBytesAt(FolderOf(file), file.name, options_.maxMessageBytes, mail::Links::kRefuse);
    } catch (const std::exception& e) {
      ThrowMailError(kErrMailInvalidMessage, "message " + id + " cannot be read (" + e.what() + ")");
    }
  }

  void DeleteMessage(const std::string& id) override {
    RequireSession();
    RefuseTwins(id, kErrMailFailure, "neither is deleted");
    auto found = files_.found.find(id);
    if (found == files_.found.end() || !Unlink(found->second)) {
      // Moved meanwhile (new/ to cur/, or renamed for its flags): look again.
      files_ = Scan();
      RefuseTwins(id, kErrMailFailure, "neither is deleted");
      found = files_.found.find(id);
      if (found != files_.found.end())
        Unlink(found->second);
    }
    files_.found.erase(id);
  }

  bool CanClaim() const override { return true; }

  // A claim moves the message file into the claimed folder under a name that carries the holder, in one
  // rename: of two collectors renaming the same file, one finds it gone. A claim taken over is renamed
  // from the old holder's name to the new one the same way.
  bool ClaimMessage(const std::string& id, const std::string& holder, const MailClaim& listed) override {
    RequireSession();
    ValidateClaimHolder(holder);
    auto found = files_.found.find(id);
    if (found == files_.found.end() || found->second.Shown() != listed.version) {
      files_ = Scan();  // listed by another session, or moved meanwhile
      found = files_.found.find(id);
    }
    if (found == files_.found.end() || files_.twins.contains(id))
      return false;
    const MessageFile file = found->second;
    if (file.holder == holder)
      return true;
    if (file.Shown() != listed.version)
      return false;
    const int claimed = ClaimedFolder();
    const std::string name = file.box == Box::kClaimed
                                 ? holder + "," + file.origin + "," + file.original
                                 : holder + (file.box == Box::kNew ? ",n," : ",c,") + file.name;
    if (const int error = posix::RenameNoReplaceAt(FolderOf(file), file.name, claimed, name)) {
      if (error == ENOENT || error == EEXIST)
        return false;
      ThrowMailError(kErrMailFailure,
                     "cannot claim " + (inbox_->path / file.Shown()).string() + ": " + ErrnoText(error));
    }
    ::fsync(claimed);  // so that the claim outlasts a crash; a best effort
    found->second = ClaimedFile(name).value();
    return true;
  }

  void ReleaseMessage(const std::string& id, const std::string& holder) override {
    RequireSession();
    auto found = files_.found.find(id);
    if (found == files_.found.end()) {
      files_ = Scan();
      found = files_.found.find(id);
    }
    if (found == files_.found.end() || found->second.holder != holder || files_.twins.contains(id))
      return;
    const MessageFile file = found->second;
    const MessageFile back = InInbox(file.origin == "n" ? Box::kNew : Box::kCur, file.original);
    if (const int error = posix::RenameNoReplaceAt(FolderOf(file), file.name, FolderOf(back), back.name)) {
      if (error == ENOENT)
        return;
      ThrowMailError(kErrMailFailure,
                     "cannot give back " + (inbox_->path / file.Shown()).string() + ": " + ErrnoText(error));
    }
    found->second = back;
  }

  bool ResolveRecipient(const std::string& address) override {
    RequireSession();
    return office_.HasMailbox(address);
  }

  void SubmitMessage(const MailEnvelope& envelope, const std::string& message) override {
    RequireSession();
    std::vector<fs::path> mailboxes;
    for (const std::string& recipient : envelope.recipients) {
      if (!office_.HasMailbox(recipient))
        ThrowMailError(kErrMailUnknownRecipient, PlainAddress(recipient));
      mailboxes.push_back(office_.MailboxPath(recipient));
    }
    // Every mailbox is opened (the same checked way as at sign-on) before anything is delivered.
    std::vector<MailboxFolders> open;
    for (const fs::path& mailbox : mailboxes) {
      try {
        open.push_back(OpenMailboxFolders(office_.Folder(), mailbox));
      } catch (const Error& e) {
        ThrowMailError(kErrMailFailure, "cannot deliver into " + mailbox.string() + ": " + e.Description());
      }
    }
    for (const MailboxFolders& mailbox : open)
      Deliver(mailbox, message);
  }

 private:
  enum class Box { kNew, kCur, kClaimed };

  // A message file: its folder and its name there; in the claimed folder also who holds it, where it came
  // from ("n" new/, "c" cur/) and its name there.
  struct MessageFile {
    Box box = Box::kNew;
    std::string name;
    std::string holder;
    std::string origin;
    std::string original;
    std::string Shown() const {
      return std::string(box == Box::kNew ? "new/" : box == Box::kCur ? "cur/" : "swmail-claimed/") + name;
    }
    const std::string& NameInInbox() const { return box == Box::kClaimed ? original : name; }
  };

  static MessageFile InInbox(Box box, std::string name) {
    MessageFile file;
    file.box = box;
    file.name = std::move(name);
    return file;
  }

  // The file of the claimed folder called `name`; none when the name is not one a claim makes.
  static std::optional<MessageFile> ClaimedFile(const std::string& name) {
    const std::size_t first = name.find(',');
    const std::size_t second = first == std::string::npos ? first : name.find(',', first + 1);
    if (second == std::string::npos || second + 1 >= name.size())
      return std::nullopt;
    MessageFile file{Box::kClaimed, name, name.substr(0, first), name.substr(first + 1, second - first - 1),
                     name.substr(second + 1)};
    try {
      ValidateClaimHolder(file.holder);
    } catch (const Error&) {
      return std::nullopt;
    }
    if (file.origin != "n" && file.origin != "c")
      return std::nullopt;
    return file;
  }

  // Message files by identity. One identity with two files is kept in `twins`, naming both: such a message
  // is listed once, and reading or deleting it is an error until someone settles which file is the message.
  struct Listing {
    std::map<std::string, MessageFile> found;
    std::map<std::string, std::string> twins;
  };

  int FolderOf(const MessageFile& file) const {
    switch (file.box) {
      case Box::kNew:
        return inbox_->fresh.Get();
      case Box::kCur:
        return inbox_->cur.Get();
      case Box::kClaimed:
        break;
    }
    return inbox_->claimed.Get();
  }

  // Opens the claimed folder when another collector has made it since; false when there is none.
  bool OpenClaimedFolder() {
    if (inbox_->claimed.Valid())
      return true;
    struct stat info {};
    if (::fstatat(inbox_->root.Get(), kClaimedBox, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      return false;
    inbox_->claimed = OpenPrivateFolderAt(inbox_->root.Get(), kClaimedBox, inbox_->path / kClaimedBox);
    return true;
  }

  // The claimed folder, made owner-only when missing.
  int ClaimedFolder() {
    if (!OpenClaimedFolder()) {
      if (::mkdirat(inbox_->root.Get(), kClaimedBox, 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        ThrowMailError(kErrMailFailure,
                       "cannot create " + (inbox_->path / kClaimedBox).string() + ": " + ErrnoText(error));
      }
      OpenClaimedFolder();
    }
    return inbox_->claimed.Get();
  }

  bool Exists(const MessageFile& file) const {
    struct stat info {};
    return ::fstatat(FolderOf(file), file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // Removes a message file; false when it was not there.
  bool Unlink(const MessageFile& file) const {
    if (::unlinkat(FolderOf(file), file.name.c_str(), 0) == 0)
      return true;
    const int error = errno;
    if (error == ENOENT)
      return false;
    ThrowMailError(kErrMailFailure,
                   "cannot delete " + (inbox_->path / file.Shown()).string() + ": " + ErrnoText(error));
  }

  void RefuseTwins(const std::string& id, std::int32_t number, const std::string& consequence) const {
    const auto twin = files_.twins.find(id);
    if (twin != files_.twins.end()) {
      ThrowMailError(number, "message " + id + " is stored twice in " + inbox_->path.string() + ", as " +
                                 twin->second + "; " + consequence);
    }
  }

  void RequireSession() const {
    if (!inbox_)
      ThrowMailError(kErrMailNoSession, "the mailbox is not open");
  }

  // Every message file of new/, cur/ and the claimed folder by identity.
  Listing Scan() {
    Listing listing;
    const bool claims = OpenClaimedFolder();
    for (const Box box : {Box::kNew, Box::kCur, Box::kClaimed}) {
      if (box == Box::kClaimed && !claims)
        continue;
      const MessageFile probe = InInbox(box, "");
      const std::string shown = probe.Shown();
      for (std::string& name :
           MessageFilesIn(FolderOf(probe), inbox_->path / shown.substr(0, shown.size() - 1))) {
        std::optional<MessageFile> claimed = box == Box::kClaimed ? ClaimedFile(name) : std::nullopt;
        if (box == Box::kClaimed && !claimed)
          continue;  // not a claim's name: no message of the inbox
        MessageFile file = claimed ? std::move(*claimed) : InInbox(box, std::move(name));
        const std::string id = mail::MessageIdOfFileName(file.NameInInbox());
        const auto [at, added] = listing.found.emplace(id, file);
        if (!added && !Exists(at->second)) {
          // Moved while the folders were read one after the other (claimed, or from new/ to cur/).
          at->second = file;
        } else if (!added) {
          std::string& twins = listing.twins[id];
          twins = (twins.empty() ? at->second.Shown() : twins) + " and " + file.Shown();
        }
      }
    }
    return listing;
  }

  MessageFile Locate(const std::string& id) {
    RefuseTwins(id, kErrMailInvalidMessage, "neither is read");
    auto found = files_.found.find(id);
    if (found != files_.found.end()) {
      struct stat info {};
      if (::fstatat(FolderOf(found->second), found->second.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(info.st_mode))
        return found->second;
    }
    files_ = Scan();
    RefuseTwins(id, kErrMailInvalidMessage, "neither is read");
    found = files_.found.find(id);
    if (found == files_.found.end())
      ThrowMailError(kErrMailInvalidMessage, "message " + id + " is no longer in the mailbox");
    return found->second;
  }

  std::string ReadHeader(const MessageFile& file) const {
    return mail::ReadHeaderBlockAt(FolderOf(file), file.name, options_.maxHeaderBytes);
  }

  MaildirPostOffice office_;
  std::string address_;
  MaildirOptions options_;
  std::optional<MailboxFolders> inbox_;  // set while signed on
  Listing files_;
};

}  // namespace

MaildirPostOffice::MaildirPostOffice(fs::path folder) : folder_(std::move(folder)) {}

fs::path MaildirPostOffice::MailboxPath(std::string_view address) const {
  const std::string plain = PlainAddress(address);
  ValidateMailAddress(plain);
  return folder_ / LowerAscii(plain);
}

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
    mail::EnsurePrivateFolder(folder_);
    mail::EnsurePrivateFolder(mailbox);
    for (const char* box : kBoxes)
      mail::EnsurePrivateFolder(mailbox / box);
  } catch (const std::exception& e) {
    ThrowMailError(kErrMailFailure, "cannot create the mailbox " + mailbox.string() + " (" + e.what() + ")");
  }
}

std::unique_ptr<MailBackend> MakeMaildirBackend(fs::path postOffice, std::string address,
                                                MaildirOptions options) {
  return std::make_unique<MaildirBackend>(std::move(postOffice), std::move(address), options);
}

}  // namespace swmail
