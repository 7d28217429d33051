// CMail: collecting, checking, joining and removing the data mails of one transfer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "cmail/collector_claims.hpp"
#include "cmail/delivered_journal.hpp"
#include "cmail/transfer_output.hpp"
#include "swmail/cmail.hpp"
#include "swmail/compress.hpp"
#include "swmail/compress_stream.hpp"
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

// What one scan of the inbox has gathered of the transfer it collects.
struct TransferScan {
  std::string current;                                      // GUID of the transfer being collected
  std::int16_t expected = 0;                                // its part count
  std::map<std::int16_t, std::vector<std::int32_t>> found;  // part number -> its mails, in the order found
  std::string misfit;        // why its mails cannot be joined; "" while they can
  std::int64_t newest = -1;  // when its newest mail was sent
  struct Leftover {
    std::int32_t index;
    std::string subject;
  };
  std::vector<Leftover> leftovers;  // mails of transfers delivered before

  bool Complete() const { return expected > 0 && found.size() == static_cast<std::size_t>(expected); }
};

// Why a transfer is not delivered by this call although all its parts are there.
struct Unjoinable {
  std::string problem;
};

// The joined parts on their way to the output: decompressed first when the data was compressed.
class JoinedData final : public ByteSink {
 public:
  JoinedData(ByteSink& output, bool decompress, std::int64_t maxBytes)
      : output_(output),
        decompressor_(decompress ? std::make_unique<StreamDecompressor>(maxBytes) : nullptr) {}

  void Write(std::span<const std::uint8_t> bytes) override {
    if (!decompressor_) {
      output_.Write(bytes);
      return;
    }
    if (!decompressor_->Feed(bytes, output_))
      Fail();
  }

  void Finish() {
    if (decompressor_ && !decompressor_->Finish())
      Fail();
  }

  /// True when the data was larger than the cap.
  bool OverCap() const noexcept { return decompressor_ && decompressor_->ResultCode() == 4; }

 private:
  [[noreturn]] void Fail() {
    throw Error(
        kErrCompress, kCompressSource,
        DescribeCompressFailure(enZipMemType_UnZip, decompressor_->ResultCode(), decompressor_->ErrorText()));
  }

  ByteSink& output_;
  std::unique_ptr<StreamDecompressor> decompressor_;
};

}  // namespace

ByteArray CMail::Retrieve(std::string& /*strUserName*/, std::string& /*strPassword*/,
                          std::int32_t nSenderID) {
  if (!EnsureConnection())
    return {};
  if (RequireEmailSettings()->UseDirectInternet())
    return {};  // no direct-internet mail transport
  return RetreiveMAPIMessage(nSenderID);
}

// One retrieval: the scan of the inbox, the checks, the join into the output and the removal.
class CMail::DataRetrieval {
 public:
  DataRetrieval(CMail& mail, std::int32_t nSenderID, cmail::TransferOutput& output)
      : mail_(mail),
        message_(mail.MessageControl()),
        journal_(mail.env_.workFolder, mail.env_.deliveredJournalSize),
        output_(output),
        sender_(nSenderID),
        wanted_(FormatSenderID(nSenderID)) {}
  ~DataRetrieval() {
    if (claims_)
      claims_->Save();
  }
  DataRetrieval(const DataRetrieval&) = delete;
  DataRetrieval& operator=(const DataRetrieval&) = delete;

  /// Holds the journal for the whole retrieval: no other retrieval sharing the work folder collects at the
  /// same time. What a killed retrieval left unfinished is finished first.
  void HoldJournal() { journal_.Lock(); }

  RetrieveOutcome Run() {
    try {
      cmail::FinishUnfinishedOutputs(journal_);
      message_.SetFetchSorted(true);
      message_.Fetch();
      if (message_.CanClaim()) {
        claims_.emplace(mail_.env_.workFolder, mail_.env_.claimLease);
        claims_->Holder();
      }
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
        } catch (const TakenElsewhere&) {
          LeaveToOtherCollector(scan_.current);
          PassOver();
          complete = false;
          continue;
        } catch (...) {
          if (Fail(std::current_exception()))
            return Finish();
        }
        ++position_;
      }
      if (!complete || !scan_.misfit.empty()) {
        if (!scan_.misfit.empty()) {
          const std::string problem = "its mails disagree on the parts: " + scan_.misfit;
          mail_.RaiseStatus("The data mails of transfer " + scan_.current +
                            " cannot be joined: " + scan_.misfit);
          NoteProblem(problem);
        }
        if (!scan_.current.empty() && (PassBy() || (Keyed() && !AnyAuthentic() && PassOver())))
          continue;
        Remove(Leftovers());
        return RetrieveOutcome::kNothing;
      }
      if (!ClaimTransfer()) {
        LeaveToOtherCollector(scan_.current);
        PassOver();
        continue;
      }
      try {
        unauthentic_ = false;
        if (Assemble())
          return Deliver();
        if (unauthentic_ && PruneUnauthentic())
          continue;  // more copies of its parts may follow
        if (PassBy())
          continue;
        Remove(Leftovers());
        return RetrieveOutcome::kNothing;
      } catch (...) {
        output_.Abandon(journal_, scan_.current);
        ReleaseClaims();
        const CaughtError failure = DescribeCaught(std::current_exception());
        if (failure.number == kErrCompress)
          NoteProblem(failure.description);
        // An output that cannot be written ends the call: it would fail the same way again.
        if (Fail(std::current_exception()) || position_ >= message_.MsgCount() ||
            failure.number == kErrPathAccess)
          return Finish(Outcome(failure));
        // Back into the scan: the next message examined completes the transfer again.
      }
    }
  }

 private:
  struct TooManyFailures {};
  // The transfer being collected has a mail that another collector holds.
  struct TakenElsewhere {};

  // With claims: true when another collector holds the message at `index` (see `CollectorClaims`).
  bool HeldElsewhere(std::int32_t index) {
    if (!claims_)
      return false;
    message_.SetMsgIndex(index);
    const std::optional<MailClaim> claim = message_.MsgClaim();
    return claim && claims_->HeldElsewhere(message_.MsgSubject(), *claim);
  }

  // With claims: claims every mail of the transfer being collected, in the order listed, so that of
  // collectors claiming at once the one that gets the first mail gets them all. False (with the mails
  // claimed given back) when another collector got one first.
  bool ClaimTransfer() {
    if (!claims_)
      return true;
    std::vector<std::int32_t> indexes;
    for (const auto& [part, mails] : scan_.found)
      indexes.insert(indexes.end(), mails.begin(), mails.end());
    std::sort(indexes.begin(), indexes.end());
    for (const std::int32_t index : indexes) {
      message_.SetMsgIndex(index);
      if (!message_.ClaimMsg(claims_->Holder())) {
        ReleaseClaims();
        return false;
      }
      claimed_.push_back(index);
    }
    return true;
  }

  // Gives back the claims on the mails of a transfer that is not delivered now.
  void ReleaseClaims() noexcept {
    for (const std::int32_t index : claimed_) {
      try {
        message_.SetMsgIndex(index);
        message_.ReleaseMsgClaim(claims_->Holder());
      } catch (...) {
        mail_.RaiseStatus("Could not give back a claimed data mail; it is taken up again by a later call: " +
                          DescribeCaught(std::current_exception()).description);
      }
    }
    claimed_.clear();
  }

  // Passes by transfer `guid` for this call: another collector is delivering it.
  void LeaveToOtherCollector(const std::string& guid) {
    if (passed_.insert(guid).second)
      mail_.RaiseStatus("Leaving transfer " + guid + " to another collector of the mailbox");
  }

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

  RetrieveOutcome Outcome(const CaughtError& failure) const {
    if (failure.number == kErrPathAccess)
      return RetrieveOutcome::kOutputFailed;
    if (failure.number == kErrCompress && overCap_)
      return RetrieveOutcome::kTooLarge;
    return RetrieveOutcome::kFailed;
  }

  RetrieveOutcome Finish(RetrieveOutcome outcome = RetrieveOutcome::kFailed) {
    mail_.Wait(mail_.env_.waits.afterFailedTransfer);
    return outcome;
  }

  void NoteProblem(const std::string& problem) noexcept {
    try {
      journal_.NoteProblem(scan_.current, problem);
    } catch (...) {
      // only a note for the listing
    }
  }

  // With a key: forgets the mails of the transfer being collected that have no valid tag, so that the scan
  // goes on looking for good copies of their parts. False when the inbox has nothing more to look at.
  bool PruneUnauthentic() {
    for (auto part = scan_.found.begin(); part != scan_.found.end();) {
      std::vector<std::int32_t>& mails = part->second;
      mails.erase(std::remove_if(mails.begin(), mails.end(),
                                 [&](std::int32_t index) {
                                   const auto known = authentic_.find(index);
                                   return known != authentic_.end() && !known->second;
                                 }),
                  mails.end());
      part = mails.empty() ? scan_.found.erase(part) : std::next(part);
    }
    return position_ < message_.MsgCount();
  }

  // Starts the scan again without the transfer being collected, for this call.
  bool PassOver() {
    passed_.insert(scan_.current);
    const std::vector<TransferScan::Leftover> leftovers = std::move(scan_.leftovers);
    scan_ = TransferScan();
    scan_.leftovers = leftovers;
    position_ = 0;
    return true;
  }

  // The transfer being collected cannot be delivered now. True when it is set aside (or was before) and the
  // scan starts again without it, so that the sender's next transfer can come through.
  bool PassBy() {
    const std::string guid = scan_.current;
    bool aside = false;
    try {
      aside = journal_.IsSetAside(guid);
      const std::int64_t after = mail_.env_.setAsideAfter;
      if (!aside && after >= 0 && scan_.newest >= 0 &&
          static_cast<std::int64_t>(std::time(nullptr)) - scan_.newest >= after) {
        journal_.NoteSetAside(guid);
        mail_.RaiseStatus("Setting aside transfer " + guid + ", which has kept its sender waiting too long");
        aside = true;
      }
    } catch (...) {
      return false;
    }
    return aside && PassOver();
  }

  bool Wanted(const std::string& subject) const {
    return IsDataMailSubject(subject) && (sender_ == kAnySender || ParseSenderID(subject) == wanted_);
  }

  // Looks at the message at the scan position; false when the completeness test is skipped for it (a
  // duplicate part).
  bool Examine() {
    message_.SetMsgIndex(position_);
    const std::string subject = message_.MsgSubject();
    if (!Wanted(subject))
      return true;
    const std::string guid = ParseTransferGuid(subject);
    if (guid.empty() || passed_.count(guid) != 0)
      return true;
    if (HeldElsewhere(position_)) {
      if (guid == scan_.current)
        throw TakenElsewhere{};
      LeaveToOtherCollector(guid);
      return true;
    }
    if (journal_.Contains(guid)) {
      if (std::none_of(scan_.leftovers.begin(), scan_.leftovers.end(),
                       [&](const auto& l) { return l.index == position_; }))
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
    scan_.newest = std::max(scan_.newest, message_.MsgDateReceivedTime());
    if (count != scan_.expected || part < 1 || part > scan_.expected) {
      if (Keyed() && !Deletable(position_))
        return true;  // a forged mail makes no misfit of a real transfer
      if (Keyed() && scan_.misfit.empty() && !AnyAuthentic()) {
        // What gave the part count was forged: the transfer starts again from this mail.
        scan_.found.clear();
        scan_.expected = count;
        if (part >= 1 && part <= count)
          scan_.found[part].push_back(position_);
        return true;
      }
      if (scan_.misfit.empty()) {
        scan_.misfit = "its mails disagree on the parts (part " + std::to_string(part) + " of " +
                       std::to_string(count) + " in a transfer of " + std::to_string(scan_.expected) +
                       "): " + subject;
      }
      return true;
    }
    if (scan_.found.count(part) != 0) {
      scan_.found[part].push_back(position_);
      if (Fail(nullptr))
        throw TooManyFailures{};
      return false;
    }
    scan_.found[part].push_back(position_);
    return true;
  }

  bool Keyed() const { return !mail_.dataMailKey_.empty(); }

  // Whether the current message carries a valid tag of the current attachment `bytes` under the key; always
  // true without a key. A mail without one is reported once and never used or deleted.
  bool Authentic(std::span<const std::uint8_t> bytes) {
    if (!Keyed())
      return true;
    const std::int32_t index = message_.MsgIndex();
    const auto known = authentic_.find(index);
    if (known != authentic_.end())
      return known->second;
    const std::string subject = message_.MsgSubject();
    const bool valid =
        VerifyDataMailTag(mail_.dataMailKey_, subject, bytes, message_.MsgHeader(kDataMailTagHeader));
    authentic_[index] = valid;
    if (!valid)
      mail_.RaiseStatus("Ignoring a data mail without a valid tag (it is left in the mailbox): " + subject);
    return valid;
  }

  // Whether the message at `index` may be deleted: any data mail without a key; with one, only a mail whose
  // tag is valid.
  bool Deletable(std::int32_t index) {
    if (!Keyed())
      return true;
    try {
      message_.SetMsgIndex(index);
      if (message_.AttachmentCount() <= 0)
        return false;
      const bool valid = Authentic(message_.AttachmentBytes());
      message_.ReleaseBody();
      return valid;
    } catch (...) {
      return false;
    }
  }

  // With a key: true when some mail of the transfer being collected carries a valid tag. A transfer made
  // only of mails without one is no transfer of the sender's and never holds up the sender's next one.
  bool AnyAuthentic() {
    for (const auto& [part, mails] : scan_.found) {
      for (const std::int32_t index : mails) {
        if (Deletable(index))
          return true;
      }
    }
    return false;
  }

  // Selects the first mail of part `j` that can be used (with a key: one with a valid tag) and returns its
  // attachment's bytes; none when no mail of the part has an attachment (reported).
  std::optional<std::span<const std::uint8_t>> SelectPart(std::int16_t j, bool& anyAttachment) {
    anyAttachment = false;
    for (const std::int32_t index : scan_.found.at(j)) {
      message_.SetMsgIndex(index);
      if (message_.AttachmentCount() <= 0) {
        if (!Keyed())
          break;
        continue;
      }
      anyAttachment = true;
      const std::span<const std::uint8_t> bytes = message_.AttachmentBytes();
      if (Authentic(bytes))
        return bytes;
      message_.ReleaseBody();
    }
    return std::nullopt;
  }

  // Joins the found parts in part order into the output. False (reported, the output abandoned) when a
  // part lacks its attachment or breaks the sizes of the format, or, with a key, has no mail with a valid
  // tag (then the transfer is passed by).
  bool Assemble() {
    output_.Begin(journal_, scan_.current);
    JoinedData joined(output_.Sink(), mail_.compressDecodeData_, mail_.env_.maxRetrievedBytes);
    overCap_ = false;
    if (!mail_.compressDecodeData_)
      output_.Sink().ExpectSize(static_cast<std::uint64_t>(scan_.expected) * kDataMailPartBytes);
    try {
      for (std::int16_t j = 1; j <= scan_.expected; ++j) {
        bool anyAttachment = false;
        const std::optional<std::span<const std::uint8_t>> bytes = SelectPart(j, anyAttachment);
        if (!bytes && Keyed() && anyAttachment) {
          unauthentic_ = true;
          return Unjoined("");
        }
        if (!bytes) {
          message_.SetMsgIndex(scan_.found.at(j).front());
          mail_.RaiseStatus("No SE Data file attachment found in e-mail:\r\n" + message_.MsgSubject());
          return Unjoined("part " + std::to_string(j) + " has no attachment");
        }
        const bool last = j == scan_.expected;
        const std::size_t size = bytes->size();
        if (size > kDataMailPartBytes || (!last && size != kDataMailPartBytes) || size == 0) {
          const std::string rule = "every part but the last carries " + std::to_string(kDataMailPartBytes) +
                                   " and the last 1 to " + std::to_string(kDataMailPartBytes);
          mail_.RaiseStatus("Data mail part " + std::to_string(j) + " of " + std::to_string(scan_.expected) +
                            " carries " + std::to_string(size) + " bytes, but " + rule +
                            "; the transfer is left in the mailbox: " + message_.MsgSubject());
          return Unjoined("part " + std::to_string(j) + " carries " + std::to_string(size) + " bytes, but " +
                          rule);
        }
        joined.Write(*bytes);
        message_.ReleaseBody();  // one part in memory at a time
      }
      joined.Finish();
    } catch (...) {
      overCap_ = joined.OverCap();
      throw;
    }
    return true;
  }

  bool Unjoined(const std::string& problem) {
    output_.Abandon(journal_, scan_.current);
    ReleaseClaims();
    if (!problem.empty())
      NoteProblem(problem);
    return false;
  }

  // Records the transfer as delivered and removes every mail of it.
  RetrieveOutcome Deliver() {
    const bool first = output_.Deliver(journal_, scan_.current);
    if (!first) {
      // Another object or process sharing the work folder delivered this transfer meanwhile.
      mail_.RaiseStatus("Removing the mails of a transfer delivered before: " + scan_.current);
    }
    claimed_.clear();  // the claimed mails go with the others
    CollectLaterCopies();
    std::vector<std::int32_t> indexes = Leftovers();
    for (const auto& [part, mails] : scan_.found)
      indexes.insert(indexes.end(), mails.begin(), mails.end());
    Remove(std::move(indexes));
    return first ? RetrieveOutcome::kDelivered : RetrieveOutcome::kNothing;
  }

  // The mails of the delivered transfer after the one that completed it.
  void CollectLaterCopies() {
    for (std::int32_t i = position_; i < message_.MsgCount(); ++i) {
      try {
        message_.SetMsgIndex(i);
        const std::string subject = message_.MsgSubject();
        if (Wanted(subject) && ParseTransferGuid(subject) == scan_.current && !HeldElsewhere(i))
          scan_.found[ParsePartNumber(subject)].push_back(i);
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

  // Deletes the messages at `indexes` together (over IMAP in one pass), the highest first where a store
  // deletes them one by one. A mail that cannot be deleted is reported and left for a later call.
  void Remove(std::vector<std::int32_t> indexes) {
    std::sort(indexes.begin(), indexes.end(), std::greater<>());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    // With a key, a mail without a valid tag stays.
    indexes.erase(
        std::remove_if(indexes.begin(), indexes.end(), [this](std::int32_t i) { return !Deletable(i); }),
        indexes.end());
    try {
      message_.DeleteMsgs(std::move(indexes));
    } catch (...) {
      mail_.RaiseStatus("Could not remove a data mail; a later call removes it: " +
                        DescribeCaught(std::current_exception()).description);
    }
  }

  CMail& mail_;
  MAPIMessages& message_;
  cmail::DeliveredJournal journal_;
  cmail::TransferOutput& output_;
  const std::int32_t sender_;
  const std::string wanted_;
  TransferScan scan_;
  std::set<std::string> passed_;            // transfers passed by in this call
  std::map<std::int32_t, bool> authentic_;  // with a key: whether each mail read has a valid tag
  bool unauthentic_ = false;                // the last assembly found a part without a mail with a valid tag
  std::int32_t errors_ = 0;
  std::int32_t position_ = 0;
  bool overCap_ = false;
  std::optional<cmail::CollectorClaims> claims_;  // where the store can claim
  std::vector<std::int32_t> claimed_;             // the mails claimed for the transfer being collected
};

ByteArray CMail::RetreiveMAPIMessage(std::int32_t nSenderID) {
  ByteArray result;
  const std::unique_ptr<cmail::TransferOutput> output = cmail::MakeMemoryOutput(result);
  if (DataRetrieval(*this, nSenderID, *output).Run() != RetrieveOutcome::kDelivered)
    return {};
  return result;
}

RetrieveOutcome CMail::RetrieveInto(std::int32_t nSenderID, cmail::TransferOutput& output) {
  if (!EnsureConnection())
    return RetrieveOutcome::kFailed;
  if (RequireEmailSettings()->UseDirectInternet())
    return RetrieveOutcome::kNothing;
  DataRetrieval retrieval(*this, nSenderID, output);
  retrieval.HoldJournal();
  return retrieval.Run();
}

RetrieveOutcome CMail::RetrieveToFile(std::int32_t nSenderID, const std::filesystem::path& target) {
  const std::unique_ptr<cmail::TransferOutput> output = cmail::MakeFileOutput(target);
  return RetrieveInto(nSenderID, *output);
}

RetrieveOutcome CMail::RetrieveToStream(std::int32_t nSenderID, ByteSink& sink) {
  const std::unique_ptr<cmail::TransferOutput> output = cmail::MakeStreamOutput(sink);
  return RetrieveInto(nSenderID, *output);
}

}  // namespace swmail
