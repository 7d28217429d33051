#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <vector>

#include "command.hpp"
#include "swmail/error.hpp"

namespace swmail::tool {
namespace {

std::multimap<int, CommandSetup>& Registry() {
  static std::multimap<int, CommandSetup> registry;
  return registry;
}

constexpr const char* kExitCodesHelp =
    "Exit status: 0 success, 1 the job failed, 2 bad command line, 3 handshake refused,\n"
    "4 timed out, 5 a local file could not be read or written.";

}  // namespace

CommandRegistrar::CommandRegistrar(int rank, CommandSetup setup) {
  Registry().emplace(rank, std::move(setup));
}

}  // namespace swmail::tool

int main(int argc, char** argv) {
  using namespace swmail::tool;
  CLI::App app{"swmail: moves an application's data between its installations over TCP or mail"};
  app.footer(kExitCodesHelp);
  app.require_subcommand(1);
  GlobalOptions global;
  // Without the options the library's defaults apply, which honour SWMAIL_REGISTRY and SWMAIL_WORK_DIR.
  app.add_option("--registry", global.registry, "Registry database file (env SWMAIL_REGISTRY)");
  app.add_option("--work-dir", global.workDir, "Work folder (env SWMAIL_WORK_DIR)");
  for (auto& [rank, setup] : Registry())
    setup(app, global);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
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
