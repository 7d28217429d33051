// The swmail tool's subcommand registry. Each source file of the tool registers its subcommands with a
// static `CommandRegistrar`; main() builds the application from them in the order of their rank.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace swmail::tool {

/// Exit codes of the tool, documented in `swmail --help`.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,    ///< the job failed (transport, compression, mail)
  kExitUsage = 2,      ///< bad command line
  kExitHandshake = 3,  ///< the peer refused our identity, or we refused its
  kExitTimeout = 4,    ///< the peer went silent past the deadline
  kExitIo = 5,         ///< a local file could not be read or written
};

/// Options shared by every subcommand.
struct GlobalOptions {
  std::string registry;  ///< --registry: the registry database (empty: default)
  std::string workDir;   ///< --work-dir: the work folder (empty: default)
};

using CommandSetup = std::function<void(CLI::App& app, GlobalOptions& global)>;

struct CommandRegistrar {
  CommandRegistrar(int rank, CommandSetup setup);
};

/// Thrown by a subcommand's callback to end the tool with a message on standard error and an exit code.
struct ToolExit {
  int code;
  std::string message;
};

}  // namespace swmail::tool
