/*
 * Implements a message control with two modes, chosen by msgIndex_: -1 works on the buffer of a
 * message being composed, 0 and above on a message listed by Fetch. Listed messages start with
 * little more than their identity; header, subject, date and body are loaded when first asked for
 * and then kept. Setters go through Composing, which refuses them while a listed message is
 * selected. Server work goes through Backend, which looks the session up again each time.
 * Attachments of listed messages are written to private files on request, and those files are
 * removed by the next Fetch or the destructor.
 */
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "mailcontrols/guard.hpp"
#include "mailcontrols/session_directory.hpp"
#include "mailstore/private_files.hpp"
#include "mime/mime.hpp"
#include "swmail/mail_controls.hpp"
#include "swmail/shared_utilities.hpp"
#include "swmail/text.hpp"

namespace swmail {
namespace {

constexpr const char* kSource = kMailMessagesSource;
constexpr const char* kAttachmentFilePrefix = "swmail-attachment-";
constexpr const char* kAttachmentFolderPrefix = "swmail-attachments-";

// Runs a body of the message control: failures leave as mail errors of this control.
template <class Body>
decltype(auto) Run(Body&& body) {
  // Mail errors keep their number; anything else, such as the out_of_range of CurrentRead, becomes
  // kErrMailFailure.
  return mail::Guarded(kSource, kErrMailFailure, std::forward<Body>(body));
}

// The element at `index` of a compose list to be set; the index just past the end adds one.
template <class T>
T& ElementForWrite(std::vector<T>& elements, std::int32_t index, const char* what) {
  // With 2 elements, index 2 adds a third and index 3 throws. A negative index turns into a huge
  // unsigned value and is refused as well.
  const auto at = static_cast<std::size_t>(index);
  if (at == elements.size())
    elements.emplace_back();
  if (at >= elements.size())
    ThrowMailError(kErrMailInvalidIndex, what);
  return elements[at];
}

}  // namespace

// An attachment of the message being composed. Its content comes from `bytes` or from the file at
// `path`; setting one clears the other.
struct MAPIMessages::Attachment {
  std::int32_t position = 0;
  std::int16_t type = 0;
  std::string name;
  std::string path;
  std::optional<ByteArray> bytes;  // held in memory in place of the file at `path`
};

struct MAPIMessages::Recipient {
  std::int16_t type = 1;
  std::string address;
  std::string display_name;
};

struct MAPIMessages::ComposeBuffer {
  std::string subject;
  std::string note_text;
  std::vector<Attachment> attachments;
  std::vector<Recipient> recipients;
  std::vector<mail::MimeHeader> headers;
};

// A message of the last Fetch. An empty optional means not loaded yet, except for `claim`, which
// comes from the listing alone. The header may have been cut short, which shows by its not ending
// with a blank line.
struct MAPIMessages::ReadMessage {
  std::string id;
  std::optional<std::string> header;
  std::optional<std::string> subject;
  std::optional<std::int64_t> date;
  std::optional<MailClaim> claim;
  bool body_loaded = false;
  std::string note_text;
  std::vector<mail::ParsedAttachment> attachments;
  // Survives ReleaseBody, so a file once written is not written again after the body is reloaded.
  std::vector<std::string> files;  // the private file of each attachment, "" until written
};

struct MAPIMessages::FileFolder {
  explicit FileFolder(const std::filesystem::path& parent) : held(parent, kAttachmentFolderPrefix) {}
  mail::HeldFolder held;
};

MAPIMessages::MAPIMessages(std::filesystem::path workFolder) : workFolder_(std::move(workFolder)) {
  // Uses the prefix that FileFolder gives its folders, so the search covers what earlier instances
  // left in the work folder.
  mail::RemoveAbandonedFolders(workFolder_, kAttachmentFolderPrefix);
}

MAPIMessages::~MAPIMessages() {
  // The files must go first: the folder that holds them is released with fileFolder_, after this
  // body has run.
  RemoveAttachmentFiles();
}

std::int32_t MAPIMessages::MsgCount() const noexcept {
  return ClampToInt32(messages_.size());
}

std::shared_ptr<MailBackend> MAPIMessages::Backend() const {
  if (sessionId_ == 0)
    ThrowMailError(kErrMailNoSession, "no session is set");
  // Looked up on each call, so a session closed in between is noticed. The shared pointer keeps
  // the backend alive while the caller uses it.
  std::shared_ptr<MailBackend> backend = mail::FindSession(sessionId_);
  if (!backend)
    ThrowMailError(kErrMailNoSession, "session " + std::to_string(sessionId_) + " is not open");
  return backend;
}

// Gate for everything that changes the compose buffer; `action` only serves the error text. The
// buffer is created on the first write, while getters read compose_ directly and treat a missing
// one as empty.
MAPIMessages::ComposeBuffer& MAPIMessages::Composing(const char* action) {
  if (msgIndex_ != -1) {
    ThrowMailError(kErrMailReadOnlyMessage, std::string(action) + " needs the compose buffer (MsgIndex -1)");
  }
  if (!compose_)
    compose_ = std::make_unique<ComposeBuffer>();
  return *compose_;
}

MAPIMessages::ReadMessage& MAPIMessages::CurrentRead() {
  // With msgIndex_ at -1 the cast gives a huge index and at() throws, so callers without a compose
  // branch end in a mail error.
  return messages_.at(static_cast<std::size_t>(msgIndex_));
}

// Fetches and parses the whole message once. Fetching and parsing come before any field is
// changed, so a failure there leaves the message as it was and the next call tries again.
void MAPIMessages::LoadBody(ReadMessage& message) {
  if (message.body_loaded)
    return;
  const std::string text = Backend()->FetchMessage(message.id);
  mail::ParsedMessage parsed = mail::ParseMessage(text, "message " + message.id);
  if (!message.subject)
    message.subject = std::move(parsed.subject);
  // A complete header from the listing or from FetchHeader is kept; only a missing or shortened
  // one is replaced.
  if (!message.header || !mail::EndsWithBlankLine(*message.header))
    message.header = std::string(mail::HeaderBlockOf(text));
  message.note_text = std::move(parsed.note_text);
  message.attachments = std::move(parsed.attachments);
  // After ReleaseBody and a reload the count is the same, so the names of files already written
  // stay with their attachments.
  if (message.files.size() != message.attachments.size())
    message.files.assign(message.attachments.size(), std::string());
  message.body_loaded = true;
}

// Fetches just the header, which spares subject and date the download of the body.
MAPIMessages::ReadMessage& MAPIMessages::HeaderLoaded(ReadMessage& message) {
  if (!message.header)
    message.header = Backend()->FetchHeader(message.id);
  return message;
}

const std::filesystem::path& MAPIMessages::AttachmentFolder() {
  // Created when the first attachment is written and then kept for the life of this object.
  if (!fileFolder_)
    fileFolder_ = std::make_unique<FileFolder>(workFolder_);
  return fileFolder_->held.Path();
}

std::optional<std::size_t> MAPIMessages::CurrentReadAttachment(ReadMessage& message) {
  LoadBody(message);
  if (message.attachments.empty())
    return std::nullopt;
  // SetAttachmentIndex accepts any index of 0 or more for a listed message without loading it, so
  // the upper bound is checked here. A message without attachments gives no index instead of an
  // error.
  if (attachmentIndex_ >= ClampToInt32(message.attachments.size()))
    ThrowMailError(kErrMailInvalidIndex, "attachment " + std::to_string(attachmentIndex_));
  return static_cast<std::size_t>(attachmentIndex_);
}

const MAPIMessages::Attachment* MAPIMessages::CurrentComposeAttachment() const {
  // The index may stand just past the end, where the next write adds an attachment; readers then
  // get null and answer with defaults.
  if (!compose_ || attachmentIndex_ >= ClampToInt32(compose_->attachments.size()))
    return nullptr;
  return &compose_->attachments[static_cast<std::size_t>(attachmentIndex_)];
}

MAPIMessages::Attachment& MAPIMessages::ComposeAttachmentForWrite() {
  return ElementForWrite(Composing("Setting an attachment").attachments, attachmentIndex_,
                         "attachment index");
}

const MAPIMessages::Recipient* MAPIMessages::CurrentRecipient() const {
  // Listed messages expose no recipients, so readers get their defaults there too.
  if (msgIndex_ != -1 || !compose_ || recipIndex_ >= ClampToInt32(compose_->recipients.size()))
    return nullptr;
  return &compose_->recipients[static_cast<std::size_t>(recipIndex_)];
}

MAPIMessages::Recipient& MAPIMessages::RecipientForWrite() {
  return ElementForWrite(Composing("Setting a recipient").recipients, recipIndex_, "recipient index");
}

// Failures to unlink are ignored. The `files` entries of the messages still name the removed files
// afterwards, so a caller must replace messages_ or be done with them.
void MAPIMessages::RemoveAttachmentFiles() noexcept {
  for (const std::filesystem::path& file : writtenFiles_)
    ::unlink(file.c_str());
  writtenFiles_.clear();
}

void MAPIMessages::Fetch() {
  Run([&] {
    // The new list is built completely before anything is replaced, so a failed listing leaves the
    // old messages, files and indexes in place.
    std::vector<MailboxEntry> entries = Backend()->ListInbox();
    std::vector<ReadMessage> messages;
    messages.reserve(entries.size());
    for (MailboxEntry& entry : entries) {
      ReadMessage message;
      message.id = std::move(entry.id);
      message.header = std::move(entry.header);
      message.claim = std::move(entry.claim);
      messages.push_back(std::move(message));
    }
    RemoveAttachmentFiles();
    messages_ = std::move(messages);
    msgIndex_ = messages_.empty() ? -1 : 0;
    attachmentIndex_ = 0;
    recipIndex_ = 0;
  });
}

void MAPIMessages::SetMsgIndex(std::int32_t value) {
  Run([&] {
    if (value < -1 || value >= MsgCount()) {
      ThrowMailError(kErrMailInvalidIndex,
                     "message " + std::to_string(value) + " of " + std::to_string(MsgCount()) + " listed");
    }
    msgIndex_ = value;
    // Both indexes belong to the message selected before and could be out of range for the new
    // one.
    attachmentIndex_ = 0;
    recipIndex_ = 0;
  });
}

std::string MAPIMessages::MsgSubject() {
  return Run([&]() -> std::string {
    if (msgIndex_ == -1)
      return compose_ ? compose_->subject : std::string();
    ReadMessage& message = CurrentRead();
    // Parsed from the header alone and then kept; LoadBody does not overwrite it later.
    if (!message.subject)
      message.subject = mail::ParseSubject(*HeaderLoaded(message).header, "message " + message.id);
    return *message.subject;
  });
}

std::int64_t MAPIMessages::MsgDateReceivedTime() {
  return Run([&]() -> std::int64_t {
    // A message being composed has no date yet; MsgDateReceived turns a negative value into an
    // empty string.
    if (msgIndex_ == -1)
      return -1;
    ReadMessage& message = CurrentRead();
    if (!message.date)
      message.date = mail::ParseDate(*HeaderLoaded(message).header);
    return *message.date;
  });
}

std::string MAPIMessages::MsgDateReceived() {
  const std::int64_t seconds = MsgDateReceivedTime();
  if (seconds < 0)
    return std::string();
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // The text is in UTC whatever the local time zone: 86400 seconds give "1970/01/02 00:00".
  if (::gmtime_r(&time, &parts) == nullptr)
    return std::string();
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &parts);
  return std::string(text, n);
}

void MAPIMessages::SetMsgSubject(std::string value) {
  Run([&] { Composing("MsgSubject").subject = std::move(value); });
}

std::string MAPIMessages::MsgNoteText() {
  return Run([&]() -> std::string {
    if (msgIndex_ == -1)
      return compose_ ? compose_->note_text : std::string();
    ReadMessage& message = CurrentRead();
    LoadBody(message);
    return message.note_text;
  });
}

void MAPIMessages::SetMsgNoteText(std::string value) {
  Run([&] { Composing("MsgNoteText").note_text = std::move(value); });
}

std::int32_t MAPIMessages::AttachmentCount() {
  return Run([&]() -> std::int32_t {
    if (msgIndex_ == -1)
      return compose_ ? ClampToInt32(compose_->attachments.size()) : 0;
    ReadMessage& message = CurrentRead();
    // Even the count needs the whole message, so the first call may download it.
    LoadBody(message);
    return ClampToInt32(message.attachments.size());
  });
}

void MAPIMessages::SetAttachmentIndex(std::int32_t value) {
  Run([&] {
    // While composing, the limit is the count itself: with 2 attachments, index 2 is allowed and
    // the next setter adds the third. For a listed message the real check waits until the
    // attachment is used.
    const std::int32_t limit =
        msgIndex_ == -1 ? (compose_ ? ClampToInt32(compose_->attachments.size()) : 0) : INT32_MAX;
    if (value < 0 || value > limit)
      ThrowMailError(kErrMailInvalidIndex, "attachment " + std::to_string(value));
    attachmentIndex_ = value;
  });
}

std::int32_t MAPIMessages::AttachmentPosition() {
  const Attachment* attachment = msgIndex_ == -1 ? CurrentComposeAttachment() : nullptr;
  return attachment != nullptr ? attachment->position : 0;
}

void MAPIMessages::SetAttachmentPosition(std::int32_t value) {
  Run([&] { ComposeAttachmentForWrite().position = value; });
}

std::int16_t MAPIMessages::AttachmentType() {
  const Attachment* attachment = msgIndex_ == -1 ? CurrentComposeAttachment() : nullptr;
  return attachment != nullptr ? attachment->type : 0;
}

void MAPIMessages::SetAttachmentType(std::int16_t value) {
  Run([&] {
    // Checked before ComposeAttachmentForWrite, so a refused value adds no attachment.
    if (value != 0)
      ThrowMailError(kErrMailNotSupported);
    ComposeAttachmentForWrite().type = value;
  });
}

std::string MAPIMessages::AttachmentName() {
  return Run([&]() -> std::string {
    if (msgIndex_ == -1) {
      const Attachment* attachment = CurrentComposeAttachment();
      return attachment != nullptr ? attachment->name : std::string();
    }
    ReadMessage& message = CurrentRead();
    const auto index = CurrentReadAttachment(message);
    return index ? message.attachments[*index].name : std::string();
  });
}

void MAPIMessages::SetAttachmentName(std::string value) {
  Run([&] { ComposeAttachmentForWrite().name = std::move(value); });
}

// Writes the attachment to a private file on the first call and returns the same path after that.
// From then on the file holds the content and the copy in memory is gone.
std::string MAPIMessages::AttachmentPathName() {
  return Run([&]() -> std::string {
    if (msgIndex_ == -1) {
      const Attachment* attachment = CurrentComposeAttachment();
      return attachment != nullptr ? attachment->path : std::string();
    }
    ReadMessage& message = CurrentRead();
    const auto found = CurrentReadAttachment(message);
    if (!found)
      return std::string();
    const std::size_t index = *found;
    if (message.files[index].empty()) {
      ByteArray& bytes = message.attachments[index].bytes;
      std::filesystem::path file;
      // Caught here to give failures of the folder or the file their own error number; Run would
      // report them as kErrMailFailure.
      try {
        file = mail::WritePrivateFile(
            AttachmentFolder(), kAttachmentFilePrefix,
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      } catch (const std::exception& e) {
        ThrowMailError(kErrMailAttachmentWriteFailure, e.what());
      }
      // RemoveAttachmentFiles works from this list, not from the messages, so it still reaches
      // files of messages deleted since.
      writtenFiles_.push_back(file);
      message.files[index] = file.string();
      // Swapping with an empty array gives the memory back, which clear() would not.
      ByteArray().swap(bytes);  // the file holds them now
    }
    return message.files[index];
  });
}

void MAPIMessages::SetAttachmentPathName(std::string value) {
  Run([&] {
    Attachment& attachment = ComposeAttachmentForWrite();
    attachment.path = std::move(value);
    attachment.bytes.reset();
  });
}

void MAPIMessages::SetAttachmentBytes(ByteArray bytes) {
  Run([&] {
    Attachment& attachment = ComposeAttachmentForWrite();
    attachment.bytes = std::move(bytes);
    attachment.path.clear();
  });
}

// The span points into the stored bytes and copies nothing. It ends with them, for instance when
// AttachmentPathName moves them to a file or ReleaseBody, Fetch or a deletion drops the message.
std::span<const std::uint8_t> MAPIMessages::AttachmentBytes() {
  return Run([&]() -> std::span<const std::uint8_t> {
    if (msgIndex_ == -1) {
      const Attachment* attachment = CurrentComposeAttachment();
      return attachment != nullptr && attachment->bytes ? std::span<const std::uint8_t>(*attachment->bytes)
                                                        : std::span<const std::uint8_t>();
    }
    ReadMessage& message = CurrentRead();
    const auto found = CurrentReadAttachment(message);
    if (!found)
      return {};
    ByteArray& bytes = message.attachments[*found].bytes;
    if (bytes.empty() && !message.files[*found].empty()) {
      // `AttachmentPathName` gave them to a file: read the message again.
      ReleaseBody();
      LoadBody(message);
    }
    // Looked up again because a reload replaces the attachments, which leaves the reference
    // `bytes` dangling.
    return message.attachments[*found].bytes;
  });
}

// Drops the text and attachments of the current message but keeps its header, subject, date and
// file names. The next access loads the body again.
void MAPIMessages::ReleaseBody() noexcept {
  // CurrentRead would throw for such an index, and an exception leaving a noexcept function ends
  // the program.
  if (msgIndex_ < 0 || static_cast<std::size_t>(msgIndex_) >= messages_.size())
    return;
  ReadMessage& message = CurrentRead();
  message.body_loaded = false;
  std::string().swap(message.note_text);
  std::vector<mail::ParsedAttachment>().swap(message.attachments);
}

void MAPIMessages::SetMsgHeader(std::string name, std::string value) {
  Run([&] {
    ComposeBuffer& buffer = Composing("MsgHeader");
    // Runs before the list is touched, so a rejected header leaves the existing ones unchanged.
    mail::CheckExtraHeader(name, value);
    // Names are compared without case and a match keeps its first spelling: setting "X-Test" and
    // then "x-test" leaves one "X-Test" with the second value.
    const auto same = std::find_if(buffer.headers.begin(), buffer.headers.end(),
                                   [&](const auto& header) { return EqualsIgnoreCase(header.name, name); });
    if (same != buffer.headers.end())
      same->value = std::move(value);
    else
      buffer.headers.push_back({std::move(name), std::move(value)});
  });
}

std::string MAPIMessages::MsgHeader(std::string_view name) {
  return Run([&]() -> std::string {
    if (msgIndex_ == -1) {
      if (!compose_)
        return std::string();
      for (const mail::MimeHeader& header : compose_->headers) {
        if (EqualsIgnoreCase(header.name, std::string(name)))
          return header.value;
      }
      return std::string();
    }
    ReadMessage& message = CurrentRead();
    const std::string label = "message " + message.id;
    std::optional<std::string> value = mail::HeaderValue(*HeaderLoaded(message).header, name, label);
    if (!value && !mail::EndsWithBlankLine(*message.header)) {
      // The header read was cut short, maybe before the line: the whole message has the rest.
      LoadBody(message);
      value = mail::HeaderValue(*message.header, name, label);
    }
    // A missing header and one with an empty value look the same to the caller.
    return value.value_or(std::string());
  });
}

bool MAPIMessages::CanClaim() {
  return Run([&] { return Backend()->CanClaim(); });
}

std::optional<MailClaim> MAPIMessages::MsgClaim() {
  return Run([&] { return CurrentRead().claim; });
}

bool MAPIMessages::ClaimMsg(const std::string& holder) {
  return Run([&] {
    ReadMessage& message = CurrentRead();
    // The claim as last seen goes to the backend with the request. A message listed without claim
    // data cannot be claimed and gives false.
    if (!message.claim || !Backend()->ClaimMessage(message.id, holder, *message.claim))
      return false;
    // Updated only after the backend agreed, because ReleaseMsgClaim relies on this copy.
    message.claim->holder = holder;
    return true;
  });
}

void MAPIMessages::ReleaseMsgClaim(const std::string& holder) {
  Run([&] {
    ReadMessage& message = CurrentRead();
    // Releasing a claim that this copy does not show as held by `holder` does nothing and is no
    // error.
    if (!message.claim || message.claim->holder != holder)
      return;
    Backend()->ReleaseMessage(message.id, holder);
    message.claim->holder.clear();
  });
}

// Checks all indexes before the backend is called, so one bad index deletes nothing. Of 5
// messages, {3, 1, 3} deletes 3 and 1 once each; 0, 2 and 4 move together and index 1, the old
// message 2, becomes current.
void MAPIMessages::DeleteMsgs(std::vector<std::int32_t> indexes) {
  Run([&] {
    std::vector<bool> removed(messages_.size(), false);
    std::vector<std::string> ids;
    ids.reserve(indexes.size());
    for (const std::int32_t index : indexes) {
      if (index < 0 || index >= MsgCount()) {
        ThrowMailError(kErrMailInvalidIndex,
                       "message " + std::to_string(index) + " of " + std::to_string(MsgCount()) + " listed");
      }
      if (!removed[static_cast<std::size_t>(index)])
        ids.push_back(messages_[static_cast<std::size_t>(index)].id);
      removed[static_cast<std::size_t>(index)] = true;
    }
    if (ids.empty())
      return;
    // Comes before the list is changed: if the backend throws, all messages stay listed.
    Backend()->DeleteMessages(ids);
    const auto lowest =
        static_cast<std::int32_t>(std::find(removed.begin(), removed.end(), true) - removed.begin());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      if (removed[i])
        continue;
      // Without this test a message that stays in place would be moved onto itself, which can
      // empty its strings and vectors.
      if (kept != i)
        messages_[kept] = std::move(messages_[i]);
      ++kept;
    }
    messages_.resize(kept);
    // The lowest deleted position now holds the next message kept; if the end of the list was
    // deleted, the last one left is taken.
    msgIndex_ = messages_.empty() ? -1 : std::min(lowest, MsgCount() - 1);
    attachmentIndex_ = 0;
    recipIndex_ = 0;
  });
}

void MAPIMessages::SetRecipIndex(std::int32_t value) {
  Run([&] {
    // As with attachments, the count itself is allowed and adds a recipient on the next write. For
    // a listed message only 0 passes.
    const std::int32_t limit = compose_ && msgIndex_ == -1 ? ClampToInt32(compose_->recipients.size()) : 0;
    if (value < 0 || value > limit)
      ThrowMailError(kErrMailInvalidIndex, "recipient " + std::to_string(value));
    recipIndex_ = value;
  });
}

std::int16_t MAPIMessages::RecipType() {
  const Recipient* recipient = CurrentRecipient();
  return recipient != nullptr ? recipient->type : 1;
}

void MAPIMessages::SetRecipType(std::int16_t value) {
  Run([&] {
    // Checked first, so a refused type does not add an empty recipient.
    if (value < 1 || value > 3)
      ThrowMailError(kErrMailBadRecipType, std::to_string(value));
    RecipientForWrite().type = value;
  });
}

std::string MAPIMessages::RecipAddress() {
  const Recipient* recipient = CurrentRecipient();
  return recipient != nullptr ? recipient->address : std::string();
}

void MAPIMessages::SetRecipAddress(std::string value) {
  Run([&] { RecipientForWrite().address = std::move(value); });
}

std::string MAPIMessages::RecipDisplayName() {
  const Recipient* recipient = CurrentRecipient();
  return recipient != nullptr ? recipient->display_name : std::string();
}

void MAPIMessages::SetRecipDisplayName(std::string value) {
  Run([&] { RecipientForWrite().display_name = std::move(value); });
}

namespace {

// The plain address a recipient stands for: its address, else its display name.
std::string RecipientAddress(const std::string& address, const std::string& display_name) {
  std::string plain = PlainAddress(address);
  if (plain.empty())
    plain = PlainAddress(display_name);
  ValidateMailAddress(plain);
  return plain;
}

}  // namespace

void MAPIMessages::ResolveName() {
  Run([&] {
    // Called for its check alone: it throws when a listed message is selected.
    Composing("ResolveName");
    // RecipientForWrite would add an empty recipient if the index stood at the end, so that case
    // is refused first.
    if (CurrentRecipient() == nullptr)
      ThrowMailError(kErrMailInvalidIndex, "no recipient to resolve");
    Recipient& recipient = RecipientForWrite();
    const std::string plain = RecipientAddress(recipient.address, recipient.display_name);
    if (!Backend()->ResolveRecipient(plain))
      ThrowMailError(kErrMailUnknownRecipient, plain);
    // Send passes the stored address through PlainAddress again, so it need not be plain here.
    recipient.address = "SMTP:" + plain;
    if (recipient.display_name.empty())
      recipient.display_name = plain;
  });
}

// Starts an empty message and discards one not yet sent. It needs no session.
void MAPIMessages::Compose() {
  compose_ = std::make_unique<ComposeBuffer>();
  msgIndex_ = -1;
  attachmentIndex_ = 0;
  recipIndex_ = 0;
}

// Builds the envelope and the MIME text from the compose buffer and submits them. The buffer is
// dropped only after SubmitMessage returns, so after a failure the host can correct it and send
// again.
void MAPIMessages::Send(bool showDialog) {
  Run([&] {
    if (showDialog)
      ThrowMailError(kErrMailNotSupported);
    const ComposeBuffer& buffer = Composing("Send");
    const std::shared_ptr<MailBackend> backend = Backend();
    if (buffer.recipients.empty())
      ThrowMailError(kErrMailNoRecipients);

    mail::OutgoingMail mail;
    mail.from = backend->OwnAddress();
    mail.subject = buffer.subject;
    mail.note_text = buffer.note_text;
    MailEnvelope envelope;
    envelope.from = mail.from;
    for (const Recipient& recipient : buffer.recipients) {
      const std::string plain = RecipientAddress(recipient.address, recipient.display_name);
      mail.recipients.push_back({plain, recipient.display_name, recipient.type});
      // The envelope names an address once, compared without case, while the message keeps every
      // entry. An address given as type 1 and again as type 2 appears twice in mail.recipients but
      // once in the envelope.
      const bool listed =
          std::any_of(envelope.recipients.begin(), envelope.recipients.end(),
                      [&](const std::string& other) { return EqualsIgnoreCase(other, plain); });
      if (!listed)
        envelope.recipients.push_back(plain);
    }
    mail.headers = buffer.headers;
    for (std::size_t i = 0; i < buffer.attachments.size(); ++i) {
      const Attachment& attachment = buffer.attachments[i];
      // Bytes held in memory are used without touching the disk; if they have no name they are
      // sent as "attachment".
      if (attachment.bytes) {
        mail.attachments.push_back(
            {attachment.name.empty() ? "attachment" : attachment.name, *attachment.bytes});
        continue;
      }
      if (attachment.path.empty())
        ThrowMailError(kErrMailAttachmentNotFound, "attachment " + std::to_string(i) + " names no file");
      std::string bytes;
      // The file is read at sending time, not when its path was set, so a file deleted in between
      // fails here with the attachment's own error number.
      try {
        bytes =
            mail::ReadFileBytes(attachment.path, UINT64_MAX, mail::Links::kFollow);  // the host's own file
      } catch (const std::exception& e) {
        ThrowMailError(kErrMailAttachmentNotFound, e.what());
      }
      mail::MimeAttachment part;
      // Without a name the last part of the path is used: "/tmp/a.txt" is sent as "a.txt".
      part.name = attachment.name.empty() ? std::filesystem::path(attachment.path).filename().string()
                                          : attachment.name;
      part.bytes.assign(bytes.begin(), bytes.end());
      mail.attachments.push_back(std::move(part));
    }
    backend->SubmitMessage(envelope, mail::BuildMimeMessage(mail));
    // `buffer` refers to the object released here and must not be used below.
    compose_.reset();
    attachmentIndex_ = 0;
    recipIndex_ = 0;
  });
}

void MAPIMessages::Delete(std::int16_t what) {
  Run([&] {
    if (what != 0)
      ThrowMailError(kErrMailNotSupported);
    if (msgIndex_ == -1) {
      // Only the buffer is dropped; the backend is not called and no session is needed.
      compose_.reset();
    } else {
      const auto index = static_cast<std::size_t>(msgIndex_);
      // The server goes first, so a failed deletion leaves the message in the list.
      Backend()->DeleteMessage(messages_[index].id);
      messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(index));
      // The index stays and so selects the next message, unless the last was deleted: of 3
      // messages, deleting index 0 keeps 0, deleting index 2 gives 1.
      msgIndex_ = messages_.empty() ? -1 : std::min(msgIndex_, MsgCount() - 1);
    }
    attachmentIndex_ = 0;
    recipIndex_ = 0;
  });
}

}  // namespace swmail
