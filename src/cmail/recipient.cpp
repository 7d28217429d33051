// How CMail addresses the one recipient of a message it composes (direct messages, the set-up test).
#include "swmail/cmail.hpp"
#include "swmail/mail_backend.hpp"

namespace swmail {

void CMail::SetResolvedRecipient(MAPIMessages& message, const std::string& address) {
  message.SetRecipAddress(address);
  if (!IsWindows7OrLater()) {
    message.ResolveName();
    return;
  }
  try {
    message.ResolveName();
  } catch (...) {
    // The address goes out as a plain internet address with itself as display name.
    message.SetRecipAddress(HasAddressType(address) ? address : "SMTP:" + address);
    message.SetRecipDisplayName(address);
  }
}

}  // namespace swmail
