// CMail: collecting, checking, joining and removing the data mails of one transfer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <span>
#include <system_error>

#include "cmail/delivered_journal.hpp"
#include "core/posix_file.hpp"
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
  const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), "cannot open " + path);
  }
  const std::size_t start = out.size();
  out.resize(start + size);
  std::size_t got = 0;
  int error = posix::ReadFull(fd.Get(), std::span(out).subspan(start), got);
  if (error == 0 && got < size)
    error = EIO;  // the file shrank
  if (error != 0) {
    out.resize(start);
    throw std::system_error(error, std::generic_category(), "cannot read " + path);
  }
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

// One call of RetreiveMAPIMessage: the scan of the inbox, the checks, the join and the removal.
class CMail::DataRetrieval {
 public:
  DataRetrieval(CMail& mail, std::int32_t nSenderID)
      : mail_(mail),
        message_(mail.MessageControl()),
        journal_(mail.env_.workFolder, mail.env_.deliveredJournalSize),
        sender_(nSenderID),
        wanted_(FormatSenderID(nSenderID)) {}

  ByteArray Run() {
    try {
      message_.SetFetchSorted(true);
      message_.Fetch();
    } catch (...) {
      Fail(std::current_exception());
      return Finish();
    }
    for (;;) {
      bool complete = false;
      while (!complete && position_ < message_.MsgCount()) {
        try {
          complete = Examine() && scan_.Complete();
        } catch (const TooManyFailures&) {
          return Finish();
        } catch (...) {
          if (Fail(std::current_exception()))
            return Finish();
        }
        ++position_;
      }
      if (!complete || !scan_.misfit.empty()) {
        if (!scan_.misfit.empty())
          mail_.RaiseStatus("The data mails of transfer " + scan_.current +
                            " cannot be joined: " + scan_.misfit);
        Remove(Leftovers());
        return {};
      }
      try {
        std::optional<ByteArray> result = Assemble();
        if (!result) {
          Remove(Leftovers());
          return {};
        }
        return Deliver(std::move(*result));
      } catch (...) {
        if (Fail(std::current_exception()) || position_ >= message_.MsgCount())
          return Finish();
        // Back into the scan: the next message examined completes the transfer again.
      }
    }
  }

 private:
  struct TooManyFailures {};

  // Counts a failure and reports it (a duplicate, `error` null, is not reported); true when the call ends.
  bool Fail(std::exception_ptr error) {
    ++errors_;  // counted per call
    if (error) {
      const std::string text = RetrieveFailureText(DescribeCaught(error));
      mail_.RaiseError(text);
      mail_.RaiseStatus(text);
    }
    return errors_ >= kMaxRetrievalErrors;
  }

  ByteArray Finish() {
    mail_.Wait(mail_.env_.waits.afterFailedTransfer);
    return {};
  }

  // Looks at the message at the scan position; false when the completeness test is skipped for it (a
  // duplicate part).
  bool Examine() {
    message_.SetMsgIndex(position_);
    const std::string subject = message_.MsgSubject();
    if (!IsDataMailSubject(subject) || (sender_ != kAnySender && ParseSenderID(subject) != wanted_))
      return true;
    const std::string guid = ParseTransferGuid(subject);
    if (guid.empty())
      return true;
    if (journal_.Contains(guid)) {
      scan_.leftovers.push_back({position_, subject});
      return true;
    }
    const std::int16_t count = ParsePartCount(subject);
    const std::int16_t part = ParsePartNumber(subject);
    if (scan_.current.empty() && scan_.expected == 0) {
      scan_.current = guid;
      scan_.expected = count;
    }
    if (guid != scan_.current)
      return true;
    mail_.RaiseStatus("Examining: " + subject);
    if (scan_.found.count(part) != 0) {
      scan_.duplicates.push_back(position_);
      if (Fail(nullptr))
        throw TooManyFailures{};
      return false;
    }
    if (count != scan_.expected || part < 1 || part > scan_.expected) {
      if (scan_.misfit.empty()) {
        scan_.misfit = "its mails disagree on the parts (part " + std::to_string(part) + " of " +
                       std::to_string(count) + " in a transfer of " + std::to_string(scan_.expected) +
                       "): " + subject;
      }
      return true;
    }
    scan_.found[part] = position_;
    return true;
  }

  // The found parts joined in part order; nothing (reported) when a part lacks its attachment or breaks the
  // sizes of the format.
  std::optional<ByteArray> Assemble() {
    partFiles_.clear();
    ByteArray joined;
    for (std::int16_t j = 1; j <= scan_.expected; ++j) {
      message_.SetMsgIndex(scan_.found.at(j));
      const std::string path = message_.AttachmentPathName();
      if (message_.AttachmentCount() <= 0) {
        mail_.RaiseStatus("No SE Data file attachment found in e-mail:\r\n" + message_.MsgSubject());
        return std::nullopt;
      }
      const std::size_t size = FileSize(path);
      const bool last = j == scan_.expected;
      if (size == 0 || size > kDataMailPartBytes || (!last && size != kDataMailPartBytes)) {
        mail_.RaiseStatus(
            "Data mail part " + std::to_string(j) + " of " + std::to_string(scan_.expected) + " carries " +
            std::to_string(size) + " bytes, but every part but the last carries " +
            std::to_string(kDataMailPartBytes) + " and the last 1 to " + std::to_string(kDataMailPartBytes) +
            "; the transfer is left in the mailbox: " + message_.MsgSubject());
        return std::nullopt;
      }
      if (j == 1)
        joined.reserve(static_cast<std::size_t>(scan_.expected) * kDataMailPartBytes);
      AppendFile(path, size, joined);
      partFiles_.push_back(path);
    }
    return joined;
  }

  // Decompresses the joined parts, records the transfer as delivered and removes every mail of it.
  ByteArray Deliver(ByteArray result) {
    if (mail_.compressDecodeData_) {
      CompressOptions options;
      options.maxOutputSize = mail_.env_.maxRetrievedBytes;
      CompressBytes(result, enZipMemType_UnZip, options);
    }
    const bool first = journal_.Record(scan_.current);
    if (!first) {
      // Another object or process sharing the work folder delivered this transfer meanwhile.
      mail_.RaiseStatus("Removing the mails of a transfer delivered before: " + scan_.current);
    }
    CollectLaterCopies();
    std::vector<std::int32_t> indexes = Leftovers();
    indexes.insert(indexes.end(), scan_.duplicates.begin(), scan_.duplicates.end());
    for (const auto& [part, index] : scan_.found)
      indexes.push_back(index);
    Remove(std::move(indexes));
    for (const std::string& path : partFiles_)
      ::unlink(path.c_str());  // their bytes are in the result now
    return first ? std::move(result) : ByteArray();
  }

  // The mails of the delivered transfer after the one that completed it.
  void CollectLaterCopies() {
    for (std::int32_t i = position_; i < message_.MsgCount(); ++i) {
      try {
        message_.SetMsgIndex(i);
        const std::string subject = message_.MsgSubject();
        if (IsDataMailSubject(subject) && ParseTransferGuid(subject) == scan_.current)
          scan_.duplicates.push_back(i);
      } catch (...) {
        // left for a later call, which finds it in the journal
      }
    }
  }

  // The indexes of the mails of transfers delivered before, each reported.
  std::vector<std::int32_t> Leftovers() {
    std::vector<std::int32_t> indexes;
    for (const auto& leftover : scan_.leftovers) {
      mail_.RaiseStatus("Removing a mail of a transfer delivered before: " + leftover.subject);
      indexes.push_back(leftover.index);
    }
    return indexes;
  }

  // Deletes the messages at `indexes`, the highest first so that the lower ones keep their places. A mail
  // that cannot be deleted is reported and left for a later call.
  void Remove(std::vector<std::int32_t> indexes) {
    std::sort(indexes.begin(), indexes.end(), std::greater<>());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    for (const std::int32_t index : indexes) {
      try {
        message_.SetMsgIndex(index);
        message_.Delete(0);
      } catch (...) {
        mail_.RaiseStatus("Could not remove a data mail; a later call removes it: " +
                          DescribeCaught(std::current_exception()).description);
      }
    }
  }

  CMail& mail_;
  MAPIMessages& message_;
  cmail::DeliveredJournal journal_;
  const std::int32_t sender_;
  const std::string wanted_;
  TransferScan scan_;
  std::int32_t errors_ = 0;
  std::int32_t position_ = 0;
  std::vector<std::string> partFiles_;
};

ByteArray CMail::RetreiveMAPIMessage(std::int32_t nSenderID) {
  return DataRetrieval(*this, nSenderID).Run();
}

}  // namespace swmail
