// swmail mail send / retrieve / pending / drop: data by mail through the e-mail program used for the host.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command.hpp"
#include "file_io.hpp"
#include "swmail/cmail.hpp"
#include "swmail/compress_stream.hpp"
#include "swmail/data_mail.hpp"
#include "swmail/error.hpp"
#include "swmail/waiter.hpp"
#include "tool_mail.hpp"

namespace swmail::tool {
namespace {

// The progress bar, the pace and the interrupt notice all recognise a posted part by this prefix,
// and read the rest of the text as the mail's subject. It must match the status text of the
// library exactly, or all three stop reacting to parts.
constexpr const char* kPostedPrefix = "Mail posted: ";

// An unset pace keeps the default wait of MailWaits, which differs from an explicit 0. authKey is
// the path of a key file, and empty means that no key is set.
struct SendArgs {
  std::string file;
  std::string to;
  std::string version;
  std::int32_t sender = 0;
  bool noCompress = false;
  std::optional<double> pace;
  std::string authKey;
};

// The times are in seconds. The -1 of setAsideAfter stands for an option not given, since
// ParseDuration yields no negative value for a duration it accepts.
struct RetrieveArgs {
  std::int32_t sender = -1;
  std::string out;
  bool noCompress = false;
  std::int64_t maxSize = kDefaultMaxOutputSize;
  std::int64_t setAsideAfter = -1;
  std::int64_t claimLease = 3600;
  std::string authKey;  // the key file of the data-mail tags; none when empty
};

// A duration such as "90", "90s", "45m", "12h" or "3d", in seconds; -1 when it cannot be read.
std::int64_t ParseDuration(const std::string& text) {
  // The length limit also rules out overflow: at most 12 digits reach stoll, and with a unit at
  // most 11, so even 99999999999d stays far below the 64-bit limit.
  if (text.empty() || text.size() > 12)
    return -1;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
    ++digits;
  // At least one digit and at most one character after the digits: "45m" passes and gives 45 * 60
  // = 2700, while "-5", "h" and "1h30m" are refused.
  if (digits == 0 || text.size() - digits > 1)
    return -1;
  const std::int64_t value = std::stoll(text.substr(0, digits));
  const char unit = digits < text.size() ? text[digits] : 's';
  switch (unit) {
    case 's':
      return value;
    case 'm':
      return value * 60;
    case 'h':
      return value * 3600;
    case 'd':
      return value * 86400;
    default:
      return -1;
  }
}

// Adds the option `name` taking a duration (see `ParseDuration`) into `seconds`.
void AddDurationOption(CLI::App* command, const char* name, std::int64_t& seconds, const char* help) {
  command
      ->add_option_function<std::string>(
          name,
          [name, &seconds](const std::string& text) {
            // The reference is written during the parse, after this function has returned, so the
            // target must still exist then; the callers pass fields of arguments that the
            // command's callback keeps alive.
            seconds = ParseDuration(text);
            if (seconds < 0)
              throw CLI::ValidationError(name, "a duration such as 90s, 45m, 12h or 3d");
          },
          help)
      ->type_name("DURATION");
}

// A transfer GUID as the subjects carry it: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} in hexadecimal digits.
bool IsTransferGuid(const std::string& text) {
  // 32 digits, 4 dashes and 2 braces make 38 characters.
  constexpr std::size_t kLength = 38;
  if (text.size() != kLength || text.front() != '{' || text.back() != '}')
    return false;
  for (std::size_t i = 1; i + 1 < kLength; ++i) {
    // With the opening brace at index 0, the first group fills 1 to 8 and its dash is at 9; each
    // group of four then puts the next dash five further on.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    // isxdigit is undefined for negative values, which a plain char above 127 may be, hence the
    // cast.
    if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0)
      return false;
  }
  return true;
}

// The posted parts on standard error: a bar redrawn in place on a terminal, the status lines otherwise;
// nothing when quiet.
class PartsView {
 public:
  explicit PartsView(bool quiet) : terminal_(isatty(STDERR_FILENO) == 1), quiet_(quiet) {}
  ~PartsView() { Break(); }

  void Status(const std::string& text) {
    if (quiet_)
      return;
    // Anything that is not a posted part goes out as a line of its own, so an open bar is ended
    // first to keep the two texts apart.
    if (!terminal_ || text.rfind(kPostedPrefix, 0) != 0) {
      Break();
      ShowStatus(text);
      return;
    }
    const std::string subject = text.substr(std::char_traits<char>::length(kPostedPrefix));
    const int done = ParsePartNumber(subject), total = ParsePartCount(subject);
    constexpr int kWidth = 30;
    // Part 2 of 5 fills 2 * 30 / 5 = 12 of the 30 places. A total of 0 draws a full bar instead of
    // dividing by zero.
    const int filled = total > 0 ? done * kWidth / total : kWidth;
    std::fprintf(stderr, "\rPosting data mails [%s%s] %d/%d", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), done, total);
    std::fflush(stderr);
    open_ = true;
  }

  // Harmless to call twice: the newline is written only while a bar is open. The sender calls it
  // before any closing error message, and the destructor covers a send that ends by an exception.
  void Break() {
    if (open_)
      std::fputc('\n', stderr);
    open_ = false;
  }

 private:
  bool terminal_;
  bool quiet_;
  bool open_ = false;
};

// The waits of a send. The pace after a posted part spares the mail server a burst of parts; after the last
// part nothing follows, so the tool does not wait then (the library keeps its wait after every part).
class PaceWaiter final : public Waiter {
 public:
  explicit PaceWaiter(bool verbose) : verbose_(verbose) {}

  // After each status text: the wait that follows a posted part is the pace.
  void Status(const std::string& text) {
    // Reset first, so that a wait after any other text is neither announced as the pace nor
    // skipped.
    next_ = Next::kOther;
    if (text.rfind(kPostedPrefix, 0) != 0)
      return;
    const std::string subject = text.substr(std::char_traits<char>::length(kPostedPrefix));
    // Part 5 of 5 marks the coming wait as the one to skip, part 2 of 5 as the pace.
    next_ = ParsePartNumber(subject) >= ParsePartCount(subject) ? Next::kAfterLastPart : Next::kPace;
  }

  void Sleep(std::int32_t milliseconds) override {
    // The mark is used up by the first wait after the status text; a second wait without a new
    // text is an ordinary one.
    const Next next = std::exchange(next_, Next::kOther);
    if (next == Next::kAfterLastPart)
      return;
    if (next == Next::kPace && verbose_ && milliseconds > 0)
      std::fprintf(stderr, "waiting %g s before the next part (--pace)\n", milliseconds / 1000.0);
    DefaultWaiter().Sleep(milliseconds);
  }

 private:
  enum class Next { kOther, kPace, kAfterLastPart };
  bool verbose_;
  Next next_ = Next::kOther;
};

// What an interrupted send tells its user once a part has gone out: the receiver holds an incomplete transfer
// that blocks this sender until it is dropped there. The text is made before it is needed, so that the
// signal handler only writes it and exits.
class InterruptNotice {
 public:
  // Takes over both signals and keeps the earlier handling for the destructor. The handler is
  // static and has no object to reach, so the texts and the ready index are static as well, and
  // only one notice may be alive at a time.
  InterruptNotice() {
    struct sigaction action {};
    action.sa_handler = &InterruptNotice::OnSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &action, &previous_[i]);
  }
  ~InterruptNotice() {
    // The earlier handling returns before the index is reset, so a signal between the two steps
    // goes to that handling and does not find this notice half taken down.
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &previous_[i], nullptr);
    ready_.store(-1);
  }
  InterruptNotice(const InterruptNotice&) = delete;
  InterruptNotice& operator=(const InterruptNotice&) = delete;

  // After each status text: a posted part updates the notice.
  void Status(const std::string& text) {
    if (text.rfind(kPostedPrefix, 0) != 0)
      return;
    const std::string subject = text.substr(std::char_traits<char>::length(kPostedPrefix));
    const std::string guid = Printable(ParseTransferGuid(subject));
    const std::string notice =
        "swmail: interrupted after " + std::to_string(ParsePartNumber(subject)) + " of " +
        std::to_string(ParsePartCount(subject)) +
        " data mails: the receiver now holds an incomplete transfer that blocks this sender until it is "
        "dropped; run on the receiving side: swmail mail drop " +
        guid + "\n";
    // The new text goes into the slot the handler is not using: from -1 or 1 the next is 0, from 0
    // it is 1. The index moves only once the text is complete, so a signal during the assignment
    // still finds the previous notice whole, or none before the first part.
    const int next = ready_.load() == 0 ? 1 : 0;
    texts_[next].assign(notice.begin(), notice.end());
    ready_.store(next);
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM};

  static void OnSignal(int signal) {
    // Loaded once, so that the test and the choice of the text rest on the same value.
    const int ready = ready_.load();
    if (ready < 0) {
      // Nothing went out yet: end as the signal ends a program.
      ::signal(signal, SIG_DFL);
      ::raise(signal);
      return;
    }
    const std::vector<char>& text = texts_[ready];
    // write and _exit may be called in a signal handler, unlike stdio or exit. _exit runs no
    // destructors, and a failed write is ignored because the process ends either way.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    ::_exit(kExitInterrupted);
  }

  // Used for SIGTERM as well as SIGINT once a part has gone out; before that, the signal itself
  // ends the process.
  static constexpr int kExitInterrupted = 130;
  static inline std::atomic<int> ready_{-1};
  static inline std::vector<char> texts_[2];
  struct sigaction previous_[std::size(kSignals)]{};
};

void SendData(const GlobalOptions& global, const SendArgs& args) {
  const Variant data(ReadWholeFile(args.file));  // the array itself: SendTo is given no copy
  MailWaits waits;
  // A pace of 0.5 becomes 500 ms. The option's upper limit of 3600 s gives 3600000, which fits the
  // 32-bit field.
  if (args.pace)
    waits.afterDataMail = static_cast<std::int32_t>(std::lround(*args.pace * 1000));
  // Shared because two sides need the same object: the mail object sleeps through it, and the
  // status listener below tells it which wait comes next.
  auto pace = std::make_shared<PaceWaiter>(global.Verbose());
  CMailEnvironment env;
  env.waiter = pace;
  auto mail = MakeToolMail(global, waits, std::move(env));
  mail->SetCompressDecodeData(!args.noCompress);
  if (!args.authKey.empty())
    mail->SetDataMailKey(ReadDataMailKeyFile(args.authKey));
  PartsView view(global.Quiet());
  // Set up only after the input is read and the mail object is made, so the signals keep their
  // earlier handling until then.
  InterruptNotice notice;
  std::string lastError;
  mail->Listeners().OnStatusMsg = [&view, &notice, &pace](const std::string& text) {
    // The notice comes first, so that an interrupt during the drawing already reports this part.
    // The pace has to learn of the part before the listener returns, because the wait it judges
    // follows the status text.
    notice.Status(text);
    view.Status(text);
    pace->Status(text);
  };
  mail->Listeners().OnError = [&lastError](const std::string& text) { lastError = text; };
  // args is const, so the call gets variables of its own; user and password stay empty.
  std::string version = args.version, address = args.to, user, password;
  const bool sent = mail->SendTo(data, version, address, user, password, args.sender);
  // Ends the bar and closes the connections on success and failure alike, before an error text is
  // written, so that the message starts on a fresh line.
  view.Break();
  mail->CloseNetworkConnections();
  if (!sent)
    throw ToolExit{kExitFailure,
                   WithProgramsHint(*mail, lastError.empty() ? "the data was not sent" : lastError)};
}

// Standard output, or a character device or FIFO (or a link to one): written as the data comes.
class StreamTarget final : public ByteSink {
 public:
  explicit StreamTarget(const std::string& path) : output_(path) {}
  void Write(std::span<const std::uint8_t> bytes) override { output_.Write(bytes); }
  // Reports an error from closing a device or FIFO, which the destructor of the output would pass
  // over in silence. For standard output there is nothing to close.
  void Close() { output_.Commit(); }

 private:
  AtomicOutput output_;
};

// Sets the limits, collects one transfer into a stream or a file, and turns the outcome into an
// exit code. The last error text is kept aside because the outcome alone does not say why a
// retrieval failed.
void RetrieveData(const GlobalOptions& global, const RetrieveArgs& args) {
  CMailEnvironment env;
  env.maxRetrievedBytes = args.maxSize;
  env.setAsideAfter = args.setAsideAfter;
  env.claimLease = args.claimLease;
  auto mail = MakeToolMail(global, {}, std::move(env));
  mail->SetCompressDecodeData(!args.noCompress);
  if (!args.authKey.empty())
    mail->SetDataMailKey(ReadDataMailKeyFile(args.authKey));
  std::string lastError;
  // Standard output may be the data: the texts go to standard error.
  if (global.Quiet())
    mail->Listeners().OnStatusMsg = nullptr;
  else
    mail->Listeners().OnStatusMsg = &ShowStatus;
  mail->Listeners().OnError = [&lastError](const std::string& text) { lastError = text; };
  RetrieveOutcome outcome;
  try {
    // A device, FIFO or standard output cannot be replaced by a finished file, so its bytes are
    // written as they come; other paths are left to RetrieveToFile.
    if (IsStreamTarget(args.out)) {
      StreamTarget target(args.out);
      outcome = mail->RetrieveToStream(args.sender, target);
      // Only a delivery needs its close checked; after another outcome the output is dropped and
      // the outcome decides the exit code.
      if (outcome == RetrieveOutcome::kDelivered)
        target.Close();
    } else {
      outcome = mail->RetrieveToFile(args.sender, args.out);
    }
  } catch (const Error& e) {
    // A path that cannot be used is an I/O exit like the tool's other file errors; other errors
    // pass on unchanged.
    if (e.Number() == kErrPathAccess)
      throw ToolExit{kExitIo, e.Description()};
    throw;
  }
  mail->CloseNetworkConnections();
  switch (outcome) {
    case RetrieveOutcome::kDelivered:
      return;
    case RetrieveOutcome::kOutputFailed:
      throw ToolExit{kExitIo, lastError + "; the transfer stays in the mailbox"};
    case RetrieveOutcome::kTooLarge:
      throw ToolExit{kExitFailure, "the transfer's data exceeds --max-size (" + std::to_string(args.maxSize) +
                                       " bytes); it stays in the mailbox"};
    case RetrieveOutcome::kNothing:
      // Nothing found and no error reported means that no transfer is complete, which has an exit
      // code of its own so that scripts can tell it from a failure. With an error text, the case
      // falls through and counts as failed.
      if (lastError.empty())
        throw ToolExit{kExitNothing, "no complete transfer in the mailbox"};
      [[fallthrough]];
    case RetrieveOutcome::kFailed:
      throw ToolExit{
          kExitFailure,
          WithProgramsHint(*mail, lastError.empty() ? "the transfer was not retrieved" : lastError)};
  }
}

// A negative time means unknown, and a time in the future, as from differing clocks, counts as 0.
// Each unit is kept until two of the next are full, so 119 seconds is "119s", 120 is "2m", 7200 is
// "2h" and 172800 is "2d"; fractions are cut off.
std::string Age(std::int64_t then) {
  if (then < 0)
    return "?";
  const std::int64_t seconds =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)) - then);
  if (seconds < 120)
    return std::to_string(seconds) + "s";
  if (seconds < 120 * 60)
    return std::to_string(seconds / 60) + "m";
  if (seconds < 48 * 3600)
    return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

// Part numbers (ascending) as ranges, with their count when there are several: "2-5,9 (5)"; "-" for none.
std::string Numbers(const std::vector<std::int16_t>& numbers) {
  if (numbers.empty())
    return "-";
  std::string text;
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t last = i;
    // Extends the run while the next number follows directly. For 2,3,4,5,9 it stops at index 3
    // and writes "2-5", then starts again at index 4 and writes "9". Unsorted input would only
    // break into more runs.
    while (last + 1 < numbers.size() && numbers[last + 1] == numbers[last] + 1)
      ++last;
    text += (text.empty() ? "" : ",") + std::to_string(numbers[i]);
    if (last > i)
      text += "-" + std::to_string(numbers[last]);
    i = last + 1;
  }
  if (numbers.size() > 1)
    text += " (" + std::to_string(numbers.size()) + ")";
  return text;
}

// The state a transfer is listed with.
const char* TransferState(const DataMailTransfer& t) {
  return DataTransferState(t);
}

void PrintTransfersJson(const std::vector<DataMailTransfer>& transfers) {
  std::cout << DataTransfersJson(transfers) << '\n';
}

void ListPending(const GlobalOptions& global, std::int32_t sender, bool json) {
  auto mail = MakeToolMail(global);
  // Status texts are switched off so that the listing, or the JSON array, is not mixed with them.
  mail->Listeners().OnStatusMsg = nullptr;
  const std::vector<DataMailTransfer> transfers = mail->ListDataTransfers(sender);
  mail->CloseNetworkConnections();
  if (json) {
    PrintTransfersJson(transfers);
    return;
  }
  for (const DataMailTransfer& t : transfers) {
    // Text fields pass through Printable before they are written; counts and ages are made here
    // and need no such step.
    std::cout << Printable(t.senderField) << "  " << Printable(t.version) << "  " << Printable(t.guid)
              << "  parts " << t.parts.size() << "/" << t.count << "  missing " << Numbers(t.missing)
              << "  newest " << Age(t.newestMailTime) << "  " << TransferState(t)
              << (t.blocksSender ? "  blocks " + Printable(t.senderField) : std::string())
              << (t.problem.empty() ? std::string() : "  (" + Printable(t.problem) + ")") << '\n';
  }
}

void DropTransfer(const GlobalOptions& global, const std::string& guid, std::int32_t sender) {
  auto mail = MakeToolMail(global);
  mail->Listeners().OnStatusMsg = nullptr;
  const std::int32_t removed = mail->DropDataTransfer(guid, sender);
  mail->CloseNetworkConnections();
  // Nothing removed is told apart from success by the exit code, so a mistyped but well-formed
  // GUID does not look like a completed drop.
  if (removed == 0)
    throw ToolExit{kExitNothing, "no mail of transfer " + guid + " in the mailbox"};
  std::cout << "removed " << removed << " mail" << (removed == 1 ? "" : "s") << " of transfer " << guid
            << '\n';
}

const CommandRegistrar registrar(41, [](CLI::App& app, GlobalOptions& global) {
  // Finds the command that the registrar with number 40 has added; CLI11 throws when it does not
  // exist, so the order of the two numbers matters.
  CLI::App* mail = app.get_subcommand("mail");

  // The options keep references into this object and fill it after this function has returned. The
  // callback's copy of the pointer keeps it alive until then; the other commands below work the
  // same way, down to single values.
  auto send = std::make_shared<SendArgs>();
  CLI::App* sendCommand = mail->add_subcommand("send", "Send a file to another installation as data mails");
  sendCommand->add_option("FILE", send->file, "The data ('-' for standard input)")->required();
  sendCommand->add_option("--to", send->to, "Recipient address")->required();
  sendCommand->add_option("--data-version", send->version, "Data version, put into every subject")
      ->required();
  sendCommand->add_option("--sender-id", send->sender, "Number of this installation, 0 to 9999")
      ->required()
      ->check(CLI::Range(0, 9999));
  sendCommand->add_flag("--no-compress", send->noCompress, "Send the bytes as they are (the receiver too)");
  sendCommand
      ->add_option("--pace", send->pace, "Seconds to wait after each posted part (default 3, 0 allowed)")
      ->check(CLI::Range(0.0, 3600.0));
  sendCommand
      ->add_option("--auth-key", send->authKey,
                   "Tag every data mail with this key (a file of 16 to 4096 bytes, mode 600) for receivers "
                   "that check the sender")
      ->check(CLI::ExistingFile);
  sendCommand->callback([&global, send] { SendData(global, *send); });

  auto retrieve = std::make_shared<RetrieveArgs>();
  CLI::App* retrieveCommand = mail->add_subcommand(
      "retrieve", "Collect one complete transfer from the mailbox (exit 6 when none is complete)");
  // The lower limit of -1 admits the value for any sender, which a sending command does not accept
  // as its own number.
  retrieveCommand->add_option("--sender-id", retrieve->sender, "Sending installation, -1 for any")
      ->required()
      ->check(CLI::Range(-1, 9999));
  retrieveCommand->add_option("-o,--output", retrieve->out, "File for the data ('-' for standard output)")
      ->required();
  retrieveCommand->add_flag("--no-compress", retrieve->noCompress, "The sender did not compress");
  retrieveCommand->add_option("--auth-key", retrieve->authKey,
                              "Owner-only key file: deliver only data mails tagged with it (the sender's "
                              "--auth-key); others are reported and left in the mailbox");
  retrieveCommand
      ->add_option("--max-size", retrieve->maxSize, "Largest data accepted in bytes (default 2147483647)")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1} << 50));
  AddDurationOption(retrieveCommand, "--set-aside-after", retrieve->setAsideAfter,
                    "Set aside a transfer that has kept its sender waiting this long (e.g. 3d), so that the "
                    "next one comes through; it stays in the mailbox");
  AddDurationOption(retrieveCommand, "--claim-lease", retrieve->claimLease,
                    "With several collectors of one mailbox: how long another collector's claim on a "
                    "transfer is honoured before it is taken over (default 1h)");
  retrieveCommand->callback([&global, retrieve] { RetrieveData(global, *retrieve); });

  // A lone number needs shared storage too, since a local variable would be gone by the time the
  // option is parsed. The -1 stays when the option is not given and lists every sender.
  auto pendingSender = std::make_shared<std::int32_t>(-1);
  CLI::App* pending = mail->add_subcommand("pending", "List the transfers of data mails in the mailbox");
  pending->add_option("--sender-id", *pendingSender, "Only this sending installation")
      ->check(CLI::Range(-1, 9999));
  auto pendingJson = std::make_shared<bool>(false);
  pending->add_flag("--json", *pendingJson,
                    "Print a JSON array of {sender, version, guid, count, parts, missing, mails, state, "
                    "blocks_sender, newest}");
  pending->callback(
      [&global, pendingSender, pendingJson] { ListPending(global, *pendingSender, *pendingJson); });

  auto guid = std::make_shared<std::string>();
  CLI::App* drop = mail->add_subcommand("drop", "Remove every data mail of one transfer (exit 6 when none)");
  drop->add_option("GUID", *guid, "The transfer GUID, as `mail pending` shows it")
      ->required()
      ->check(CLI::Validator(
          [](std::string& text) {
            // A CLI11 validator accepts by returning an empty string; any other text is the error
            // shown. Checking the form here refuses a mistyped GUID before the mailbox is opened.
            return IsTransferGuid(text)
                       ? std::string()
                       : "'" + text +
                             "' is no transfer GUID: expected {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, "
                             "as 'swmail mail pending' shows it";
          },
          "GUID"));
  auto dropSender = std::make_shared<std::int32_t>(-1);
  drop->add_option("--sender-id", *dropSender, "Only the mails of this sending installation (default: any)")
      ->check(CLI::Range(-1, 9999));
  // The values are read from the shared storage only when the command runs, after the whole
  // command line has been parsed.
  drop->callback([&global, guid, dropSender] { DropTransfer(global, *guid, *dropSender); });
});

}  // namespace
}  // namespace swmail::tool
