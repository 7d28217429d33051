// SWMail: the mail controls, the session control `MAPISession` and the message control `MAPIMessages`.
//
// The session control signs on to an e-mail program's store through a backend (mail_backend.hpp) and hands
// out a session number; the message control, given that number, lists, reads and deletes the inbox and
// composes and sends messages. Every outgoing message is a MIME message built with GMime; every incoming one
// is parsed with GMime.
//
// Threads: a control belongs to the thread that uses it; its calls run synchronously and raise no callbacks.
// Two controls on different threads may share a session only if the backend allows it (the maildir backend
// does not). Failures are `Error`s of the mail controls' family (mail_errors.hpp) and nothing else.
//
// Reading a message: after `Fetch`, `MsgIndex` selects a listed message (0 .. `MsgCount` - 1). Its subject is
// read from the header alone; the body is fetched and parsed the first time `MsgNoteText` or an attachment
// property is read. A message that cannot be parsed raises 32006 for that message only. The attachments are
// the leaf parts that are not the body text (the first text part that is not marked as an attachment), in
// their order in the message, with or without a Content-Disposition. Reading `AttachmentPathName` writes the
// current attachment's bytes into a new owner-only file inside the work folder, under a name made here, and
// returns that file's path; the file stays until the next `Fetch` or the end of the control. The name the
// mail gives an attachment is never used as a path: `AttachmentName` reports it with folders, control
// characters and leading dots taken away ("attachment" when nothing is left). Those files go into a folder
// of the control's own inside the work folder ("swmail-attachments-" and random characters), which the
// control holds locked (flock(2)) while it lives and removes when it ends; a new control removes the
// folders of controls that are gone without ending, as a killed process leaves them.
//
// Bytes in memory: the mail object (`CMail`) reads and writes attachments without files, through
// `AttachmentBytes` and `SetAttachmentBytes`, reads headers of its own with `MsgHeader`, and adds them with
// `SetMsgHeader`; `ReleaseBody` lets it read large messages one at a time. These calls are for the mail
// object; hosts that drive the controls themselves use the file properties.
//
// Composing: `Compose` (or `MsgIndex` -1) selects the compose buffer; the composing properties set its
// subject, note text, attachments and recipients. Setting `AttachmentIndex` or `RecipIndex` to the current
// count adds an attachment or recipient. `Send(false)` builds the MIME message and delivers it, then empties
// the compose buffer. `AttachmentPosition` is kept but does not change the note text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "swmail/byte_array.hpp"
#include "swmail/export.hpp"
#include "swmail/mail_backend.hpp"

namespace swmail {

/// Makes the backend of the e-mail program to sign on to; called by every `SignOn`, so that a change of the
/// chosen program takes effect at the next sign-on. Its failures make `SignOn` fail.
using MailBackendFactory = std::function<std::unique_ptr<MailBackend>()>;

/// The session control.
class SWMAIL_API MAPISession {
 public:
  explicit MAPISession(MailBackendFactory factory);
  /// Ends the control; an open session ends with it without a sign-off.
  ~MAPISession();
  MAPISession(const MAPISession&) = delete;
  MAPISession& operator=(const MAPISession&) = delete;

  /// Whether sign-on should download new mail first. Kept; a store read in place has nothing to download.
  bool DownLoadMail() const noexcept { return downloadMail_; }
  void SetDownLoadMail(bool value) noexcept { downloadMail_ = value; }
  /// Whether sign-on may show a log-on dialog. Kept; this mail layer never shows one.
  bool LogonUI() const noexcept { return logonUi_; }
  void SetLogonUI(bool value) noexcept { logonUi_ = value; }
  /// The established marker: a flag kept for the caller, False on a new control. The control itself neither
  /// sets nor reads it.
  bool Established() const noexcept { return established_; }
  void SetEstablished(bool value) noexcept { established_ = value; }
  /// Credentials of the sign-on, handed to the backend. The password can be set but not read back, and it is
  /// never part of an error text.
  const std::string& UserName() const noexcept { return userName_; }
  void SetUserName(std::string value) { userName_ = std::move(value); }
  void SetPassword(std::string value);

  /// Opens a session: makes the backend and signs on to it. 32004 when signed on already; 32002 when the
  /// program cannot be used (the backend's own mail errors pass unchanged).
  void SignOn();
  /// Closes the session. 32003 without a session. The session number stops being valid even when the
  /// backend's sign-off fails.
  void SignOff();
  /// The session number to give to `MAPIMessages::SetSessionID`; 0 without a session.
  std::int32_t SessionID() const noexcept { return sessionId_; }

 private:
  void DropSession() noexcept;

  MailBackendFactory factory_;
  bool downloadMail_ = true;
  bool logonUi_ = true;
  bool established_ = false;
  std::string userName_;
  std::string password_;
  std::int32_t sessionId_ = 0;
  std::shared_ptr<MailBackend> backend_;
};

/// The message control. Messages, attachments and recipients count from 0.
class SWMAIL_API MAPIMessages {
 public:
  /// `workFolder` receives the files of read attachments; it is created owner-only when missing. Folders
  /// of attachment files that controls killed before their end left in it are removed here.
  explicit MAPIMessages(std::filesystem::path workFolder);
  /// Ends the control and removes the attachment files it wrote.
  ~MAPIMessages();
  MAPIMessages(const MAPIMessages&) = delete;
  MAPIMessages& operator=(const MAPIMessages&) = delete;

  /// The session to work in, a number from `MAPISession::SessionID`. Any number is accepted here; operations
  /// that need the store raise 32003 while it names no open session.
  std::int32_t SessionID() const noexcept { return sessionId_; }
  void SetSessionID(std::int32_t value) noexcept { sessionId_ = value; }

  /// Kept for the caller: the inbox is listed in the order received either way.
  bool FetchSorted() const noexcept { return fetchSorted_; }
  void SetFetchSorted(bool value) noexcept { fetchSorted_ = value; }
  /// Lists the inbox in the order received, the earliest at index 0, and selects message 0 (or the compose
  /// buffer when the inbox is empty). Attachment files of the previous list are removed.
  void Fetch();
  /// Number of listed messages.
  std::int32_t MsgCount() const noexcept;
  /// The current message: 0 .. `MsgCount` - 1, or -1 for the compose buffer. Another value is 32005.
  /// Selecting resets `AttachmentIndex` and `RecipIndex` to 0.
  std::int32_t MsgIndex() const noexcept { return msgIndex_; }
  void SetMsgIndex(std::int32_t value);

  /// Subject of the current message (decoded to UTF-8). Setting needs the compose buffer (32013).
  std::string MsgSubject();
  void SetMsgSubject(std::string value);
  /// When the current message was sent, from its "Date:" header: "YYYY/MM/DD HH:MM" in UTC, "" when it has
  /// none that can be read (or on the compose buffer).
  std::string MsgDateReceived();
  /// The same in seconds since 1970; -1 when unknown.
  std::int64_t MsgDateReceivedTime();
  /// Body text of the current message (UTF-8; "" when it has none). Setting needs the compose buffer.
  std::string MsgNoteText();
  void SetMsgNoteText(std::string value);

  /// Attachments of the current message.
  std::int32_t AttachmentCount();
  /// The current attachment. On the compose buffer 0 .. `AttachmentCount` (the count adds one); on a read
  /// message any value >= 0, checked when an attachment property is read. A negative value is 32005.
  std::int32_t AttachmentIndex() const noexcept { return attachmentIndex_; }
  void SetAttachmentIndex(std::int32_t value);
  /// Position of the current attachment in the note text (compose buffer only; 0 on a read message).
  std::int32_t AttachmentPosition();
  void SetAttachmentPosition(std::int32_t value);
  /// Kind of the current attachment: 0, a data file. Setting another kind is 32026.
  std::int16_t AttachmentType();
  void SetAttachmentType(std::int16_t value);
  /// Name of the current attachment; on a read message the mail's name after sanitising. On the compose
  /// buffer an empty name stands for the file name of `AttachmentPathName`.
  std::string AttachmentName();
  void SetAttachmentName(std::string value);
  /// On a read message: the path of a private file holding the current attachment's bytes ("" when the
  /// message has no attachments; 32005 when `AttachmentIndex` is past the last one). On the compose buffer:
  /// the file to attach, read when the message is sent.
  std::string AttachmentPathName();
  void SetAttachmentPathName(std::string value);
  /// For the mail object. On the compose buffer: attaches `bytes` as the current attachment's content,
  /// held in memory, in place of a file (a path set before is forgotten; setting a path later forgets the
  /// bytes). An empty `AttachmentName` is then sent as "attachment". 32013 on a read message.
  void SetAttachmentBytes(ByteArray bytes);
  /// For the mail object. On a read message: the decoded bytes of the current attachment, without a file
  /// (empty when the message has no attachments; 32005 when `AttachmentIndex` is past the last one). The
  /// view stays valid until `ReleaseBody`, the next `Fetch`, `Delete`, or a change of `MsgIndex`. On the
  /// compose buffer: the bytes set by `SetAttachmentBytes`, empty when none.
  std::span<const std::uint8_t> AttachmentBytes();
  /// For the mail object. Drops the parsed body (note text, attachments) of the current read message, so
  /// that a caller reading many large messages holds one at a time; it is read again from the store when
  /// asked for. Files written by `AttachmentPathName` stay. Nothing on the compose buffer.
  void ReleaseBody() noexcept;
  /// For the mail object. On the compose buffer: adds the header line `name`: `value` to the message (after
  /// the standard headers, in the order added; a name given again replaces its value). The name must be a
  /// header name and not one that the message makes itself (From, To, Cc, Bcc, Subject, Date, Message-ID,
  /// MIME-Version, Content-*); the value one line of printable ASCII of at most 900 bytes: else 32001.
  /// 32013 on a read message.
  void SetMsgHeader(std::string name, std::string value);
  /// For the mail object. On a read message: the value of its first header line called `name` (letter
  /// case not counted), unfolded and trimmed; "" when it has none. Reads the header from the store when
  /// needed (the whole message when the header listed is cut short before that line). On the compose
  /// buffer: the value set by `SetMsgHeader`, "" when none.
  std::string MsgHeader(std::string_view name);
  /// For the mail object: claims (see `MailBackend::CanClaim`). Whether the store can claim messages.
  bool CanClaim();
  /// Who holds the current read message as listed (updated by the claims made here); none when the store
  /// cannot tell.
  std::optional<MailClaim> MsgClaim();
  /// Claims the current read message for `holder`; true when it holds it now.
  bool ClaimMsg(const std::string& holder);
  /// Gives up the claim of `holder` on the current read message, when it holds one.
  void ReleaseMsgClaim(const std::string& holder);
  /// For the mail object. Removes the read messages at `indexes` (each 0 .. `MsgCount` - 1, else 32005;
  /// repeats count once) from the store together (`MailBackend::DeleteMessages`, in the order given) and
  /// then from the list,
  /// the others keeping their order; the current message becomes the one at the lowest index removed (the
  /// last one when none is left there; the compose buffer when the list is empty). When the store fails the
  /// list stays as it was.
  void DeleteMsgs(std::vector<std::int32_t> indexes);

  /// Whether resolving may show a dialog. Kept; this mail layer never shows one.
  bool AddressResolveUI() const noexcept { return addressResolveUi_; }
  void SetAddressResolveUI(bool value) noexcept { addressResolveUi_ = value; }
  /// The current recipient of the compose buffer: 0 .. count (the count adds one). Another value is 32005.
  std::int32_t RecipIndex() const noexcept { return recipIndex_; }
  void SetRecipIndex(std::int32_t value);
  /// Kind of the current recipient: 1 to, 2 copy, 3 blind copy (another value is 32011).
  std::int16_t RecipType();
  void SetRecipType(std::int16_t value);
  /// Address of the current recipient, plain or with "SMTP:" in front.
  std::string RecipAddress();
  void SetRecipAddress(std::string value);
  /// Display name of the current recipient.
  std::string RecipDisplayName();
  void SetRecipDisplayName(std::string value);
  /// Resolves the current recipient of the compose buffer: its address (or, when that is empty, its display
  /// name) must be a valid address (32010) that the store can deliver to (32009). On success the address
  /// reads "SMTP:" and the plain address, and an empty display name becomes the plain address.
  void ResolveName();

  /// Starts a new, empty message in the compose buffer and selects it.
  void Compose();
  /// Sends the compose buffer. `showDialog` true is 32026. 32012 without recipients; 32010, 32009 for a bad
  /// or unknown recipient; 32007 for a file that cannot be attached. The buffer is emptied after a send.
  void Send(bool showDialog = false);
  /// `Delete(0)` removes the current message from the store and from the list; the next message takes its
  /// index (the last one when it was the last; the compose buffer when none is left). On the compose buffer
  /// it empties the buffer. Other values are 32026.
  void Delete(std::int16_t what = 0);

 private:
  struct Attachment;
  struct Recipient;
  struct ComposeBuffer;
  struct ReadMessage;

  std::shared_ptr<MailBackend> Backend() const;
  ComposeBuffer& Composing(const char* action);
  ReadMessage& CurrentRead();
  void LoadBody(ReadMessage& message);
  const Attachment* CurrentComposeAttachment() const;
  /// The index of the current attachment of a read message (its body loaded); none when it has none.
  std::optional<std::size_t> CurrentReadAttachment(ReadMessage& message);
  Attachment& ComposeAttachmentForWrite();
  const Recipient* CurrentRecipient() const;
  Recipient& RecipientForWrite();
  void RemoveAttachmentFiles() noexcept;
  ReadMessage& HeaderLoaded(ReadMessage& message);
  const std::filesystem::path& AttachmentFolder();

  std::filesystem::path workFolder_;
  std::int32_t sessionId_ = 0;
  bool fetchSorted_ = false;
  bool addressResolveUi_ = true;
  std::int32_t msgIndex_ = -1;
  std::int32_t attachmentIndex_ = 0;
  std::int32_t recipIndex_ = 0;
  std::vector<ReadMessage> messages_;
  std::unique_ptr<ComposeBuffer> compose_;
  std::vector<std::filesystem::path> writtenFiles_;
  struct FileFolder;
  std::unique_ptr<FileFolder> fileFolder_;  // made when the first attachment file is written
};

}  // namespace swmail
