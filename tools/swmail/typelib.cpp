// swmail typelib [--json]: the type library; swmail register / unregister: the automation classes in the
// registry's classes root.
#include "swmail/typelib.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "command.hpp"
#include "swmail/error.hpp"
#include "swmail/registration.hpp"
#include "swmail/registry.hpp"

namespace swmail::tool {
namespace {

// The shared library that belongs to this tool: beside it (in a build folder: src/), or in ../lib.
std::string DefaultLibraryPath() {
  std::error_code ec;
  // The link leads to the running executable itself, so the search depends neither on the current
  // folder nor on PATH.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path dir = self.parent_path();
    // The first existing candidate wins. For a tool at /opt/x/bin/swmail these are /opt/x/bin/src,
    // /opt/x/bin and /opt/x/lib, in that order.
    for (const auto& candidate : {dir / "src" / "libswmail.so.1", dir / "libswmail.so.1",
                                  dir.parent_path() / "lib" / "libswmail.so.1"}) {
      // With ec passed, a path that cannot be examined counts as absent and the loop goes on
      // instead of throwing.
      if (std::filesystem::exists(candidate, ec))
        return std::filesystem::weakly_canonical(candidate, ec).string();
    }
  }
  throw ToolExit{kExitIo, "cannot find libswmail.so.1 beside the tool; name it with --library"};
}

// Opens the registry for the duration of one job. An Error from the opening and one from the job
// are translated alike: kErrRegistry becomes kExitIo, any other number kExitFailure.
template <class Job>
void WithRegistry(const GlobalOptions& global, Job&& job) {
  try {
    Registry registry(global.registry.empty() ? Registry::DefaultPath()
                                              : std::filesystem::path(global.registry));
    job(registry);
  } catch (const Error& e) {
    throw ToolExit{e.Number() == kErrRegistry ? kExitIo : kExitFailure, e.Description()};
  }
}

const CommandRegistrar kRegisterTypelib(90, [](CLI::App& app, GlobalOptions& global) {
  CLI::App* typelib = app.add_subcommand(
      "typelib", "Print the type library: the classes, their members with dispatch identifiers, the events");
  auto json = std::make_shared<bool>(false);
  typelib->add_flag("--json", *json, "Print it as one JSON object");
  // The two forms differ in their ending: a newline is added to the JSON, while the IDL text is
  // printed as it comes.
  typelib->callback([json] { std::cout << (*json ? TypeLibraryJson() + "\n" : TypeLibraryIdl()); });

  CLI::App* reg = app.add_subcommand(
      "register", "Register the automation classes (SWMail.CSyncServer ...) in the registry's classes root");
  auto library = std::make_shared<std::string>();
  reg->add_option("--library", *library, "The shared library to register (default: the one beside the tool)");
  // The options are captured by reference, so the callback sees the values parsed later; the
  // GlobalOptions object must outlive the app.
  reg->callback([library, &global] {
    // Settled before the registry is opened, so a library that cannot be found ends the command
    // without touching the registry.
    const std::string path = library->empty() ? DefaultLibraryPath() : *library;
    WithRegistry(global, [&](Registry& registry) { RegisterServer(registry, path); });
    if (!global.Quiet())
      std::cerr << "registered " << TypeLibrary().classes.size() << " classes of " << path << "\n";
  });

  CLI::App* unreg =
      app.add_subcommand("unregister", "Remove the automation classes from the registry's classes root");
  unreg->callback([&global] {
    WithRegistry(global, [](Registry& registry) { UnregisterServer(registry); });
    // Reached only when the job succeeded, because WithRegistry throws on an Error.
    if (!global.Quiet())
      std::cerr << "unregistered the automation classes\n";
  });
});

}  // namespace
}  // namespace swmail::tool
