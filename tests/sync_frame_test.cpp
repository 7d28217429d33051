#include "swmail/sync_frame.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "fake_frame_socket.hpp"
#include "swmail/error.hpp"

namespace swmail {
namespace {

using testing::FakeFrameSocket;

ByteArray Header(const char* command, std::int32_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  return {static_cast<std::uint8_t>(command[0]), static_cast<std::uint8_t>(command[1]),
          static_cast<std::uint8_t>(command[2]), static_cast<std::uint8_t>(n >> 24),
          static_cast<std::uint8_t>(n >> 16),    static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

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

TEST(SendFrameTest, FrameBytesMatchTheWireLayout) {
  FakeFrameSocket socket;
  SendFrame(socket, "GET");
  SendFrame(socket, "CLG", std::int32_t{0x12345678});
  SendFrame(socket, "PUT", ByteArray{9, 8, 7});
  SendFrame(socket, "RET", ByteArray{});
  ASSERT_EQ(socket.sent.size(), 4u);
  EXPECT_EQ(socket.sent[0], (ByteArray{0x47, 0x45, 0x54, 0, 0, 0, 0}));
  EXPECT_EQ(socket.sent[1], (ByteArray{0x43, 0x4C, 0x47, 0, 0, 0, 4, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(socket.sent[2], (ByteArray{'P', 'U', 'T', 0, 0, 0, 3, 9, 8, 7}));
  EXPECT_EQ(socket.sent[3], (ByteArray{'R', 'E', 'T', 0, 0, 0, 0}));
}

TEST(SendFrameTest, ShortPayloadsAndLargePayloadsAreCopiedWhole) {
  for (const std::size_t size : {1u, 2u, 3u, 4u, 1000u, 70000u}) {
    FakeFrameSocket socket;
    const ByteArray payload = Pattern(size);
    SendFrame(socket, "PUT", payload);
    ASSERT_EQ(socket.sent.size(), 1u);
    EXPECT_EQ(socket.sent[0], Concat(Header("PUT", static_cast<std::int32_t>(size)), payload));
  }
}

TEST(SendFrameTest, UnsupportedPayloadSendsNothingAndShortCommandIsAnError) {
  FakeFrameSocket socket;
  SendFrame(socket, "PUT", std::int16_t{5});
  SendFrame(socket, "PUT", std::string("text"));
  SendFrame(socket, "PU", std::int16_t{5});  // the kind is judged before the command
  EXPECT_TRUE(socket.sent.empty());
  try {
    SendFrame(socket, "PU");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), kErrInvalidArgument);
  }
  EXPECT_TRUE(socket.sent.empty());
}

TEST(SendFrameTest, PayloadsPastTheHeadersLengthAreRefusedNotCut) {
  // The header's length is signed 32-bit; a larger payload would be announced and copied short.
  constexpr auto kMax = static_cast<std::size_t>(INT32_MAX);
  EXPECT_EQ(FramePayloadLength(0), 0);
  EXPECT_EQ(FramePayloadLength(kMax), INT32_MAX);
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

struct AcceptanceCase {
  const char* command;
  std::int32_t length;
  std::int32_t state;
  bool accepted;
};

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

TEST(ReceiveFrameTest, PayloadSpreadOverArrivals) {
  FakeFrameSocket socket;
  ReceiveBuffer buffer;
  buffer.lngState = enSyncState_Authenticated;
  const ByteArray payload = Pattern(1000);
  const ByteArray frame = Concat(Header("PUT", 1000), payload);
  EXPECT_FALSE(ReceiveFrame(socket, buffer, socket.Arrive(ByteArray(frame.begin(), frame.begin() + 100))));
  EXPECT_TRUE(ReceiveFrame(socket, buffer, socket.Arrive(ByteArray(frame.begin() + 100, frame.end()))));
  EXPECT_EQ(buffer.strCommand, "PUT");
  EXPECT_EQ(buffer.lngLength, 1000);
  EXPECT_EQ(buffer.bytPayload, payload);
  EXPECT_EQ(socket.closes, 0);
}

TEST(ReceiveFrameTest, SameFrameWhereverThePayloadIsSplit) {
  const ByteArray payload = Pattern(300);
  const ByteArray frame = Concat(Header("RET", 300), payload);
  for (std::size_t first = kFrameHeaderSize; first <= frame.size(); ++first) {
    for (const std::size_t second : {std::size_t{1}, std::size_t{13}, frame.size()}) {
      FakeFrameSocket socket;
      ReceiveBuffer buffer;
      buffer.lngState = enSyncState_AwaitingReply;
      std::size_t at = 0;
      bool complete = false;
      for (std::size_t piece = first; at < frame.size(); piece = second) {
        ASSERT_FALSE(complete) << "completed before the last arrival";
        const std::size_t end = std::min(frame.size(), at + piece);
        complete =
            ReceiveFrame(socket, buffer, socket.Arrive(ByteArray(frame.begin() + at, frame.begin() + end)));
        at = end;
      }
      ASSERT_TRUE(complete) << "first arrival " << first << ", then " << second;
      ASSERT_EQ(buffer.bytPayload, payload);
    }
  }
}

TEST(ReceiveFrameTest, EmptyFramesCompleteWithTheirHeader) {
  FakeFrameSocket socket;
  ReceiveBuffer buffer;
  buffer.lngState = enSyncState_Authenticated;
  EXPECT_TRUE(ReceiveFrame(socket, buffer, socket.Arrive(Header("GET", 0))));
  EXPECT_EQ(buffer.strCommand, "GET");
  EXPECT_TRUE(buffer.bytPayload.empty());

  ReceiveBuffer put;
  put.lngState = enSyncState_Authenticated;
  EXPECT_TRUE(ReceiveFrame(socket, put, socket.Arrive(Header("PUT", 0))));
  EXPECT_EQ(socket.closes, 0);
}

struct RejectCase {
  const char* name;
  ByteArray arrival;
  std::int32_t state;
};

TEST(ReceiveFrameTest, UnrecognisedArrivalsCloseAndRaise8010) {
  const RejectCase cases[] = {
      {"five bytes", ByteArray{'C', 'L', 'G', 0, 0}, enSyncState_Listening},
      {"lower case", Concat(Header("clg", 4), ByteArray{1, 2, 3, 4}), enSyncState_Listening},
      {"CLG of length 5", Concat(Header("CLG", 5), ByteArray(5)), enSyncState_Listening},
      {"PUT before CLG", Concat(Header("PUT", 2), ByteArray{1, 2}), enSyncState_Listening},
      {"unknown command", Header("FOO", 0), enSyncState_Authenticated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFrameSocket socket;
    ReceiveBuffer buffer;
    buffer.lngState = c.state;
    try {
      ReceiveFrame(socket, buffer, socket.Arrive(c.arrival));
      ADD_FAILURE() << "expected error 8010";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), kErrUnrecognized);
      EXPECT_EQ(e.Source(), "ctlWinsock");
      EXPECT_EQ(e.Description(), "Unrecognized data received");
    }
    EXPECT_EQ(socket.closes, 1);
    EXPECT_EQ(socket.State(), 0);
    EXPECT_FALSE(buffer.FrameUnderWay());
    EXPECT_EQ(buffer.lngState, c.state);
  }
}

TEST(ReceiveFrameTest, OverrunClosesSilentlyAndKeepsThePartialFrame) {
  FakeFrameSocket socket;
  ReceiveBuffer buffer;
  buffer.lngState = enSyncState_Authenticated;
  const ByteArray frame = Concat(Header("PUT", 10), Pattern(10));
  EXPECT_FALSE(ReceiveFrame(socket, buffer, socket.Arrive(ByteArray(frame.begin(), frame.begin() + 12))));
  // The rest of the frame plus the start of another one.
  EXPECT_FALSE(ReceiveFrame(
      socket, buffer, socket.Arrive(Concat(ByteArray(frame.begin() + 12, frame.end()), Header("GET", 0)))));
  EXPECT_EQ(socket.closes, 1);
  EXPECT_EQ(buffer.strCommand, "PUT");
  EXPECT_EQ(buffer.bytPayload, (ByteArray(frame.begin() + 7, frame.begin() + 12)));
}

TEST(ReceiveFrameTest, OverrunCases) {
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
    FakeFrameSocket socket;
    ReceiveBuffer buffer;
    buffer.lngState = enSyncState_Authenticated;
    EXPECT_FALSE(ReceiveFrame(socket, buffer, socket.Arrive(c.arrival)));
    EXPECT_EQ(socket.closes, 1);
    EXPECT_FALSE(buffer.FrameUnderWay()) << "an overrun drops the whole arrival";
  }
}

TEST(ReceiveFrameTest, ACompleteFrameIsNotReportedAgainByAnOverrun) {
  FakeFrameSocket socket;
  ReceiveBuffer buffer;
  buffer.lngState = enSyncState_AwaitingReply;
  EXPECT_TRUE(ReceiveFrame(socket, buffer, socket.Arrive(Concat(Header("RET", 2), ByteArray{5, 6}))));
  // The record still holds the reply; one more byte overruns it and must not count as a second frame.
  EXPECT_FALSE(ReceiveFrame(socket, buffer, socket.Arrive(ByteArray{1})));
  EXPECT_EQ(buffer.bytPayload, (ByteArray{5, 6}));
}

TEST(ReceiveFrameTest, AHugeAnnouncedLengthReservesABoundedAmount) {
  FakeFrameSocket socket;
  ReceiveBuffer buffer;
  buffer.lngState = enSyncState_Authenticated;
  EXPECT_FALSE(ReceiveFrame(socket, buffer, socket.Arrive(Concat(Header("PUT", 0x7FFFFFFF), ByteArray{1}))));
  EXPECT_LE(buffer.bytPayload.capacity(), std::size_t{64} << 20);
  buffer.Reset();
  EXPECT_FALSE(buffer.FrameUnderWay());
  EXPECT_EQ(buffer.bytPayload.capacity(), 0u);
  EXPECT_EQ(buffer.lngState, enSyncState_Authenticated);
}

}  // namespace
}  // namespace swmail
