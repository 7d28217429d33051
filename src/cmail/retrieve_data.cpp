// CMail: collecting, checking, joining and removing the data mails of one transfer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>

#include "cmail/delivered_journal.hpp"
#include "swmail/cmail.hpp"
#include "swmail/compress.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail {
namespace {

constexpr std::int32_t kMaxRetrievalErrors = 50;
constexpr std::int32_t kAnySender = -1;

std::string RetrieveFailureText(const CaughtError& failure) {
  if (failure.number == kErrMailNotSupported)
    return "Failed to retreive e-mail (operation may have been cancelled) Error -  " + failure.description;
  return "Error retreiving e-mail - " + failure.description;
}

// What one call has gathered of its transfer while it scans the inbox.
struct TransferScan {
  std::string current;                         // GUID of the transfer being collected
  std::int16_t expected = 0;                   // its part count
  std::map<std::int16_t, std::int32_t> found;  // part number -> message index
  std::vector<std::int32_t> duplicates;        // further mails of a part already found
  std::string misfit;                          // why its mails cannot be joined; "" while they can
  struct Leftover {
    std::int32_t index;
    std::string subject;
  };
  std::vector<Leftover> leftovers;  // mails of transfers delivered before

  bool Complete() const { return expected > 0 && found.size() == static_cast<std::size_t>(expected); }
};

// Appends the first `size` bytes of the regular file `path` to `out`; nothing is appended on failure.
void AppendFile(const std::string& path, std::size_t size, ByteArray& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), "cannot open " + path);
  }
  const std::size_t start = out.size();
  out.resize(start + size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out.data() + start + done, size - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      out.resize(start);
      throw std::system_error(error, std::generic_category(), "cannot read " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::size_t FileSize(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), "cannot read " + path);
  }
  if (!S_ISREG(info.st_mode))
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), path + " is not a file");
  return static_cast<std::size_t>(info.st_size);
}

}  // namespace

ByteArray CMail::Retrieve(std::string& /*strUserName*/, std::string& /*strPassword*/,
                          std::int32_t nSenderID) {
  if (!EnsureConnection())
    return {};
  if (RequireEmailSettings()->UseDirectInternet())
    return {};  // no direct-internet mail transport
  return RetreiveMAPIMessage(nSenderID);
}

ByteArray CMail::RetreiveMAPIMessage(std::int32_t nSenderID) {
  const std::string wanted = FormatSenderID(nSenderID);
  cmail::DeliveredJournal journal(env_.workFolder, env_.deliveredJournalSize);
  MAPIMessages& message = MessageControl();
  TransferScan scan;
  std::int32_t errors = 0;  // counted per call
  std::int32_t position = 0;

  // A failure: reported unless it is a duplicate; true when the call must end.
  const auto fail = [&](const CaughtError* failure) {
    ++errors;
    if (failure != nullptr) {
      const std::string text = RetrieveFailureText(*failure);
      RaiseError(text);
      RaiseStatus(text);
    }
    return errors >= kMaxRetrievalErrors;
  };
  const auto finish = [&]() -> ByteArray {
    Wait(env_.waits.afterFailedTransfer);
    return {};
  };
  // Deletes the messages at `indexes`, the highest first so that the lower ones keep their places.
  const auto remove = [&](std::vector<std::int32_t> indexes) {
    std::sort(indexes.begin(), indexes.end(), std::greater<>());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    for (const std::int32_t index : indexes) {
      try {
        message.SetMsgIndex(index);
        message.Delete(0);
      } catch (...) {
        RaiseStatus("Could not remove a data mail; a later call removes it: " +
                    DescribeCaught(std::current_exception()).description);
      }
    }
  };
  const auto removeLeftovers = [&] {
    std::vector<std::int32_t> indexes;
    for (const auto& leftover : scan.leftovers) {
      RaiseStatus("Removing a mail of a transfer delivered before: " + leftover.subject);
      indexes.push_back(leftover.index);
    }
    remove(std::move(indexes));
  };
  // Looks at the message at `position`; false when the completeness test is skipped for it (a duplicate).
  const auto examine = [&]() -> bool {
    message.SetMsgIndex(position);
    const std::string subject = message.MsgSubject();
    if (!IsDataMailSubject(subject) || (nSenderID != kAnySender && ParseSenderID(subject) != wanted))
      return true;
    const std::string guid = ParseTransferGuid(subject);
    if (guid.empty())
      return true;
    if (journal.Contains(guid)) {
      scan.leftovers.push_back({position, subject});
      return true;
    }
    const std::int16_t count = ParsePartCount(subject);
    const std::int16_t part = ParsePartNumber(subject);
    if (scan.current.empty() && scan.expected == 0) {
      scan.current = guid;
      scan.expected = count;
    }
    if (guid != scan.current)
      return true;
    RaiseStatus("Examining: " + subject);
    if (scan.found.count(part) != 0) {
      scan.duplicates.push_back(position);
      if (fail(nullptr))
        throw std::length_error("too many failures");
      return false;
    }
    if (count != scan.expected || part < 1 || part > scan.expected) {
      if (scan.misfit.empty()) {
        scan.misfit = "its mails disagree on the parts (part " + std::to_string(part) + " of " +
                      std::to_string(count) + " in a transfer of " + std::to_string(scan.expected) +
                      "): " + subject;
      }
      return true;
    }
    scan.found[part] = position;
    return true;
  };
  // Joins the found parts in part order; nothing when a part is missing its attachment or breaks the sizes.
  std::vector<std::string> partFiles;
  const auto assemble = [&]() -> std::optional<ByteArray> {
    partFiles.clear();
    ByteArray joined;
    for (std::int16_t j = 1; j <= scan.expected; ++j) {
      message.SetMsgIndex(scan.found.at(j));
      const std::string path = message.AttachmentPathName();
      if (message.AttachmentCount() <= 0) {
        RaiseStatus("No SE Data file attachment found in e-mail:\r\n" + message.MsgSubject());
        return std::nullopt;
      }
      const std::size_t size = FileSize(path);
      const bool last = j == scan.expected;
      if (size == 0 || size > kDataMailPartBytes || (!last && size != kDataMailPartBytes)) {
        RaiseStatus("Data mail part " + std::to_string(j) + " of " + std::to_string(scan.expected) +
                    " carries " + std::to_string(size) + " bytes, but every part but the last carries " +
                    std::to_string(kDataMailPartBytes) + " and the last 1 to " +
                    std::to_string(kDataMailPartBytes) +
                    "; the transfer is left in the mailbox: " + message.MsgSubject());
        return std::nullopt;
      }
      if (j == 1)
        joined.reserve(static_cast<std::size_t>(scan.expected - 1) * kDataMailPartBytes + kDataMailPartBytes);
      AppendFile(path, size, joined);
      partFiles.push_back(path);
    }
    return joined;
  };
  // The remaining mails of the delivered transfer, after the one that completed it.
  const auto collectDuplicates = [&] {
    for (std::int32_t i = position; i < message.MsgCount(); ++i) {
      try {
        message.SetMsgIndex(i);
        const std::string subject = message.MsgSubject();
        if (IsDataMailSubject(subject) && ParseTransferGuid(subject) == scan.current)
          scan.duplicates.push_back(i);
      } catch (...) {
        // left for a later call, which finds it in the journal
      }
    }
  };

  try {
    message.SetFetchSorted(true);
    message.Fetch();
  } catch (...) {
    const CaughtError failure = DescribeCaught(std::current_exception());
    fail(&failure);
    return finish();
  }
  for (;;) {
    bool complete = false;
    while (!complete && position < message.MsgCount()) {
      try {
        complete = examine() && scan.Complete();
      } catch (const std::length_error&) {
        return finish();
      } catch (...) {
        const CaughtError failure = DescribeCaught(std::current_exception());
        if (fail(&failure))
          return finish();
      }
      ++position;
    }
    if (!complete || !scan.misfit.empty()) {
      if (!scan.misfit.empty())
        RaiseStatus("The data mails of transfer " + scan.current + " cannot be joined: " + scan.misfit);
      removeLeftovers();
      return {};
    }
    try {
      std::optional<ByteArray> result = assemble();
      if (!result) {
        removeLeftovers();
        return {};
      }
      if (compressDecodeData_) {
        CompressOptions options;
        options.maxOutputSize = env_.maxRetrievedBytes;
        CompressBytes(*result, enZipMemType_UnZip, options);
      }
      const bool first = journal.Record(scan.current);
      collectDuplicates();
      std::vector<std::int32_t> indexes = scan.duplicates;
      for (const auto& [part, index] : scan.found)
        indexes.push_back(index);
      for (const auto& leftover : scan.leftovers) {
        RaiseStatus("Removing a mail of a transfer delivered before: " + leftover.subject);
        indexes.push_back(leftover.index);
      }
      if (!first) {
        // Another object or process sharing the work folder delivered this transfer meanwhile.
        RaiseStatus("Removing the mails of a transfer delivered before: " + scan.current);
      }
      remove(std::move(indexes));
      for (const std::string& path : partFiles)
        ::unlink(path.c_str());  // their bytes are in the result now
      if (!first)
        return {};
      return std::move(*result);
    } catch (...) {
      const CaughtError failure = DescribeCaught(std::current_exception());
      if (fail(&failure) || position >= message.MsgCount())
        return finish();
      // Back into the scan: the next message examined completes the transfer again.
    }
  }
}

}  // namespace swmail
