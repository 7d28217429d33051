// swmail mail send / retrieve / pending / drop: data by mail through the e-mail program used for the host.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "command.hpp"
#include "file_io.hpp"
#include "swmail/cmail.hpp"
#include "swmail/data_mail.hpp"
#include "tool_mail.hpp"

namespace swmail::tool {
namespace {

constexpr const char* kPostedPrefix = "Mail posted: ";

struct SendArgs {
  std::string file;
  std::string to;
  std::string version;
  std::int32_t sender = 0;
  bool noCompress = false;
  std::optional<double> pace;
};

struct RetrieveArgs {
  std::int32_t sender = -1;
  std::string out;
  bool noCompress = false;
};

// The posted parts on standard error: a bar redrawn in place on a terminal, the status lines otherwise;
// nothing when quiet.
class PartsView {
 public:
  explicit PartsView(bool quiet) : terminal_(isatty(STDERR_FILENO) == 1), quiet_(quiet) {}
  ~PartsView() { Break(); }

  void Status(const std::string& text) {
    if (quiet_)
      return;
    if (!terminal_ || text.rfind(kPostedPrefix, 0) != 0) {
      Break();
      std::cerr << Printable(text) << '\n' << std::flush;
      return;
    }
    const std::string subject = text.substr(std::char_traits<char>::length(kPostedPrefix));
    const int done = ParsePartNumber(subject), total = ParsePartCount(subject);
    constexpr int kWidth = 30;
    const int filled = total > 0 ? done * kWidth / total : kWidth;
    std::fprintf(stderr, "\rPosting data mails [%s%s] %d/%d", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), done, total);
    std::fflush(stderr);
    open_ = true;
  }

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

void SendData(const GlobalOptions& global, const SendArgs& args) {
  const ByteArray data = ReadWholeFile(args.file);
  MailWaits waits;
  if (args.pace)
    waits.afterDataMail = static_cast<std::int32_t>(std::lround(*args.pace * 1000));
  auto mail = MakeToolMail(global, waits);
  mail->SetCompressDecodeData(!args.noCompress);
  PartsView view(global.Quiet());
  std::string lastError;
  mail->Listeners().OnStatusMsg = [&view](const std::string& text) { view.Status(text); };
  mail->Listeners().OnError = [&lastError](const std::string& text) { lastError = text; };
  std::string version = args.version, address = args.to, user, password;
  const bool sent = mail->SendTo(Variant(data), version, address, user, password, args.sender);
  view.Break();
  mail->CloseNetworkConnections();
  if (!sent)
    throw ToolExit{kExitFailure,
                   WithProgramsHint(*mail, lastError.empty() ? "the data was not sent" : lastError)};
}

void RetrieveData(const GlobalOptions& global, const RetrieveArgs& args) {
  auto mail = MakeToolMail(global);
  mail->SetCompressDecodeData(!args.noCompress);
  std::string lastError;
  // Standard output may be the data: the texts go to standard error.
  if (global.Quiet())
    mail->Listeners().OnStatusMsg = nullptr;
  else
    mail->Listeners().OnStatusMsg = [](const std::string& text) { std::cerr << Printable(text) << '\n'; };
  mail->Listeners().OnError = [&lastError](const std::string& text) { lastError = text; };
  std::string user, password;
  const ByteArray data = mail->Retrieve(user, password, args.sender);
  mail->CloseNetworkConnections();
  if (data.empty()) {
    if (!lastError.empty())
      throw ToolExit{kExitFailure, WithProgramsHint(*mail, lastError)};
    throw ToolExit{kExitNothing, "no complete transfer in the mailbox"};
  }
  WriteFileAtomically(args.out, data);
}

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

std::string Numbers(const std::vector<std::int16_t>& numbers) {
  if (numbers.empty())
    return "-";
  std::string text;
  for (const std::int16_t n : numbers) {
    if (!text.empty())
      text += ',';
    text += std::to_string(n);
  }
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
  mail->Listeners().OnStatusMsg = nullptr;
  const std::vector<DataMailTransfer> transfers = mail->ListDataTransfers(sender);
  mail->CloseNetworkConnections();
  if (json) {
    PrintTransfersJson(transfers);
    return;
  }
  for (const DataMailTransfer& t : transfers) {
    std::cout << Printable(t.senderField) << "  " << Printable(t.version) << "  " << Printable(t.guid)
              << "  parts " << t.parts.size() << "/" << t.count << "  missing " << Numbers(t.missing)
              << "  newest " << Age(t.newestMailTime) << "  " << TransferState(t)
              << (t.blocksSender ? "  blocks " + Printable(t.senderField) : std::string()) << '\n';
  }
}

void DropTransfer(const GlobalOptions& global, const std::string& guid) {
  auto mail = MakeToolMail(global);
  mail->Listeners().OnStatusMsg = nullptr;
  const std::int32_t removed = mail->DropDataTransfer(guid);
  mail->CloseNetworkConnections();
  if (removed == 0)
    throw ToolExit{kExitNothing, "no mail of transfer " + guid + " in the mailbox"};
  std::cout << "removed " << removed << " mail" << (removed == 1 ? "" : "s") << " of transfer " << guid
            << '\n';
}

const CommandRegistrar registrar(41, [](CLI::App& app, GlobalOptions& global) {
  CLI::App* mail = app.get_subcommand("mail");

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
  sendCommand->callback([&global, send] { SendData(global, *send); });

  auto retrieve = std::make_shared<RetrieveArgs>();
  CLI::App* retrieveCommand = mail->add_subcommand(
      "retrieve", "Collect one complete transfer from the mailbox (exit 6 when none is complete)");
  retrieveCommand->add_option("--sender-id", retrieve->sender, "Sending installation, -1 for any")
      ->required()
      ->check(CLI::Range(-1, 9999));
  retrieveCommand->add_option("-o,--output", retrieve->out, "File for the data ('-' for standard output)")
      ->required();
  retrieveCommand->add_flag("--no-compress", retrieve->noCompress, "The sender did not compress");
  retrieveCommand->callback([&global, retrieve] { RetrieveData(global, *retrieve); });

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
  drop->add_option("GUID", *guid, "The transfer GUID, as `mail pending` shows it")->required();
  drop->callback([&global, guid] { DropTransfer(global, *guid); });
});

}  // namespace
}  // namespace swmail::tool
