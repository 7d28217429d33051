// SWMail: the configuration of one e-mail program, as read from the registry.
//
// An e-mail program is a key under "SOFTWARE\Clients\Mail\<name>"; its values say which mail backend serves
// it and how to reach it. The registry layer fills a `MailProgramConfig`; `MakeMailBackend`
// (mail_backend.hpp) turns it into a backend. No password is ever part of it.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

namespace swmail {

/// Orders texts without regard to ASCII letter case, as the registry compares key and value names.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return Lower(static_cast<unsigned char>(x)) < Lower(static_cast<unsigned char>(y));
    });
  }

 private:
  static constexpr unsigned char Lower(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
  }
};

/// One e-mail program: its name, the backend that serves it ("maildir", "imap" or "pop3"; the name compares
/// without letter case) and the backend's settings. Values used by the maildir backend: "PostOffice" (the
/// post-office folder) and "Address" (this program's own mailbox address); the network backend's values are
/// listed in network_backend.hpp.
struct MailProgramConfig {
  std::string name;
  std::string backend;
  std::map<std::string, std::string, CaseInsensitiveLess> values;
};

}  // namespace swmail
