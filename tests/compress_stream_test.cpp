// Compression in pieces: frames the zstd library reads back, input split anywhere, and failures with the
// in-memory compressor's codes, found as the input arrives and before output past the cap is written; and
// payloads of several independent frames, packed side by side and read back whole by every reader of ours
// (the streaming decompressor decodes them side by side), with the cap and the damage checks kept across
// the frames.
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "compress/detail/mem_engine.hpp"
#include "compress/detail/parallel_frames.hpp"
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

// --- payloads of several independent frames

/// `input` packed into frames of `frameBytes` input bytes each, without headroom.
ByteArray Packed(const ByteArray& input, std::size_t frameBytes, std::int32_t workers = 4) {
  ByteArray out;
  const compress::FramePacking packing{3, workers, 0, frameBytes};
  const auto read = [&input](std::uint64_t offset, std::span<std::uint8_t> into) {
    return std::span<const std::uint8_t>(input).subspan(static_cast<std::size_t>(offset), into.size());
  };
  EXPECT_EQ(compress::PackFrames(input.size(), read, packing, out), compress::kResultSuccess);
  return out;
}

Decoded InMemory(const ByteArray& input, std::int64_t cap = kDefaultMaxOutputSize) {
  CZipLibMemToMem unzip;
  unzip.SetZipMethod(enZipMemType_UnZip);
  unzip.SetMaxOutputSize(cap);
  Decoded result{false, 0, {}, {}};
  result.ok = unzip.Process(input, result.output);
  result.code = unzip.ResultCode();
  return result;
}

TEST(ParallelFrames, EachPieceIsAFrameWithItsSizeAndChecksumInOrder) {
  const ByteArray original = Sales((5 << 20) + 12345, 1);
  constexpr std::size_t kFrame = 1 << 20;
  for (const std::int32_t workers : {1, 3, kWorkersPerCore}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    const ByteArray packed = Packed(original, kFrame, workers);
    std::size_t at = 0, frames = 0;
    std::uint64_t content = 0;
    while (at < packed.size()) {
      ZSTD_frameHeader header{};
      ASSERT_EQ(ZSTD_getFrameHeader(&header, packed.data() + at, packed.size() - at), 0u);
      EXPECT_TRUE(header.checksumFlag);
      EXPECT_EQ(header.frameContentSize, std::min<std::uint64_t>(kFrame, original.size() - content));
      content += header.frameContentSize;
      const std::size_t size = ZSTD_findFrameCompressedSize(packed.data() + at, packed.size() - at);
      ASSERT_FALSE(ZSTD_isError(size));
      at += size;
      ++frames;
    }
    EXPECT_EQ(frames, 6u);
    EXPECT_EQ(content, original.size());
    // zstd itself reads the frames one after the other as one stream.
    ByteArray back(original.size());
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), packed.data(), packed.size()), original.size());
    EXPECT_EQ(back, original);
  }
}

TEST(ParallelFrames, HeadroomIsLeftBeforeTheFrames) {
  const ByteArray original = Sales(3 << 20, 2);
  ByteArray out;
  const auto read = [&original](std::uint64_t offset, std::span<std::uint8_t> into) {
    std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return std::span<const std::uint8_t>(into);
  };
  ASSERT_EQ(compress::PackFrames(original.size(), read, {3, 2, 7, 1 << 20}, out), compress::kResultSuccess);
  ASSERT_GT(out.size(), 7u);
  const ByteArray frames(out.begin() + 7, out.end());
  EXPECT_EQ(InMemory(frames).output, original);
}

TEST(ParallelFrames, AReadFailureEndsThePackingWithItsException) {
  const ByteArray original = Sales(4 << 20, 3);
  ByteArray out;
  const auto read = [](std::uint64_t offset, std::span<std::uint8_t> into) -> std::span<const std::uint8_t> {
    if (offset >= (2 << 20))
      throw std::runtime_error("the file shrank");
    return into;
  };
  EXPECT_THROW(compress::PackFrames(original.size(), read, {3, 3, 0, 1 << 20}, out), std::runtime_error);
}

// The streaming decompressor takes the frames after the first to its workers: wherever the input is split,
// the output comes whole and in order, and the in-memory decompressor reads the same payload.
TEST(ParallelFrames, EveryReaderTakesThePayloadWhole) {
  const ByteArray original = Sales((9 << 20) + 777, 4);
  // Frames of 512 KiB go to the workers; frames of 9 MiB and more, and a frame of no declared size, stream.
  ByteArray mixed = Packed(original, 512 << 10);
  const ByteArray large = Packed(original, 16 << 20);
  ByteArray unsized;
  {
    StreamCompressor compressor({}, -1);
    ByteArraySink sink(unsized);
    ASSERT_TRUE(compressor.Feed(original, sink) && compressor.Finish(sink));
  }
  mixed.insert(mixed.end(), large.begin(), large.end());
  mixed.insert(mixed.end(), unsized.begin(), unsized.end());
  const ByteArray small = Packed(original, 300 << 10);
  mixed.insert(mixed.end(), small.begin(), small.end());
  ByteArray expected;
  for (int i = 0; i < 4; ++i)
    expected.insert(expected.end(), original.begin(), original.end());

  for (const std::size_t piece :
       {std::size_t{1} << 30, std::size_t{1} << 20, std::size_t{65536}, std::size_t{4093}}) {
    SCOPED_TRACE(std::to_string(piece) + " bytes a piece");
    const Decoded streamed = DecompressInPieces(mixed, piece);
    EXPECT_TRUE(streamed.ok) << streamed.code;
    EXPECT_TRUE(streamed.output == expected);
  }
  const Decoded whole = InMemory(mixed);
  EXPECT_TRUE(whole.ok) << whole.code;
  EXPECT_TRUE(whole.output == expected);
}

// The cap holds for the frames in all, each of which is within it; a damaged or missing frame fails the
// payload with the code a single frame would give, and nothing of it or after it is written.
TEST(ParallelFrames, BoundsAndDamageHoldAcrossTheFrames) {
  const ByteArray original = Sales(6 << 20, 5);
  const ByteArray packed = Packed(original, 512 << 10);
  ByteArray damaged = packed;
  damaged[packed.size() / 2] ^= 0x5a;
  ByteArray truncated(packed.begin(), packed.end() - 1000);

  struct Case {
    const char* name;
    const ByteArray& input;
    std::int64_t cap;
    std::vector<std::int32_t> codes;  // what a single frame damaged so would give
  };
  const std::vector<Case> cases = {
      {"over the cap", packed, (4 << 20) + 1, {compress::kResultOutOfMemory}},
      {"a byte changed in a middle frame",
       damaged,
       kDefaultMaxOutputSize,
       {compress::kResultStructure, compress::kResultCrc}},
      {"the end missing", truncated, kDefaultMaxOutputSize, {compress::kResultUnexpectedEnd}},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1} << 30, std::size_t{65536}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(piece) + " bytes a piece");
      const Decoded streamed = DecompressInPieces(c.input, piece, c.cap);
      EXPECT_FALSE(streamed.ok);
      EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), streamed.code), c.codes.end()) << streamed.code;
      EXPECT_LE(streamed.output.size(),
                static_cast<std::uint64_t>(std::min<std::int64_t>(c.cap, original.size())));
      EXPECT_TRUE(std::equal(streamed.output.begin(), streamed.output.end(), original.begin()));
    }
    const Decoded whole = InMemory(c.input, c.cap);
    EXPECT_FALSE(whole.ok) << c.name;
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), whole.code), c.codes.end()) << c.name << whole.code;
  }
}

/// A sink that counts what it is given and keeps nothing.
class CountingSink final : public ByteSink {
 public:
  void Write(std::span<const std::uint8_t> bytes) override { written += bytes.size(); }
  std::uint64_t written = 0;
};

ByteArray ZstdFrame(const ByteArray& content) {
  ByteArray frame(ZSTD_compressBound(content.size()));
  const std::size_t size = ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(size);
  return frame;
}

// A hostile payload of very many frames in one piece costs time in proportion to its size: frames too small
// for the workers, frames for the workers followed by a large skippable frame. Each case would take hours if
// every frame moved the bytes after it.
TEST(ParallelFrames, ManyFramesInOnePieceCostTimeInProportion) {
  const ByteArray first = ZstdFrame(Sales(1000, 6));
  const ByteArray empty = ZstdFrame({});
  const ByteArray zeros = ZstdFrame(ByteArray(std::size_t{256} << 10, 0));
  ByteArray skippable = {0x50, 0x2a, 0x4d, 0x18, 0, 0, 0, 0};
  const std::uint32_t skipped = 24 << 20;
  for (int i = 0; i < 4; ++i)
    skippable[4 + i] = static_cast<std::uint8_t>(skipped >> (8 * i));
  skippable.resize(skippable.size() + skipped, 0);

  struct Case {
    const char* name;
    const ByteArray& frame;
    std::size_t count;
    const ByteArray& tail;
  };
  const ByteArray none;
  const std::vector<Case> cases = {
      {"empty frames", empty, 600000, none},
      {"frames for the workers before a skippable frame", zeros, 3000, skippable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteArray payload = first;
    payload.reserve(first.size() + c.frame.size() * c.count + c.tail.size());
    for (std::size_t i = 0; i < c.count; ++i)
      payload.insert(payload.end(), c.frame.begin(), c.frame.end());
    payload.insert(payload.end(), c.tail.begin(), c.tail.end());
    StreamDecompressor decompressor;
    CountingSink sink;
    EXPECT_TRUE(decompressor.Feed(payload, sink));
    EXPECT_TRUE(decompressor.Finish()) << decompressor.ResultCode();
    std::uint64_t content = 0;
    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader(&header, c.frame.data(), c.frame.size()), 0u);
    content = header.frameContentSize;
    EXPECT_EQ(sink.written, 1000 + content * c.count);
  }
}

// A frame for the workers that arrives in small pieces is looked through a bounded number of times, even
// when it is made of the smallest blocks there are: it would take minutes if each piece walked it from its
// start. This one declares 8 MiB but holds nothing and never ends.
TEST(ParallelFrames, AFrameArrivingInSmallPiecesIsNotWalkedForEachPiece) {
  const ByteArray first = ZstdFrame(Sales(1000, 7));
  // Magic, a descriptor for a single segment with a 4-byte content size, then empty raw blocks.
  ByteArray hostile = {0x28, 0xb5, 0x2f, 0xfd, 0xa0, 0, 0, 0x80, 0};
  const std::size_t blocks = (ZSTD_compressBound(8 << 20) + 4096) / 3;
  hostile.reserve(hostile.size() + 3 * blocks);
  for (std::size_t i = 0; i < blocks; ++i)
    hostile.insert(hostile.end(), {0, 0, 0});
  ByteArray payload = first;
  payload.insert(payload.end(), hostile.begin(), hostile.end());
  const Decoded back = DecompressInPieces(payload, 512);
  EXPECT_FALSE(back.ok);
  EXPECT_EQ(back.code, compress::kResultUnexpectedEnd);
  EXPECT_EQ(back.output.size(), 1000u);
}

// A sink that throws while frames are on the workers: the error reaches the caller of that call, every later
// call fails, and the decompressor stops its workers when it goes, wherever the sink gave up.
TEST(ParallelFrames, ASinkThatThrowsWhileWorkersRunFailsTheRest) {
  const ByteArray packed = Packed(Sales(6 << 20, 8), 512 << 10);
  class ThrowingSink final : public ByteSink {
   public:
    explicit ThrowingSink(std::size_t writes) : left_(writes) {}
    void Write(std::span<const std::uint8_t>) override {
      if (left_-- == 0)
        throw std::runtime_error("the disk is full");
    }

   private:
    std::size_t left_;
  };
  for (const std::size_t writes : {std::size_t{5}, std::size_t{9}}) {
    for (const std::size_t piece : {std::size_t{1} << 30, std::size_t{100000}}) {
      SCOPED_TRACE(std::to_string(writes) + " writes, " + std::to_string(piece) + " bytes a piece");
      StreamDecompressor decompressor;
      ThrowingSink sink(writes);
      bool threw = false;
      try {
        FeedInPieces(packed, piece, [&](auto bytes) { return decompressor.Feed(bytes, sink); });
        decompressor.Finish();
      } catch (const std::runtime_error&) {
        threw = true;
      }
      EXPECT_TRUE(threw);
      EXPECT_FALSE(decompressor.Feed(packed, sink));
      EXPECT_FALSE(decompressor.Finish());
      EXPECT_NE(decompressor.ResultCode(), 0);
    }
  }
}

// What the decoding jobs hold, under way and kept for reuse, stays within their budget (and one job more)
// whatever the order of large and small frames: buffers of large frames are not kept behind small ones.
TEST(ParallelFrames, DecodingJobsHoldNoMoreThanTheirBudget) {
  constexpr std::size_t kBudget = std::size_t{24} << 20;
  const ByteArray big = ZstdFrame(ByteArray(std::size_t{8} << 20, 1));
  const ByteArray small = ZstdFrame(ByteArray(std::size_t{256} << 10, 2));
  compress::FrameJobs jobs(4, kBudget);
  std::uint64_t delivered = 0;
  std::size_t mostHeld = 0;
  const compress::FrameJobs::Deliver deliver = [&](const compress::FrameJobs::Output& output) {
    EXPECT_EQ(output.result, compress::kResultSuccess);
    delivered += output.bytes.size();
  };
  const auto submit = [&](const ByteArray& frame, std::size_t content) {
    ByteArray copy = jobs.SpareFrame();
    copy.assign(frame.begin(), frame.end());
    jobs.Submit(std::move(copy), frame.size(), content, deliver);
    mostHeld = std::max(mostHeld, jobs.HeldBytes());
  };
  std::uint64_t expected = 0;
  for (std::size_t round = 0; round < 60; ++round) {
    submit(big, std::size_t{8} << 20);
    for (std::size_t i = round; i < 60; ++i)
      submit(small, std::size_t{256} << 10);
    expected += (std::size_t{8} << 20) + (60 - round) * (std::size_t{256} << 10);
    jobs.Collect(true, deliver);
    mostHeld = std::max(mostHeld, jobs.HeldBytes());
  }
  EXPECT_EQ(delivered, expected);
  EXPECT_LE(mostHeld, kBudget + (std::size_t{8} << 20) + big.size());
}

}  // namespace
}  // namespace swmail
