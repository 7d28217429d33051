/*
 * Lets one command take its options from a settings file, by way of CLI11's application-wide
 * config mechanism. The command's --config stores the path and passes it to the application's
 * hidden option; CLI11 then hands the file's stream to the formatter, which splits the text into
 * settings, checks each against the command's real options and returns them as config items. One
 * shared string carries the path from the option callbacks to the formatter, so it must be filled
 * before the file is parsed. Refusals leave as ToolExit with an exit code and a message.
 */
#include "config_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <memory>
#include <sstream>

#include "command.hpp"
#include "swmail/text.hpp"
#include "usage.hpp"

namespace swmail::tool {
namespace {

// A settings file is a few dozen short lines; anything this large is not one.
constexpr std::size_t kMaxSettingsFileSize = 1024 * 1024;

bool IsSettingName(const std::string& name) {
  // A line such as "= 5" gives the empty name; "--port = 5" gives the leading dash, refused
  // because names are written without dashes.
  if (name.empty() || name.front() == '-')
    return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  }
  return true;
}

std::string Where(const std::string& file, int line) {
  return file + ":" + std::to_string(line) + ": ";
}

// The settings of one file, turned into the command's options for CLI11, which applies each one only to an
// option the command line left unset.
class SettingsFileFormat final : public CLI::Config {
 public:
  SettingsFileFormat(CLI::App& command, std::shared_ptr<const std::string> path)
      : command_(command), path_(std::move(path)) {}

  std::string to_config(const CLI::App*, bool, bool, std::string) const override { return std::string(); }

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    // The hidden application option accepts --config too, so a file can arrive although this
    // command was not given; its settings would then have no command to go to.
    if (!command_.parsed()) {
      throw ToolExit{kExitUsage, "--config is an option of 'swmail " + command_.get_name() +
                                     "': give it after the command"};
    }
    // One byte above the limit is enough to tell: a file of 1048576 bytes passes, a longer one
    // fills all 1048577 and is refused without reading the rest.
    std::string text(kMaxSettingsFileSize + 1, '\0');
    input.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(input.gcount()));
    if (text.size() > kMaxSettingsFileSize)
      throw ToolExit{kExitUsage, "'" + *path_ + "' is too large for a settings file"};
    std::vector<CLI::ConfigItem> items;
    for (const Setting& setting : ParseSettings(text, *path_)) {
      Check(setting);
      CLI::ConfigItem item;
      // The parent name directs the item to the command's option instead of one of the application
      // itself.
      item.parents = {command_.get_name()};
      item.name = setting.name;
      // Check has let only a switch through without values, so "true" turns a flag on here and
      // cannot become some option's value.
      item.inputs = setting.values.empty() ? std::vector<std::string>{"true"} : setting.values;
      items.push_back(std::move(item));
    }
    return items;
  }

 private:
  void Check(const Setting& setting) const {
    const std::string where = Where(*path_, setting.lines.front());
    // These two count as unknown names, so a settings file can neither name another one nor ask
    // for help.
    const CLI::Option* option =
        setting.name == "config" || setting.name == "help" ? nullptr : FindOption(setting.name);
    if (option == nullptr) {
      const std::string near = ClosestWord(setting.name, SettingNames());
      throw ToolExit{kExitUsage, where + "'" + setting.name + "' is no setting of 'swmail " +
                                     command_.get_name() + "'" +
                                     (near.empty() ? std::string() : "; did you mean '" + near + "'?")};
    }
    const bool isSwitch = option->get_expected_max() == 0;
    if (isSwitch && !setting.values.empty())
      throw ToolExit{kExitUsage, where + "'" + setting.name + "' is a switch: write it alone on its line"};
    if (!isSwitch && setting.values.empty())
      throw ToolExit{kExitUsage, where + "'" + setting.name + "' needs a value: " + setting.name + " = ..."};
    if (setting.lines.size() > 1 && option->get_items_expected_max() <= 1) {
      throw ToolExit{kExitUsage, Where(*path_, setting.lines[1]) + "'" + setting.name +
                                     "' is set on more than one line (first on line " +
                                     std::to_string(setting.lines.front()) + ")"};
    }
    if ((setting.name == "client-id" || setting.name == "server-id") && ReadableByOthers()) {
      throw ToolExit{kExitUsage, where + "'" + *path_ +
                                     "' can be read by others: keep the identifiers in the owner-only "
                                     "file of ids-file, or make this file owner-only (chmod 600)"};
    }
  }

  const CLI::Option* FindOption(const std::string& name) const {
    for (const CLI::Option* option : command_.get_options()) {
      for (const std::string& longName : option->get_lnames()) {
        if (longName == name)
          return option;
      }
    }
    return nullptr;
  }

  std::vector<std::string> SettingNames() const {
    std::vector<std::string> names;
    for (const CLI::Option* option : command_.get_options()) {
      for (const std::string& longName : option->get_lnames()) {
        if (longName != "config" && longName != "help")
          names.push_back(longName);
      }
    }
    return names;
  }

  // Any group or other permission bit counts: 0640 & 077 leaves 040 and is refused, 0600 leaves 0.
  // A failing stat counts as readable, so doubt leads to refusal.
  bool ReadableByOthers() const {
    struct stat info {};
    return ::stat(path_->c_str(), &info) != 0 || (info.st_mode & 077) != 0;
  }

  CLI::App& command_;
  std::shared_ptr<const std::string> path_;
};

}  // namespace

std::string Trimmed(const std::string& text) {
  return std::string(TrimmedText(text));
}

std::vector<Setting> ParseSettings(const std::string& text, const std::string& file) {
  std::vector<Setting> settings;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    // Counted before blank lines and comments are skipped, so that messages give the line an
    // editor shows.
    ++number;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    line = Trimmed(line);
    if (line.empty() || line.front() == '#')
      continue;
    // The first '=' ends the name, so "subject = a=b" has the value "a=b". Without one, substr
    // takes the whole line as the name.
    const auto equals = line.find('=');
    const std::string name = Trimmed(line.substr(0, equals));
    if (!IsSettingName(name)) {
      throw ToolExit{kExitUsage,
                     Where(file, number) + "expected 'name = value' or a switch's name, got '" + line + "'"};
    }
    auto it =
        std::find_if(settings.begin(), settings.end(), [&](const Setting& s) { return s.name == name; });
    if (it == settings.end()) {
      settings.push_back(Setting{name, {}, {}});
      it = std::prev(settings.end());
    }
    // Recorded for a bare name as well, so lines is not empty in any returned setting and Check
    // may use its front.
    it->lines.push_back(number);
    if (equals == std::string::npos)
      continue;
    std::string value = Trimmed(line.substr(equals + 1));
    // The size test keeps a lone quote from counting as both ends. Trimming came first, so blanks
    // inside the quotes survive; a value that is empty after this step is refused, quoted or not.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.empty())
      throw ToolExit{kExitUsage, Where(file, number) + "'" + name + "' has no value"};
    it->values.push_back(std::move(value));
  }
  return settings;
}

void AddConfigFileOption(CLI::App& app, CLI::App& command) {
  auto path = std::make_shared<std::string>();
  const auto take = [path](const std::string& file) {
    if (::access(file.c_str(), R_OK) != 0)
      throw ToolExit{kExitIo, "cannot read the settings file '" + file + "': " + std::strerror(errno)};
    *path = file;
  };
  // CLI11 reads settings files only for the application as a whole: its own option stays hidden, and the
  // command's option hands the file to it.
  CLI::Option* whole = app.set_config("--config", "", "Settings file of 'swmail " + command.get_name() + "'");
  whole->group("")->each(take)->trigger_on_parse();
  // This replaces the formatter of the whole application, which is why only one command can have a
  // settings file.
  app.config_formatter(std::make_shared<SettingsFileFormat>(command, path));
  command
      .add_option_function<std::string>(
          "--config",
          [take, whole](const std::string& file) {
            // trigger_on_parse runs this while the command line is still being read, before CLI11
            // turns to settings files; an unreadable file ends the tool here with its errno text.
            take(file);
            whole->add_result(file);
          },
          "Settings file: one 'name = value' a line for the option --name value (a bare name for a "
          "switch, '#' for a comment); an option given on the command line wins")
      ->type_name("FILE")
      ->trigger_on_parse();
}

}  // namespace swmail::tool
