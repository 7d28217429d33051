// swmail programs list/add/remove/default/use: the e-mail programs of the registry; swmail online: whether
// this machine is on-line.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.hpp"
#include "json.hpp"
#include "swmail/connectivity.hpp"
#include "swmail/default_mail_client.hpp"
#include "swmail/email_programs.hpp"
#include "swmail/error.hpp"
#include "swmail/host.hpp"
#include "swmail/host_registry.hpp"
#include "swmail/internet.hpp"
#include "swmail/mail_backend.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/mail_program.hpp"
#include "swmail/maildir.hpp"
#include "swmail/network_backend.hpp"
#include "swmail/registry.hpp"

namespace swmail::tool {
namespace {

constexpr const char* kProgramsHelp =
    "E-mail programs are registry keys SOFTWARE\\Clients\\Mail\\<name> with the values Backend "
    "(\"maildir\",\n"
    "\"imap\" or \"pop3\") and Address (the program's own address); a maildir program has PostOffice (the\n"
    "post-office folder; its Maildir is PostOffice/<address>), a network one StoreUrl, SubmitUrl, User,\n"
    "PasswordFile or PasswordEnv, and CaFile. Adding the machine's first program also sets \"MAPI\" = \"1\" "
    "under\n"
    "SOFTWARE\\Microsoft\\Windows Messaging Subsystem, which marks the mail layer installed, and makes the\n"
    "program the machine's default when none is set. No password is ever stored in the registry.";

// Runs a job on the registry named by the global options; database failures end the tool with the exit
// code of a local file that could not be read or written.
template <class Job>
void WithRegistry(const GlobalOptions& global, Job&& job) {
  // Left empty until inside the try block, so that a failure to open the database gets the same
  // exit code as a failure while the job runs.
  std::optional<Registry> registry;
  try {
    registry.emplace(global.registry.empty() ? Registry::DefaultPath()
                                             : std::filesystem::path(global.registry));
    job(*registry);
  } catch (const Error& e) {
    // Other errors pass on unchanged and end in main's handler, which exits with the general
    // failure code.
    if (e.Number() == kErrRegistry)
      throw ToolExit{kExitIo, e.Description()};
    throw;
  }
}

// The installed program called `name` (letter case ignored), or the tool ends with a failure.
MailProgramConfig InstalledProgram(Registry& registry, const std::string& name) {
  // Commands that act on an existing program come through here first, so a mistyped name ends the
  // tool before the registry is changed or a server is contacted.
  auto program = ReadMailProgram(registry, name);
  if (!program)
    throw ToolExit{kExitFailure, "no e-mail program named \"" + name + "\" is installed"};
  return *program;
}

// One row of the listing. An empty config means that no settings were found under the name; the
// row is still listed, just without values.
struct ListedProgram {
  std::string name;
  bool isDefault = false;
  bool forHost = false;
  std::optional<MailProgramConfig> config;
};

// Gathers the names, the two choices and each program's values in one pass, so that the text and
// the JSON listing print from the same data.
std::vector<ListedProgram> InstalledPrograms(Registry& registry) {
  const auto names = GetMailClientNames(registry);
  std::vector<ListedProgram> programs;
  // The names are used from index 1, so the upper bound is also their count: with two programs it
  // is 2 and the loop below visits 1 and 2. Zero or less means there is none, and the lookups of
  // the defaults are skipped.
  if (names.UpperBound() <= 0)
    return programs;
  const HostRegistryFactory factory = MakeHostRegistryFactory(registry);
  StreamHostMessages messages(std::cerr);
  const std::string machineDefault = ReadDefaultMailClient(factory, messages);
  const std::string forHost = GetHostMailClient(factory);
  for (std::int32_t i = 1; i <= names.UpperBound(); ++i) {
    ListedProgram program;
    program.name = names.Elements()[static_cast<std::size_t>(i)];
    // The choice may be stored in another letter case than the program's key, hence the comparison
    // without case. The test for empty keeps an unset choice from matching anything.
    program.isDefault = !machineDefault.empty() && EqualsIgnoreCase(program.name, machineDefault);
    program.forHost = !forHost.empty() && EqualsIgnoreCase(program.name, forHost);
    program.config = ReadMailProgram(registry, program.name);
    programs.push_back(std::move(program));
  }
  return programs;
}

// One JSON array of objects {"name", "default", "host", "values": {...}}; "[]" when none is installed.
void PrintProgramsJson(const std::vector<ListedProgram>& programs) {
  std::cout << '[';
  // Starts empty and becomes a comma after the first object, so two programs print as
  // [{...},{...}] with no trailing comma. The values inside an object are joined the same way.
  const char* separator = "";
  for (const ListedProgram& program : programs) {
    std::cout << separator << "{\"name\":" << JsonString(program.name)
              << ",\"default\":" << JsonBool(program.isDefault) << ",\"host\":" << JsonBool(program.forHost)
              << ",\"values\":{";
    const char* valueSeparator = "";
    if (program.config) {
      for (const auto& [valueName, value] : program.config->values) {
        std::cout << valueSeparator << JsonString(valueName) << ':' << JsonString(value);
        valueSeparator = ",";
      }
    }
    std::cout << "}}";
    separator = ",";
  }
  std::cout << "]\n";
}

// `text` as it may go to a terminal: a control character shows as "\xNN", so that a stored value cannot move
// the cursor or pass for other lines of the listing.
std::string Shown(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  for (char c : text) {
    // Plain char may be signed; a UTF-8 byte such as 0xC3 would then be negative, count as less
    // than 0x20 and be escaped. As unsigned it passes through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      shown += "\\x";
      // High half first, then low half: the escape byte 0x1b gives 1 and 11, which print as "1"
      // and "b", so "\x1b" is shown.
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    } else {
      shown += c;
    }
  }
  return shown;
}

void ListPrograms(Registry& registry, bool detailed, bool json) {
  // The note about an empty list goes to standard error, so with --json standard output still
  // holds a complete array.
  const std::vector<ListedProgram> programs = InstalledPrograms(registry);
  if (programs.empty())
    std::cerr << kNoMailClientsText << '\n';
  if (json) {
    PrintProgramsJson(programs);
    return;
  }
  for (const ListedProgram& program : programs) {
    std::cout << Shown(program.name);
    if (program.isDefault)
      std::cout << "  [default]";
    if (program.forHost)
      std::cout << "  [host]";
    std::cout << '\n';
    if (detailed && program.config) {
      for (const auto& [valueName, value] : program.config->values)
        std::cout << "    " << Shown(valueName) << " = " << Shown(value) << '\n';
    }
  }
}

// What "programs add" was given, for both ways of serving a program. The options of one way
// exclude those of the other, so either postOffice or the server fields are filled; a non-empty
// store selects the mail servers.
struct AddArgs {
  std::string name;
  std::string address;
  // a local post office
  std::string postOffice;
  // or mail servers
  std::string store;
  std::string submit;
  std::string user;
  std::string passwordFile;
  std::string passwordEnv;
  std::string caFile;
  bool quiet = false;  // no confirmation on standard error
};

// Installs `config`, telling whether it replaced a program of the same name.
void InstallProgram(Registry& registry, const MailProgramConfig& config, const std::string& where,
                    bool quiet) {
  // Has to be asked before the program is added; afterwards the name would exist in either case
  // and the message would say "Replaced" for a new program.
  const bool replacing = ReadMailProgram(registry, config.name).has_value();
  try {
    AddMailProgram(registry, config);
  } catch (const Error& e) {
    // A rejected setting counts as a bad command line. Database errors go on to WithRegistry,
    // which gives them the code for local files.
    if (e.Number() == kErrInvalidArgument)
      throw ToolExit{kExitUsage, e.Description()};
    throw;
  }
  if (!quiet) {
    std::cerr << (replacing ? "Replaced" : "Added") << " e-mail program \"" << config.name << "\": " << where
              << '\n';
  }
}

/// Largest CA file looked at: a bundle of every public authority is a few hundred KiB.
constexpr std::streamsize kMaxCaFileBytes = 16 << 20;

// The CA file can be read and holds at least one PEM certificate.
void CheckCaFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw ToolExit{kExitUsage, "cannot read the CA file " + file + ": " + std::strerror(errno)};
  std::string text(static_cast<std::size_t>(kMaxCaFileBytes), '\0');
  // A file shorter than the limit ends the read with the end-of-file and fail bits set, which is
  // the normal case here. So gcount gives the real length and only bad() counts as a read error. A
  // certificate that starts beyond the first 16 MiB is not seen.
  in.read(text.data(), kMaxCaFileBytes);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad())
    throw ToolExit{kExitUsage, "cannot read the CA file " + file};
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    throw ToolExit{kExitUsage,
                   "the CA file " + file + " holds no PEM certificate (-----BEGIN CERTIFICATE-----)"};
}

// What can be checked without the network: the password is found the way the sign-on will look for it (the
// file exists and only its owner can read it, or the environment variable is set), and the CA file holds
// certificates. The password read is wiped at once.
void CheckOffline(const MailProgramConfig& config) {
  try {
    // Throws when the settings or the password cannot be used; otherwise it gives the servers as
    // read from the settings, with an empty caFile when no private authority was named.
    const NetworkProgramServers servers = CheckNetworkProgram(config);
    if (!servers.caFile.empty())
      CheckCaFile(servers.caFile);
  } catch (const Error& e) {
    // The text names the program and the setting; the sign-on it was written for has not been tried.
    constexpr std::string_view kSignOn = "Login has failed: ";
    std::string why = e.Description();
    // Removes the words only where the text begins with them, so "Login has failed: X" becomes "X"
    // and other texts stay whole.
    if (why.starts_with(kSignOn))
      why.erase(0, kSignOn.size());
    throw ToolExit{kExitUsage, why};
  }
}

// One line of `programs check`: what was tried, and "ok" or the reason it failed. False when it failed.
template <class Step>
bool Reported(const std::string& what, Step&& step) {
  // Only library errors become a failed line; any other exception leaves this function and ends
  // the whole check.
  try {
    step();
    std::cout << what << ": ok\n";
    return true;
  } catch (const Error& e) {
    std::cout << what << ": " << e.Description() << '\n';
    return false;
  }
}

// Signs on to the program's store and to its submission server, each on its own, and reports both.
void CheckProgram(const MailProgramConfig& config) {
  // A maildir program has no submission server: signing on to the post office is its whole test,
  // and the submission line is printed for information once that has succeeded.
  if (EqualsIgnoreCase(config.backend, kMaildirBackend)) {
    const bool ok = Reported("store " + config.Value(kPostOfficeValueName),
                             [&] { MakeMailBackend(config)->SignOn("", ""); });
    if (!ok)
      throw ToolExit{kExitFailure, "the e-mail program \"" + config.name + "\" cannot be used"};
    std::cout << "submission: delivered into the post office\n";
    return;
  }
  NetworkProgramServers servers;
  try {
    // The settings come first because the report lines below need the server names. A fault here
    // is a failure of the stored program, not of the command line, so the exit code differs from
    // the one "programs add" gives for the same check.
    servers = CheckNetworkProgram(config);
  } catch (const Error& e) {
    throw ToolExit{kExitFailure, e.Description()};
  }
  // Both results are kept in variables before they are tested, so the submission server is tried
  // and reported even when the store has failed. Joining the two calls with && would skip the
  // second.
  const bool store = Reported("store " + servers.store, [&] {
    auto backend = MakeNetworkMailBackend(config);
    backend->SignOn("", "");
    backend->SignOff();
  });
  const bool submit = Reported("submission " + servers.submit, [&] { CheckNetworkSubmission(config); });
  if (!store || !submit)
    throw ToolExit{kExitFailure, "the e-mail program \"" + config.name + "\" cannot be used as it is set up"};
}

// A program served by mail servers: the backend follows the store URL's scheme. The settings are checked
// the way the backend will read them, so a mistake shows now rather than at the first sign-on.
void AddNetworkProgram(Registry& registry, const AddArgs& args) {
  const std::string scheme = args.store.substr(0, args.store.find(':'));
  const bool pop3 = EqualsIgnoreCase(scheme, "pop3") || EqualsIgnoreCase(scheme, "pop3s");
  MailProgramConfig config{args.name, pop3 ? "pop3" : "imap", {}};
  config.values["StoreUrl"] = args.store;
  config.values["SubmitUrl"] = args.submit;
  config.values["User"] = args.user;
  config.values[kAddressValueName] = PlainAddress(args.address);
  // Stored as an absolute path, because a later run may start in another folder, where a relative
  // path would name another file. The CA file below is treated alike.
  if (!args.passwordFile.empty())
    config.values["PasswordFile"] = std::filesystem::absolute(args.passwordFile).string();
  if (!args.passwordEnv.empty())
    config.values["PasswordEnv"] = args.passwordEnv;
  if (!args.caFile.empty())
    config.values["CaFile"] = std::filesystem::absolute(args.caFile).string();
  try {
    // The backend is built and dropped at once: it is wanted for the errors it throws on bad
    // settings, and no sign-on is made. These checks and the offline ones come before
    // InstallProgram, so a refused program leaves the registry as it was.
    MakeNetworkMailBackend(config);
  } catch (const Error& e) {
    throw ToolExit{kExitUsage, e.Description()};
  }
  CheckOffline(config);
  InstallProgram(registry, config, config.backend + " " + args.store + ", sending through " + args.submit,
                 args.quiet);
}

void AddProgram(Registry& registry, const AddArgs& args) {
  // The command's callback has already made sure that a store or a post office was given, so an
  // empty store means a post office here.
  if (!args.store.empty())
    return AddNetworkProgram(registry, args);
  const std::string address = PlainAddress(args.address);
  // Absolute for later runs from other folders. The normalizing works on the text alone, so it
  // also serves a folder that does not exist yet: "/srv/a/../post" becomes "/srv/post".
  const std::filesystem::path postOffice = std::filesystem::absolute(args.postOffice).lexically_normal();
  const MaildirPostOffice office(postOffice);
  MailProgramConfig config{args.name, kMaildirBackend, {}};
  config.values[kPostOfficeValueName] = postOffice.string();
  config.values[kAddressValueName] = address;
  // Everything is checked before anything is made: a rejected name leaves no mailbox behind.
  try {
    CheckMailProgram(config);
  } catch (const Error& e) {
    throw ToolExit{kExitUsage, e.Description()};
  }
  std::filesystem::path mailbox;
  try {
    // The address is checked before a path is made from it and before any folder is created.
    ValidateMailAddress(address);
    mailbox = office.MailboxPath(address);
    office.CreateMailbox(address);
  } catch (const Error& e) {
    // A bad address is the caller's mistake and ends with the usage code; other failures here
    // concern the post office on disk and end with the code for local files.
    if (e.Number() == kErrMailInvalidAddress)
      throw ToolExit{kExitUsage,
                     "\"" + args.address + "\" is not a mailbox address (" + e.Description() + ")"};
    throw ToolExit{kExitIo, e.Description()};
  }

  // The registry entry comes last, so a post office that cannot be created leaves no program
  // pointing to it.
  InstallProgram(registry, config, "maildir " + mailbox.string(), args.quiet);
}

// Only defines the commands; the callbacks run later, during the parse in main, when this function
// has returned. That is why the option targets are shared pointers which the callbacks copy, while
// the global options are held by reference and must outlive the parse.
const CommandRegistrar kRegisterPrograms(60, [](CLI::App& app, GlobalOptions& global) {
  CLI::App* programs = app.add_subcommand("programs", "List and choose the e-mail programs of the registry");
  programs->footer(kProgramsHelp);
  programs->require_subcommand(1);

  auto detailed = std::make_shared<bool>(false);
  CLI::App* list = programs->add_subcommand(
      "list",
      "List the installed e-mail programs; [default] marks the machine's default, [host] the one used "
      "for the host");
  auto json = std::make_shared<bool>(false);
  list->add_flag("-l,--long", *detailed, "Also show each program's values");
  list->add_flag("--json", *json, "Print a JSON array of {name, default, host, values}");
  list->callback([&global, detailed, json] {
    WithRegistry(global, [&](Registry& r) { ListPrograms(r, *detailed, *json); });
  });

  auto add = std::make_shared<AddArgs>();
  CLI::App* addCommand = programs->add_subcommand(
      "add",
      "Install (or replace) an e-mail program: served by a local post office (--post-office; the folder "
      "and the address's Maildir are created when missing), or by mail servers (--store and --submit)");
  addCommand->add_option("NAME", add->name, "Name of the e-mail program")->required();
  addCommand->add_option("--address", add->address, "Mailbox address of this program (the sender)")
      ->required();
  auto* postOffice = addCommand->add_option("--post-office", add->postOffice, "Post-office folder");
  auto* store = addCommand->add_option(
      "--store", add->store,
      "Mailbox URL: imaps://host[:port][/mailbox], imap:// (STARTTLS), pop3s://, pop3://");
  auto* submit = addCommand->add_option("--submit", add->submit,
                                        "Submission URL: smtp://host:587 (STARTTLS) or smtps://host");
  auto* user = addCommand->add_option("--user", add->user, "User name at the mail servers");
  auto* passwordFile =
      addCommand->add_option("--password-file", add->passwordFile,
                             "File whose first line is the password (readable by its owner only)");
  auto* passwordEnv =
      addCommand->add_option("--password-env", add->passwordEnv, "Environment variable holding the password");
  auto* caFile =
      addCommand->add_option("--ca-file", add->caFile, "PEM file of a private certificate authority");
  // Conflicts are left to the parser, which refuses them before a callback runs: two sources for
  // the password, or a post office together with any server option.
  passwordFile->excludes(passwordEnv);
  for (CLI::Option* network : {store, submit, user, passwordFile, passwordEnv, caFile})
    postOffice->excludes(network);
  // Store and submission URL require each other, so a program that can read but not send, or the
  // reverse, is refused.
  store->needs(submit);
  submit->needs(store);
  user->needs(store);
  addCommand->callback([&global, add] {
    // The relations above do not catch a command line that names neither way, so that case is
    // tested here.
    if (add->postOffice.empty() && add->store.empty())
      throw ToolExit{kExitUsage, "programs add needs --post-office, or --store and --submit"};
    // Copied now rather than during set-up, when the global options had not been parsed yet.
    add->quiet = global.Quiet();
    WithRegistry(global, [&](Registry& r) { AddProgram(r, *add); });
  });

  auto removeName = std::make_shared<std::string>();
  CLI::App* remove = programs->add_subcommand(
      "remove",
      "Remove an e-mail program (its post office and mail stay); the machine's default and the host's "
      "choice are cleared when they named it");
  remove->add_option("NAME", *removeName, "Name of the e-mail program")->required();
  remove->callback([&global, removeName] {
    WithRegistry(global, [&](Registry& r) {
      // A false result means there was nothing to remove, which is reported as a failure and not
      // passed over silently.
      if (!RemoveMailProgram(r, *removeName)) {
        throw ToolExit{kExitFailure, "no e-mail program named \"" + *removeName + "\" is installed"};
      }
    });
  });

  auto defaultName = std::make_shared<std::string>();
  CLI::App* defaultCommand = programs->add_subcommand(
      "default", "Show the machine's default e-mail program, or make NAME the default");
  defaultCommand->add_option("NAME", *defaultName, "Name of an installed e-mail program");
  defaultCommand->callback([&global, defaultName] {
    WithRegistry(global, [&](Registry& r) {
      const HostRegistryFactory factory = MakeHostRegistryFactory(r);
      // Without NAME the command only reads. It prints the bare name on standard output, so that
      // scripts can use it; having no default is a failure with the explanation as its message.
      if (defaultName->empty()) {
        const std::string current = GetDefaultMailClient(factory);
        if (current.empty())
          throw ToolExit{kExitFailure, NoEmailClientError(factory)};
        std::cout << current << '\n';
        return;
      }
      // Looked up before the write, so the default cannot be set to a program that is not
      // installed. The name written is the one from the settings that were read.
      const MailProgramConfig program = InstalledProgram(r, *defaultName);
      factory()->WriteValue(kHkeyLocalMachine, kMailClientsKey, "", program.name, kRegSz);
    });
  });

  auto useName = std::make_shared<std::string>();
  CLI::App* use = programs->add_subcommand(
      "use", "Make NAME the e-mail program used for the host (the MSMapiApps entry of Shopwright.exe)");
  use->add_option("NAME", *useName, "Name of an installed e-mail program")->required();
  use->callback([&global, useName] {
    WithRegistry(global, [&](Registry& r) {
      // As with "default", a name that is not installed ends the command before the stored choice
      // is touched.
      const MailProgramConfig program = InstalledProgram(r, *useName);
      SetDefaultMailClient(MakeHostRegistryFactory(r), program.name);
    });
  });

  auto checkName = std::make_shared<std::string>();
  CLI::App* check = programs->add_subcommand(
      "check",
      "Sign on to NAME's store and submission server and report each, with the reason when it fails");
  check->add_option("NAME", *checkName, "Name of an installed e-mail program")->required();
  check->callback([&global, checkName] {
    // The lookup and the sign-ons run inside the registry job, so database errors still get their
    // own exit code.
    WithRegistry(global, [&](Registry& r) { CheckProgram(InstalledProgram(r, *checkName)); });
  });
});

const CommandRegistrar kRegisterOnline(65, [](CLI::App& app, GlobalOptions&) {
  CLI::App* online = app.add_subcommand(
      "online",
      "Tell whether this machine is on-line (a default route over an up, non-loopback interface) and "
      "show the connection flags; exit status 0 when on-line, 1 when not");
  auto json = std::make_shared<bool>(false);
  online->add_flag("--json", *json, "Print a JSON object {online, flags, description}");
  online->callback([json] {
    // The probe answers from the system's own state, and the call fills in mode, from which both
    // output forms take their flags.
    SystemConnectivityProbe probe;
    std::int16_t mode = 0;
    const bool connected = IsConnectedToInternet(probe, mode);
    // Goes through the unsigned 16-bit type to avoid sign extension: a mode of -32768 becomes
    // 0x8000, where a direct cast to 32 bits would give 0xFFFF8000.
    const auto flags = static_cast<std::uint32_t>(static_cast<std::uint16_t>(mode));
    if (*json) {
      std::cout << "{\"online\":" << JsonBool(connected) << ",\"flags\":" << flags
                << ",\"description\":" << JsonString(DescribeConnectionFlags(flags)) << "}\n";
    } else {
      char hex[16];
      // The flags fit in 16 bits, so the longest text is "0xFFFF", well within the buffer. Small
      // values are padded to two digits: 2 shows as 0x02.
      std::snprintf(hex, sizeof hex, "0x%02X", flags);
      std::cout << (connected ? "online" : "offline") << " (flags " << hex << ": "
                << DescribeConnectionFlags(flags) << ")\n";
    }
    // The answer is already on standard output. With an empty message main prints nothing more,
    // and the exit status alone tells a script that the machine is off-line.
    if (!connected)
      throw ToolExit{kExitFailure, ""};
  });
});

}  // namespace
}  // namespace swmail::tool
