// CMail: sending data as numbered data mails.
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "swmail/cmail.hpp"
#include "swmail/compress.hpp"
#include "swmail/compress_stream.hpp"
#include "swmail/error.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/shared_utilities.hpp"
#include "swmail/text.hpp"

namespace swmail {
namespace {

constexpr const char* kNoRecipientText = "Unable to send e-mail - no recipient address specified";

// Refuses, as an invalid argument, a send whose subjects would not read back as they were meant.
void CheckSubjects(std::string_view version, std::int32_t sender, std::string_view guid, std::int16_t first,
                   std::int16_t count) {
  for (std::int16_t x = first; x <= count; ++x) {
    std::string problem;
    if (!SubjectReadsBack(version, sender, guid, x, count, &problem)) {
      ThrowError(kErrInvalidArgument,
                 "the data mails cannot be sent: their subject " +
                     BuildSubject(version, sender, guid, x, count) + " would not read back (" + problem + ")",
                 "CMail");
    }
    if (x == count)
      break;
  }
}

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of bytes given in pieces.
class PartDigest {
 public:
  PartDigest() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { Restart(); }
  void Restart() {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw Error(kErrCompress, kCompressSource, "Compression failed: no digest of the parts can be made");
  }
  void Add(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
  }
  Digest Take() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    Restart();
    return digest;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Where the compressor's output goes while the parts are counted: the digest of each part, and the bytes
// themselves while they stay within `keepLimit`.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(std::size_t keepLimit) : keepLimit_(keepLimit) { kept_.reserve(keepLimit); }

  void Write(std::span<const std::uint8_t> bytes) override {
    total_ += bytes.size();
    if (keeping_ && kept_.size() + bytes.size() <= keepLimit_) {
      kept_.insert(kept_.end(), bytes.begin(), bytes.end());
    } else if (keeping_) {
      keeping_ = false;
      ByteArray().swap(kept_);
    }
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), kDataMailPartBytes - inPart_);
      digest_.Add(bytes.first(take));
      bytes = bytes.subspan(take);
      if ((inPart_ += take) == kDataMailPartBytes)
        EndPart();
    }
  }
  void EndPart() {
    digests_.push_back(digest_.Take());
    inPart_ = 0;
  }
  std::uint64_t Total() const noexcept { return total_; }
  bool Kept() const noexcept { return keeping_; }
  ByteArray& KeptBytes() noexcept { return kept_; }
  std::vector<Digest>& Digests() noexcept { return digests_; }

 private:
  std::size_t keepLimit_;
  bool keeping_ = true;
  ByteArray kept_;
  std::uint64_t total_ = 0;
  std::size_t inPart_ = 0;
  PartDigest digest_;
  std::vector<Digest> digests_;
};

// A sink that appends to a byte array.
class AppendSink final : public ByteSink {
 public:
  explicit AppendSink(ByteArray& target) noexcept : target_(target) {}
  void Write(std::span<const std::uint8_t> bytes) override {
    target_.insert(target_.end(), bytes.begin(), bytes.end());
  }

 private:
  ByteArray& target_;
};

// Input fed to the compressor at a time.
constexpr std::size_t kFeedBytes = std::size_t{1} << 20;

[[noreturn]] void ThrowCompressFailure(const StreamCompressor& compressor) {
  throw Error(kErrCompress, kCompressSource,
              DescribeCompressFailure(enZipMemType_Zip, compressor.ResultCode(), compressor.ErrorText()));
}

}  // namespace

// The parts of one transfer, one at a time, without the whole compressed data in memory at once. The
// count must be known before the first part goes out, so compressed data is made twice: first to count
// its bytes and take a digest of each part (keeping the bytes when they come to a quarter of the input or
// less, which spares the second run), then again, part by part, each checked against its digest, for zstd
// makes the same frame from the same input with the same settings.
class CMail::TransferParts {
 public:
  TransferParts(std::span<const std::uint8_t> input, bool compress) : input_(input), compress_(compress) {
    if (!compress_ || input_.empty()) {
      total_ = input_.size();
      return;
    }
    CountingSink counter(input_.size() / 4);
    Compress(counter);
    counter.EndPart();  // the last, partial part (an empty one when the size is a multiple)
    total_ = counter.Total();
    if (counter.Kept())
      kept_ = std::move(counter.KeptBytes());
    else
      digests_ = std::move(counter.Digests());
  }

  std::size_t Count() const noexcept {
    return static_cast<std::size_t>((total_ + kDataMailPartBytes - 1) / kDataMailPartBytes);
  }

  // The bytes of part `x` (from 1, in order); valid until the next call.
  std::span<const std::uint8_t> Part(std::size_t x) {
    const std::size_t offset = (x - 1) * kDataMailPartBytes;
    const std::size_t size = std::min<std::uint64_t>(kDataMailPartBytes, total_ - offset);
    if (!compress_)
      return input_.subspan(offset, size);
    if (digests_.empty())
      return std::span<const std::uint8_t>(kept_).subspan(offset, size);
    return Recompressed(x, size);
  }

 private:
  static CompressOptions Options() {
    CompressOptions options;
    options.workers = 0;  // one thread: a few MiB of the compressor's own, and the same frame both times
    return options;
  }

  void Compress(ByteSink& sink) {
    StreamCompressor compressor(Options(), static_cast<std::int64_t>(input_.size()));
    for (std::size_t at = 0; at < input_.size(); at += kFeedBytes) {
      if (!compressor.Feed(input_.subspan(at, std::min(kFeedBytes, input_.size() - at)), sink))
        ThrowCompressFailure(compressor);
    }
    if (!compressor.Finish(sink))
      ThrowCompressFailure(compressor);
  }

  std::span<const std::uint8_t> Recompressed(std::size_t x, std::size_t size) {
    if (!again_)
      again_ = std::make_unique<StreamCompressor>(Options(), static_cast<std::int64_t>(input_.size()));
    AppendSink sink(pending_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken_));
    taken_ = 0;
    while (pending_.size() < size && !finished_) {
      if (fed_ < input_.size()) {
        const auto piece = input_.subspan(fed_, std::min(kFeedBytes, input_.size() - fed_));
        if (!again_->Feed(piece, sink))
          ThrowCompressFailure(*again_);
        fed_ += piece.size();
      } else {
        if (!again_->Finish(sink))
          ThrowCompressFailure(*again_);
        finished_ = true;
      }
    }
    PartDigest digest;
    const std::span<const std::uint8_t> part =
        std::span<const std::uint8_t>(pending_).first(std::min(size, pending_.size()));
    digest.Add(part);
    if (part.size() != size || digest.Take() != digests_[x - 1]) {
      throw Error(kErrCompress, kCompressSource,
                  "Compression failed: part " + std::to_string(x) +
                      " came out of the compressor otherwise than when the parts were counted");
    }
    taken_ = size;
    return part;
  }

  std::span<const std::uint8_t> input_;
  bool compress_;
  std::uint64_t total_ = 0;
  ByteArray kept_;
  std::vector<Digest> digests_;
  std::unique_ptr<StreamCompressor> again_;
  std::size_t fed_ = 0;
  bool finished_ = false;
  ByteArray pending_;
  std::size_t taken_ = 0;
};

void CMail::PostPart(const std::string& attachmentName, std::span<const std::uint8_t> bytes,
                     const std::string& subject, const std::string& address) {
  MAPIMessages& message = MessageControl();
  message.Compose();
  message.SetAddressResolveUI(false);
  message.SetAttachmentIndex(0);
  message.SetAttachmentPosition(0);
  message.SetAttachmentType(0);
  message.SetAttachmentName(attachmentName);
  message.SetAttachmentBytes(ByteArray(bytes.begin(), bytes.end()));
  message.SetMsgSubject(subject);
  if (!dataMailKey_.empty())
    message.SetMsgHeader(kDataMailTagHeader, DataMailTag(dataMailKey_, subject, bytes));
  message.SetMsgNoteText(kDataMailNoteText);
  message.SetRecipIndex(0);
  message.SetRecipType(1);
  SetResolvedRecipient(message, address);
  message.Send(false);
  RaiseStatus("Mail posted: " + subject);
  Wait(env_.waits.afterDataMail);
}

void CMail::ReportSendFailure(const CaughtError& failure) {
  // The settings are read again here, whatever the error; a failure to read them reaches the host.
  const bool direct = RequireEmailSettings()->UseDirectInternet();
  const bool cancelled = failure.number == kErrMailNotSupported && !direct;
  const std::string text =
      cancelled ? "Failed to send e-mail (operation may have been cancelled) Error - " + failure.description
                : "Error sending e-mail - " + failure.description;
  RaiseError(text);
  RaiseStatus(text);
  EventLoop::ForThisThread().PumpOnce();
  Wait(env_.waits.afterFailedTransfer);
}

bool CMail::SendTo(const Variant& bytArrData, std::string& strVersion, std::string& strEmailAddress,
                   std::string& /*strUserName*/, std::string& /*strPassword*/, std::int32_t nSenderID) {
  try {
    strEmailAddress = std::string(TrimmedText(strEmailAddress, " "));
    if (strEmailAddress.empty()) {
      RaiseError(kNoRecipientText);
      return false;
    }
    // Everything a subject is made of must read back from it, for every part: checked before the session.
    const std::string guid = NewTransferGuid(env_.guidSource);
    const ByteArray* input = std::get_if<ByteArray>(&bytArrData);
    if (input == nullptr)
      throw Error(kErrTypeMismatch, "CMail", "Type mismatch: the data is not a byte array");
    CheckSubjects(strVersion, nSenderID, guid, 1, 1);
    TransferParts parts(*input, compressDecodeData_);
    const std::int16_t count = ThreadHostConversion().ToInteger(Variant(ClampToInt32(parts.Count())));
    CheckSubjects(strVersion, nSenderID, guid, 1, count);
    if (!EnsureConnection())
      return false;
    const std::string attachmentName = GetAttachmentName(strVersion);
    for (std::int16_t x = 1; x <= count; ++x) {
      const std::string subject = BuildSubject(strVersion, nSenderID, guid, x, count);
      if (RequireEmailSettings()->UseDirectInternet())
        return false;  // no direct-internet mail transport: nothing is posted
      PostPart(attachmentName, parts.Part(static_cast<std::size_t>(x)), subject, strEmailAddress);
    }
    return true;
  } catch (...) {
    ReportSendFailure(DescribeCaught(std::current_exception()));
    return false;
  }
}

}  // namespace swmail
