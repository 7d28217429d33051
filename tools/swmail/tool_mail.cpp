/*
 * Builds the CMail that the tool's mail jobs run through and keeps what they write to standard
 * error printable and free of repeats. MakeToolMail prepares the environment, connects ShowStatus
 * and gives the hint about missing programs; WithProgramsHint later composes the closing message
 * from whatever is still unsaid. Both depend on one record, kept for the whole process, of the
 * statuses and the hint already shown.
 */
#include "tool_mail.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

#include "swmail/host_registry.hpp"
#include "swmail/mail_program.hpp"

namespace swmail::tool {

std::filesystem::path ToolRegistryPath(const GlobalOptions& global) {
  return global.registry.empty() ? Registry::DefaultPath() : std::filesystem::path(global.registry);
}

std::string Printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Past the end the lookahead bytes are 0, which matches none of the sequences below, so a text
    // cut in the middle of a character is still read within its bounds.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (c == '\r' && next == '\n') {
      shown += ' ';  // a line break inside one status line
      i += 1;
    } else if (c == '\r' || c == '\n' || c == '\t') {
      shown += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      shown += '?';
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // C1 controls
      shown += '?';
      // The ranges are U+200E to U+200F and U+202A to U+202E (E2 80 ..), and U+2066 to U+2069 (E2
      // 81 ..).
      i += 1;
    } else if (c == 0xE2 &&
               ((next == 0x80 && ((third >= 0x8E && third <= 0x8F) || (third >= 0xAA && third <= 0xAE))) ||
                (next == 0x81 && third >= 0xA6 && third <= 0xA9))) {
      shown += '?';  // the marks and overrides that turn the direction of the text
      i += 2;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

namespace {

constexpr const char* kProgramsHint = "no e-mail program is installed: add one with 'swmail programs add'";

// What this run of the tool has shown: one job a process.
struct Shown {
  std::set<std::string> statuses;
  bool programsHint = false;
};

Shown& ShownSoFar() {
  static Shown shown;
  return shown;
}

bool NoProgramInstalled(CMail& mail) {
  return mail.CountEmailClientsInstalled() == 0;
}

// Whether a status shown so far said `text` already, as it was or within a longer text.
bool SaidInAStatus(const std::string& text) {
  // The record holds raw texts, so both sides are made printable before the search; otherwise a
  // differing line break would hide a match.
  const std::string line = Printable(text);
  const auto& shown = ShownSoFar().statuses;
  return std::any_of(shown.begin(), shown.end(), [&](const std::string& status) {
    return Printable(status).find(line) != std::string::npos;
  });
}

}  // namespace

void ShowStatus(const std::string& text) {
  if (ShownSoFar().statuses.insert(text).second)
    std::cerr << Printable(text) << '\n';
}

std::unique_ptr<CMail> MakeToolMail(const GlobalOptions& global, const MailWaits& waits,
                                    CMailEnvironment env) {
  env.waits = waits;
  env.registry = std::make_shared<Registry>(ToolRegistryPath(global));
  if (!global.workDir.empty())
    env.workFolder = global.workDir;
  // Read before env is moved into the CMail below, since the move takes the registry pointer with
  // it.
  const std::string program =
      VariantToText(RegistryHostRegistry(*env.registry)
                        .ReadValue(kHkeyLocalMachine, kMapiAppsKey, kHostExecutableName, std::string()));
  auto mail = std::make_unique<CMail>(std::move(env));
  mail->SetSettings(
      std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, program)));
  // Under --quiet the hint is neither printed nor marked as shown, so WithProgramsHint can still
  // put it into the closing message.
  if (!global.Quiet()) {
    mail->Listeners().OnStatusMsg = &ShowStatus;
    if (!ShownSoFar().programsHint && NoProgramInstalled(*mail)) {
      std::cerr << "swmail: " << kProgramsHint << '\n';
      ShownSoFar().programsHint = true;
    }
  }
  return mail;
}

std::string WithProgramsHint(CMail& mail, const std::string& text) {
  std::string message;
  if (!ShownSoFar().programsHint && NoProgramInstalled(mail))
    message = kProgramsHint;
  if (!text.empty() && !SaidInAStatus(text))
    message += (message.empty() ? "" : "\n") + text;
  return message;
}

}  // namespace swmail::tool
