// Help for a command line that did not parse: which word was not understood, and the nearest valid one.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace swmail::tool {

/// The candidate nearest to `word` when it is close enough to be a likely typo ("" when none is):
/// at most a third of the word's letters (and at least one) inserted, dropped, changed or swapped.
std::string ClosestWord(const std::string& word, const std::vector<std::string>& candidates);

/// Accepts only valid UTF-8, so that a text the library would refuse (an identifier, say) is a bad command
/// line before anything is opened or connected.
CLI::Validator Utf8Text();

/// After `app` failed to parse: a message naming the first unknown option, command or argument, with the
/// closest valid one suggested and the command whose help to read; "" when the failure is of another kind
/// (a missing or bad value), which CLI11's own message describes.
std::string ExplainParseFailure(const CLI::App& app);

}  // namespace swmail::tool
