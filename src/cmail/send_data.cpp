// CMail: sending data as numbered data mails.
#include <span>

#include "swmail/cmail.hpp"
#include "swmail/compress.hpp"
#include "swmail/error.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/shared_utilities.hpp"

namespace swmail {
namespace {

constexpr const char* kNoRecipientText = "Unable to send e-mail - no recipient address specified";

std::string TrimSpaces(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos)
    return std::string();
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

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
    strEmailAddress = TrimSpaces(strEmailAddress);
    if (strEmailAddress.empty()) {
      RaiseError(kNoRecipientText);
      return false;
    }
    if (!EnsureConnection())
      return false;
    const ByteArray* input = std::get_if<ByteArray>(&bytArrData);
    if (input == nullptr)
      throw Error(kErrTypeMismatch, "CMail", "Type mismatch: the data is not a byte array");
    ByteArray compressed;
    std::span<const std::uint8_t> data(*input);
    if (compressDecodeData_) {
      CompressBytes(data, compressed, enZipMemType_Zip);
      data = compressed;
    }
    const std::size_t parts = (data.size() + kDataMailPartBytes - 1) / kDataMailPartBytes;
    const std::string guid = NewTransferGuid(env_.guidSource);
    const std::int16_t count = ThreadHostConversion().ToInteger(Variant(ClampToInt32(parts)));
    for (std::int16_t x = 1; x <= count; ++x) {
      const std::size_t offset = static_cast<std::size_t>(x - 1) * kDataMailPartBytes;
      const auto part = data.subspan(offset, std::min(kDataMailPartBytes, data.size() - offset));
      const std::string subject = BuildSubject(strVersion, nSenderID, guid, x, count);
      const std::string attachmentName = GetAttachmentName(strVersion);
      if (RequireEmailSettings()->UseDirectInternet())
        return false;  // no direct-internet mail transport: nothing is posted
      PostPart(attachmentName, part, subject, strEmailAddress);
    }
    return true;
  } catch (...) {
    ReportSendFailure(DescribeCaught(std::current_exception()));
    return false;
  }
}

}  // namespace swmail
