/*
 * Exercises the services the library expects from its host: number conversion, e-mail settings,
 * message output, texts for registry values and waiting. Several tests hold the concrete object
 * through its interface type, so the calls take the same virtual path as the library's own. Each
 * test builds its own objects, and the expected failures are compared by error number.
 */
#include "swmail/host.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/errors.hpp"
#include "swmail/error.hpp"
#include "swmail/host_registry.hpp"
#include "swmail/waiter.hpp"

namespace swmail {
namespace {

using test::ErrorNumberOf;

// The form of a text is judged before its size: a long run of digits is an overflow, but the same
// run with an x at the end is a type mismatch. Outer blanks and a sign are accepted, inner blanks
// are not, and 1.5 is refused, not rounded.
TEST(HostConversion, ToIntegerTakesNumbersAndDecimalTextsInSixteenBits) {
  struct Case {
    Variant value;
    std::int16_t result;
    // Zero means the conversion succeeds; only then is the result compared.
    std::int32_t error;
  } cases[] = {
      {std::int32_t{12}, 12, 0},
      {std::int32_t{32767}, 32767, 0},
      {std::int32_t{-32768}, -32768, 0},
      {std::int16_t{-5}, -5, 0},
      {std::string("7"), 7, 0},
      {std::string("0032767"), 32767, 0},
      {std::string(" 42 "), 42, 0},
      {std::string("-32768"), -32768, 0},
      {std::string("+3"), 3, 0},
      {std::int32_t{32768}, 0, kErrOverflow},
      {std::int32_t{-32769}, 0, kErrOverflow},
      {std::string("32768"), 0, kErrOverflow},
      {std::string("99999999999999999999999"), 0, kErrOverflow},
      {std::string(""), 0, kErrTypeMismatch},
      {std::string("12a"), 0, kErrTypeMismatch},
      {std::string("-"), 0, kErrTypeMismatch},
      {std::string("1 2"), 0, kErrTypeMismatch},
      {std::string("99999999999999999999999x"), 0, kErrTypeMismatch},
      {Empty{}, 0, kErrTypeMismatch},
      {1.5, 0, kErrTypeMismatch},
  };
  StandardHostConversion conversion;
  for (const Case& c : cases) {
    std::int16_t result = 0;
    // The index printed on failure tells which type the variant holds, not its value.
    EXPECT_EQ(ErrorNumberOf([&] { result = conversion.ToInteger(c.value); }), c.error) << c.value.index();
    if (c.error == 0) {
      EXPECT_EQ(result, c.result);
    }
  }
  EXPECT_EQ(ThreadHostConversion().ToInteger(std::string("3")), 3);
}

TEST(HostSettings, EmailSettingsAreReadAtEachUse) {
  BasicHostSettings settings;
  HostSettings& host = settings;
  EXPECT_FALSE(host.EmailSettings()->UseDirectInternet());
  EXPECT_EQ(host.EmailSettings()->MailProgramName(), "");
  // Fetched before the change, so seeing the new value through it below proves that the object
  // reads the live settings and is no snapshot.
  auto held = host.EmailSettings();
  settings.Email().SetUseDirectInternet(true);
  settings.Email().SetMailProgramName("Local");
  EXPECT_TRUE(held->UseDirectInternet());
  EXPECT_EQ(host.EmailSettings()->MailProgramName(), "Local");
}

TEST(HostMessages, TheStreamObjectWritesOneLinePerText) {
  std::ostringstream out;
  StreamHostMessages messages(out);
  std::string text = "MAPI is not installed.";
  std::int32_t flags = 0;
  messages.ReportMessage(text, std::nullopt, flags, 2);
  EXPECT_EQ(out.str(), "MAPI is not installed.\n");
}

TEST(HostRegistry, VariantsBecomeTexts) {
  EXPECT_EQ(VariantToText(Empty{}), "");
  EXPECT_EQ(VariantToText(std::string("x")), "x");
  EXPECT_EQ(VariantToText(std::int32_t{-4}), "-4");
  EXPECT_EQ(VariantToText(true), "True");
  // A byte array has no text form and is an error, while an empty variant becomes an empty text.
  EXPECT_EQ(ErrorNumberOf([] { VariantToText(ByteArray{1}); }), kErrTypeMismatch);
}

TEST(Waiter, TheRecordingWaiterKeepsTheDurationsAndTheRealOneSleeps) {
  RecordingWaiter recording;
  Waiter& waiter = recording;
  const MailWaits waits;
  waiter.Sleep(waits.afterDataMail);
  waiter.Sleep(waits.afterFailedSignOn);
  EXPECT_EQ(recording.Waits(), (std::vector<std::int32_t>{3000, 500}));

  const auto start = std::chrono::steady_clock::now();
  DefaultWaiter().Sleep(20);
  // A negative duration must return without an error. Only the lower bound of the total is
  // checked, because a busy machine may sleep longer than asked.
  DefaultWaiter().Sleep(-5);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace swmail
