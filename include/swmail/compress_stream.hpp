// SWMail: compression in pieces, for data that does not sit in memory whole.
//
// `StreamCompressor` makes one standard zstd frame (content checksum always, content size when it is given)
// from input that arrives in pieces; `StreamDecompressor` decodes zstd frames from input that arrives in
// pieces, checking the output against a cap as it grows. Both write their output to a `ByteSink` as soon as
// it is made, so they hold only a few MiB of their own whatever the size of the data (the compressor's
// workers hold a few jobs each). Their failures use the result codes and texts of the in-memory compressor
// (`ZipErrorText`, `UnZipErrorText`), so a failure reads the same whichever way the data went.
//
// A payload of several frames (as large puts are made) is decoded side by side: after the first frame, each
// whole frame of a few MiB is decoded on a worker thread of the decompressor while the next ones arrive, and
// the outputs are written in order; a few frames and their outputs are under way at a time (24 MiB at most).
//
// Threads: an object is used by one thread at a time; the sink is called on that thread, inside `Feed` (the
// output of that input or of earlier input) or inside `Finish` (what is left), always the sink of the
// latest `Feed`, which must live until `Finish` returns. Errors thrown by the sink pass through to that
// call's caller, and the object then fails every later call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "swmail/byte_array.hpp"
#include "swmail/compress.hpp"
#include "swmail/export.hpp"

namespace swmail {

/// Where streamed output goes.
class SWMAIL_API ByteSink {
 public:
  /// The output will be about `bytes` in all (a frame's declared size, already judged against the cap): a
  /// hint for sizing, given before the first write if at all.
  virtual void ExpectSize(std::uint64_t bytes);
  /// The next `bytes` of the output.
  virtual void Write(std::span<const std::uint8_t> bytes) = 0;

 protected:
  ~ByteSink() = default;
};

/// A sink that appends to a byte array, reserving the expected size once.
class SWMAIL_API ByteArraySink final : public ByteSink {
 public:
  explicit ByteArraySink(ByteArray& target) noexcept : target_(target) {}
  void ExpectSize(std::uint64_t bytes) override;
  void Write(std::span<const std::uint8_t> bytes) override;

 private:
  ByteArray& target_;
};

/// Compresses input given in pieces into one zstd frame.
class SWMAIL_API StreamCompressor {
 public:
  /// Level and workers come from `options`. `contentSize` is the exact size of the whole input, recorded in
  /// the frame (an input of another size then fails), or -1 when it is not known beforehand.
  StreamCompressor(const CompressOptions& options, std::int64_t contentSize);
  ~StreamCompressor();
  StreamCompressor(const StreamCompressor&) = delete;
  StreamCompressor& operator=(const StreamCompressor&) = delete;

  /// Takes all of `input`, writing whatever output is ready to `sink`. False when the run has failed (then
  /// and for every later call).
  bool Feed(std::span<const std::uint8_t> input, ByteSink& sink);
  /// Ends the input and writes the rest of the frame. False when the run has failed.
  bool Finish(ByteSink& sink);

  /// 0 while all is well, else the zip result code of the failure; `ErrorText` is its text.
  std::int32_t ResultCode() const noexcept { return result_; }
  std::string ErrorText() const { return ZipErrorText(result_); }

 private:
  struct Context;
  bool Run(std::span<const std::uint8_t> input, bool end, ByteSink& sink);

  std::unique_ptr<Context> context_;
  std::int32_t result_ = 0;
};

/// Decompresses zstd frames (one or several, one after the other) given in pieces.
class SWMAIL_API StreamDecompressor {
 public:
  /// Output past `maxOutputSize` bytes in all fails with code 4 ("Out of memory") before it is written.
  explicit StreamDecompressor(std::int64_t maxOutputSize = kDefaultMaxOutputSize);
  ~StreamDecompressor();
  StreamDecompressor(const StreamDecompressor&) = delete;
  StreamDecompressor& operator=(const StreamDecompressor&) = delete;

  /// Decodes all of `input`, writing the output to `sink` as it is made. False when the input has shown
  /// itself damaged or too large (then and for every later call); what was written before stays written.
  bool Feed(std::span<const std::uint8_t> input, ByteSink& sink);
  /// Ends the input, writing the output still under way: true when there was input and it ended with a
  /// complete frame, else code 2 ("Unexpected end of zip file") or the code of a frame that failed.
  bool Finish();

  /// 0 while all is well, else the unzip result code of the failure; `ErrorText` is its text.
  std::int32_t ResultCode() const noexcept { return result_; }
  std::string ErrorText() const { return UnZipErrorText(result_); }
  /// Bytes written to the sink so far.
  std::uint64_t OutputSize() const noexcept;

 private:
  struct Context;

  std::unique_ptr<Context> context_;
  std::int32_t result_ = 0;
};

}  // namespace swmail
