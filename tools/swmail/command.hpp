// The swmail tool's subcommand registry. Each source file of the tool registers its subcommands with a
// static `CommandRegistrar`; main() builds the application from them in the order of their rank.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "swmail/zip_mem.hpp"

namespace swmail::tool {

/// Exit codes of the tool, documented in `swmail --help`.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,    ///< the job failed (transport, compression, mail)
  kExitUsage = 2,      ///< bad command line
  kExitHandshake = 3,  ///< the peer refused our identity, or we refused its
  kExitTimeout = 4,    ///< the peer went silent past the deadline
  kExitIo = 5,         ///< a local file could not be read or written
  kExitNothing =
      6,  ///< nothing to collect: no complete transfer (mail retrieve), no such transfer (mail drop)
};

/// Options shared by every subcommand.
struct GlobalOptions {
  std::string registry;  ///< --registry: the registry database (empty: default)
  std::string workDir;   ///< --work-dir: the work folder (empty: default)
  int verbosity = 0;     ///< -q/--quiet: -1 (errors only); -v/--verbose: 1 (more detail); 0 otherwise

  /// Status and progress (always on standard error) are left out.
  bool Quiet() const noexcept { return verbosity < 0; }
  /// Detail beyond the usual status is shown.
  bool Verbose() const noexcept { return verbosity > 0; }
};

using CommandSetup = std::function<void(CLI::App& app, GlobalOptions& global)>;

struct CommandRegistrar {
  CommandRegistrar(int rank, CommandSetup setup);
};

/// Adds `--threads N` to `command`: the zstd workers that compress a large input (`workers` keeps
/// `kWorkersPerCore`, one per core, unless the option is given; 0 compresses on one thread).
inline void AddThreadsOption(CLI::App& command, std::int32_t& workers) {
  command
      .add_option("--threads", workers,
                  "zstd workers compressing a large input (default: one per core; 0: a single thread)")
      ->check(CLI::Range(0, 256));
}

/// Thrown by a subcommand's callback to end the tool with a message on standard error and an exit code.
struct ToolExit {
  int code;
  std::string message;
};

}  // namespace swmail::tool
