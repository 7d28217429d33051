/*
 * Builds the tool's command line and turns the outcome of a command into an exit status. Each
 * command source hands a set-up function and a rank to a registrar object during static
 * initialization, and main calls the collected set-ups in rank order to add their commands.
 * Parsing then runs the callback of the chosen command, so a job's failures leave the parse call
 * as exceptions, and the handlers in main turn them into a line on standard error and a status.
 */
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <vector>

#include "command.hpp"
#include "swmail/error.hpp"
#include "swmail/version.hpp"
#include "usage.hpp"

namespace swmail::tool {
namespace {

std::multimap<int, CommandSetup>& Registry() {
  // A function-local static is built on first use, so registrars in different source files may run
  // in whatever order the program initializes them.
  static std::multimap<int, CommandSetup> registry;
  return registry;
}

constexpr const char* kExitCodesHelp =
    "Exit status: 0 success, 1 the job failed, 2 bad command line, 3 handshake refused,\n"
    "4 timed out, 5 a local file could not be read or written, 6 nothing to collect (mail retrieve:\n"
    "no complete transfer in the mailbox; mail drop: no mail of that transfer), 130 stopped by\n"
    "Ctrl-C (143 by SIGTERM; mail send and mail test: 130 for both; serve stops in order with 0).";

// The global options, on the tool and on every command, so that they may follow the command and show in
// its help. Without them the library's defaults apply, which honour SWMAIL_REGISTRY and SWMAIL_WORK_DIR.
void AddGlobalOptions(CLI::App& app, GlobalOptions& global) {
  app.add_option("--registry", global.registry, "Registry database file (env SWMAIL_REGISTRY)")
      ->group("Global options");
  app.add_option("--work-dir", global.workDir, "Work folder (env SWMAIL_WORK_DIR)")->group("Global options");
  app.add_flag_callback(
         "-q,--quiet", [&global] { global.verbosity = -1; }, "Errors only: no status or progress")
      ->group("Global options");
  app.add_flag_callback(
         "-v,--verbose", [&global] { global.verbosity = 1; }, "More detail on standard error")
      ->group("Global options");
  // With a filter CLI11 returns the defined commands; without one it returns those already parsed,
  // which are none yet.
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
    AddGlobalOptions(*command, global);
}

}  // namespace

CommandRegistrar::CommandRegistrar(int rank, CommandSetup setup) {
  Registry().emplace(rank, std::move(setup));
}

}  // namespace swmail::tool

int main(int argc, char** argv) {
  using namespace swmail::tool;
  CLI::App app{"swmail: moves an application's data between its installations over TCP or mail", "swmail"};
  app.footer(kExitCodesHelp);
  app.require_subcommand(1);
  const std::string version = std::string("swmail ") + swmail::LibraryVersion();
  app.set_version_flag("--version", version, "Print the version and exit");
  app.add_subcommand("version", "Print the version")->callback([&version] { std::cout << version << '\n'; });
  GlobalOptions global;
  // Rank order matters: the set-up of rank 41 looks up "mail", which an earlier set-up must have
  // added.
  for (auto& [rank, setup] : Registry())
    setup(app, global);
  AddGlobalOptions(app, global);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as ParseError, with code 0, and app.exit prints their
    // text.
    if (e.get_exit_code() != 0) {
      if (const std::string text = ExplainParseFailure(app); !text.empty()) {
        std::cerr << "swmail: " << text << '\n';
        return kExitUsage;
      }
    }
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  } catch (const ToolExit& e) {
    if (!e.message.empty())
      std::cerr << "swmail: " << e.message << '\n';
    return e.code;
  } catch (const swmail::Error& e) {
    std::cerr << "swmail: " << e.Description() << '\n';
    return kExitFailure;
  } catch (const std::exception& e) {
    std::cerr << "swmail: " << e.what() << '\n';
    return kExitFailure;
  }
  return kExitOk;
}
