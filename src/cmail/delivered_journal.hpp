// The journal of delivered transfers: the GUIDs of the transfers that retrieving has delivered, kept in one
// owner-only file in the work folder so that a leftover or duplicated mail of such a transfer is never
// delivered a second time. Bounded: only the newest entries are kept. Several objects and processes may
// share one work folder; a lock file beside the journal orders their changes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

namespace swmail::cmail {

class DeliveredJournal {
 public:
  /// The journal of the work folder `folder`, remembering at most `capacity` transfers.
  DeliveredJournal(const std::filesystem::path& folder, std::size_t capacity);

  /// True when `guid` was recorded. The file is read at the first call and kept for this object; a missing
  /// file is an empty journal. Read failures throw std::system_error.
  bool Contains(const std::string& guid);
  /// Records `guid`, flushed to disk before it returns; false when it was there already (another object or
  /// process delivered that transfer meanwhile). The oldest entries go once the journal holds twice its
  /// capacity. Throws std::system_error, or std::invalid_argument for a GUID that cannot be kept (empty, too
  /// long, or with control characters).
  bool Record(const std::string& guid);

  /// The journal's file name inside the work folder.
  static constexpr const char* kFileName = "delivered-transfers.txt";

 private:
  std::filesystem::path file_;
  std::filesystem::path lock_;
  std::size_t capacity_;
  std::optional<std::unordered_set<std::string>> known_;
};

}  // namespace swmail::cmail
