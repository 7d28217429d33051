// The frame codec and the frame reader, without any socket.
#include "sync/sync_frame.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <span>

#include "support/sync_peer.hpp"
#include "swmail/error.hpp"

namespace swmail {
namespace {

// Checks byte-exact what the frame builder produces and what the frame reader makes of bytes
// arriving in pieces. Header writes the seven leading bytes by hand, three command bytes and a
// big-endian length, so expected frames do not depend on the builder under test. Pattern, Concat
// and Slice then shape payloads and arrivals from it. The reader tests feed those arrivals
// together with a connection state and check the returned status as well as what the reader still
// holds. A reader keeps its frame between feeds, so the order of feeds within a test matters.
ByteArray Header(const char* command, std::int32_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  return {static_cast<std::uint8_t>(command[0]), static_cast<std::uint8_t>(command[1]),
          static_cast<std::uint8_t>(command[2]), static_cast<std::uint8_t>(n >> 24),
          static_cast<std::uint8_t>(n >> 16),    static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// Neighbouring bytes differ and the sequence repeats only every 256 bytes (3, 10, 17 and so on),
// so a payload shifted by one byte or with two pieces swapped does not compare equal by accident.
ByteArray Pattern(std::size_t size) {
  ByteArray bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

ByteArray Concat(ByteArray a, const ByteArray& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using test::Frame;

// The range is half-open and unchecked: from must not exceed to, and to must not exceed the size.
ByteArray Slice(const ByteArray& bytes, std::size_t from, std::size_t to) {
  return ByteArray(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                   bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(BuildFrameTest, FrameBytesMatchTheWireLayout) {
  EXPECT_EQ(Frame("GET"), (ByteArray{0x47, 0x45, 0x54, 0, 0, 0, 0}));
  // The integer payload goes out most significant byte first, like the length before it, which
  // counts its four bytes.
  EXPECT_EQ(Frame("CLG", std::int32_t{0x12345678}),
            (ByteArray{0x43, 0x4C, 0x47, 0, 0, 0, 4, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(Frame("PUT", ByteArray{9, 8, 7}), (ByteArray{'P', 'U', 'T', 0, 0, 0, 3, 9, 8, 7}));
  EXPECT_EQ(Frame("RET", ByteArray{}), (ByteArray{'R', 'E', 'T', 0, 0, 0, 0}));
}

TEST(BuildFrameTest, ShortPayloadsAndLargePayloadsAreCopiedWhole) {
  // The sizes also exercise the length bytes: 1000 is 0x3E8 and fills two of them, 70000 is
  // 0x11170 and needs three.
  for (const std::size_t size : {1u, 2u, 3u, 4u, 1000u, 70000u}) {
    const ByteArray payload = Pattern(size);
    EXPECT_EQ(Frame("PUT", payload), Concat(Header("PUT", static_cast<std::int32_t>(size)), payload));
  }
}

TEST(BuildFrameTest, UnsupportedPayloadBuildsNothingAndShortCommandIsAnError) {
  ByteArray frame;
  // A payload type the builder does not handle is reported by a false result, not by an exception,
  // and the output array stays untouched.
  EXPECT_FALSE(BuildFrame("PUT", std::int16_t{5}, frame));
  EXPECT_FALSE(BuildFrame("PUT", std::string("text"), frame));
  EXPECT_FALSE(BuildFrame("PU", std::int16_t{5}, frame));  // the kind is judged before the command
  EXPECT_TRUE(frame.empty());
  try {
    // Empty is a supported payload kind, so the two-letter command is now what gets judged, and it
    // throws.
    BuildFrame("PU", Empty{}, frame);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), kErrInvalidArgument);
  }
  EXPECT_TRUE(frame.empty());
}

TEST(BuildFrameTest, PayloadsPastTheHeadersLengthAreRefusedNotCut) {
  // The header's length is signed 32-bit; a larger payload would be announced and copied short.
  constexpr auto kMax = static_cast<std::size_t>(INT32_MAX);
  EXPECT_EQ(FramePayloadLength(0), 0);
  EXPECT_EQ(FramePayloadLength(kMax), INT32_MAX);
  // The first value is one past the limit. The other two would turn into harmless-looking lengths
  // if merely cast to 32 bits: 1 << 32 becomes 0 and SIZE_MAX becomes -1.
  for (const std::size_t size : {kMax + 1, std::size_t{1} << 32, SIZE_MAX}) {
    SCOPED_TRACE(size);
    try {
      FramePayloadLength(size);
      FAIL() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), kErrOverflow);
      EXPECT_EQ(e.Description(), "The data is too large for one frame: " + std::to_string(size) +
                                     " bytes, at most 2147483647");
    }
  }
}

// One row of the rule: whether a command with this announced length is acceptable in this state,
// given as a plain number.
struct AcceptanceCase {
  const char* command;
  std::int32_t length;
  std::int32_t state;
  bool accepted;
};

// The rows pin exact, case-sensitive command names, a fixed length of 4 for CLG and RSP, and 0 for
// GET. PUT and RET pass even with a negative length, so they are limited here by state alone.
TEST(IsValidCommandTest, AcceptanceRule) {
  const AcceptanceCase cases[] = {
      {"CLG", 4, 2, true},  {"CLG", 5, 2, false}, {"CLG", 4, 3, false},  {"clg", 4, 2, false},
      {"RSP", 4, 3, true},  {"RSP", 4, 2, false}, {"RSP", 0, 3, false},  {"GET", 0, 4, true},
      {"GET", 0, 8, true},  {"GET", 1, 4, false}, {"GET", 0, 3, false},  {"PUT", 0, 4, true},
      {"PUT", -5, 5, true}, {"PUT", 9, 2, false}, {"RET", 100, 7, true}, {"RET", 100, 8, false},
      {"RET", -1, 7, true}, {"XYZ", 0, 4, false}, {"", 0, 4, false},     {"PUTS", 0, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.command << " " << c.length << " in state " << c.state);
    EXPECT_EQ(IsValidCommand(c.command, c.length, c.state), c.accepted);
  }
}

TEST(FrameReaderTest, PayloadSpreadOverArrivals) {
  FrameReader reader;
  const ByteArray payload = Pattern(1000);
  const ByteArray frame = Concat(Header("PUT", 1000), payload);
  // The first 100 bytes hold the 7-byte header and 93 payload bytes, leaving 907 for the second
  // arrival.
  EXPECT_EQ(reader.Feed(Slice(frame, 0, 100), enSyncState_Authenticated), FrameStatus::NeedMore);
  EXPECT_EQ(reader.Feed(Slice(frame, 100, frame.size()), enSyncState_Authenticated), FrameStatus::Complete);
  EXPECT_EQ(reader.Command(), "PUT");
  EXPECT_EQ(reader.Length(), 1000);
  EXPECT_EQ(reader.Payload(), payload);
}

// An owner that consumes the payload as it arrives releases it after each arrival: the reader still counts
// every byte, so the frame completes, and runs past its end, exactly where it would have otherwise.
TEST(FrameReaderTest, ReleasedPayloadStillCountsTowardsTheFrame) {
  const ByteArray payload = Pattern(1000);
  const ByteArray frame = Concat(Header("PUT", 1000), payload);
  FrameReader reader;
  ByteArray consumed;
  auto feed = [&](std::size_t from, std::size_t to) {
    const FrameStatus status = reader.Feed(Slice(frame, from, to), enSyncState_Authenticated);
    // The copy must come before the release, which empties the reader's payload.
    consumed.insert(consumed.end(), reader.Payload().begin(), reader.Payload().end());
    reader.ReleasePayload();
    return status;
  };
  EXPECT_EQ(feed(0, 300), FrameStatus::NeedMore);
  EXPECT_EQ(feed(300, 700), FrameStatus::NeedMore);
  // 700 bytes fed less the 7 of the header.
  EXPECT_EQ(reader.Received(), 693);
  // 693 received plus 307 remaining plus one extra makes 1001, past the announced 1000. This calls
  // Feed directly so that nothing is consumed from the refused arrival.
  EXPECT_EQ(reader.Feed(Concat(Slice(frame, 700, frame.size()), ByteArray{1}), enSyncState_Authenticated),
            FrameStatus::Overrun);
  EXPECT_EQ(reader.Received(), 693);
  // The refused arrival left the count at 693, so the same 307 bytes can be fed again and finish
  // the frame.
  EXPECT_EQ(feed(700, frame.size()), FrameStatus::Complete);
  EXPECT_EQ(reader.Received(), 1000);
  EXPECT_EQ(consumed, payload);
  reader.Reset();
  EXPECT_EQ(reader.Received(), 0);
}

TEST(FrameReaderTest, SameFrameWhereverThePayloadIsSplit) {
  const ByteArray payload = Pattern(300);
  const ByteArray frame = Concat(Header("RET", 300), payload);
  // Splits start at the header size because a first arrival shorter than a header is not
  // recognised.
  for (std::size_t first = kFrameHeaderSize; first <= frame.size(); ++first) {
    for (const std::size_t second : {std::size_t{1}, std::size_t{13}, frame.size()}) {
      FrameReader reader;
      std::size_t at = 0;
      FrameStatus status = FrameStatus::NeedMore;
      // The first piece has the length under test and later ones use second; frame.size() there
      // means the rest in one go, capped by the min below.
      for (std::size_t piece = first; at < frame.size(); piece = second) {
        // Checks the status of the previous feed, so completing early fails here before more bytes
        // are fed.
        ASSERT_EQ(status, FrameStatus::NeedMore) << "completed before the last arrival";
        const std::size_t end = std::min(frame.size(), at + piece);
        status = reader.Feed(Slice(frame, at, end), enSyncState_AwaitingReply);
        at = end;
      }
      ASSERT_EQ(status, FrameStatus::Complete) << "first arrival " << first << ", then " << second;
      ASSERT_EQ(reader.Payload(), payload);
    }
  }
}

TEST(FrameReaderTest, EmptyFramesCompleteWithTheirHeader) {
  FrameReader reader;
  EXPECT_EQ(reader.Feed(Header("GET", 0), enSyncState_Authenticated), FrameStatus::Complete);
  EXPECT_EQ(reader.Command(), "GET");
  EXPECT_TRUE(reader.Payload().empty());

  // A separate reader, since the first one still holds its finished frame.
  FrameReader put;
  EXPECT_EQ(put.Feed(Header("PUT", 0), enSyncState_Authenticated), FrameStatus::Complete);
}

struct RejectCase {
  const char* name;
  ByteArray arrival;
  std::int32_t state;
};

// Each case gets a fresh reader, and the state matters as much as the bytes: the PUT here is well
// formed but arrives while listening.
TEST(FrameReaderTest, UnrecognisedArrivalsLeaveTheReaderAsItWas) {
  const RejectCase cases[] = {
      {"five bytes", ByteArray{'C', 'L', 'G', 0, 0}, enSyncState_Listening},
      {"nothing at all", ByteArray{}, enSyncState_Listening},
      {"lower case", Concat(Header("clg", 4), ByteArray{1, 2, 3, 4}), enSyncState_Listening},
      {"CLG of length 5", Concat(Header("CLG", 5), ByteArray(5)), enSyncState_Listening},
      {"PUT before CLG", Concat(Header("PUT", 2), ByteArray{1, 2}), enSyncState_Listening},
      {"unknown command", Header("FOO", 0), enSyncState_Authenticated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    EXPECT_EQ(reader.Feed(c.arrival, c.state), FrameStatus::Unrecognised);
    EXPECT_FALSE(reader.FrameUnderWay());
    EXPECT_TRUE(reader.Payload().empty());
  }
}

TEST(FrameReaderTest, OverrunIsDroppedWholeAndKeepsThePartialFrame) {
  FrameReader reader;
  const ByteArray frame = Concat(Header("PUT", 10), Pattern(10));
  // Seven header bytes and five of the ten payload bytes, so the next arrival may bring at most
  // five more; it brings twelve.
  EXPECT_EQ(reader.Feed(Slice(frame, 0, 12), enSyncState_Authenticated), FrameStatus::NeedMore);
  // The rest of the frame plus the start of another one.
  EXPECT_EQ(reader.Feed(Concat(Slice(frame, 12, frame.size()), Header("GET", 0)), enSyncState_Authenticated),
            FrameStatus::Overrun);
  EXPECT_EQ(reader.Command(), "PUT");
  // Still only the five payload bytes of the first arrival: not even the part that would have
  // fitted was added.
  EXPECT_EQ(reader.Payload(), Slice(frame, 7, 12));
}

// Each arrival starts with a header that is acceptable in this state, so the refusal comes from
// the surplus bytes. With a length of -3 a single payload byte is already too many.
TEST(FrameReaderTest, OverrunCases) {
  struct Case {
    const char* name;
    ByteArray arrival;
  } cases[] = {
      {"header of an empty frame with trailing bytes", Concat(Header("GET", 0), ByteArray{1})},
      {"payload for a negative length", Concat(Header("PUT", -3), ByteArray{1})},
      {"two frames back to back", Concat(Concat(Header("PUT", 1), ByteArray{1}), Header("GET", 0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    EXPECT_EQ(reader.Feed(c.arrival, enSyncState_Authenticated), FrameStatus::Overrun);
    EXPECT_FALSE(reader.FrameUnderWay()) << "an overrun drops the whole arrival";
  }
}

TEST(FrameReaderTest, ACompleteFrameIsNotReportedAgainByAnOverrun) {
  FrameReader reader;
  EXPECT_EQ(reader.Feed(Concat(Header("RET", 2), ByteArray{5, 6}), enSyncState_AwaitingReply),
            FrameStatus::Complete);
  // The reader still holds the reply; one more byte overruns it and must not count as a second frame.
  EXPECT_EQ(reader.Feed(ByteArray{1}, enSyncState_AwaitingReply), FrameStatus::Overrun);
  EXPECT_EQ(reader.Payload(), (ByteArray{5, 6}));
  // Taking the payload empties it but leaves the command readable.
  EXPECT_EQ(reader.TakePayload(), (ByteArray{5, 6}));
  EXPECT_TRUE(reader.Payload().empty());
  EXPECT_EQ(reader.Command(), "RET");
}

TEST(FrameReaderTest, AHugeAnnouncedLengthReservesABoundedAmount) {
  FrameReader reader;
  EXPECT_EQ(reader.Feed(Concat(Header("PUT", 0x7FFFFFFF), ByteArray{1}), enSyncState_Authenticated),
            FrameStatus::NeedMore);
  // The header announces almost 2 GiB while one byte has arrived; the buffer may reserve no more
  // than 64 MiB on the strength of that announcement.
  EXPECT_LE(reader.Payload().capacity(), std::size_t{64} << 20);
  reader.Reset();
  EXPECT_FALSE(reader.FrameUnderWay());
  // Zero capacity shows that Reset gives the memory back, where clearing the array alone would
  // keep it.
  EXPECT_EQ(reader.Payload().capacity(), 0u);
}

}  // namespace
}  // namespace swmail
