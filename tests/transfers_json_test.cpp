// The transfers of data mails as text for programs: the state words and the JSON listing, and the JSON
// string form they are written with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "swmail/cmail.hpp"
#include "swmail/text.hpp"

namespace swmail {
namespace {

// Each row fills one transfer and expects one word, so the rows together fix which condition wins.
// Being delivered outranks both a missing part and mails that disagree, and being set aside
// outranks a missing part. A count of 0 gives "waiting" even with nothing listed as missing, since
// an empty missing list alone does not make a transfer complete.
TEST(TransfersJson, NamesTheStateOfEachTransfer) {
  struct Case {
    const char* what;
    bool delivered;
    bool consistent;
    std::int16_t count;
    std::vector<std::int16_t> missing;
    const char* state;
    // Rows that stop after the state take these defaults: not set aside, no problem.
    bool setAside = false;
    const char* problem = "";
  };
  const std::vector<Case> cases = {
      {"all parts there", false, true, 2, {}, "complete"},
      {"a part missing", false, true, 2, {2}, "waiting"},
      {"no part count", false, true, 0, {}, "waiting"},
      {"mails disagree on the count", false, false, 2, {}, "inconsistent"},
      {"delivered before, whatever else", true, false, 2, {1}, "delivered-before"},
      {"set aside", false, true, 2, {2}, "set-aside", true},
      {"cannot be joined", false, true, 2, {}, "unjoinable", false, "part 2 has no attachment"},
  };
  for (const Case& c : cases) {
    DataMailTransfer t;
    t.delivered = c.delivered;
    t.consistent = c.consistent;
    t.count = c.count;
    t.missing = c.missing;
    t.setAside = c.setAside;
    t.problem = c.problem;
    // Compares the characters; a plain equality check on C strings would compare pointers.
    EXPECT_STREQ(DataTransferState(t), c.state) << c.what;
  }
}

// The listing is compared as one whole string, so the order of the keys and the lack of spaces are
// part of what is checked.
TEST(TransfersJson, ListsEveryFieldAndStaysValidForAnyTextFromTheMails) {
  EXPECT_EQ(DataTransfersJson({}), "[]");

  DataMailTransfer waiting;
  waiting.senderField = "ID0008";
  waiting.version = "9\"\\\n\x01\xff";  // a subject's version may hold anything
  waiting.guid = "{88888888-8888-4888-8888-888888888888}";
  waiting.count = 3;
  waiting.parts = {1, 3};
  waiting.missing = {2};
  waiting.mails = 3;
  waiting.blocksSender = true;
  waiting.problem = "part 3 has no attachment";
  // With part 2 missing and a problem set as well, the state must still read "set-aside".
  waiting.setAside = true;
  // Not what the listing shows: "newest" carries the seconds (05:40:07), which only the time below
  // has.
  waiting.newestMailDate = "2026/12/24 05:40";
  waiting.newestMailTime = 1798090807;  // 2026-12-24T05:40:07Z
  DataMailTransfer complete;
  complete.senderField = "ID0042";
  complete.version = "7.5";
  complete.guid = "{42424242-4242-4242-8242-424242424242}";
  complete.count = 1;
  complete.parts = {1};
  complete.mails = 1;
  // Nothing is missing here, yet the state becomes "claimed" instead of "complete". The mail time
  // and problem left unset are written as null.
  complete.claimed = true;
  EXPECT_EQ(
      DataTransfersJson({waiting, complete}),
      "[{\"sender\":\"ID0008\",\"version\":\"9\\\"\\\\\\n\\u0001\\ufffd\","
      "\"guid\":\"{88888888-8888-4888-8888-888888888888}\",\"count\":3,\"parts\":[1,3],\"missing\":[2],"
      "\"mails\":3,\"state\":\"set-aside\",\"blocks_sender\":true,\"newest\":\"2026-12-24T05:40:07Z\","
      "\"problem\":\"part 3 has no attachment\",\"set_aside\":true,\"claimed\":false},"
      "{\"sender\":\"ID0042\",\"version\":\"7.5\",\"guid\":\"{42424242-4242-4242-8242-424242424242}\","
      "\"count\":1,\"parts\":[1],\"missing\":[],\"mails\":1,\"state\":\"claimed\","
      "\"blocks_sender\":false,\"newest\":null,\"problem\":null,\"set_aside\":false,\"claimed\":true}]");
}

TEST(TransfersJson, WritesTextsAsJsonStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"\"quoted\" \\", "\"\\\"quoted\\\" \\\\\""},
      {"\r\n\t\x1f\x7f", "\"\\r\\n\\t\\u001f\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7\""},  // kept
      {"\xc3", "\"\\ufffd\""},                        // cut short
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
  };
  for (const auto& [text, json] : cases) {
    EXPECT_EQ(JsonString(text), json) << text;
    // A text is valid exactly when its JSON has no replacement mark; this works because no valid
    // row contains U+FFFD itself. Escaped control characters such as 0x1f still count as valid.
    EXPECT_EQ(IsValidUtf8(text), json.find("\\ufffd") == std::string::npos) << text;
  }
}

}  // namespace
}  // namespace swmail
