/*
 * Explains a command line that CLI11 rejected by naming the word that was not understood.
 * ExplainParseFailure finds the deepest recognised command, looks at the words the parser left
 * over and chooses an explanation; ClosestWord ranks the names known at that point by edit
 * distance to offer a suggestion. All of this reads the state that parsing leaves in the app, so
 * it must run after the parse, on the same object.
 */
#include "usage.hpp"

#include <algorithm>
#include <numeric>

#include "json.hpp"

namespace swmail::tool {
namespace {

// Edits that turn `a` into `b`, an adjacent swap counting as one.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`; row and
  // column 0 are distances from the empty text.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  std::iota(d[0].begin(), d[0].end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // For "lsit" and "list", i = 3 and j = 3 meet the swapped pair: d[1][1] + 1 gives 1, where
      // two single changes would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// "swmail programs list" for the deepest command that was recognised.
std::string CommandPath(const CLI::App* app) {
  std::string path;
  for (; app != nullptr; app = app->get_parent())
    path = path.empty() ? app->get_name() : app->get_name() + " " + path;
  return path;
}

const CLI::App* DeepestCommand(const CLI::App& app) {
  const CLI::App* current = &app;
  // Without an argument, get_subcommands gives the subcommands that were parsed, not those
  // defined.
  while (!current->get_subcommands().empty())
    current = current->get_subcommands().back();
  return current;
}

std::vector<std::string> OptionNames(const CLI::App* app) {
  std::vector<std::string> names;
  // Climbing to the root lets an option of a parent command be suggested too. The dashes are added
  // because CLI11 stores bare names, while the mistyped word still has its dashes.
  for (; app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* option : app->get_options()) {
      for (const std::string& name : option->get_lnames())
        names.push_back("--" + name);
      for (const std::string& name : option->get_snames())
        names.push_back("-" + name);
    }
  }
  return names;
}

std::vector<std::string> CommandNames(const CLI::App* app) {
  std::vector<std::string> names;
  // The filter that accepts everything yields all defined subcommands, whether or not they were on
  // the command line.
  for (const CLI::App* sub : const_cast<CLI::App*>(app)->get_subcommands([](CLI::App*) { return true; }))
    names.push_back(sub->get_name());
  return names;
}

std::string WithSuggestion(std::string text, const std::string& word, const std::vector<std::string>& names) {
  const std::string closest = ClosestWord(word, names);
  if (!closest.empty())
    text += "; did you mean '" + closest + "'?";
  return text;
}

}  // namespace

std::string ClosestWord(const std::string& word, const std::vector<std::string>& candidates) {
  const std::size_t allowed = std::max<std::size_t>(1, word.size() / 3);
  std::string best;
  // Starting one above the limit lets the strict comparison accept distances up to `allowed`; on a
  // tie the earlier candidate stays. A word of 6 characters allows 2 edits, one of 2 still allows
  // 1.
  std::size_t bestDistance = allowed + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = EditDistance(word, candidate);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

CLI::Validator Utf8Text() {
  return CLI::Validator(
      [](std::string& text) {
        // To CLI11 an empty result means the value is accepted; any other text is the error.
        return IsValidUtf8(text) ? std::string() : std::string("not valid UTF-8 text");
      },
      "UTF-8");
}

std::string ExplainParseFailure(const CLI::App& app) {
  const CLI::App* command = DeepestCommand(app);
  const std::vector<std::string> left = app.remaining(true);
  std::string text;
  const auto option = std::find_if(left.begin(), left.end(),
                                   [](const std::string& word) { return word.size() > 1 && word[0] == '-'; });
  // A lone "-" and an empty argument count as words, not as options.
  const auto word = std::find_if(left.begin(), left.end(),
                                 [](const std::string& w) { return w.empty() || w[0] != '-' || w == "-"; });
  const std::vector<std::string> commands = CommandNames(command);
  const bool needsCommand = !commands.empty() && command->get_subcommands().empty();
  // A wrong command name is reported before an unknown option, since the options that apply depend
  // on the command.
  if (needsCommand && word != left.end()) {
    text =
        WithSuggestion("'" + *word + "' is not a command of '" + CommandPath(command) + "'", *word, commands);
  } else if (option != left.end()) {
    // Drops an attached value: "--jsn=1" becomes "--jsn", one edit from "--json". Without '=' the
    // whole word is kept.
    const std::string name = option->substr(0, option->find('='));
    text = WithSuggestion("unknown option '" + name + "'", name, OptionNames(command));
  } else if (needsCommand) {
    std::string list;
    for (const std::string& name : commands)
      list += (list.empty() ? "" : ", ") + name;
    text = "'" + CommandPath(command) + "' needs a command: " + list;
  } else if (!left.empty()) {
    text = "unexpected argument '" + left.front() + "'";
  } else {
    // Nothing was left over and no command is lacking, so the caller has to use CLI11's message.
    return "";
  }
  return text + "\nRun '" + CommandPath(command) + " --help' for more information.";
}

}  // namespace swmail::tool
