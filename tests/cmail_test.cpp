#include "swmail/cmail.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "mail_test_support.hpp"
#include "support/memory_mail_backend.hpp"
#include "swmail/mail_backend.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/mail_program.hpp"
#include "swmail/maildir.hpp"

namespace swmail {
namespace {

using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

constexpr const char* kStore = "store1@example.test";
constexpr const char* kHeadOffice = "hq@example.test";

// Gives the same answer to each call and counts the calls. The flags are written even when the
// answer is offline. Assigning a new probe over an old one also sets the count back to zero.
class FixedProbe : public ConnectivityProbe {
 public:
  explicit FixedProbe(bool online, std::uint32_t flags) : online_(online), flags_(flags) {}
  bool GetConnectedState(std::uint32_t& flags) override {
    ++calls;
    flags = flags_;
    return online_;
  }
  int calls = 0;

 private:
  bool online_;
  std::uint32_t flags_;
};

// A backend that refuses every submission as not supported, to see how a cancelled send is worded.
class RefusingBackend : public test::IdleMailBackend {
 public:
  RefusingBackend() : IdleMailBackend(kStore) {}
  // Throws only at submission, so the send has got past the sign-on by then and the wording under
  // test is that of the send itself.
  void SubmitMessage(const MailEnvelope&, const std::string&) override {
    ThrowMailError(kErrMailNotSupported);
  }
};

// The host's own registry object: it keeps its values in memory, apart from the registry of the programs.
class MemoryHostRegistry : public HostRegistry {
 public:
  using Values = std::map<std::string, std::string>;  // "key|value name" -> text

  // The map is shared because the factory in the environment makes a new registry object for each
  // request; a value written through one object must be found through the next.
  explicit MemoryHostRegistry(std::shared_ptr<Values> values) : values_(std::move(values)) {}
  void WriteValue(RegKey, const std::string& keyPath, const std::string& valueName, const Variant& value,
                  std::int32_t) override {
    (*values_)[keyPath + "|" + valueName] = VariantToText(value);
  }
  Variant ReadValue(RegKey, const std::string& keyPath, const std::string& valueName,
                    const Variant& defaultValue) override {
    // The root key is ignored, so equal paths under different roots would collide. A value without
    // a name is stored under the path followed by a bare "|", and a missing entry gives the
    // caller's default.
    const auto found = values_->find(keyPath + "|" + valueName);
    return found == values_->end() ? defaultValue : Variant(found->second);
  }

 private:
  std::shared_ptr<Values> values_;
};

// A post office with two mailboxes, a registry with one e-mail program ("Local", the store's mailbox), and
// a CMail over them with recorded waits. Events are collected in order.
class CMailTest : public ::testing::Test {
 protected:
  // No `CMail` is made here, so that a test can first change the program name, the version or the
  // backend factory. `email_` is kept as well as the settings built on it, which lets a test
  // switch modes on a `CMail` that already has them.
  void SetUp() override {
    postOffice_ = testing::MakePostOffice(folder_.Path() / "post", {kStore, kHeadOffice});
    registry_ = std::make_shared<Registry>(folder_.Path() / "registry.db");
    AddMailProgram(*registry_, testing::MaildirProgram("Local", postOffice_.string(), kStore));
    email_ = std::make_shared<BasicEmailSettings>(false, "Local");
    settings_ = std::make_shared<BasicHostSettings>(email_);
  }

  // The probe, version and waiter are passed as shared pointers, so assigning through them reaches
  // a `CMail` already made. `backendFactory_` is copied: setting it later has no effect on that
  // object. Left empty, it leaves the choice of backend to `CMail`.
  CMailEnvironment Environment() {
    CMailEnvironment env;
    env.workFolder = folder_.Path() / "work";
    env.registry = registry_;
    env.connectivity = probe_;
    env.platformVersion = version_;
    env.waiter = waiter_;
    env.backendFactory = backendFactory_;
    return env;
  }

  // The handlers write to the fixture's log, so several objects made in one test share it, and a
  // test that needs the lines of one step clears it first. Without settings the object is left as
  // a host would have it before assigning them.
  std::unique_ptr<CMail> MakeMail(bool withSettings = true) {
    auto mail = std::make_unique<CMail>(Environment());
    auto& events = mail->Listeners();
    events.OnError = [this](const std::string& text) { log_.push_back("error: " + text); };
    events.OnStatusMsg = [this](const std::string& text) { log_.push_back("status: " + text); };
    events.OnProgress = [this](const std::string& text) { log_.push_back("progress: " + text); };
    if (withSettings)
      mail->SetSettings(settings_);
    return mail;
  }

  // Messages in the head office's inbox, read with the controls over a backend of its own.
  std::vector<std::string> HeadOfficeSubjects() {
    // The backend is opened on the head office's mailbox, not the store's, so a subject is seen
    // here only if the message was really delivered.
    MAPISession session([this] { return MakeMaildirBackend(postOffice_, kHeadOffice); });
    session.SignOn();
    MAPIMessages messages(folder_.Path() / "reader");
    // The order matters: the session ID is taken after the sign-on, the fetch needs that ID, and
    // the sign-off waits until the subjects have been copied out.
    messages.SetSessionID(session.SessionID());
    messages.Fetch();
    std::vector<std::string> subjects;
    for (std::int32_t i = 0; i < messages.MsgCount(); ++i) {
      // `MsgSubject` answers for the message selected by the index, so the index is moved before
      // each read.
      messages.SetMsgIndex(i);
      subjects.push_back(messages.MsgSubject());
    }
    session.SignOff();
    return subjects;
  }

  // A missing value reads as an empty text, because that is the default passed in; an expected ""
  // therefore means missing or empty.
  std::string RegistryValue(const char* key, const char* value) {
    return VariantToText(
        RegistryHostRegistry(*registry_).ReadValue(kHkeyLocalMachine, key, value, std::string()));
  }

  TempFolder folder_;
  std::filesystem::path postOffice_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<BasicEmailSettings> email_;
  std::shared_ptr<BasicHostSettings> settings_;
  std::shared_ptr<FixedProbe> probe_ = std::make_shared<FixedProbe>(true, 0x42);
  std::shared_ptr<FixedPlatformVersion> version_ = std::make_shared<FixedPlatformVersion>(10, 0);
  std::shared_ptr<RecordingWaiter> waiter_ = std::make_shared<RecordingWaiter>();
  std::function<std::unique_ptr<MailBackend>(const MailProgramConfig&)> backendFactory_;
  std::vector<std::string> log_;
};

TEST_F(CMailTest, FreshObjectDefaultsAndTraceFilesRemoved) {
  const auto work = folder_.Path() / "work";
  // The files must exist before `MakeMail`, since it is the making of the object that removes the
  // trace files.
  std::filesystem::create_directories(work);
  WriteFile(work / "IMAPTrace.txt", "old");
  WriteFile(work / "SMTPTrace.txt", "old");
  ::chmod((work / "SMTPTrace.txt").c_str(), 0400);
  WriteFile(work / "keep.txt", "mine");
  auto mail = MakeMail(false);
  EXPECT_TRUE(mail->CompressDecodeData());
  EXPECT_EQ(mail->Settings(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(work / "IMAPTrace.txt"));
  // This one was made read-only beforehand. On POSIX systems deleting a file takes write
  // permission on its folder, not on the file, so it has to go as well.
  EXPECT_FALSE(std::filesystem::exists(work / "SMTPTrace.txt"));
  EXPECT_TRUE(std::filesystem::exists(work / "keep.txt"));
  mail->SetSettings(settings_);
  EXPECT_EQ(mail->Settings(), settings_);
}

TEST_F(CMailTest, SessionIsOpenedOnceReusedAndClosed) {
  auto mail = MakeMail();
  EXPECT_TRUE(mail->EstablishSession("", ""));
  EXPECT_EQ(RegistryValue(kMapiAppsKey, kHostExecutableName), "Local");  // chosen before the sign-on
  const MAPISession* first = &mail->SessionControl();
  EXPECT_TRUE(mail->EstablishSession("", ""));
  // The same control object after the second call, together with the "already established" line in
  // the log, shows that no second session was opened.
  EXPECT_EQ(&mail->SessionControl(), first);
  // False is the expected answer even though the session does get closed, as the next line shows,
  // so the result must not be read as a failed sign-off.
  EXPECT_FALSE(mail->CloseNetworkConnections());
  EXPECT_FALSE(mail->SessionControl().Established());
  EXPECT_TRUE(mail->EnsureConnection());
  EXPECT_EQ(log_, (std::vector<std::string>{"status: Establishing new mail client MAPI session",
                                            "status: Mail client MAPI session already established",
                                            "status: Logging off mail client MAPI session",
                                            "status: Establishing new mail client MAPI session"}));
  EXPECT_TRUE(waiter_->Waits().empty());
}

TEST_F(CMailTest, FailedSignOnIsReportedTwiceAndWaits) {
  // No program of this name is registered, so the sign-on has nothing to open.
  email_->SetMailProgramName("Missing");
  auto mail = MakeMail();
  EXPECT_FALSE(mail->EstablishSession("", ""));
  ASSERT_EQ(log_.size(), 2u);
  const std::string prefix =
      "Failed to login to email client application. \r\nPlease check your email application and ensure you "
      "have an email account setup before you try sending email again.\r\n\r\n";
  // Only the start is compared, because the cause of the failure follows the blank line.
  EXPECT_EQ(log_[0].rfind("error: " + prefix, 0), 0u) << log_[0];
  // "error: " is 7 characters long; what comes after it must be repeated word for word as the
  // status line.
  EXPECT_EQ(log_[1], "status: " + log_[0].substr(7));
  EXPECT_EQ(waiter_->Waits(), (std::vector<std::int32_t>{500}));
  EXPECT_FALSE(mail->SessionControl().Established());
}

TEST_F(CMailTest, MissingSettingsIsAClearFailureNotACrash) {
  auto mail = MakeMail(false);
  EXPECT_FALSE(mail->EstablishSession("", ""));
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_[0].find("The host has not assigned Settings"), std::string::npos) << log_[0];
  try {
    // The two calls differ without settings: `EstablishSession` reports through the events and
    // returns false, whereas `EnsureConnection` lets the error through to the caller. If it does
    // not throw, the next line records the failure.
    mail->EnsureConnection();
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), 91);
  }
  EXPECT_FALSE(mail->CloseNetworkConnections());
}

TEST_F(CMailTest, DirectInternetModeNeverSignsOn) {
  auto mail = MakeMail();
  // The session is opened while the mail program is still in use, and the log is then cleared.
  // Whatever is logged after the switch to direct mode would come from the calls under test.
  EXPECT_TRUE(mail->EstablishSession("", ""));
  log_.clear();
  email_->SetUseDirectInternet(true);
  EXPECT_TRUE(mail->EnsureConnection());
  EXPECT_EQ(probe_->calls, 1);
  EXPECT_FALSE(mail->CloseNetworkConnections());
  EXPECT_TRUE(mail->SessionControl().Established()) << "the open session is left alone";
  EXPECT_TRUE(log_.empty());

  // Starts at a value the probe does not give, so a mode that was not written would show. The
  // probe is replaced in place below because `CMail` holds a pointer to that same object.
  std::int16_t mode = 1234;
  *probe_ = FixedProbe(false, 0x20);
  EXPECT_FALSE(mail->IsConnectedToInternet(mode));
  EXPECT_EQ(mode, 0x20);
  EXPECT_TRUE(std::holds_alternative<Empty>(mail->LoadPhoneEntries(nullptr)));
}

TEST_F(CMailTest, DirectMessageWithTwoAttachmentsAndAnEmptyBody) {
  WriteFile(folder_.Path() / "a.bin", testing::BinaryBytes());
  WriteFile(folder_.Path() / "b.txt", "second");
  auto mail = MakeMail();
  // With attachments an empty body is sent as two spaces, and the caller's string is changed to
  // match. Without attachments it stays empty, as the next test checks.
  std::string body;
  // The error text is written on failure only; on success the caller's earlier text must survive.
  std::string error = "untouched";
  // Names and paths belong together by index: the file at path 1 is sent under name 1.
  const BoundedArray<std::string> names(0, {"a.bin", "b.txt"});
  const BoundedArray<std::string> paths(
      0, {(folder_.Path() / "a.bin").string(), (folder_.Path() / "b.txt").string()});
  EXPECT_TRUE(mail->SendMAPIMessageDirect(kHeadOffice, "Weekly figures", body, names, paths, error));
  EXPECT_EQ(body, "  ");
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(log_.back(), "status: Mail posted: Weekly figures");
  EXPECT_EQ(waiter_->Waits(), (std::vector<std::int32_t>{100}));
  EXPECT_TRUE(mail->SessionControl().Established()) << "the session stays open";

  MAPISession session([this] { return MakeMaildirBackend(postOffice_, kHeadOffice); });
  session.SignOn();
  MAPIMessages reader(folder_.Path() / "reader");
  reader.SetSessionID(session.SessionID());
  reader.Fetch();
  ASSERT_EQ(reader.MsgCount(), 1);
  EXPECT_EQ(reader.MsgNoteText(), "  ");
  ASSERT_EQ(reader.AttachmentCount(), 2);
  // Binary content must come back byte for byte. The first attachment is read without selecting
  // it; the second needs its index set.
  EXPECT_EQ(ReadFile(reader.AttachmentPathName()), testing::BinaryBytes());
  reader.SetAttachmentIndex(1);
  EXPECT_EQ(reader.AttachmentName(), "b.txt");
}

TEST_F(CMailTest, DirectMessageWithoutAttachmentsKeepsTheBodyAndReusesTheSession) {
  auto mail = MakeMail();
  std::string error;
  for (const char* subject : {"first", "second"}) {
    std::string body;
    // The address carries its type in front here, and the message must still reach the plain hq
    // mailbox.
    EXPECT_TRUE(mail->SendMAPIMessageDirect("SMTP:hq@example.test", subject, body, {}, {}, error)) << error;
    EXPECT_EQ(body, "");
  }
  EXPECT_EQ(HeadOfficeSubjects(), (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(std::find(log_.begin(), log_.end(), "status: Mail client MAPI session already established"),
            log_.end());
}

TEST_F(CMailTest, DirectMessageFailures) {
  // Each row sets the platform version, because that decides what happens to an address that does
  // not resolve. The last row expects the address without its type in the message: a doubled type
  // would leave "smtp:" in front of it.
  struct Case {
    const char* name;
    std::int32_t major, minor;
    const char* recipient;
    const char* expectedError;
  } cases[] = {
      // Windows 7 or later: an address that does not resolve still goes out as "SMTP:" + address, and the
      // post office then refuses it because no mailbox answers.
      {"unknown recipient, modern", 10, 0, "nobody@example.test", "Unknown recipient"},
      {"unknown recipient, before Windows 7", 6, 0, "nobody@example.test", "Unknown recipient"},
      {"not an address", 6, 1, "../../etc", "Invalid recipient address"},
      // An address typed in lower case keeps its one type when it goes out unresolved.
      {"typed in lower case, modern", 10, 0, "smtp:nobody@example.test",
       "Unknown recipient: nobody@example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    *version_ = FixedPlatformVersion(c.major, c.minor);
    auto mail = MakeMail();
    std::string body = "text";
    std::string error;
    EXPECT_FALSE(mail->SendMAPIMessageDirect(c.recipient, "s", body, {}, {}, error));
    EXPECT_EQ(error.rfind(c.expectedError, 0), 0u) << error;
    // The text handed back to the caller and the one in the error event must be the same, and the
    // event must be the last one.
    EXPECT_EQ(log_.back(), "error: " + error);
  }
  EXPECT_TRUE(HeadOfficeSubjects().empty());
}

TEST_F(CMailTest, AHandlerMayReplaceItsOwnSlot) {
  auto mail = MakeMail();
  std::vector<std::string> seen;
  // The first handler's capture lives on the heap; it is used after the handler has replaced itself.
  mail->Listeners().OnStatusMsg = [&, tag = std::string(64, 'x')](const std::string& text) {
    // Assigning the slot destroys the handler stored there while it is still running. The next
    // line then reads `tag`, which holds 64 characters and so lives on the heap; this works only
    // if the caller runs a copy of the handler.
    mail->Listeners().OnStatusMsg = [&](const std::string& later) { seen.push_back("second: " + later); };
    seen.push_back(tag.substr(0, 5) + ": " + text);
  };
  std::string body, error;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(mail->SendMAPIMessageDirect(kHeadOffice, "s", body, {}, {}, error)) << error;
  // The first event is seen by the first handler, which replaces itself at once; the events after
  // it must go to the second.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().rfind("xxxxx: ", 0), 0u) << seen.front();
  EXPECT_EQ(seen.back().rfind("second: ", 0), 0u) << seen.back();
}

TEST_F(CMailTest, DirectMessageMissingAttachmentAndShortPathArray) {
  auto mail = MakeMail();
  std::string body, error;
  EXPECT_FALSE(mail->SendMAPIMessageDirect(kHeadOffice, "s", body, BoundedArray<std::string>(0, {"x"}),
                                           BoundedArray<std::string>(0, {"/nonexistent/file"}), error));
  EXPECT_EQ(error.rfind("Attachment not found", 0), 0u) << error;
  // Two names but one path: reading path 1 goes past the array. The subscript error is expected
  // whether or not /tmp/a exists.
  EXPECT_FALSE(mail->SendMAPIMessageDirect(kHeadOffice, "s", body, BoundedArray<std::string>(0, {"x", "y"}),
                                           BoundedArray<std::string>(0, {"/tmp/a"}), error));
  EXPECT_EQ(error, "Subscript out of range");
  EXPECT_TRUE(HeadOfficeSubjects().empty());
}

TEST_F(CMailTest, DirectMessageWordsACancelledSendAndAFailedSignOn) {
  // Set before `MakeMail`, which copies the factory into the environment.
  backendFactory_ = [](const MailProgramConfig&) { return std::make_unique<RefusingBackend>(); };
  auto mail = MakeMail();
  std::string body, error;
  EXPECT_FALSE(mail->SendMAPIMessageDirect(kHeadOffice, "s", body, {}, {}, error));
  EXPECT_EQ(error, "Aborted sending of email");

  email_->SetMailProgramName("");
  // With no name in the settings and no program left in the registry, there is nothing to sign on
  // to, not even a default.
  RemoveMailProgram(*registry_, "Local");
  auto other = MakeMail();
  EXPECT_FALSE(other->SendMAPIMessageDirect(kHeadOffice, "s", body, {}, {}, error));
  // Compared in full: the caller gets this text without the blank line and the cause that follow
  // it in the event of a failed `EstablishSession`.
  EXPECT_EQ(error,
            "Failed to login to email client application. \r\nPlease check your email application and ensure "
            "you have an email account setup before you try sending email again.");
}

TEST_F(CMailTest, TheSessionSignsOnToTheProgramChosenThroughTheHostsOwnRegistryObject) {
  // A second program, and a host whose registry object keeps its values apart from the programs' registry:
  // whether the program comes from the settings or from the host's default, the choice is read where it was
  // written.
  AddMailProgram(*registry_, testing::MaildirProgram("Branch", postOffice_.string(), kHeadOffice));
  // The first row names the program in the settings. The second leaves that empty and puts the
  // default into the host's own registry, so the choice must be read from there.
  struct Case {
    const char* chosen;                     // in the host's e-mail settings
    MemoryHostRegistry::Values hostValues;  // in the host's registry object beforehand
  };
  const Case cases[] = {
      {"Branch", {}},
      {"", {{std::string(kMailClientsKey) + "|", "Branch"}}},
  };
  for (const Case& c : cases) {
    auto hostValues = std::make_shared<MemoryHostRegistry::Values>(c.hostValues);
    std::vector<std::string> signedOnTo;
    // Notes the program's name and then makes its real backend, so the sign-on succeeds and the
    // list shows which program was opened and how often.
    backendFactory_ = [&](const MailProgramConfig& program) {
      signedOnTo.push_back(program.name);
      return MakeMailBackend(program);
    };
    CMailEnvironment env = Environment();
    env.hostRegistry = [hostValues] { return std::make_unique<MemoryHostRegistry>(hostValues); };
    CMail mail(std::move(env));
    email_->SetMailProgramName(c.chosen);
    mail.SetSettings(settings_);
    EXPECT_TRUE(mail.EstablishSession("", "")) << c.chosen;
    EXPECT_EQ(signedOnTo, std::vector<std::string>{"Branch"}) << c.chosen;
    EXPECT_TRUE(mail.SessionControl().Established());
    // The choice was written to the host's registry object; finding it here would mean it went to
    // the wrong one.
    EXPECT_EQ(RegistryValue(kMapiAppsKey, kHostExecutableName), "") << "the programs' registry is untouched";
  }
}

TEST_F(CMailTest, InstalledProgramsAndDefaultClient) {
  auto mail = MakeMail();
  const auto names = mail->EmailMailClientProgramsArray();
  // The names start at index 1, so with one program installed the upper bound is 1, the same as
  // the count.
  EXPECT_EQ(names.UpperBound(), 1);
  EXPECT_EQ(names.Elements()[1], "Local");
  EXPECT_EQ(mail->CountEmailClientsInstalled(), 1);
  ListComboBox combo;
  mail->LoadComboBoxEmailClientPrograms(&combo);
  EXPECT_EQ(combo.Items(), (std::vector<std::string>{"Local"}));
  mail->LoadComboBoxEmailClientPrograms(nullptr);  // ends quietly
  EXPECT_EQ(mail->GetDefaultMailClient(), "Local");
  // The name is stored as given, although no program called "Other" is registered.
  mail->SetDefaultMailClient("Other");
  EXPECT_EQ(RegistryValue(kMapiAppsKey, kHostExecutableName), "Other");
  EXPECT_FALSE(mail->NoEmailClientError().empty());
  for (const auto& line : log_)
    EXPECT_NE(line.rfind("progress: ", 0), 0u);
}

}  // namespace
}  // namespace swmail
