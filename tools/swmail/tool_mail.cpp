#include "tool_mail.hpp"

#include <filesystem>
#include <iostream>

#include "swmail/host_registry.hpp"
#include "swmail/mail_program.hpp"

namespace swmail::tool {

std::filesystem::path ToolRegistryPath(const GlobalOptions& global) {
  return global.registry.empty() ? Registry::DefaultPath() : std::filesystem::path(global.registry);
}

std::unique_ptr<CMail> MakeToolMail(const GlobalOptions& global, const MailWaits& waits) {
  CMailEnvironment env;
  env.waits = waits;
  env.registry = std::make_shared<Registry>(ToolRegistryPath(global));
  if (!global.workDir.empty())
    env.workFolder = global.workDir;
  const std::string program =
      VariantToText(RegistryHostRegistry(*env.registry)
                        .ReadValue(kHkeyLocalMachine, kMapiAppsKey, kHostExecutableName, std::string()));
  auto mail = std::make_unique<CMail>(std::move(env));
  mail->SetSettings(
      std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, program)));
  if (!global.Quiet())
    mail->Listeners().OnStatusMsg = [](const std::string& text) { std::cerr << text << '\n'; };
  return mail;
}

std::string WithProgramsHint(CMail& mail, const std::string& text) {
  if (mail.CountEmailClientsInstalled() > 0)
    return text;
  constexpr const char* kHint = "no e-mail program is installed: add one with 'swmail programs add'";
  return text.empty() ? kHint : text + "\n" + kHint;
}

}  // namespace swmail::tool
