// The mail set-up test of CMail: checks step by step that the object can send mail, reporting each step to
// the host as it starts, passes or fails.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/raise_event.hpp"
#include "swmail/cmail.hpp"
#include "swmail/default_mail_client.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_controls.hpp"
#include "swmail/registry.hpp"

namespace swmail {
namespace {

// The steps, as the host's checklist numbers them (3 and 4 are not used).
constexpr std::int32_t kPreparation = 0;
constexpr std::int32_t kStepMapi = 1;
constexpr std::int32_t kStepProgram = 2;
constexpr std::int32_t kStepLogOn = 5;
constexpr std::int32_t kStepSend = 6;

struct AnnouncedStep {
  std::int32_t number;
  const char* description;
};
constexpr AnnouncedStep kSteps[] = {
    {kStepMapi, "Establish network connection (MAPI)"},
    {kStepProgram, "Set-up e-mail program for transmission"},
    {kStepLogOn, "Log onto e-mail program"},
    {kStepSend, "Send test e-mail message"},
};

constexpr const char* kNoMapiText = "MAPI library is not installed";
constexpr const char* kNoProgramText =
    "An E-mail program has not been selected in the E-mail Settings window, or\r\nThere is no default E-mail "
    "program selected on this computers Internet options.";
constexpr const char* kLogOnFailedText = "Unable to log onto e-mail client program";
constexpr const char* kNoRecipientText = "No recipient e-mail addrress specified";

constexpr const char* kTestFileName = "TestFile.txt";
constexpr const char* kTestSubject = "Norvale Shopwright Test Message";
constexpr const char* kTestAttachmentName = "Test data file";

// Programs that need preparing before a sign-on.
constexpr const char* kOutlookExpress = "OUTLOOK EXPRESS";
constexpr const char* kWindowsMail = "WINDOWS MAIL";
constexpr const char* kMicrosoftOutlook = "MICROSOFT OUTLOOK";

}  // namespace

// The working values of one test.
struct CMail::SetupTestRun {
  std::int32_t step = kPreparation;
  std::string defaultProgram;  // the machine's default, read before step 1
  bool switched = false;       // the host was switched to the chosen program for the test
  bool signedOn = false;       // step 5 passed
};

bool CMail::TestMailClient(const std::shared_ptr<HostSettings>& objSettings,
                           const std::string& strEmailAddress, const std::string& strMessage) {
  stopTest_ = false;  // a stop ends the test that was under way, not this one
  SetupTestRun run;
  bool passed = false;
  try {
    settings_ = objSettings;
    passed = RunSetupTest(run, strEmailAddress, strMessage);
  } catch (...) {
    try {
      ReportTestStep(run.step, kTestStepFailed, DescribeCaught(std::current_exception()).description);
    } catch (...) {
      // a host handler that fails while hearing of a failure changes nothing: the test ends either way
    }
  }
  // The ending never fails: the sign-off and the switch back are attempted whatever happened before.
  if (run.signedOn) {
    try {
      EndSession();
    } catch (...) {
    }
  }
  if (run.switched) {
    try {
      SetDefaultMailClient(run.defaultProgram);
    } catch (...) {
    }
  }
  return passed;
}

// Runs the steps; true when all of them passed. A failure that is not a step's own outcome is thrown, to be
// reported for the current step.
bool CMail::RunSetupTest(SetupTestRun& run, const std::string& address, const std::string& message) {
  const std::int32_t pause = env_.waits.betweenTestReports;
  for (const AnnouncedStep& step : kSteps) {
    RaiseEvent(events_.OnTestSettingsAddTest, step.number, step.description);
  }
  const std::filesystem::path testFile = CreateTestFile();
  run.defaultProgram = GetDefaultMailClient();
  const std::string settingsProgram = RequireEmailSettings()->MailProgramName();
  const std::string body = message + "\r\n\r\n";
  WaitWithEvents(pause);

  run.step = kStepMapi;
  ReportTestStep(kStepMapi, kTestStepStarted);
  if (!IsMapiInstalled(env_.hostRegistry)) {
    ReportTestStep(kStepMapi, kTestStepFailed, kNoMapiText);
    return false;
  }
  ReportTestStep(kStepMapi, kTestStepPassed);
  WaitWithEvents(pause);
  if (stopTest_)
    return false;

  run.step = kStepProgram;
  ReportTestStep(kStepProgram, kTestStepStarted);
  WaitWithEvents(pause);
  std::string chosen;
  if (!settingsProgram.empty()) {
    chosen = settingsProgram;
    run.switched = !EqualsIgnoreCase(settingsProgram, run.defaultProgram);
  } else {
    chosen = run.defaultProgram;
  }
  if (chosen.empty()) {
    ReportTestStep(kStepProgram, kTestStepFailed, kNoProgramText);
    return false;
  }
  if (run.switched)
    SetDefaultMailClient(chosen);
  PrepareMailProgram(chosen);
  ReportTestStep(kStepProgram, kTestStepPassed);
  WaitWithEvents(pause);
  if (stopTest_)
    return false;

  run.step = kStepLogOn;
  ReportTestStep(kStepLogOn, kTestStepStarted);
  WaitWithEvents(pause);
  run.signedOn = EstablishSession("", "");
  if (!run.signedOn) {
    ReportTestStep(kStepLogOn, kTestStepFailed, kLogOnFailedText);
    return false;
  }
  ReportTestStep(kStepLogOn, kTestStepPassed);
  WaitWithEvents(pause);
  if (stopTest_)
    return false;

  run.step = kStepSend;
  ReportTestStep(kStepSend, kTestStepStarted);
  WaitWithEvents(pause);
  bool sent = false;
  if (address.empty()) {
    ReportTestStep(kStepSend, kTestStepFailed, kNoRecipientText);
    RaiseError(kNoRecipientText);
  } else {
    SendTestMessage(address, body, testFile);
    ReportTestStep(kStepSend, kTestStepPassed);
    sent = true;
  }
  WaitWithEvents(pause);
  return sent;
}

// Some programs need their registration mended, or a first sign-on of their own that may show its logon
// dialog, before the session can be opened. The outcome of that sign-on has no further effect.
void CMail::PrepareMailProgram(const std::string& program) {
  if (EqualsIgnoreCase(program, kOutlookExpress)) {
    RepairOutlookExpressPath(env_.hostRegistry);
  } else if (EqualsIgnoreCase(program, kWindowsMail)) {
    RepairWindowsMailPath(env_.hostRegistry);
  } else if (EqualsIgnoreCase(program, kMicrosoftOutlook)) {
    MAPISession trial([this, program] { return MakeProgramBackend(program); });
    trial.SetLogonUI(true);
    try {
      trial.SignOn();
    } catch (...) {
      return;
    }
    try {
      trial.SignOff();
    } catch (...) {
    }
  }
}

void CMail::SendTestMessage(const std::string& address, const std::string& body,
                            const std::filesystem::path& file) {
  MAPIMessages& message = MessageControl();
  message.Compose();
  message.SetAddressResolveUI(false);
  message.SetMsgSubject(kTestSubject);
  message.SetMsgNoteText(body);
  message.SetAttachmentIndex(0);
  message.SetAttachmentPosition(0);
  message.SetAttachmentType(0);
  message.SetAttachmentName(kTestAttachmentName);
  message.SetAttachmentPathName(file.string());
  message.SetRecipIndex(0);
  message.SetRecipType(1);
  SetResolvedRecipient(message, address);
  message.Send(false);
}

// The test file, made anew and empty in the work folder; it stays after the test.
std::filesystem::path CMail::CreateTestFile() {
  const std::filesystem::path path = env_.workFolder / kTestFileName;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);  // replaced, read-only or not
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), "cannot create the test file " + path.string());
  }
  ::close(fd);
  return path;
}

void CMail::ReportTestStep(std::int32_t step, std::int32_t status, const std::string& error) {
  RaiseEvent(events_.OnTestSettingsExecute, step, status, error);
}

void CMail::WaitWithEvents(std::int32_t milliseconds) {
  env_.eventLoop->PumpOnce();
  env_.waiter->Sleep(milliseconds);
}

bool CMail::TestMailClientExtended(const std::shared_ptr<HostSettings>& /*objSettings*/,
                                   const std::string& /*strRecipientAddress*/,
                                   const std::string& /*strMessage*/) noexcept {
  return false;
}

void CMail::StopTest() noexcept {
  stopTest_ = true;
  try {
    env_.eventLoop->PumpOnce();
  } catch (...) {
    // failures of the events run here are not the caller's
  }
}

}  // namespace swmail
