// swmail mail test: the step-by-step test of the mail set-up, shown as a checklist.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"
#include "swmail/cmail.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/host_registry.hpp"
#include "swmail/mail_program.hpp"
#include "swmail/registry.hpp"
#include "tool_mail.hpp"

namespace swmail::tool {
namespace {

constexpr int kExitInterrupted = 128 + SIGINT;

struct TestArgs {
  std::string to;
  std::string message = "This is a test message sent by swmail to check the mail set-up.";
  std::string program;
};

// The lines of a text that may break its lines with CR LF or LF.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Shows the steps of one test as they are announced, start, pass and fail: on a terminal as a checklist
// whose current line is rewritten when its step ends, otherwise as one plain line per report. Quiet, only
// a failed step and its reason are shown, as plain lines.
class Checklist {
 public:
  Checklist(std::ostream& out, bool terminal, bool quiet)
      : out_(out), terminal_(terminal && !quiet), quiet_(quiet) {}

  void Announce(std::int32_t step, const std::string& description) {
    order_.push_back(step);
    descriptions_[step] = description;
  }

  // A failure text raised while a step runs; shown under the step if it fails.
  void Detail(const std::string& text) { details_.push_back(text); }

  void Report(std::int32_t step, std::int32_t status, const std::string& error) {
    const std::string& description = Description(step);
    if (status == kTestStepStarted) {
      details_.clear();
      if (quiet_)
        return;
      if (terminal_)
        out_ << "  [ .. ] " << description << std::flush;
      else
        out_ << "step " << step << " started: " << description << std::endl;  // seen as it happens
      return;
    }
    done_[step] = true;
    const bool passed = status == kTestStepPassed;
    if (quiet_ && passed)
      return;
    if (terminal_)
      out_ << "\r  " << (passed ? "[ ok ]" : "[FAIL]") << ' ' << description << '\n';
    else
      out_ << "step " << step << (passed ? " passed: " : " failed: ") << description << '\n';
    if (passed) {
      out_.flush();
      return;
    }
    std::vector<std::string> reasons;
    if (!error.empty())
      reasons.push_back(error);
    for (const std::string& detail : details_) {
      if (detail != error)
        reasons.push_back(detail);
    }
    for (const std::string& reason : reasons) {
      for (const std::string& line : Lines(reason))
        out_ << (terminal_ ? "         " : "  ") << line << '\n';
    }
    out_.flush();
  }

  // Lists the announced steps that never ran, and the outcome of the whole test.
  void Finish(bool passed, bool stopped) {
    if (quiet_)
      return;
    for (std::int32_t step : order_) {
      if (done_.count(step) != 0)
        continue;
      if (terminal_)
        out_ << "  [ -- ] " << descriptions_[step] << '\n';
      else
        out_ << "step " << step << " not run: " << descriptions_[step] << '\n';
    }
    out_ << (passed    ? "mail set-up test passed"
             : stopped ? "mail set-up test stopped"
                       : "mail set-up test failed")
         << '\n';
  }

 private:
  const std::string& Description(std::int32_t step) {
    std::string& description = descriptions_[step];
    if (description.empty())
      description = step == 0 ? "Prepare the test" : "Step " + std::to_string(step);
    return description;
  }

  std::ostream& out_;
  bool terminal_;
  bool quiet_;
  std::vector<std::int32_t> order_;
  std::map<std::int32_t, std::string> descriptions_;
  std::map<std::int32_t, bool> done_;
  std::vector<std::string> details_;
};

// The test leaves the application on the machine's default program when it switched it to another one for
// the test; from the command line the entry is put back as it was instead, so that a test pins nothing.
class HostProgramKeeper {
 public:
  explicit HostProgramKeeper(const std::filesystem::path& registryPath)
      : registry_(registryPath), before_(Read()) {}
  ~HostProgramKeeper() {
    try {
      if (Read() == before_)
        return;
      if (before_.empty())
        registry_.DeleteValue(kHkeyLocalMachine, kMapiAppsKey, kHostExecutableName);
      else
        registry_.SetValue(kHkeyLocalMachine, kMapiAppsKey, kHostExecutableName, {kRegSz, before_});
    } catch (const std::exception& e) {
      std::cerr << "swmail: the e-mail program of the application could not be put back: " << e.what()
                << '\n';
    }
  }

 private:
  std::string Read() {
    return VariantToText(RegistryHostRegistry(registry_).ReadValue(kHkeyLocalMachine, kMapiAppsKey,
                                                                   kHostExecutableName, std::string()));
  }

  Registry registry_;
  std::string before_;
};

void RunMailTest(const GlobalOptions& global, const TestArgs& args) {
  HostProgramKeeper keeper(ToolRegistryPath(global));
  auto mail = MakeToolMail(global);
  if (!args.program.empty()) {
    const auto names = mail->EmailMailClientProgramsArray();
    bool installed = false;
    for (const std::string& name : names.Elements())
      installed = installed || (!name.empty() && EqualsIgnoreCase(name, args.program));
    if (!installed)
      throw ToolExit{kExitFailure, "no e-mail program named \"" + args.program + "\" is installed"};
    mail->SetSettings(
        std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, args.program)));
  }
  std::string program = mail->Settings()->EmailSettings()->MailProgramName();
  if (program.empty())
    program = mail->GetDefaultMailClient();

  Checklist checklist(std::cout, ::isatty(STDOUT_FILENO) == 1, global.Quiet());
  auto& events = mail->Listeners();
  events.OnStatusMsg = nullptr;  // the session's texts, with --verbose
  if (global.Verbose())
    events.OnStatusMsg = [](const std::string& text) { std::cerr << Printable(text) << '\n'; };
  events.OnError = [&checklist](const std::string& text) { checklist.Detail(text); };
  events.OnTestSettingsAddTest = [&checklist](std::int32_t step, const std::string& description) {
    checklist.Announce(step, description);
  };
  events.OnTestSettingsExecute = [&checklist](std::int32_t step, std::int32_t status,
                                              const std::string& error) {
    checklist.Report(step, status, error);
  };

  // Ctrl-C asks the test to stop; it ends at its next check, signed off and switched back.
  bool stopped = false;
  SignalWatch interrupt({SIGINT, SIGTERM}, [&](int) {
    if (!stopped)
      std::cerr << "swmail: stopping the test after the current step\n";
    stopped = true;
    mail->StopTest();
  });

  if (!global.Quiet()) {
    std::cout << "Testing the mail set-up"
              << (program.empty() ? std::string() : " of the e-mail program \"" + program + "\"")
              << " with a message to " << (args.to.empty() ? std::string("(no address)") : args.to) << '\n';
  }
  const bool passed = mail->TestMailClient(mail->Settings(), args.to, args.message);
  checklist.Finish(passed, stopped);
  if (stopped)
    throw ToolExit{kExitInterrupted, "interrupted: the test ended after the step under way"};
  if (!passed)
    throw ToolExit{kExitFailure, WithProgramsHint(*mail, "the mail set-up test failed at the step shown")};
}

const CommandRegistrar registrar(41, [](CLI::App& app, GlobalOptions& global) {
  CLI::App* mail = app.get_subcommand("mail");
  auto args = std::make_shared<TestArgs>();
  CLI::App* test = mail->add_subcommand(
      "test", "Test step by step whether this machine can send mail, with a test message to an address");
  test->add_option("--to", args->to, "Address the test message goes to")->required();
  test->add_option("--message", args->message, "Text of the test message")->capture_default_str();
  test->add_option("--program", args->program,
                   "E-mail program to test (default: the one used for the application, else the machine's "
                   "default); the program used for the application is left as it was");
  test->footer(
      "Exit status: 0 when every step passed, 1 when a step failed, 130 when stopped with Ctrl-C (the test "
      "ends after the step under way, signed off and switched back).");
  test->callback([&global, args] { RunMailTest(global, *args); });
});

}  // namespace
}  // namespace swmail::tool
