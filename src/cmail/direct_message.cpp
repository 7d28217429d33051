// Ordinary messages with attachments, sent on the mail session of CMail.
#include <algorithm>
#include <cctype>

#include "swmail/cmail.hpp"
#include "swmail/error.hpp"
#include "swmail/text.hpp"

namespace swmail {
namespace {

constexpr const char* kSignOnFailedText =
    "Failed to login to email client application. \r\nPlease check your email application and ensure you "
    "have "
    "an email account setup before you try sending email again.";
constexpr const char* kAbortedText = "Aborted sending of email";

// Element `index` of an array whatever its bounds; an index outside them is error 9.
const std::string& ElementAt(const BoundedArray<std::string>& array, std::int32_t index) {
  // The allocation test comes first, so the bounds are read only from an array that has them.
  if (!array.IsAllocated() || index < array.LowerBound() || index > array.UpperBound())
    ThrowSubscriptOutOfRange();
  // The elements are stored from zero whatever the lower bound: with bounds 2 to 5, index 4 is
  // element 2.
  return array.Elements()[static_cast<std::size_t>(index - array.LowerBound())];
}

bool IsNotSupported(const std::string& text) {
  return EqualsIgnoreCase(text, ErrorText(kErrMailNotSupported));
}

}  // namespace

// Reports failure through the return value and `strError`. A failed sign-on has already been
// raised by EstablishSession, so that branch only fills in `strError`; a failure while composing
// or sending is raised here.
bool CMail::SendMAPIMessageDirect(const std::string& strRecipientAddress, const std::string& strSubject,
                                  std::string& strMsgBody, const BoundedArray<std::string>& strAttachName,
                                  const BoundedArray<std::string>& strAttachFullPathFile,
                                  std::string& strError) {
  if (!EstablishSession("", "")) {
    strError = kSignOnFailedText;
    return false;
  }
  // With -1 for an unallocated array, the body stays as given and the attachment loop does not
  // run.
  const std::int32_t last = strAttachName.IsAllocated() ? strAttachName.UpperBound() : -1;
  try {
    // Attachment `i` is placed at body position `i`, so an empty body gets one space for each:
    // with `last` 2, three spaces give positions 0 to 2. The caller's string is changed too.
    if (strMsgBody.empty() && last != -1)
      strMsgBody.assign(static_cast<std::size_t>(last) + 1, ' ');
    MAPIMessages& message = MessageControl();
    message.SetSessionID(SessionControl().SessionID());
    message.Compose();
    message.SetAddressResolveUI(false);
    message.SetMsgSubject(strSubject);
    message.SetMsgNoteText(strMsgBody);
    for (std::int32_t i = 0; i <= last; ++i) {
      message.SetAttachmentPosition(i);
      message.SetAttachmentIndex(i);
      message.SetAttachmentType(0);
      // Names and paths are bounds-checked separately. A path array that ends before the name
      // array raises error 9 here, before anything is sent.
      message.SetAttachmentName(ElementAt(strAttachName, i));
      message.SetAttachmentPathName(ElementAt(strAttachFullPathFile, i));
    }
    message.SetRecipIndex(0);
    message.SetRecipType(1);
    SetResolvedRecipient(message, strRecipientAddress);
    message.Send(false);
    RaiseStatus("Mail posted: " + strSubject);
    Wait(env_.waits.afterDirectMessage);
    return true;
  } catch (...) {
    strError = DescribeCaught(std::current_exception()).description;
    // Only the text is compared, ignoring case; on a match both `strError` and the raised error
    // carry the shorter abort text.
    if (IsNotSupported(strError))
      strError = kAbortedText;
    RaiseError(strError);
    return false;
  }
}

}  // namespace swmail
