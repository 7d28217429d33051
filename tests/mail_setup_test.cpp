// The mail set-up test of CMail on a local post office: the full sequence of events of each scenario, the
// waits, what the test leaves in the registry, and the test message as the head office receives it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "mail_test_support.hpp"
#include "support/memory_mail_backend.hpp"
#include "swmail/cmail.hpp"
#include "swmail/mail_backend.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/mail_program.hpp"
#include "swmail/maildir.hpp"

namespace swmail {
namespace {

using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;
using Events = std::vector<std::string>;
using Waits = std::vector<std::int32_t>;

constexpr const char* kStore = "store1@example.test";
constexpr const char* kOutlookMailbox = "outlook@example.test";
constexpr const char* kHeadOffice = "hq@example.test";

// Steps 3 and 4 are not part of the set-up test, so the numbers jump from 2 to 5. All four
// announcements come before any step runs, which is why even a test that fails at once, such as
// the one with null settings, logs them first.
const Events kAnnounced = {"add 1 Establish network connection (MAPI)",
                           "add 2 Set-up e-mail program for transmission", "add 5 Log onto e-mail program",
                           "add 6 Send test e-mail message"};
// The fixed opening of the sign-on failure. In the refused scenario "Login has failed: " and the
// backend's own text follow it, and the whole message is logged twice, once as an error and once
// as a status.
const std::string kSignOnFailure =
    "Failed to login to email client application. \r\nPlease check your email application and ensure you "
    "have an email account setup before you try sending email again.\r\n\r\n";

// Joins the parts in the order given. A part may also be a braced list of strings, so a scenario
// can put its own events between the shared runs.
Events Concat(std::initializer_list<Events> parts) {
  Events all;
  for (const Events& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The steps up to and including the sign-on, all passing, on a session opened by the test.
const Events kUpToSignOn = {"exec 1 1", "exec 1 2", "exec 2 1",
                            "exec 2 2", "exec 5 1", "status: Establishing new mail client MAPI session",
                            "exec 5 2"};
// An "exec" entry reads step, status and, on failure, the reason: 1 is started, 2 passed and 3
// failed. Signing off is no step of its own and shows only as a status line.
const Events kSentAndSignedOff = {"exec 6 1", "exec 6 2", "status: Logging off mail client MAPI session"};

// A backend whose store refuses every sign-on, as a program without a usable account does.
class RefusingBackend : public test::IdleMailBackend {
 public:
  RefusingBackend() : IdleMailBackend(kStore) {}
  // The thrown text has to reach the log unchanged, because the refused scenario expects "the
  // account was refused" at the end of both its error and its status entry.
  void SignOn(const std::string&, const std::string&) override {
    ThrowMailError(kErrMailLoginFailure, "the account was refused");
  }
};

// A post office with the store's, head office's and a second program's mailboxes; a registry with the
// programs "Local" (the machine's default, the store's mailbox) and "Microsoft Outlook"; a CMail over them
// on a loop of its own, with recorded waits and every event logged in order.
class MailSetupTest : public ::testing::Test {
 public:  // the scenarios' arrangements reach into the fixture
  // gtest calls this before each test body, and Scenarios calls it again for every entry of its
  // table. It therefore replaces what it sets up instead of adding to it. The log, the waiter, the
  // counters and the handler are not touched here, so a test that runs more than once has to reset
  // them itself.
  void SetUp() override {
    folder_ = std::make_unique<TempFolder>();
    postOffice_ = testing::MakePostOffice(folder_->Path() / "post", {kStore, kOutlookMailbox, kHeadOffice});
    registry_ = std::make_shared<Registry>(folder_->Path() / "registry.db");
    // The two calls differ only in name, address and order, and the scenarios count on "Local"
    // being the machine's default, so keep it first.
    AddProgram("Local", kStore);
    AddProgram("Microsoft Outlook", kOutlookMailbox);
    settings_ = std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, "Local"));
  }

  void AddProgram(const std::string& name, const std::string& address) {
    AddMailProgram(*registry_, testing::MaildirProgram(name, postOffice_.string(), address));
  }

  // The listeners and the backend factory capture the fixture, so the returned CMail must not
  // outlive it. They read refuseSignOn_ and onExecute_ when they are called, not when they are set
  // up, which lets a test change either one after the CMail has been made.
  std::unique_ptr<CMail> MakeMail() {
    CMailEnvironment env;
    env.workFolder = folder_->Path() / "work";
    env.registry = registry_;
    env.platformVersion = version_;
    env.waiter = waiter_;
    env.eventLoop = &loop_;
    env.backendFactory = [this](const MailProgramConfig& config) -> std::unique_ptr<MailBackend> {
      // Counted before the choice below, so a backend that goes on to refuse the sign-on counts as
      // an attempt too.
      ++backendsMade_;
      if (refuseSignOn_)
        return std::make_unique<RefusingBackend>();
      return MakeMailBackend(config);
    };
    auto mail = std::make_unique<CMail>(std::move(env));
    auto& events = mail->Listeners();
    events.OnError = [this](const std::string& text) { log_.push_back("error: " + text); };
    events.OnStatusMsg = [this](const std::string& text) { log_.push_back("status: " + text); };
    events.OnProgress = [this](const std::string& text) { log_.push_back("progress: " + text); };
    events.OnTestSettingsAddTest = [this](std::int32_t step, const std::string& description) {
      log_.push_back("add " + std::to_string(step) + " " + description);
    };
    events.OnTestSettingsExecute = [this](std::int32_t step, std::int32_t status, const std::string& error) {
      // The reason is added only when there is one, so a passing step gives "exec 1 2" with no
      // trailing space.
      log_.push_back("exec " + std::to_string(step) + " " + std::to_string(status) +
                     (error.empty() ? "" : " " + error));
      // The hook runs after the entry is logged. An event whose handler stops the test is
      // therefore still in the log, as "exec 1 2" is in StopEndsOnlyTheTestUnderWay.
      if (onExecute_)
        onExecute_(step, status);
    };
    return mail;
  }

  std::string Value(const char* key, const char* name) {
    return VariantToText(
        RegistryHostRegistry(*registry_).ReadValue(kHkeyLocalMachine, key, name, std::string()));
  }
  void SetValue(const char* key, const char* name, const std::string& value) {
    RegistryHostRegistry(*registry_).WriteValue(kHkeyLocalMachine, key, name, value, kRegSz);
  }
  // The program chosen for this executable alone, as opposed to the machine's default. The
  // scenarios that end before step 5 expect it to be empty, which shows that nothing was chosen on
  // the way.
  std::string HostProgram() { return Value(kMapiAppsKey, kHostExecutableName); }

  // What head office received: per message its sender, subject, body and attachments (name, bytes).
  struct Received {
    std::string subject, body;
    std::vector<std::pair<std::string, std::string>> attachments;
  };
  // Reads the mailbox through a session and backend of its own, past the fixture's factory, so
  // looking at the result does not change backendsMade_ or the event log.
  std::vector<Received> HeadOfficeInbox() {
    MAPISession session([this] { return MakeMaildirBackend(postOffice_, kHeadOffice); });
    session.SignOn();
    MAPIMessages reader(folder_->Path() / "reader");
    reader.SetSessionID(session.SessionID());
    reader.Fetch();
    std::vector<Received> inbox;
    for (std::int32_t i = 0; i < reader.MsgCount(); ++i) {
      // The control works on a current message: the getters below, and the attachment index, refer
      // to the one selected here.
      reader.SetMsgIndex(i);
      Received message{reader.MsgSubject(), reader.MsgNoteText(), {}};
      for (std::int32_t a = 0; a < reader.AttachmentCount(); ++a) {
        reader.SetAttachmentIndex(a);
        // The bytes are copied while the session is still open, so the result does not depend on
        // how long the control keeps its attachment files.
        message.attachments.emplace_back(reader.AttachmentName(), ReadFile(reader.AttachmentPathName()));
      }
      inbox.push_back(std::move(message));
    }
    session.SignOff();
    return inbox;
  }

  // Has to match the work folder given to the CMail in MakeMail.
  std::filesystem::path TestFile() const { return folder_->Path() / "work" / "TestFile.txt"; }

  std::unique_ptr<TempFolder> folder_;
  std::filesystem::path postOffice_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<BasicHostSettings> settings_;
  std::shared_ptr<FixedPlatformVersion> version_ = std::make_shared<FixedPlatformVersion>(10, 0);
  std::shared_ptr<RecordingWaiter> waiter_ = std::make_shared<RecordingWaiter>();
  EventLoop loop_;
  bool refuseSignOn_ = false;
  int backendsMade_ = 0;
  std::function<void(std::int32_t step, std::int32_t status)> onExecute_;
  Events log_;
};

TEST_F(MailSetupTest, Scenarios) {
  // One wait of 200 follows each start and each pass, so four steps give 4 x 2 = 8. A failed step
  // normally adds none: an unknown recipient stops at 7. The exceptions are a refused sign-on,
  // which adds a wait of 500, and a missing recipient, which still has all 8.
  const Waits kFullRun(8, 200);
  struct Scenario {
    const char* name;
    // Runs once the CMail exists but before the test starts. Whatever it does to the waits and the
    // backend count is wiped afterwards, while events it causes stay in the log unless it clears
    // them.
    std::function<void(MailSetupTest&, CMail&)> arrange;
    std::string address;
    Events events;  // after the four announcements
    bool result;
    Waits waits;
    std::string hostProgramAfter;  // the program registered for the host when the test has ended
    int messagesSent;
    int backendsMade;  // sign-ons attempted: the session's, and a preparing one
  };
  const std::vector<Scenario> scenarios = {
      {"every step passes", [](MailSetupTest&, CMail&) {}, kHeadOffice,
       Concat({kUpToSignOn, kSentAndSignedOff}), true, kFullRun, "Local", 1, 1},
      {"the mail layer is not installed",
       [](MailSetupTest& t, CMail&) { t.SetValue(kMessagingSubsystemKey, kMapiValueName, "0"); },
       kHeadOffice,
       {"exec 1 1", "exec 1 3 MAPI library is not installed"},
       false,
       {200},
       "",
       0,
       0},
      {"no program in the settings and no default",
       [](MailSetupTest& t, CMail&) {
         t.settings_->Email().SetMailProgramName("");
         t.SetValue(kMailClientsKey, "", "");
       },
       kHeadOffice,
       {"exec 1 1", "exec 1 2", "exec 2 1",
        "exec 2 3 An E-mail program has not been selected in the E-mail Settings window, or\r\nThere is no "
        "default E-mail program selected on this computers Internet options."},
       false,
       {200, 200, 200},
       "",
       0,
       0},
      {"no program in the settings: the default is tested and nothing is switched",
       [](MailSetupTest& t, CMail&) { t.settings_->Email().SetMailProgramName(""); }, kHeadOffice,
       Concat({kUpToSignOn, kSentAndSignedOff}), true, kFullRun, "", 1, 1},
      {"the settings' program differs from the default in letter case only: no switch back",
       [](MailSetupTest& t, CMail&) { t.settings_->Email().SetMailProgramName("LOCAL"); }, kHeadOffice,
       Concat({kUpToSignOn, kSentAndSignedOff}), true, kFullRun,
       "LOCAL",  // the session's own choice, written with the case the settings give
       1, 1},
      {"a program other than the default: switched for the test, prepared, and switched back",
       [](MailSetupTest& t, CMail&) {
         t.settings_->Email().SetMailProgramName("Microsoft Outlook");
         // The switch can be seen only from inside the run, since "Local" is back by the time
         // TestMailClient returns. The start of step 5 is the moment when the program under test
         // must already be in place for the sign-on.
         t.onExecute_ = [&t](std::int32_t step, std::int32_t status) {
           if (step == 5 && status == kTestStepStarted) {
             EXPECT_EQ(t.HostProgram(), "Microsoft Outlook");
           }
         };
       },
       kHeadOffice, Concat({kUpToSignOn, kSentAndSignedOff}), true, kFullRun, "Local", 1, 2},
      {"the sign-on is refused",
       [](MailSetupTest& t, CMail&) { t.refuseSignOn_ = true; },
       kHeadOffice,
       {"exec 1 1", "exec 1 2", "exec 2 1", "exec 2 2", "exec 5 1",
        "error: " + kSignOnFailure + "Login has failed: the account was refused",
        "status: " + kSignOnFailure + "Login has failed: the account was refused",
        "exec 5 3 Unable to log onto e-mail client program"},
       false,
       {200, 200, 200, 200, 200, 500},
       "Local",
       0,
       1},
      {"no recipient: reported, and the test has not passed", [](MailSetupTest&, CMail&) {}, "",
       Concat({kUpToSignOn,
               {"exec 6 1", "exec 6 3 No recipient e-mail addrress specified",
                "error: No recipient e-mail addrress specified",
                "status: Logging off mail client MAPI session"}}),
       false, kFullRun, "Local", 0, 1},
      {"a recipient the post office does not know", [](MailSetupTest&, CMail&) {}, "nobody@example.test",
       Concat({kUpToSignOn,
               {"exec 6 1", "exec 6 3 Unknown recipient: nobody@example.test",
                "status: Logging off mail client MAPI session"}}),
       false, Waits(7, 200), "Local", 0, 1},
      {"a session open before the test is reused and signed off",
       [](MailSetupTest& t, CMail& mail) {
         // EstablishSession needs the settings that TestMailClient would otherwise supply, so they
         // are assigned first.
         mail.SetSettings(t.settings_);
         ASSERT_TRUE(mail.EstablishSession("", ""));
         // Drops the entries from opening the session, leaving only those of the test itself to
         // compare.
         t.log_.clear();
       },
       kHeadOffice,
       Concat({{"exec 1 1", "exec 1 2", "exec 2 1", "exec 2 2", "exec 5 1",
                "status: Mail client MAPI session already established", "exec 5 2"},
               kSentAndSignedOff}),
       true, kFullRun, "Local", 1, 0},
      {"a stop asked for while step 2 waits: step 2 ends, nothing after it",
       [](MailSetupTest& t, CMail& mail) {
         // The stop is posted, not called, so it arrives during the wait after "exec 2 1". Step 2
         // still reports its pass and waits once more, which gives four waits, and no session is
         // ever opened.
         t.onExecute_ = [&t, &mail](std::int32_t step, std::int32_t status) {
           if (step == 2 && status == kTestStepStarted)
             t.loop_.Post([&mail] { mail.StopTest(); });  // runs in the wait that follows
         };
       },
       kHeadOffice,
       {"exec 1 1", "exec 1 2", "exec 2 1", "exec 2 2"},
       false,
       {200, 200, 200, 200},
       "",
       0,
       0},
      {"a stop asked for by the handler of an event",
       [](MailSetupTest& t, CMail& mail) {
         // Here the stop comes straight from the handler as step 5 starts. The sign-on is still
         // completed, so one backend is made, and the session is then signed off without step 6
         // being started.
         t.onExecute_ = [&mail](std::int32_t step, std::int32_t status) {
           if (step == 5 && status == kTestStepStarted)
             mail.StopTest();
         };
       },
       kHeadOffice,
       {"exec 1 1", "exec 1 2", "exec 2 1", "exec 2 2", "exec 5 1",
        "status: Establishing new mail client MAPI session", "exec 5 2",
        "status: Logging off mail client MAPI session"},
       false,
       {200, 200, 200, 200, 200, 200},
       "Local",
       0,
       1},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    SetUp();  // a fresh folder, post office, registry and settings for each scenario
    log_.clear();
    waiter_->Clear();
    refuseSignOn_ = false;
    backendsMade_ = 0;
    // The previous handler may hold a reference to a CMail that ended with its scenario, so it
    // must be gone before the next one runs.
    onExecute_ = nullptr;
    auto mail = MakeMail();
    s.arrange(*this, *mail);
    // An ASSERT inside an arrangement leaves only that lambda, so the failure has to be checked
    // for here to end the test.
    if (::testing::Test::HasFatalFailure())
      return;
    // From here on the count and the waits belong to the test alone, which is why the scenario
    // with a session already open expects 0 backends.
    backendsMade_ = 0;
    waiter_->Clear();
    const std::string stale = "left over";
    // A leftover file with content, made read-only on the next line, shows that the test replaces
    // what it finds instead of keeping it or failing on it. The stream creates no folders, so the
    // work folder must exist by now.
    WriteFile(TestFile(), stale);
    ::chmod(TestFile().c_str(), 0400);

    EXPECT_EQ(mail->TestMailClient(settings_, s.address, "Checking the set-up"), s.result);
    EXPECT_EQ(log_, Concat({kAnnounced, s.events}));
    EXPECT_EQ(waiter_->Waits(), s.waits);
    EXPECT_EQ(HostProgram(), s.hostProgramAfter);
    EXPECT_EQ(backendsMade_, s.backendsMade);
    EXPECT_FALSE(mail->SessionControl().Established()) << "the test always ends signed off";
    EXPECT_EQ(mail->Settings(), settings_);
    EXPECT_EQ(static_cast<int>(HeadOfficeInbox().size()), s.messagesSent);
    // Checked separately because ReadFile also returns an empty string for a file that cannot be
    // opened.
    EXPECT_TRUE(std::filesystem::exists(TestFile()));
    EXPECT_EQ(ReadFile(TestFile()), "") << "the test file is made anew and empty";
  }
}

TEST_F(MailSetupTest, TestMessageAsHeadOfficeReceivesIt) {
  settings_->Email().SetMailProgramName("Microsoft Outlook");
  auto mail = MakeMail();
  // The address carries the "SMTP:" prefix, and the message must still land in the plain hq
  // mailbox.
  ASSERT_TRUE(mail->TestMailClient(settings_, "SMTP:hq@example.test", "Checking the set-up"));
  const auto inbox = HeadOfficeInbox();
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].subject, "Norvale Shopwright Test Message");
  EXPECT_EQ(inbox[0].body, "Checking the set-up\n\n");  // the controls read line ends as LF
  // The receiver sees the attachment under its display name, not as TestFile.txt, and with no
  // bytes in it.
  EXPECT_EQ(inbox[0].attachments, (std::vector<std::pair<std::string, std::string>>{{"Test data file", ""}}));
  // Sent from the program under test, not from the default one.
  EXPECT_TRUE(std::filesystem::is_empty(postOffice_ / kStore / "new"));
}

TEST_F(MailSetupTest, ResolutionBeforeWindows7FailsTheSendStep) {
  *version_ = FixedPlatformVersion(6, 0);
  auto mail = MakeMail();
  EXPECT_FALSE(mail->TestMailClient(settings_, "nobody@example.test", "x"));
  // Guards the index below: with fewer than two entries the unsigned subtraction would wrap round.
  ASSERT_GE(log_.size(), 2u);
  // The failure is second to last because the sign-off status is logged after it.
  EXPECT_EQ(log_[log_.size() - 2], "exec 6 3 Unknown recipient: nobody@example.test");
}

TEST_F(MailSetupTest, NullSettingsFailTheStepBeforeTheFirstAndStayNull) {
  auto mail = MakeMail();
  // Settings are assigned first so that the null found at the end can only come from the call
  // under test. The failure itself is reported under step 0, which is never announced.
  mail->SetSettings(settings_);
  EXPECT_FALSE(mail->TestMailClient(nullptr, kHeadOffice, "x"));
  EXPECT_EQ(log_, Concat({kAnnounced, {"exec 0 3 The host has not assigned Settings"}}));
  EXPECT_EQ(mail->Settings(), nullptr);
  EXPECT_TRUE(waiter_->Waits().empty());
  EXPECT_EQ(ReadFile(TestFile()), "");
}

TEST_F(MailSetupTest, StopEndsOnlyTheTestUnderWay) {
  auto mail = MakeMail();
  // Stopping on the pass of step 1 means step 2 never starts. No session is open yet, so no
  // sign-off is logged either.
  onExecute_ = [&](std::int32_t step, std::int32_t status) {
    if (step == 1 && status == kTestStepPassed)
      mail->StopTest();
  };
  EXPECT_FALSE(mail->TestMailClient(settings_, kHeadOffice, "first"));
  EXPECT_EQ(log_, Concat({kAnnounced, {"exec 1 1", "exec 1 2"}}));

  // A stop before the test begins is not carried into it either.
  onExecute_ = nullptr;
  // No test is running at this point, so the request must have no effect on the run that follows.
  mail->StopTest();
  log_.clear();
  EXPECT_TRUE(mail->TestMailClient(settings_, kHeadOffice, "second"));
  EXPECT_EQ(log_, Concat({kAnnounced, kUpToSignOn, kSentAndSignedOff}));
  // One message in all: the stopped run sent nothing and the second run sent its own.
  EXPECT_EQ(HeadOfficeInbox().size(), 1u);
}

TEST_F(MailSetupTest, ExtendedTestDoesNothing) {
  auto mail = MakeMail();
  // It returns false without taking over the settings, raising an event or creating the test file,
  // and the checks below cover each of these.
  EXPECT_FALSE(mail->TestMailClientExtended(settings_, kHeadOffice, "x"));
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(mail->Settings(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(TestFile()));
}

}  // namespace
}  // namespace swmail
