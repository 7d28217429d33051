// SWMail: the mail object.
//
// `CMail` moves the host's data between installations through the e-mail program of the machine, and lets
// the host inspect and choose that program. It owns a holder of the two mail controls (`MAPISession`,
// `MAPIMessages`), replaced by a fresh holder before every new sign-on; the e-mail program the controls sign
// on to is the one registered for the host (see mail_program.hpp).
//
// Events: one listener slot each in `Events`; an unset slot is a no-op. Every event is raised synchronously
// on the caller's thread, from inside the call that caused it. A handler must not destroy the object.
// Failures of the mail program are reported through `OnError` and then `OnStatusMsg`, followed by a fixed
// wait (through the environment's `Waiter`); the method then returns False or an empty result. `OnProgress`
// is never raised.
//
// Threads: an object belongs to the thread that created it; nothing is locked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "swmail/byte_array.hpp"
#include "swmail/compress.hpp"
#include "swmail/compress_stream.hpp"
#include "swmail/connectivity.hpp"
#include "swmail/data_mail.hpp"
#include "swmail/error.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/export.hpp"
#include "swmail/host.hpp"
#include "swmail/host_registry.hpp"
#include "swmail/mail_controls.hpp"
#include "swmail/platform_version.hpp"
#include "swmail/registry.hpp"
#include "swmail/variant.hpp"
#include "swmail/waiter.hpp"

namespace swmail {

namespace cmail {
class TransferOutput;
}

/// What a `CMail` works with. Every member has a default: an empty or null one is replaced by it.
struct SWMAIL_API CMailEnvironment {
  /// Folder of the work files; default `DefaultWorkFolder()`. Created owner-only when missing.
  std::filesystem::path workFolder;
  /// The registry with the e-mail programs; default: the database at `Registry::DefaultPath()`.
  std::shared_ptr<Registry> registry;
  /// The host's registry object, made anew for each operation; default: one over `registry`.
  HostRegistryFactory hostRegistry;
  /// Connectivity probe for the on-line check; default: the system's.
  std::shared_ptr<ConnectivityProbe> connectivity;
  /// Platform version for the recipient-resolution rule; default: the system's.
  std::shared_ptr<PlatformVersion> platformVersion;
  /// The host's message object (the "MAPI is not installed." report); default: the thread's.
  std::shared_ptr<HostMessages> hostMessages;
  /// Performs the fixed waits; default: a real sleep.
  std::shared_ptr<Waiter> waiter;
  /// The loop whose pending events run during the waits of the set-up test; default: the loop of the
  /// thread that creates the object.
  EventLoop* eventLoop = nullptr;
  /// Durations of the fixed waits.
  MailWaits waits;
  /// Makes the backend of an e-mail program; default: `MakeMailBackend`.
  std::function<std::unique_ptr<MailBackend>(const MailProgramConfig&)> backendFactory;
  /// Bytes of the transfer GUIDs of `SendTo`; default: the system's random source.
  GuidSource guidSource;
  /// Largest data a retrieved transfer may decompress to.
  std::int64_t maxRetrievedBytes = kDefaultMaxOutputSize;
  /// How many delivered transfers the journal in the work folder remembers (see `RetreiveMAPIMessage`).
  std::size_t deliveredJournalSize = 4096;
  /// Seconds after which a transfer that keeps its sender waiting (incomplete, or unjoinable) since its
  /// newest mail is set aside, so that the sender's later transfers come through; -1: never (the order of a
  /// sender's transfers is kept). A transfer set aside stays in the mailbox, is listed as such, and is
  /// delivered once it can be.
  std::int64_t setAsideAfter = -1;
  /// Seconds for which the claim of another collector of the mailbox is honoured: where the store can claim
  /// (the post office, IMAP with CONDSTORE), a retrieval claims a transfer's mails before delivering it and
  /// leaves the transfers that another collector holds; a claim seen unchanged for longer is taken over, as
  /// its holder is taken to be gone.
  std::int64_t claimLease = 3600;
};

/// What `CMail::RetrieveToFile` and `CMail::RetrieveToStream` did.
enum class RetrieveOutcome {
  kDelivered,     ///< one transfer was delivered
  kNothing,       ///< no transfer could be delivered (none complete); nothing was written
  kFailed,        ///< the mail program or the output failed (reported through `OnError`)
  kTooLarge,      ///< the transfer's data is larger than `CMailEnvironment::maxRetrievedBytes`
  kOutputFailed,  ///< the output could not be written (a full disk ...); the transfer stays in the mailbox
};

/// One transfer of data mails in the inbox, as `CMail::ListDataTransfers` finds it.
struct SWMAIL_API DataMailTransfer {
  std::string senderField;  ///< "ID0042"
  std::string version;      ///< the data version of its first mail
  std::string guid;         ///< the transfer GUID
  std::int16_t count = 0;   ///< part count of its first mail
  /// Part numbers present, ascending, each once (duplicated mails count once).
  std::vector<std::int16_t> parts;
  /// Part numbers 1 to `count` that are missing.
  std::vector<std::int16_t> missing;
  std::int32_t mails = 0;     ///< mails of the transfer, duplicates included
  bool consistent = true;     ///< false when its mails disagree on the count or a number is out of range
  bool delivered = false;     ///< the journal says it was delivered before: its mails are leftovers
  bool blocksSender = false;  ///< its earliest mail is its sender's earliest, and it cannot be delivered
  /// Why the transfer can never be joined as it is ("" when it can, or may once its parts are in): a part
  /// without attachment, of the wrong size, damaged data, data over the size cap ...
  std::string problem;
  bool setAside = false;  ///< moved out of its sender's way (see `CMailEnvironment::setAsideAfter`)
  bool claimed = false;   ///< another collector of the mailbox has taken its mails and is delivering them
  std::string newestMailDate;        ///< "YYYY/MM/DD HH:MM" (UTC) of its newest mail; "" when unknown
  std::int64_t newestMailTime = -1;  ///< the same in seconds since 1970; -1 when unknown
};

/// The key of the data-mail tags (see data_mail.hpp) from the file `path`: its bytes, without one trailing
/// line break ("\n" or "\r\n"). The file must be a regular file (not a symbolic link) of this user that no
/// one else may read or write (mode 600 or 400), and hold 16 to 4096 bytes; otherwise `Error` 5 (75 when it
/// cannot be read) naming the file and the fix. The key's bytes are never part of an error text.
SWMAIL_API ByteArray ReadDataMailKeyFile(const std::filesystem::path& path);

/// Status types of `OnTestSettingsExecute`: the step has started, passed or failed.
inline constexpr std::int32_t kTestStepStarted = 1;
inline constexpr std::int32_t kTestStepPassed = 2;
inline constexpr std::int32_t kTestStepFailed = 3;

/// The mail object.
class SWMAIL_API CMail {
 public:
  struct Events {
    std::function<void(const std::string& strError)> OnError;
    std::function<void(const std::string& strStatus)> OnStatusMsg;
    std::function<void(const std::string& strProgress)> OnProgress;
    std::function<void(std::int32_t lngTestID, const std::string& strDescription)> OnTestSettingsAddTest;
    std::function<void(std::int32_t lngTestID, std::int32_t lngStatusType, const std::string& strError)>
        OnTestSettingsExecute;
  };

  /// Creates the object: the holder of the mail controls is created (stale trace files in the work folder
  /// are removed first) and `CompressDecodeData` is True. A failure to create the holder throws.
  explicit CMail(CMailEnvironment environment = {});
  /// Releases the controls (an open session ends without a sign-off) and the settings.
  ~CMail();
  CMail(const CMail&) = delete;
  CMail& operator=(const CMail&) = delete;

  Events& Listeners() noexcept { return events_; }

  // --- Properties -------------------------------------------------------------------------------------
  /// The host's settings object; null until the host assigns one. Send, retrieve and session operations
  /// read it, and report a clear error when it is missing.
  std::shared_ptr<HostSettings> Settings() const noexcept { return settings_; }
  void SetSettings(std::shared_ptr<HostSettings> settings) noexcept { settings_ = std::move(settings); }
  /// True: data is compressed before it is cut into parts, and decompressed after it is joined.
  bool CompressDecodeData() const noexcept { return compressDecodeData_; }
  void SetCompressDecodeData(bool value) noexcept { compressDecodeData_ = value; }
  /// The key of the data-mail tags (`ReadDataMailKeyFile`); empty, the default: no tags. With a key,
  /// `SendTo` gives every data mail the header `kDataMailTagHeader` with its tag; without one the mails
  /// are as they always were.
  const ByteArray& DataMailKey() const noexcept { return dataMailKey_; }
  void SetDataMailKey(ByteArray key) noexcept { dataMailKey_ = std::move(key); }

  // --- Installed e-mail programs ----------------------------------------------------------------------
  /// The names of the installed e-mail programs: element 0 empty, the names from element 1 on.
  BoundedArray<std::string> EmailMailClientProgramsArray();
  /// Number of installed e-mail programs with a non-blank name; 0 on any failure.
  std::int32_t CountEmailClientsInstalled() noexcept;
  /// Appends the installed programs to `objCombo`, or shows "No Mail Clients are installed" in it and
  /// disables it. A null combo box ends the filling quietly.
  void LoadComboBoxEmailClientPrograms(ComboBox* objCombo);

  // --- Default mail client ----------------------------------------------------------------------------
  /// The machine's default e-mail program; empty when none is set.
  std::string GetDefaultMailClient();
  /// Why no e-mail program can be used.
  std::string NoEmailClientError();
  /// Makes `strMailClient` the e-mail program used for the host; an empty name changes nothing.
  void SetDefaultMailClient(const std::string& strMailClient);

  // --- Connectivity -----------------------------------------------------------------------------------
  /// True when the machine is on-line; `intMode` receives the connection flags (its value in is not read).
  bool IsConnectedToInternet(std::int16_t& intMode);
  /// Does nothing and returns Empty.
  Variant LoadPhoneEntries(const void* objControl) noexcept;

  // --- Mail session -----------------------------------------------------------------------------------
  /// Ends an open session in the mail-program mode; nothing in the direct-internet mode or without
  /// settings. Always returns False (the outcome of the sign-off reaches the host as `OnStatusMsg`
  /// "Logging off mail client MAPI session" when it succeeded).
  bool CloseNetworkConnections();

  // --- Direct messages --------------------------------------------------------------------------------
  /// Sends one message with attachments on the object's mail session (opened when needed). When
  /// `strMsgBody` is empty and there are attachments it becomes one space per attachment. `strAttachName`
  /// and `strAttachFullPathFile` hold the display names and files of the attachments, from index 0; an
  /// unallocated name array means none. On failure `strError` receives the reason and the result is False.
  bool SendMAPIMessageDirect(const std::string& strRecipientAddress, const std::string& strSubject,
                             std::string& strMsgBody, const BoundedArray<std::string>& strAttachName,
                             const BoundedArray<std::string>& strAttachFullPathFile, std::string& strError);

  // --- Data by mail ------------------------------------------------------------------------------------
  /// Sends the byte array held by `bytArrData` (compressed first when `CompressDecodeData` is True) to
  /// `strEmailAddress` as data mails of 512000 bytes each, the rest in the last one, under one new transfer
  /// GUID (see data_mail.hpp). `strEmailAddress` is trimmed of spaces, and the trimmed text is written back.
  /// `strUserName` and `strPassword` are not used. Each part is attached from memory, without a work
  /// file; with a `DataMailKey` it carries its tag (data_mail.hpp). The compressed data is never held whole:
  /// it is made once to count the parts and again while they are posted (kept from the first run when it
  /// comes to a quarter of the input or less), so the call needs little more memory than the input. Before
  /// the session is opened, a version, sender or GUID that would not read back from every part's subject
  /// (`SubjectReadsBack`) ends the call with the failure texts (error 5) and nothing posted. After each
  /// posted part "Mail posted: "
  /// and the subject is raised as `OnStatusMsg`, then the `afterDataMail` wait follows. A part that the mail
  /// program refuses ends the call with the failure texts ("Error sending e-mail - " ...), the
  /// `afterFailedTransfer` wait and False; the parts posted before it stay sent. Without a recipient:
  /// `OnError` only, False. In the direct-internet mode nothing is posted and the result is False. An empty
  /// array posts nothing: True.
  bool SendTo(const Variant& bytArrData, std::string& strVersion, std::string& strEmailAddress,
              std::string& strUserName, std::string& strPassword, std::int32_t nSenderID);
  /// Opens the session when needed and returns `RetreiveMAPIMessage(nSenderID)`; empty in the
  /// direct-internet mode or when no session can be opened. `strUserName` and `strPassword` are not used.
  ByteArray Retrieve(std::string& strUserName, std::string& strPassword, std::int32_t nSenderID);
  /// Collects one transfer of sender `nSenderID` (-1: any sender) from the inbox of the open session: the
  /// transfer of the earliest received suitable data mail. When all its parts are present it checks them
  /// (every part but the last exactly 512000 bytes, the last 1 to 512000, one count for all), joins them in
  /// part order, decompresses the result when `CompressDecodeData` is True, records the GUID in the journal
  /// of delivered transfers (in the work folder), deletes every mail of the transfer found in the inbox,
  /// duplicates included, and returns the data. An incomplete transfer is waited for: the result is empty
  /// and nothing is deleted. A transfer whose parts do not fit together, or one with a part without its
  /// attachment, is reported with a status text and left in place (see `ListDataTransfers` and
  /// `DropDataTransfer`). A mail of a transfer delivered before is deleted and reported, never delivered
  /// again. Failures of the mail program: the failure texts ("Error retreiving e-mail - " ...), and after
  /// the 50th failure of the call, or at the end of the inbox, the `afterFailedTransfer` wait and an empty
  /// result. Messages are deleted by their identity in the store, never by a position that may have moved.
  ByteArray RetreiveMAPIMessage(std::int32_t nSenderID);
  /// Collects one transfer as `RetreiveMAPIMessage` does, but writes its data into the file `target` as it
  /// is joined and decompressed, so that memory stays bounded whatever the transfer's size, and delivers it
  /// exactly once: the data is written into a temporary file beside `target` and flushed, the transfer is
  /// recorded as delivered, the file renamed to `target`, and only then are its mails removed. A retrieval
  /// killed at any moment leaves the transfer delivered (the next retrieval finishes the rename) or still in
  /// the mailbox, never neither and never both. Retrievals sharing the work folder take turns. Opens the
  /// session when needed. A target that cannot be written (its folder missing or not writable, a folder or
  /// a device in its place) throws `Error` 75 before the mailbox is read.
  RetrieveOutcome RetrieveToFile(std::int32_t nSenderID, const std::filesystem::path& target);
  /// The same into `sink` (standard output, a pipe): delivered at least once, since what was written cannot
  /// be taken back when the retrieval is stopped before it records the transfer.
  RetrieveOutcome RetrieveToStream(std::int32_t nSenderID, ByteSink& sink);
  /// Every transfer of data mails in the inbox (of sender `nSenderID`, -1 for all), in the order of their
  /// earliest mails. Opens the session when needed; reads subjects and headers only and changes nothing.
  /// Failures throw `Error`.
  std::vector<DataMailTransfer> ListDataTransfers(std::int32_t nSenderID = -1);
  /// Deletes every data mail of transfer `guid` of sender `nSenderID` (-1: any sender) and returns how many
  /// were deleted. Opens the session when needed. Failures throw `Error`.
  std::int32_t DropDataTransfer(const std::string& guid, std::int32_t nSenderID = -1);
  // --- Mail set-up test ------------------------------------------------------------------------------
  /// Tests step by step whether this object can send mail through the e-mail program, and reports each
  /// step to the host. `objSettings` becomes the object's `Settings` (also when null) and stays after the
  /// test. First `OnTestSettingsAddTest` announces the steps (1, "Establish network connection (MAPI)"),
  /// (2, "Set-up e-mail program for transmission"), (5, "Log onto e-mail program") and (6, "Send test
  /// e-mail message"); then each step raises `OnTestSettingsExecute` with status `kTestStepStarted` and
  /// then `kTestStepPassed`, or `kTestStepFailed` with the reason, after which no later step runs. A failure
  /// before step 1 is reported as step 0. The steps: the mail layer is installed; an e-mail program is
  /// chosen (the settings' program, else the machine's default), made the host's for the test when it
  /// differs from the default other than in letter case, and prepared; the session is opened; a test
  /// message ("Norvale Shopwright Test Message", `strMessage` and two line breaks, the empty work file
  /// "TestFile.txt" attached as "Test data file") goes to `strEmailAddress`. Whatever happened, the test
  /// ends by signing the session off (also one that was open before) and switching the host back to the
  /// machine's default program. Between reports it waits (`MailWaits::betweenTestReports`) after running
  /// the pending events of its loop once; a handler may call `StopTest` then, or from any event of the test.
  /// Returns true when every step passed; a stop ends the test after the step under way with false.
  bool TestMailClient(const std::shared_ptr<HostSettings>& objSettings, const std::string& strEmailAddress,
                      const std::string& strMessage);
  /// Part of the interface only: does nothing, raises nothing and returns false.
  bool TestMailClientExtended(const std::shared_ptr<HostSettings>& objSettings,
                              const std::string& strRecipientAddress, const std::string& strMessage) noexcept;
  /// Asks the test under way to stop at its next check (after steps 1, 2 and 5), then runs the pending
  /// events of the loop once. The request holds until the next `TestMailClient` begins.
  void StopTest() noexcept;

  // --- For the operations built on the session, and for tests ----------------------------------------
  /// Opens a session with the e-mail program, or reuses the open one. True when a session is open.
  bool EstablishSession(const std::string& userName, const std::string& password);
  /// Signs off. True when the sign-off succeeded.
  bool EndSession();
  /// True when the transport can be used: an open session in the mail-program mode, an on-line machine in
  /// the direct-internet mode.
  bool EnsureConnection();
  /// The current holder's controls (replaced by fresh ones at every new sign-on).
  MAPISession& SessionControl() { return holder_->session; }
  MAPIMessages& MessageControl() { return holder_->message; }
  /// True when the platform counts as Windows 7 or later for recipient resolution.
  bool IsWindows7OrLater() noexcept;
  const std::filesystem::path& WorkFolder() const noexcept { return env_.workFolder; }

 private:
  struct Holder {
    Holder(MailBackendFactory factory, const std::filesystem::path& workFolder)
        : session(std::move(factory)), message(workFolder) {}
    MAPISession session;
    MAPIMessages message;
  };

  struct SetupTestRun;
  class DataRetrieval;
  class TransferParts;

  void CreateMailControls();
  RetrieveOutcome RetrieveInto(std::int32_t nSenderID, cmail::TransferOutput& output);
  void PostPart(const std::string& attachmentName, std::span<const std::uint8_t> bytes,
                const std::string& subject, const std::string& address);
  void ReportSendFailure(const CaughtError& failure);
  void OpenDataSession();
  void ReleaseMailControls() noexcept;
  std::unique_ptr<MailBackend> MakeHostBackend();
  std::unique_ptr<MailBackend> MakeProgramBackend(const std::string& name);
  /// Sets the current recipient of the compose buffer to `address` and resolves it. From Windows 7 on a
  /// failed resolution is not an error: the address goes out as an internet address ("SMTP:" in front
  /// unless it holds it already) with itself as display name. Before, the failure is thrown.
  void SetResolvedRecipient(MAPIMessages& message, const std::string& address);
  bool RunSetupTest(SetupTestRun& run, const std::string& address, const std::string& message);
  void PrepareMailProgram(const std::string& program);
  void SendTestMessage(const std::string& address, const std::string& body,
                       const std::filesystem::path& file);
  std::filesystem::path CreateTestFile();
  void ReportTestStep(std::int32_t step, std::int32_t status, const std::string& error = {});
  void WaitWithEvents(std::int32_t milliseconds);
  std::shared_ptr<EmailSettings> RequireEmailSettings();
  void RaiseError(const std::string& text);
  void RaiseStatus(const std::string& text);
  void Wait(std::int32_t milliseconds);

  CMailEnvironment env_;
  Events events_;
  std::unique_ptr<Holder> holder_;
  bool compressDecodeData_ = true;
  ByteArray dataMailKey_;
  std::shared_ptr<HostSettings> settings_;
  bool stopTest_ = false;
};

/// The state a transfer is listed with: "delivered-before" (the journal says it was delivered: its mails are
/// leftovers), "inconsistent" (its mails disagree on the count, or a part number is out of range),
/// "set-aside" (out of its sender's way), "unjoinable" (a retrieval found it cannot be joined: `problem`
/// says why), "complete" (every part is there) or "waiting".
SWMAIL_API const char* DataTransferState(const DataMailTransfer& transfer) noexcept;

/// `transfers` as one JSON array with an object for each, in their order: {"sender": "ID0042", "version",
/// "guid", "count", "parts": [part numbers present], "missing": [part numbers], "mails", "state" (the word of
/// `DataTransferState`), "blocks_sender": bool, "newest": "YYYY/MM/DD HH:MM" or null, "problem": text or
/// null, "set_aside": bool, "claimed": bool}. Texts from the mails are escaped, and bytes that are not UTF-8
/// become U+FFFD, so that the result is always valid JSON.
SWMAIL_API std::string DataTransfersJson(const std::vector<DataMailTransfer>& transfers);

}  // namespace swmail
