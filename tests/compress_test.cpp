// Compression with the zstd engines: round trips, the `zstd` command in both directions, damaged input, the
// output cap, and CompressBytes' errors.
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "compress/detail/mem_engine.hpp"
#include "support/temp_folder.hpp"
#include "support/test_data.hpp"
#include "swmail/compress.hpp"
#include "swmail/error.hpp"
#include "swmail/zip_mem.hpp"

namespace swmail {
namespace {

namespace fs = std::filesystem;

using test::RandomBytes;

// Draws words from a small fixed table, so the result has plenty of repetition for zstd to shrink.
// The standard fixes the output sequence of std::mt19937, so the same n and seed give the same
// bytes in any run; a test further down relies on this by generating its input a second time to
// compare.
ByteArray TextLike(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"stock ", "invoice ", "till ", "branch ",
                                       "price ", "order ",   "\n",    "42 "};
  std::mt19937 rng(seed);
  ByteArray bytes;
  // The loop stops at the first word that reaches n, and the longest word has 8 characters, so the
  // array grows to n + 7 at most and never reallocates.
  bytes.reserve(n + 16);
  while (bytes.size() < n) {
    const std::string word = kWords[rng() % 8];
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  // Cuts off what the last word added beyond n, so the text may end in the middle of a word.
  bytes.resize(n);
  return bytes;
}

/// Runs Process in one direction on a copy of `data`; returns whether it succeeded.
bool RunZip(std::int32_t method, ByteArray& data, std::int64_t cap = kDefaultMaxOutputSize,
            std::string* errorText = nullptr) {
  // A new object for each call, so neither a cap nor an error text carries over from one run to
  // the next.
  CZipLibMemToMem zip;
  zip.SetZipMethod(method);
  zip.SetMaxOutputSize(cap);
  const bool ok = zip.Process(data);
  // The text is copied after a success too; callers that pass no string skip this.
  if (errorText)
    *errorText = zip.ErrorText();
  return ok;
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do not
// compile in a function that returns one. If the run fails, the test is marked failed but carries
// on with whatever `packed` holds.
ByteArray Compressed(const ByteArray& data) {
  ByteArray packed = data;
  EXPECT_TRUE(RunZip(enZipMemType_Zip, packed));
  return packed;
}

using test::TempFolder;

// The stream is closed when it goes out of scope on return, so a command started afterwards finds
// the complete file.
void WriteFile(const fs::path& path, const ByteArray& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The stream buffer iterators take the bytes raw, without skipping white space. A file that cannot
// be opened reads as empty, so a test that expects an empty file leans on Shell having checked the
// command that wrote it.
ByteArray ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteArray((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Needs a POSIX shell, and callers put paths in single quotes so that spaces survive. ASSERT_EQ
// returns from this helper and not from the test, so after a failed command the test goes on,
// already marked failed. For a pipeline the status is that of its last command.
void Shell(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(Compress, RoundTripsOfManySizesAndKinds) {
  struct Case {
    const char* what;
    ByteArray data;
  };
  const std::vector<Case> cases = {
      {"one byte", {0x5A}},
      {"text", TextLike(1 << 20, 1)},
      {"random", RandomBytes(300000, 2)},
      {"zeros past several transfer buffers", ByteArray(5 << 20, 0)},
      {"one block plus one", RandomBytes((128 << 10) + 1, 3)},
      {"exactly a power of two", TextLike(4 << 20, 4)},
      {"past the first gathering reservation", TextLike((65 << 20) + 3, 5)},
      // The engines keep one block of 4 MiB + 64 KiB per thread: inputs and outputs on either side of it.
      {"filling the kept block less one", TextLike((4 << 20) + (64 << 10) - 1, 11)},
      {"filling the kept block", ByteArray((4 << 20) + (64 << 10), 0x33)},
      {"one past the kept block", RandomBytes((4 << 20) + (64 << 10) + 1, 12)},
  };
  // The sizes around the kept block are 4259839, 4259840 and 4259841 bytes, since 4 MiB + 64 KiB
  // is 4194304 + 65536. Text, one repeated byte and random data make the compressed side small in
  // some cases and about as large as the input in others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // RunZip works in place, so it gets a copy and the case keeps the original for the final
    // comparison.
    ByteArray data = c.data;
    ASSERT_TRUE(RunZip(enZipMemType_Zip, data));
    ZSTD_frameHeader header{};
    // Zero means the header was decoded completely; a header cut short gives the number of bytes
    // needed and a bad one gives an error code, so this one check covers both.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, data.data(), data.size()), 0u);
    EXPECT_EQ(header.frameContentSize, c.data.size());
    EXPECT_EQ(header.checksumFlag, 1u);
    ASSERT_TRUE(RunZip(enZipMemType_UnZip, data));
    EXPECT_EQ(data, c.data);
  }
}

// At this level empty input still produces a real frame, unlike CompressBytes, which hands empty
// input back as it is.
TEST(Compress, EmptyInputGivesAnEmptyFrameAndUnzipOfNothingFails) {
  ByteArray data;
  ASSERT_TRUE(RunZip(enZipMemType_Zip, data));
  EXPECT_FALSE(data.empty());
  // zstd reports an unknown size and an error as its two largest values, so 0 here means that the
  // frame itself declares a length of zero.
  EXPECT_EQ(ZSTD_getFrameContentSize(data.data(), data.size()), 0u);
  ASSERT_TRUE(RunZip(enZipMemType_UnZip, data));
  EXPECT_TRUE(data.empty());

  std::string text;
  // `data` is empty from the unzip just before, so this run gets no bytes at all and is reported
  // like a truncated frame.
  EXPECT_FALSE(RunZip(enZipMemType_UnZip, data, kDefaultMaxOutputSize, &text));
  EXPECT_EQ(text, "Unexpected end of zip file");
}

// Needs the `zstd` command on the search path.
TEST(Compress, ZstdCommandReadsOurFramesAndWeReadItsOwn) {
  TempFolder dir;
  const ByteArray original = TextLike(700000, 6);
  // Ours -> zstd.
  WriteFile(dir / "ours.zst", Compressed(original));
  Shell("zstd -q -d -c '" + (dir / "ours.zst").string() + "' > '" + (dir / "ours.out").string() + "'");
  EXPECT_EQ(ReadFile(dir / "ours.out"), original);
  ByteArray empty;
  ASSERT_TRUE(RunZip(enZipMemType_Zip, empty));
  WriteFile(dir / "empty.zst", empty);
  Shell("zstd -q -d -c '" + (dir / "empty.zst").string() + "' > '" + (dir / "empty.out").string() + "'");
  EXPECT_TRUE(ReadFile(dir / "empty.out").empty());

  // zstd -> ours: from a file (content size in the frame), from a pipe (no content size), at a high level,
  // and two frames one after the other.
  WriteFile(dir / "in", original);
  const std::string in = "'" + (dir / "in").string() + "'";
  Shell("zstd -q -c " + in + " > '" + (dir / "file.zst").string() + "'");
  Shell("cat " + in + " | zstd -q -c > '" + (dir / "pipe.zst").string() + "'");
  Shell("zstd -q -19 -c " + in + " > '" + (dir / "high.zst").string() + "'");
  Shell("cat '" + (dir / "file.zst").string() + "' '" + (dir / "pipe.zst").string() + "' > '" +
        (dir / "two.zst").string() + "'");
  // The first of the two joined frames declares 700000 bytes and the second declares nothing, so
  // the decoder may neither stop at the first frame's end nor take its size for the total, which
  // is 1400000.
  ByteArray twice = original;
  twice.insert(twice.end(), original.begin(), original.end());
  for (const auto& [name, expected] : std::vector<std::pair<std::string, ByteArray>>{
           {"file.zst", original}, {"pipe.zst", original}, {"high.zst", original}, {"two.zst", twice}}) {
    SCOPED_TRACE(name);
    ByteArray data = ReadFile(dir / name);
    ASSERT_TRUE(RunZip(enZipMemType_UnZip, data));
    EXPECT_EQ(data, expected);
  }
}

// The input is random so that zstd cannot shrink it and stores its blocks raw. A bit flipped
// inside such a block still decodes without complaint, so the checksum is what catches it; in
// compressed text the same change could break the block structure and give another error.
TEST(Compress, DamagedInputFailsWithATableTextAndLeavesTheBytes) {
  const ByteArray original = RandomBytes(200000, 7);
  const ByteArray good = Compressed(original);
  // `keep` must not exceed the size of `good`, or the iterator would run past its end.
  auto truncated = [&](std::size_t keep) { return ByteArray(good.begin(), good.begin() + keep); };
  auto flipped = [&](std::size_t at) {
    ByteArray bytes = good;
    // XOR with a nonzero mask changes the byte whatever its value, so the damage is real at any
    // position.
    bytes[at] ^= 0x40;
    return bytes;
  };
  // After a complete frame the decoder expects either the end or another frame, and 1, 2, 3, 4 is
  // no zstd magic number.
  ByteArray trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  const std::string notZstd = "these are plainly not compressed bytes";

  struct Case {
    const char* what;
    ByteArray data;
    const char* text;
  };
  // The magic number is the first 4 bytes and the checksum the last 4. Keeping size - 4 therefore
  // drops the checksum exactly, size - 1 leaves three of its bytes, and a flip at size - 2 alters
  // the stored checksum while the content stays intact.
  const std::vector<Case> cases = {
      {"magic number only", truncated(4), "Unexpected end of zip file"},
      {"cut inside the header", truncated(5), "Unexpected end of zip file"},
      {"cut in the middle", truncated(good.size() / 2), "Unexpected end of zip file"},
      {"cut before the checksum", truncated(good.size() - 4), "Unexpected end of zip file"},
      {"cut inside the checksum", truncated(good.size() - 1), "Unexpected end of zip file"},
      {"not zstd data", ByteArray(notZstd.begin(), notZstd.end()), "Structure error in zip file"},
      {"bad magic number", flipped(0), "Structure error in zip file"},
      {"trailing garbage", trailing, "Structure error in zip file"},
      {"checksum altered", flipped(good.size() - 2), "Crc error"},
      {"stored block altered", flipped(good.size() / 2), "Crc error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteArray data = c.data;
    std::string text;
    EXPECT_FALSE(RunZip(enZipMemType_UnZip, data, kDefaultMaxOutputSize, &text));
    EXPECT_EQ(text, c.text);
    // A failed run must leave the caller's buffer as it was, even when part of the content had
    // already been decoded.
    EXPECT_EQ(data, c.data);
  }
}

TEST(Compress, OutputCapIsEnforced) {
  const ByteArray original = TextLike(1 << 20, 8);
  TempFolder dir;
  WriteFile(dir / "in", original);
  // zstd reads from a pipe here, so it cannot know the length in advance and leaves the content
  // size out of the frame.
  Shell("cat '" + (dir / "in").string() + "' | zstd -q -c > '" + (dir / "pipe.zst").string() + "'");
  struct Case {
    const char* what;
    ByteArray frame;
  };
  // With the content size declared the cap is judged up front; without it, while the output grows.
  const std::vector<Case> cases = {{"declared size", Compressed(original)},
                                   {"undeclared size", ReadFile(dir / "pipe.zst")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The content is 1048576 bytes, so the last cap, 1048575, is one byte short. A cap of 0 allows
    // no output; it does not mean unlimited.
    for (const std::int64_t cap : {std::int64_t{0}, std::int64_t{1000}, std::int64_t{(1 << 20) - 1}}) {
      ByteArray data = c.frame;
      std::string text;
      EXPECT_FALSE(RunZip(enZipMemType_UnZip, data, cap, &text)) << cap;
      EXPECT_EQ(text, "Out of memory");
      EXPECT_EQ(data, c.frame);
    }
    ByteArray data = c.frame;
    // The cap is inclusive: content of exactly 1048576 bytes passes with a cap of the same number.
    ASSERT_TRUE(RunZip(enZipMemType_UnZip, data, 1 << 20));
    EXPECT_EQ(data, original);
  }
}

// The owner's side of an engine run that throws `failure` at its first request of kind `failAt`.
class FailingOwner final : public compress::MemCallbackSink {
 public:
  // Keeps a reference to `input`, which must outlive this object.
  FailingOwner(const ByteArray& input, std::int32_t failAt, std::function<void()> failure)
      : input_(input), failAt_(failAt), failure_(std::move(failure)) {}
  void MemToMemCallback(std::int32_t requestKind, std::span<std::uint8_t> buffer, std::int32_t& byteCount,
                        std::int64_t inputPosition, std::int64_t outputPosition,
                        std::int32_t& replyStatus) override {
    // If `failure_` returns instead of throwing, the request is served normally below, so an empty
    // function turns this class into an ordinary working owner.
    if (requestKind == failAt_)
      failure_();
    compress::ServeMemCallback(input_, result_, requestKind, buffer, byteCount, inputPosition, outputPosition,
                               replyStatus);
  }
  void ExpectOutputSize(std::int64_t) override {}

 private:
  const ByteArray& input_;
  ByteArray result_;
  std::int32_t failAt_;
  std::function<void()> failure_;
};

TEST(Compress, AFailureInTheOwnersCallbackLeavesTheEngineAsItCame) {
  // Memory running out in the owner's callback (while it grows its result, say) is the owner's failure, not
  // the engine's "Out of memory" code: it leaves the run unchanged, as any other error of the owner does.
  const ByteArray plain = TextLike(300000, 11);
  const ByteArray packed = Compressed(plain);
  const compress::EngineSettings settings{kDefaultMaxOutputSize, kDefaultCompressionLevel, kWorkersPerCore};
  for (const bool zip : {true, false}) {
    for (const std::int32_t failAt : {compress::kRequestInput, compress::kRequestOutput}) {
      SCOPED_TRACE(std::string(zip ? "zip" : "unzip") +
                   (failAt == compress::kRequestInput ? ", input" : ", output"));
      // Builds a new owner and engine for each call, so a run broken off by an exception leaves
      // nothing in them for the next. The engine is created on a reference to the owner, and being
      // declared later it is destroyed first.
      const auto run = [&](std::function<void()> failure) {
        FailingOwner owner(zip ? plain : packed, failAt, std::move(failure));
        auto engine = zip ? compress::CreateZstdZipEngine(owner, settings)
                          : compress::CreateZstdUnZipEngine(owner, settings);
        engine->SetIntegrityCheck(true);
        engine->SetSizeInfo(true);
        // Comes after the other settings, since the result code is read straight after it.
        engine->SetAction(zip ? compress::kActionZipMemToMem : compress::kActionUnZipMemToMem);
        return engine->ResultCode();
      };
      EXPECT_THROW(run([] { throw std::bad_alloc(); }), std::bad_alloc);
      // Written out instead of EXPECT_THROW so that the number and source can be compared: the
      // error has to arrive with its own contents, not merely as some Error.
      try {
        run([] { throw Error(kErrSubscriptRange, "Owner", "no room"); });
        ADD_FAILURE() << "no error came out";
      } catch (const Error& e) {
        EXPECT_EQ(e.Number(), kErrSubscriptRange);
        EXPECT_EQ(e.Source(), "Owner");
      }
      // The control run: the same set-up with a failure that does nothing must succeed, which
      // shows that the exceptions above came from the callback. It also follows two aborted runs
      // on this thread.
      EXPECT_EQ(run([] {}), compress::kResultSuccess);
    }
  }
}

TEST(Compress, DeclaredSizeThatDisagreesWithTheContentIsAStructureError) {
  const ByteArray original = TextLike(1000, 13);
  const ByteArray good = Compressed(original);
  ZSTD_frameHeader header{};
  ASSERT_EQ(ZSTD_getFrameHeader(&header, good.data(), good.size()), 0u);
  // 1000 bytes in one segment: the size is the last two bytes of the header, stored less 256.
  ASSERT_EQ(header.frameContentSize, 1000u);
  // A window equal to the content size is the sign of a single-segment frame. Such a header has no
  // window byte and ends with the size field, which the offset below depends on.
  ASSERT_EQ(header.windowSize, 1000u);
  // With 4 bytes of magic number, 1 descriptor byte and 2 size bytes the header is 7 bytes long,
  // so the field starts at offset 5.
  const std::size_t field = header.headerSize - 2;
  // 1000 is stored as 1000 - 256 = 744, or 0x02E8, low byte first: E8 02. The change of -1 gives
  // E7 02, +1 gives E9 02, and -700 gives 44, or 2C 00, which declares 300 bytes. All three stay
  // within the two-byte field.
  for (const int change : {-1, +1, -700}) {
    SCOPED_TRACE(change);
    ByteArray data = good;
    const int stored = data[field] | data[field + 1] << 8;
    data[field] = static_cast<std::uint8_t>((stored + change) & 0xFF);
    data[field + 1] = static_cast<std::uint8_t>((stored + change) >> 8);
    // Makes sure the edit really produced the intended declared size, so that the failure below is
    // due to the mismatch and not to a header broken in some other way.
    ASSERT_EQ(ZSTD_getFrameContentSize(data.data(), data.size()),
              static_cast<unsigned long long>(1000 + change));
    const ByteArray damaged = data;
    std::string text;
    EXPECT_FALSE(RunZip(enZipMemType_UnZip, data, kDefaultMaxOutputSize, &text));
    EXPECT_EQ(text, "Structure error in zip file");
    EXPECT_EQ(data, damaged);
  }
}

// The engines reuse zstd contexts from run to run on a thread: nothing of an earlier run (its level, a
// failure half-way through a frame) may show in a later one.
TEST(Compress, EveryRunIsAsIfItsContextWereNew) {
  const ByteArray original = TextLike(300000, 14);
  // Makes the reference frame with a context created for this one call and freed again, so no
  // earlier level or state can influence it.
  auto fresh = [&](int level) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ByteArray frame(ZSTD_compressBound(original.size()));
    const std::size_t size =
        ZSTD_compress2(cctx, frame.data(), frame.size(), original.data(), original.size());
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(size));
    frame.resize(size);
    return frame;
  };
  const ByteArray good = Compressed(original);
  const ByteArray cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  // The default comes last, after three other levels, so a level left over in a reused context
  // would change the frame and fail the comparison.
  for (const std::int32_t level : {19, 1, -5, kDefaultCompressionLevel}) {
    SCOPED_TRACE(level);
    ByteArray data = original;
    CompressBytes(data, enZipMemType_Zip, {kDefaultMaxOutputSize, level});
    EXPECT_EQ(data, fresh(level));
    // Stops a decoder half-way through a frame just before the good frame is unpacked; a context
    // not reset after the failure would spoil the next line's result.
    ByteArray broken = cut;
    EXPECT_FALSE(RunZip(enZipMemType_UnZip, broken));
    CompressBytes(data, enZipMemType_UnZip);
    EXPECT_EQ(data, original);
  }
}

// Each thread goes from 200000 bytes to 5242880 and back, so its sizes lie below, above and again
// below the 4259840-byte kept block. The lambda captures locals by reference, which holds because
// the threads are joined before the test returns.
TEST(Compress, ThreadsRunSideBySideAndEndCleanly) {
  const ByteArray small = TextLike(200000, 15);
  const ByteArray large = TextLike(5 << 20, 16);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const ByteArray* original : {&small, &large, &small}) {
        ByteArray data = *original;
        CompressBytes(data, enZipMemType_Zip);
        CompressBytes(data, enZipMemType_UnZip);
        if (data == *original)
          ++good;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  // Four threads with three round trips each. An exception leaving a thread would end the whole
  // program instead of lowering this count.
  EXPECT_EQ(good, 12);
}

// Large inputs are shared among zstd workers: whatever the worker setting, the result is one standard frame
// with the content size and checksum that zstd reads back, and with no workers it is byte for byte what a
// single-threaded zstd makes.
TEST(Compress, WorkersStillMakeOneFrameWithSizeAndChecksum) {
  const ByteArray original = TextLike(kWorkersThreshold * 3 + 12345, 21);
  ByteArray single;
  for (const std::int32_t workers : {kWorkersPerCore, 0, 1, 3}) {
    SCOPED_TRACE(workers);
    CompressOptions options;
    options.workers = workers;
    ByteArray data = original;
    CompressBytes(data, enZipMemType_Zip, options);
    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader(&header, data.data(), data.size()), 0u);
    EXPECT_EQ(header.frameContentSize, original.size());
    EXPECT_EQ(header.checksumFlag, 1u);
    // The first frame reaching exactly to the end of the data shows that the workers' pieces were
    // not written as several frames in a row.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(data.data(), data.size()), data.size());
    ByteArray back(original.size());
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), data.data(), data.size()), original.size());
    EXPECT_EQ(back, original);
    // Only the result without workers is kept, because that is the one compared byte for byte with
    // the single-threaded frame below.
    if (workers == 0)
      single = data;
  }
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kDefaultCompressionLevel);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ByteArray expected(ZSTD_compressBound(original.size()));
  expected.resize(ZSTD_compress2(cctx, expected.data(), expected.size(), original.data(), original.size()));
  ZSTD_freeCCtx(cctx);
  EXPECT_EQ(single, expected);
}

// Input that does not compress is not shared among workers (they would only copy it about): the frame is
// the one a single thread makes.
TEST(Compress, IncompressibleInputStaysOnOneThread) {
  const ByteArray original = RandomBytes(kWorkersThreshold * 2, 22);
  ByteArray shared = original, single = original;
  // The options are, in order, the output cap, the level and the workers; the two calls differ
  // only in asking for 4 workers or none.
  CompressBytes(shared, enZipMemType_Zip, {kDefaultMaxOutputSize, kDefaultCompressionLevel, 4});
  CompressBytes(single, enZipMemType_Zip, {kDefaultMaxOutputSize, kDefaultCompressionLevel, 0});
  EXPECT_EQ(shared, single);
  CompressBytes(shared, enZipMemType_UnZip);
  EXPECT_EQ(shared, original);
}

TEST(Compress, LevelsRoundTrip) {
  const ByteArray original = TextLike(300000, 9);
  // 100 lies above zstd's highest level, 22, and must still produce a readable frame instead of an
  // error.
  for (const std::int32_t level : {-5, 1, 19, 100}) {
    SCOPED_TRACE(level);
    ByteArray data = original;
    CompressBytes(data, enZipMemType_Zip, {kDefaultMaxOutputSize, level});
    EXPECT_LT(data.size(), original.size());
    CompressBytes(data, enZipMemType_UnZip);
    EXPECT_EQ(data, original);
  }
}

// Mode 7 is neither direction, yet it raises nothing here: with empty data the mode is not
// complained about, whereas an unknown mode with data fails, as a later test shows.
TEST(CompressBytes, EmptyPassesThroughInBothDirections) {
  for (const std::int32_t mode : {std::int32_t{enZipMemType_Zip}, std::int32_t{enZipMemType_UnZip}, 7}) {
    ByteArray data;
    EXPECT_NO_THROW(CompressBytes(data, mode));
    EXPECT_TRUE(data.empty());
  }
}

TEST(CompressBytes, RoundTripOfOneByte) {
  ByteArray data = {0xFF};
  CompressBytes(data, enZipMemType_Zip);
  // The braces matter: ByteArray{0xFF} is one byte of value 255, while parentheses would make 255
  // zero bytes.
  EXPECT_NE(data, ByteArray{0xFF});
  CompressBytes(data, enZipMemType_UnZip);
  EXPECT_EQ(data, ByteArray{0xFF});
}

// The number and source are the same whatever went wrong, so a caller can tell the causes apart
// only by the description. The over-the-cap case allows 4999 bytes for a frame that holds 5000.
TEST(CompressBytes, FailuresRaise8000FromCSWCompress) {
  const ByteArray frame = Compressed(TextLike(5000, 10));
  struct Case {
    const char* what;
    ByteArray data;
    std::int32_t mode;
    CompressOptions options;
    const char* description;
  };
  const std::vector<Case> cases = {
      {"garbage", {1, 2, 3, 4, 5, 6, 7, 8, 9}, enZipMemType_UnZip, {}, "Structure error in zip file"},
      {"truncated",
       ByteArray(frame.begin(), frame.end() - 3),
       enZipMemType_UnZip,
       {},
       "Unexpected end of zip file"},
      {"over the cap", frame, enZipMemType_UnZip, {4999, 3}, "Out of memory"},
      {"invalid mode", {1, 2, 3}, 2, {}, "Invalid compression mode 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteArray data = c.data;
    try {
      CompressBytes(data, c.mode, c.options);
      ADD_FAILURE() << "no error raised";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), 8000);
      EXPECT_EQ(e.Source(), "CSWCompress");
      EXPECT_EQ(e.Description(), c.description);
    }
    // The data must survive the exception unchanged, also when the frame was valid and merely too
    // large.
    EXPECT_EQ(data, c.data);
  }
}

// The mode is judged first: -1 is reported by its number and the result code is not mentioned. For
// the two valid modes a text from the table is passed on as it stands, as with code 39, and the
// other rows get a sentence built from the direction and the code.
TEST(CompressBytes, FailureWithoutTableTextStillHasADescription) {
  struct Case {
    std::int32_t mode;
    std::int32_t code;
    const char* text;
    const char* description;
  };
  const std::vector<Case> cases = {
      {enZipMemType_Zip, 1, "", "Compression failed (result code 1)"},
      {enZipMemType_UnZip, 51, "", "Decompression failed (result code 51)"},
      {enZipMemType_UnZip, -3, "", "Decompression failed (result code -3)"},
      {-1, 0, "", "Invalid compression mode -1"},
      {enZipMemType_UnZip, 39, "Crc error", "Crc error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeCompressFailure(c.mode, c.code, c.text), c.description);
  }
}

}  // namespace
}  // namespace swmail

namespace swmail {
namespace {

TEST(CompressBytes, FromAReadOnlySourceLeavesItAndFillsTheOutput) {
  const ByteArray original = TextLike(300000, 5);
  // Starts with bytes in it to show that the output is replaced and not appended to; leftovers at
  // the front would make the unpacking below fail.
  ByteArray packed{1, 2, 3};
  CompressBytes(std::span<const std::uint8_t>(original), packed, enZipMemType_Zip);
  // Compares with a second generation from the same seed, so a change to the source would show
  // without a copy having been kept.
  EXPECT_EQ(original, TextLike(300000, 5));
  ByteArray unpacked;
  CompressBytes(std::span<const std::uint8_t>(packed), unpacked, enZipMemType_UnZip);
  EXPECT_EQ(unpacked, original);

  ByteArray output{9, 9};
  CompressBytes(std::span<const std::uint8_t>(), output, enZipMemType_Zip);
  EXPECT_TRUE(output.empty()) << "an empty input gives an empty output";

  const ByteArray garbage = RandomBytes(100, 7);
  // On failure the earlier contents of the output must stay, so the result may replace them only
  // once the run has succeeded.
  ByteArray kept{4, 5, 6};
  EXPECT_THROW(CompressBytes(std::span<const std::uint8_t>(garbage), kept, enZipMemType_UnZip), Error);
  EXPECT_EQ(kept, (ByteArray{4, 5, 6}));
}

}  // namespace
}  // namespace swmail
