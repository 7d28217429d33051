// The claims of one collector of a mailbox that other collectors read too (several head-office machines
// polling one mailbox, each with its work folder). A collector claims the mails of a transfer before it
// delivers it and leaves the mails that another one holds. It is known by a name kept in its work folder,
// the same for every run, so that a run finds the claims a killed run of its own left.
//
// A collector that dies holding claims must not block their transfer for ever: a claim that another
// collector has seen unchanged for longer than the lease is taken over. The store keeps no time of a claim,
// so each collector notes in its work folder when it first saw each claim of another's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "swmail/mail_backend.hpp"

namespace swmail::cmail {

class CollectorClaims {
 public:
  /// The collector of the work folder `folder`; another's claim is honoured for `leaseSeconds`.
  CollectorClaims(std::filesystem::path folder, std::int64_t leaseSeconds);

  /// The collector's name: read from the work folder, made there at the first use. Throws
  /// std::system_error when it can be neither read nor made.
  const std::string& Holder();
  /// The collector's name when the work folder has one already; "" when not (nothing is made).
  std::string ExistingHolder() const;

  /// True when another collector holds the message `key` names (its subject) as `claim` lists it and its
  /// claim is still to be honoured; false when it is free, ours, or held unchanged for longer than the lease
  /// (to be taken over).
  bool HeldElsewhere(const std::string& key, const MailClaim& claim);

  /// Writes down when each claim of another's seen by this object was first seen; a best effort.
  void Save() noexcept;

 private:
  void LoadSeen();

  std::filesystem::path folder_;
  std::int64_t lease_;
  std::string holder_;
  bool loaded_ = false;
  std::map<std::string, std::int64_t> seenBefore_;  // claim key -> when it was first seen
  std::map<std::string, std::int64_t> seenNow_;
};

}  // namespace swmail::cmail
