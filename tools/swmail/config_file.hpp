// Settings files: a command's options read from a file, so that a service needs no long command line.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace swmail::tool {

/// One setting of a settings file: the option's long name (without "--"), its values in the order of the
/// file's lines (none for a bare switch), and the numbers of the lines that set it.
struct Setting {
  std::string name;
  std::vector<std::string> values;
  std::vector<int> lines;
};

/// `text` without the spaces and tabs at its ends.
std::string Trimmed(const std::string& text);

/// Reads the lines of a settings file: `name = value` (spaces around the name and the value do not count;
/// a value in double quotes keeps what is inside them), a bare `name` for a switch, blank lines and lines
/// starting with '#' aside. The lines of one name are gathered into one setting, in the order of the file.
/// A line that is none of these throws a ToolExit (exit 2) naming `file` and the line.
std::vector<Setting> ParseSettings(const std::string& text, const std::string& file);

/// Gives `command` (a command of `app`) the option `--config FILE`: every setting of the file becomes the
/// command's option of the same name (`port = 7500` is `--port 7500`, a bare `tls` is `--tls`); an option
/// given on the command line wins over the file's. Unknown names, a value given to a switch or missing for
/// an option, and a single option set twice are refused (exit 2) with the file and line; an unreadable file
/// is exit 5. The identifiers (client-id, server-id) are refused in a file that others may read: they belong
/// in the owner-only --ids-file. One command of an application may have it.
void AddConfigFileOption(CLI::App& app, CLI::App& command);

}  // namespace swmail::tool
