// SWMail: the waiter through which the mail layer makes its fixed waits, and the durations of those waits.
//
// The mail operations block their thread for fixed times (after each posted data mail, after a failure,
// between the reports of the set-up test). They wait through one `Waiter`, so that a host can shorten the
// waits and tests can run without real sleeps.
#pragma once

#include <cstdint>
#include <vector>

#include "swmail/export.hpp"

namespace swmail {

class SWMAIL_API Waiter {
 public:
  virtual ~Waiter() = default;
  /// Blocks the calling thread for `milliseconds` without handling any messages; 0 or less returns at once.
  virtual void Sleep(std::int32_t milliseconds) = 0;
};

/// The real waiter: sleeps.
class SWMAIL_API SystemWaiter : public Waiter {
 public:
  void Sleep(std::int32_t milliseconds) override;
};

/// The process's real waiter.
SWMAIL_API Waiter& DefaultWaiter();

/// A waiter that does not wait but records every duration it was asked for, in order (for tests).
class SWMAIL_API RecordingWaiter : public Waiter {
 public:
  void Sleep(std::int32_t milliseconds) override { waits_.push_back(milliseconds); }
  const std::vector<std::int32_t>& Waits() const noexcept { return waits_; }
  void Clear() noexcept { waits_.clear(); }

 private:
  std::vector<std::int32_t> waits_;
};

/// The durations of the mail layer's fixed waits, in milliseconds. The defaults are the system's own.
struct SWMAIL_API MailWaits {
  std::int32_t afterDataMail = 3000;        ///< after each posted data mail
  std::int32_t afterFailedTransfer = 2000;  ///< after a failed send or retrieve
  std::int32_t afterFailedSignOn = 500;     ///< after a failed sign-on
  std::int32_t betweenTestReports = 200;    ///< between the reports of the mail set-up test
  std::int32_t afterDirectMessage = 100;    ///< after a direct message
};

}  // namespace swmail
