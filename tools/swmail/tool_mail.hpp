// The CMail through which the tool's mail jobs run.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "command.hpp"
#include "swmail/cmail.hpp"

namespace swmail::tool {

/// A text from a mail (a subject, a sender), safe to print on a terminal as one line: line breaks and tabs
/// are shown as a space, other control characters and the marks that turn the direction of the text as
/// '?'. Events keep the texts as they are.
std::string Printable(std::string_view text);

/// The registry database the global options name (the default one when none is given).
std::filesystem::path ToolRegistryPath(const GlobalOptions& global);

/// A CMail for the tool as host: the registry and work folder of the global options, and settings that name
/// the e-mail program chosen for the host (`programs use`), if any. Without one the session signs on to the
/// machine's default, and the choice is left unset: naming the default here would pin it for good. Status
/// texts go to standard error (`ShowStatus`), unless --quiet; so does, first, where to start when no e-mail
/// program is installed at all. `waits` sets the fixed waits of the mail operations.
/// `env` may carry settings of the job (size cap, set-aside time); its registry and work folder are set here.
std::unique_ptr<CMail> MakeToolMail(const GlobalOptions& global, const MailWaits& waits = {},
                                    CMailEnvironment env = {});

/// Shows a status text of a mail job on standard error as one printable line, unless the same text was
/// shown before: a failure is often both an error and a status, and is said once.
void ShowStatus(const std::string& text);

/// The closing message of a failed mail job: where to start when no e-mail program is installed at all
/// (unless it was said when the job began), then `text` (a failure of `mail`) unless a status shown
/// already said it; "" when both were said.
std::string WithProgramsHint(CMail& mail, const std::string& text);

}  // namespace swmail::tool
