// The journal of delivered transfers: the GUIDs of the transfers that retrieving has delivered, kept in one
// owner-only file in the work folder so that a leftover or duplicated mail of such a transfer is never
// delivered a second time. Bounded: only the newest entries are kept. Several objects and processes may
// share one work folder; a lock file beside the journal orders their changes.
//
// Beside the delivered GUIDs the journal keeps what a delivery into a file has got to (so that a later run
// finishes what a killed one left), why a transfer cannot be joined, and which transfers were set aside.
// The file is a list of lines, each written whole and flushed before the call returns; a line cut short by
// a crash (no line end) is not an entry, and the next entry starts on a line of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "swmail/internal/posix_file.hpp"

namespace swmail::cmail {

class DeliveredJournal {
 public:
  /// A delivery into a file: the data is written into `temporary`, which is then renamed to `target`.
  struct Output {
    std::string guid;
    std::filesystem::path temporary;
    std::filesystem::path target;
    bool published = false;  ///< the data is complete in `temporary` (or already under `target`)
  };

  /// The journal of the work folder `folder`, remembering at most `capacity` transfers.
  DeliveredJournal(const std::filesystem::path& folder, std::size_t capacity);

  /// Takes the journal's lock for this object until it ends: no other object or process changes the journal
  /// meanwhile (theirs wait). The file is read afresh under the lock. Throws std::system_error.
  void Lock();

  /// True when `guid` was recorded as delivered (or its output was complete when a run was killed). The file
  /// is read at the first call and kept for this object; a missing file is an empty journal. Read failures
  /// throw std::system_error.
  bool Contains(const std::string& guid);
  /// Records `guid` as delivered, flushed to disk before it returns; false when it was there already (another
  /// object or process delivered that transfer meanwhile). The oldest entries go once the journal holds twice
  /// its capacity. Throws std::system_error, or std::invalid_argument for a GUID that cannot be kept (empty,
  /// too long, or with control characters).
  bool Record(const std::string& guid);

  /// Notes that `output` is being written (before its temporary file is made), or, with `published`, that
  /// the temporary file is complete and flushed: from then on the transfer counts as delivered.
  void NoteOutput(const Output& output);
  /// Ends the note of `guid`'s output: delivered (the rename is done; the GUID is recorded as delivered) or
  /// given up (the temporary file is gone; the transfer was not delivered).
  void EndOutput(const std::string& guid, bool delivered);
  /// The outputs noted and not ended: what a killed run left.
  std::vector<Output> UnfinishedOutputs();

  /// Why transfer `guid` cannot be joined, as the last retrieval found; "" when nothing was noted.
  std::string Problem(const std::string& guid);
  void NoteProblem(const std::string& guid, const std::string& problem);
  /// Whether transfer `guid` was set aside: a retrieval passes it by while it cannot be delivered.
  bool IsSetAside(const std::string& guid);
  void NoteSetAside(const std::string& guid);

  /// The journal's file name inside the work folder.
  static constexpr const char* kFileName = "delivered-transfers.txt";

 private:
  struct State {
    bool delivered = false;
    std::optional<Output> output;
    std::string problem;
    bool setAside = false;
    std::size_t order = 0;  // the line of its newest delivery, for keeping the newest
  };

  void Load();
  /// The state of `guid` (the file read first when it was not); null when the journal does not know it.
  const State* Find(const std::string& guid);
  void Apply(const std::string& line);
  posix::UniqueFd LockForChange();
  void Append(const std::string& line);
  void AppendLocked(const std::string& line);
  void Compact();

  std::filesystem::path file_;
  std::filesystem::path lock_;
  std::size_t capacity_;
  posix::UniqueFd held_;  // the lock, while this object holds it
  std::optional<std::map<std::string, State>> known_;
  std::size_t lines_ = 0;       // entries in the file, for compaction
  std::uint64_t complete_ = 0;  // bytes of the file up to the end of its last complete line
};

}  // namespace swmail::cmail
