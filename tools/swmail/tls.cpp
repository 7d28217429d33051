// swmail tls fingerprint FILE: the pin of a certificate, for --tls-pin and --tls-client-pin.
#include "swmail/tls.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include "command.hpp"
#include "swmail/error.hpp"

namespace swmail::tool {
namespace {

// Any library Error while reading the certificate ends the command with kExitIo, whatever its
// number, and the fingerprint is the sole output on standard output.
const CommandRegistrar kRegisterTls(25, [](CLI::App& app, GlobalOptions&) {
  CLI::App* tls = app.add_subcommand("tls", "TLS helpers for the TCP sync");
  tls->require_subcommand(1);
  // Shared with the callback, because parsing fills the string after this function has returned
  // and a local would be gone by then.
  auto file = std::make_shared<std::string>();
  CLI::App* fingerprint =
      tls->add_subcommand("fingerprint", "Print the SHA-256 fingerprint (the pin) of a PEM certificate");
  fingerprint->add_option("FILE", *file, "The certificate (the first one of the file counts)")->required();
  fingerprint->callback([file] {
    try {
      std::printf("%s\n", CertificateFingerprint(*file).c_str());
    } catch (const Error& e) {
      throw ToolExit{kExitIo, e.Description()};
    }
  });
});

}  // namespace
}  // namespace swmail::tool
