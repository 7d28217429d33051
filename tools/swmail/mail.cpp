// swmail mail ...: mail jobs through the e-mail program used for the host.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "command.hpp"
#include "file_io.hpp"
#include "swmail/cmail.hpp"
#include "swmail/error.hpp"
#include "tool_mail.hpp"

namespace swmail::tool {
namespace {

// Filled by CLI11 while parsing; body is overwritten with the contents of bodyFile when that is
// set.
struct MessageArgs {
  std::string to;
  std::string subject;
  std::string body;
  std::string bodyFile;
  std::vector<std::string> attach;  // FILE or FILE=NAME
};

// Reads the body file and checks the attachments before the mail object is made, so that a wrong
// path fails before any mail work starts.
void SendMessage(const GlobalOptions& global, MessageArgs& args) {
  if (!args.bodyFile.empty()) {
    const ByteArray bytes = ReadWholeFile(args.bodyFile);
    args.body.assign(bytes.begin(), bytes.end());
  }
  std::vector<std::string> names, paths;
  for (const std::string& item : args.attach) {
    // The first '=' ends the path: "a.txt=b.txt" sends a.txt under the name b.txt, while
    // "dir/a.txt" is named a.txt.
    const auto equals = item.find('=');
    std::string path = item.substr(0, equals);
    std::string name = equals == std::string::npos ? std::filesystem::path(path).filename().string()
                                                   : item.substr(equals + 1);
    if (!std::filesystem::is_regular_file(path))
      throw ToolExit{kExitIo, "cannot read the attachment " + path};
    // Paths and names grow together, so one index means the same attachment in both arrays.
    paths.push_back(std::filesystem::absolute(path).string());
    names.push_back(std::move(name));
  }
  std::unique_ptr<CMail> mail;
  try {
    mail = MakeToolMail(global);
  } catch (const Error& e) {
    // Only this error number becomes an I/O exit; others pass on unchanged to the caller.
    if (e.Number() == kErrRegistry)
      throw ToolExit{kExitIo, e.Description()};
    throw;
  }
  std::string error;
  const BoundedArray<std::string> nameArray =
      names.empty() ? BoundedArray<std::string>() : BoundedArray<std::string>(0, names);
  const BoundedArray<std::string> pathArray =
      paths.empty() ? BoundedArray<std::string>() : BoundedArray<std::string>(0, paths);
  // The exit code hangs on the words "timed out" in the error text, so rewording that message
  // would turn a timeout into an ordinary failure.
  if (!mail->SendMAPIMessageDirect(args.to, args.subject, args.body, nameArray, pathArray, error)) {
    // A server that went silent past a deadline says so (see swmail/network_backend.hpp).
    throw ToolExit{error.find("timed out") != std::string::npos ? kExitTimeout : kExitFailure,
                   WithProgramsHint(*mail, error)};
  }
  mail->CloseNetworkConnections();
}

// The data mail commands register with 41 and look up the "mail" command made here, so this one
// has to run before them.
const CommandRegistrar registrar(40, [](CLI::App& app, GlobalOptions& global) {
  CLI::App* mail = app.add_subcommand("mail", "Mail jobs through the e-mail program used for the host");
  mail->require_subcommand(1);
  auto args = std::make_shared<MessageArgs>();
  CLI::App* message = mail->add_subcommand("message", "Send an ordinary message with attachments");
  message->add_option("--to", args->to, "Recipient address (an \"SMTP:\" prefix is allowed)")->required();
  message->add_option("--subject", args->subject, "Subject")->required();
  auto* body = message->add_option("--body", args->body, "Body text");
  message->add_option("--body-file", args->bodyFile, "File holding the body text ('-' for standard input)")
      ->excludes(body);
  message->add_option("--attach", args->attach, "File to attach, optionally FILE=NAME to name it")
      ->take_all()
      ->allow_extra_args(false);
  // The callback holds args by shared pointer because the options write into it after this
  // function has returned; global is only referenced and must outlive the parse.
  message->callback([&global, args] { SendMessage(global, *args); });
});

}  // namespace
}  // namespace swmail::tool
