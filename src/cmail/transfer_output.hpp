// Where a retrieval writes the data of the transfer it collects, and the steps that make the delivery count
// exactly once: the data is complete (and for a file flushed under a temporary name) before the journal
// records the transfer as delivered, and its mails are removed only after that.
//
// A delivery into a file goes through these steps, each noted in the journal before the next begins:
//   1. "writing": the temporary file beside the target is about to be made;
//   2. the data is written into it and flushed;
//   3. "published": from here on the transfer counts as delivered;
//   4. the temporary file is renamed to the target and the folder flushed; the GUID is recorded as delivered.
// A run killed between any two steps leaves a note that `FinishUnfinishedOutputs` completes: before step 3
// the temporary file is removed (the mails are still in the mailbox, to be collected again); after it, the
// rename is done.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "cmail/delivered_journal.hpp"
#include "swmail/byte_array.hpp"
#include "swmail/compress_stream.hpp"

namespace swmail::cmail {

class TransferOutput {
 public:
  virtual ~TransferOutput() = default;

  /// The transfer `guid` is about to be written; nothing of its data has been written yet.
  virtual void Begin(DeliveredJournal& journal, const std::string& guid) = 0;
  /// Where its data goes, in order.
  virtual ByteSink& Sink() = 0;
  /// All its data has been written: makes the delivery count. False when the journal already held the
  /// transfer (another object sharing the work folder delivered it meanwhile): nothing is delivered now.
  virtual bool Deliver(DeliveredJournal& journal, const std::string& guid) = 0;
  /// The transfer will not be delivered now: what was written goes. Never throws.
  virtual void Abandon(DeliveredJournal& journal, const std::string& guid) noexcept = 0;
};

/// The data into `result` (emptied when the transfer is abandoned).
std::unique_ptr<TransferOutput> MakeMemoryOutput(ByteArray& result);
/// The data into `sink` as it comes; what went out stays out when the transfer is abandoned.
std::unique_ptr<TransferOutput> MakeStreamOutput(ByteSink& sink);
/// The data into the file `target`, replaced atomically (see above). A regular file keeps its permission bits
/// (no set-user or set-group bit); a new one gets 0666 less the umask. Throws `Error` 5 (naming the file) at
/// once when the target cannot be written: its folder is missing or not writable, or it is not a regular
/// file.
std::unique_ptr<TransferOutput> MakeFileOutput(const std::filesystem::path& target);

/// Completes the file deliveries that a killed run left unfinished in `journal` (see above).
void FinishUnfinishedOutputs(DeliveredJournal& journal);

}  // namespace swmail::cmail
