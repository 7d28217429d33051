// CMail: the transfers of data mails waiting in the inbox, and removing one of them.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "cmail/collector_claims.hpp"
#include "cmail/delivered_journal.hpp"
#include "swmail/cmail.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail {
namespace {

constexpr const char* kSource = "CMail";

// One data mail of the inbox: its index and what its subject says.
struct DataMailSeen {
  std::int32_t index;
  std::string subject;
  std::string guid;
};

}  // namespace

// Prepares the inbox for the two members below, which walk it by index afterwards. Sorting has to
// be switched on before the fetch, because ListDataTransfers relies on the order of the mails to
// tell a sender's earliest transfer.
void CMail::OpenDataSession() {
  if (!EnsureConnection())
    throw Error(kErrMailLoginFailure, kSource, "no mail session could be opened");
  if (RequireEmailSettings()->UseDirectInternet())
    throw Error(kErrMailNotSupported, kSource, "the direct-internet mode has no mailbox to read");
  MAPIMessages& message = MessageControl();
  message.SetFetchSorted(true);
  message.Fetch();
}

// Works in two passes: the first groups the mails by transfer GUID, the second compares each group
// with the journal and works out what is missing. A sender id of -1 takes the transfers of all
// senders.
std::vector<DataMailTransfer> CMail::ListDataTransfers(std::int32_t nSenderID) {
  OpenDataSession();
  MAPIMessages& message = MessageControl();
  const std::string wanted = FormatSenderID(nSenderID);
  std::vector<DataMailTransfer> transfers;
  std::map<std::string, std::size_t> byGuid;
  std::map<std::string, std::set<std::int16_t>> partsOf;
  // ExistingHolder is used so that listing does not create a name. While there is none, it is "",
  // and any claim with a holder counts as another's.
  const std::string collector = cmail::CollectorClaims(env_.workFolder, env_.claimLease).ExistingHolder();
  for (std::int32_t i = 0; i < message.MsgCount(); ++i) {
    message.SetMsgIndex(i);
    const std::string subject = message.MsgSubject();
    if (!IsDataMailSubject(subject) || (nSenderID != -1 && ParseSenderID(subject) != wanted))
      continue;
    const std::string guid = ParseTransferGuid(subject);
    // The map keeps positions, not pointers, because push_back may move the elements. The first
    // mail of a GUID sets the transfer's sender, version and part count; later ones are measured
    // against that count.
    auto [at, added] = byGuid.emplace(guid, transfers.size());
    if (added) {
      DataMailTransfer transfer;
      transfer.senderField = ParseSenderID(subject);
      transfer.version = ParseDataVersion(subject);
      transfer.guid = guid;
      transfer.count = ParsePartCount(subject);
      transfers.push_back(std::move(transfer));
    }
    DataMailTransfer& transfer = transfers[at->second];
    const std::int16_t part = ParsePartNumber(subject);
    ++transfer.mails;
    // In a transfer of 3 parts, a mail numbered 4 or one that speaks of 5 parts marks it
    // inconsistent and is not listed as a part. A part that arrives twice raises `mails` but is
    // listed once.
    if (ParsePartCount(subject) != transfer.count || part < 1 || part > transfer.count)
      transfer.consistent = false;
    else
      partsOf[guid].insert(part);
    const std::optional<MailClaim> claim = message.MsgClaim();
    // One mail held by another collector is enough to mark the whole transfer; the age of the
    // claim plays no part here.
    if (claim && !claim->holder.empty() && claim->holder != collector)
      transfer.claimed = true;
    const std::int64_t time = message.MsgDateReceivedTime();
    if (time > transfer.newestMailTime) {
      transfer.newestMailTime = time;
      transfer.newestMailDate = message.MsgDateReceived();
    }
  }
  cmail::DeliveredJournal journal(env_.workFolder, env_.deliveredJournalSize);
  std::set<std::string> sendersSeen;
  for (DataMailTransfer& transfer : transfers) {
    const std::set<std::int16_t>& parts = partsOf[transfer.guid];
    transfer.parts.assign(parts.begin(), parts.end());
    // With a count of 4 and parts 1 and 3 present, 2 and 4 are missing. The test j > 0 ends the
    // loop at a count of 32767, where the 16-bit counter would wrap to a negative value.
    for (std::int16_t j = 1; j > 0 && j <= transfer.count; ++j) {
      if (parts.count(j) == 0)
        transfer.missing.push_back(j);
    }
    transfer.delivered = !transfer.guid.empty() && journal.Contains(transfer.guid);
    // Delivered transfers are skipped before the sender is noted, so they do not take the place of
    // the sender's earliest open one.
    if (transfer.delivered || transfer.guid.empty())
      continue;
    transfer.problem = journal.Problem(transfer.guid);
    transfer.setAside = journal.IsSetAside(transfer.guid);
    if (transfer.setAside || transfer.claimed)
      continue;  // out of its sender's way, or being delivered by another collector
    // The earliest transfer of a sender decides what a retrieval for that sender takes.
    if (sendersSeen.insert(transfer.senderField).second)
      transfer.blocksSender = !transfer.consistent || transfer.count <= 0 || !transfer.missing.empty() ||
                              !transfer.problem.empty();
  }
  return transfers;
}

// Collects the matching indexes first and deletes afterwards, so the walk runs over an unchanged
// list. Returns the number of mails handed over for deletion, 0 when none matches.
std::int32_t CMail::DropDataTransfer(const std::string& guid, std::int32_t nSenderID) {
  OpenDataSession();
  MAPIMessages& message = MessageControl();
  const std::string wanted = FormatSenderID(nSenderID);
  std::vector<std::int32_t> indexes;
  for (std::int32_t i = 0; i < message.MsgCount(); ++i) {
    message.SetMsgIndex(i);
    const std::string subject = message.MsgSubject();
    if (IsDataMailSubject(subject) && ParseTransferGuid(subject) == guid &&
        (nSenderID == -1 || ParseSenderID(subject) == wanted))
      indexes.push_back(i);
  }
  // Counted before the move, which gives the vector's content away.
  const auto dropped = static_cast<std::int32_t>(indexes.size());
  message.DeleteMsgs(std::move(indexes));  // in one pass of the store
  return dropped;
}

}  // namespace swmail
