// Compression in pieces: frames the zstd library reads back, input split anywhere, and failures with the
// in-memory compressor's codes, found as the input arrives and before output past the cap is written.
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "swmail/compress.hpp"
#include "swmail/compress_stream.hpp"

namespace swmail {
namespace {

ByteArray Sales(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  ByteArray bytes;
  bytes.reserve(n + 64);
  while (bytes.size() < n) {
    const std::string line = "2026-12-" + std::to_string(10 + rng() % 14) + ",store " +
                             std::to_string(rng() % 40) + ",sku " + std::to_string(rng() % 5000) + "," +
                             std::to_string(rng() % 9 + 1) + "\n";
    bytes.insert(bytes.end(), line.begin(), line.end());
  }
  bytes.resize(n);
  return bytes;
}

/// Feeds `input` in pieces of `piece` bytes; the output collected so far, and whether every call succeeded.
template <class Feed>
bool FeedInPieces(const ByteArray& input, std::size_t piece, Feed&& feed) {
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::size_t n = std::min(piece, input.size() - at);
    if (!feed(std::span<const std::uint8_t>(input.data() + at, n)))
      return false;
  }
  return true;
}

ByteArray CompressInPieces(const ByteArray& input, std::size_t piece, std::int64_t contentSize,
                           std::int32_t workers = kWorkersPerCore) {
  CompressOptions options;
  options.workers = workers;
  StreamCompressor compressor(options, contentSize);
  ByteArray out;
  ByteArraySink sink(out);
  EXPECT_TRUE(FeedInPieces(input, piece, [&](auto bytes) { return compressor.Feed(bytes, sink); }));
  EXPECT_TRUE(compressor.Finish(sink));
  EXPECT_EQ(compressor.ResultCode(), 0);
  return out;
}

struct Decoded {
  bool ok;
  std::int32_t code;
  std::string text;
  ByteArray output;
};

Decoded DecompressInPieces(const ByteArray& input, std::size_t piece,
                           std::int64_t cap = kDefaultMaxOutputSize) {
  StreamDecompressor decompressor(cap);
  Decoded result{false, 0, {}, {}};
  ByteArraySink sink(result.output);
  result.ok = FeedInPieces(input, piece, [&](auto bytes) { return decompressor.Feed(bytes, sink); }) &&
              decompressor.Finish();
  result.code = decompressor.ResultCode();
  result.text = decompressor.ErrorText();
  EXPECT_EQ(decompressor.OutputSize(), result.output.size());
  return result;
}

TEST(CompressStream, RoundTripsWhereverTheInputIsSplit) {
  const ByteArray original = Sales(3 << 20, 1);
  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{65536}, std::size_t{4093}}) {
    for (const std::int32_t workers : {0, kWorkersPerCore}) {
      SCOPED_TRACE(std::to_string(piece) + " bytes a piece, workers " + std::to_string(workers));
      const ByteArray frame =
          CompressInPieces(original, piece, static_cast<std::int64_t>(original.size()), workers);
      // One standard frame with its content size and checksum.
      ZSTD_frameHeader header{};
      ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
      EXPECT_EQ(header.frameContentSize, original.size());
      EXPECT_EQ(header.checksumFlag, 1u);
      EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
      const Decoded back = DecompressInPieces(frame, piece / 3 + 1);
      EXPECT_TRUE(back.ok);
      EXPECT_EQ(back.output, original);
    }
  }
}

TEST(CompressStream, TheSameInputAndSettingsMakeTheSameFrame) {
  // Data by mail counts the parts of a compressed transfer in one run and posts them from a second one.
  ByteArray mixed = Sales(5 << 20, 4);
  std::mt19937 rng(5);
  for (std::size_t i = 1 << 20; i < (2 << 20); ++i)
    mixed[i] = static_cast<std::uint8_t>(rng());
  for (const std::int32_t workers : {0, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    const auto size = static_cast<std::int64_t>(mixed.size());
    const ByteArray first = CompressInPieces(mixed, std::size_t{1} << 20, size, workers);
    EXPECT_EQ(CompressInPieces(mixed, std::size_t{1} << 20, size, workers), first);
    EXPECT_EQ(CompressInPieces(mixed, 333333, size, workers), first) << "pieces of another size";
  }
}

TEST(CompressStream, SizeUnknownBeforehandAndEmptyInput) {
  const ByteArray original = Sales(200000, 2);
  const ByteArray frame = CompressInPieces(original, 7000, -1);
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(DecompressInPieces(frame, 1000).output, original);

  // No input at all still makes a frame, of no content, as the in-memory compressor does.
  const ByteArray empty = CompressInPieces({}, 1, 0);
  EXPECT_EQ(ZSTD_getFrameContentSize(empty.data(), empty.size()), 0u);
  const Decoded back = DecompressInPieces(empty, 1);
  EXPECT_TRUE(back.ok);
  EXPECT_TRUE(back.output.empty());
}

TEST(CompressStream, InputOfAnotherSizeThanAnnouncedFails) {
  const ByteArray original = Sales(100000, 3);
  StreamCompressor compressor({}, 100001);
  ByteArray out;
  ByteArraySink sink(out);
  EXPECT_TRUE(compressor.Feed(original, sink));
  EXPECT_FALSE(compressor.Finish(sink));
  EXPECT_EQ(compressor.ResultCode(), 11);
  EXPECT_EQ(compressor.ErrorText(), "Read or seek error");
  EXPECT_FALSE(compressor.Feed(original, sink));
}

// Concatenated frames decode one after the other, as with the in-memory compressor.
TEST(CompressStream, FramesOneAfterAnother) {
  const ByteArray a = Sales(50000, 4), b = Sales(70000, 5);
  ByteArray both = CompressInPieces(a, 50000, 50000);
  const ByteArray second = CompressInPieces(b, 70000, -1);
  both.insert(both.end(), second.begin(), second.end());
  ByteArray expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  const Decoded back = DecompressInPieces(both, 333);
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.output, expected);
}

TEST(CompressStream, DamagedOrOversizedInputFailsWithTheUnzipCodes) {
  const ByteArray original = Sales(300000, 6);
  const ByteArray sized = CompressInPieces(original, 300000, 300000);
  const ByteArray unsized = CompressInPieces(original, 300000, -1);
  ByteArray badChecksum = sized;
  badChecksum.back() ^= 0x5A;
  ByteArray badBlock = sized;
  badBlock[sized.size() / 2] ^= 0xFF;
  const ByteArray cut(sized.begin(), sized.begin() + static_cast<std::ptrdiff_t>(sized.size() - 10));
  ByteArray trailingGarbage = sized;
  trailingGarbage.insert(trailingGarbage.end(), {'n', 'o', 't', ' ', 'z', 's', 't', 'd'});
  const std::string text = "no compressed data here, only a line of text";
  struct Case {
    const char* what;
    ByteArray input;
    std::int64_t cap;
    std::int32_t code;
    const char* text;
    std::size_t mostWritten;  // output written before the failure showed, at most
  };
  constexpr std::int64_t kNoCap = kDefaultMaxOutputSize;
  const Case cases[] = {
      {"no input", {}, kNoCap, 2, "Unexpected end of zip file", 0},
      {"cut short", cut, kNoCap, 2, "Unexpected end of zip file", original.size()},
      {"not zstd", ByteArray(text.begin(), text.end()), kNoCap, 3, "Structure error in zip file", 0},
      {"damaged block", badBlock, kNoCap, 3, "Structure error in zip file", original.size()},
      {"wrong checksum", badChecksum, kNoCap, 39, "Crc error", original.size()},
      {"garbage after the frame", trailingGarbage, kNoCap, 3, "Structure error in zip file", original.size()},
      {"declared size over the cap", sized, 299999, 4, "Out of memory", 0},
      {"undeclared size over the cap", unsized, 100000, 4, "Out of memory", 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded back = DecompressInPieces(c.input, 4096, c.cap);
    EXPECT_FALSE(back.ok);
    EXPECT_EQ(back.code, c.code);
    EXPECT_EQ(back.text, c.text);
    EXPECT_LE(back.output.size(), c.mostWritten);
  }
}

}  // namespace
}  // namespace swmail
