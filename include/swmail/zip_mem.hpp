// SWMail: the in-memory compressor.
//
// `CZipLibMemToMem` compresses or decompresses one whole byte array in a single call of `Process`. Every run
// creates a fresh engine of the wanted direction (a zstd compressor or decompressor), serves the engine's
// callback exchange (the engine asks for input in blocks and delivers output in blocks) and releases the
// engine before `Process` returns, also when an exception leaves. Compressed data is one standard zstd frame
// with a content checksum and the content size, so the `zstd` command reads every payload made here.
//
// Threads: everything runs synchronously on the caller's thread; the engine's callbacks arrive nested inside
// `Process`. The object raises no events and has no callbacks of its own for the caller. The zstd engines
// keep their zstd contexts and two scratch blocks per thread for the next run on that thread (a few MiB at
// most, freed when the thread ends); each run still gets a fresh engine object.
//
// The module functions `ZipErrorText` and `UnZipErrorText` turn an engine's result code into the text that
// `ErrorText` reports; the codes themselves are named in `swmail::compress` (`kResultOutOfMemory`, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "swmail/byte_array.hpp"
#include "swmail/export.hpp"

namespace swmail {

/// Direction of a compression run.
enum enZipMemType : std::int32_t {
  enZipMemType_Zip = 0,    ///< compress
  enZipMemType_UnZip = 1,  ///< decompress
};

/// Default cap on decompressed output: the largest byte array, 2^31 - 1 bytes.
inline constexpr std::int64_t kDefaultMaxOutputSize = 2147483647;
/// Default zstd compression level.
inline constexpr std::int32_t kDefaultCompressionLevel = 3;
/// Worker setting meaning one zstd worker per core this process may run on (the default).
inline constexpr std::int32_t kWorkersPerCore = -1;
/// Inputs from this size up are compressed by zstd workers (unless the worker setting is 0); smaller ones
/// are compressed on the caller's thread alone, where starting workers would cost more than it saves.
inline constexpr std::size_t kWorkersThreshold = std::size_t{2} << 20;

/// Text for a result code of the zip (compress) engine; empty for a code the table lacks (1 included).
SWMAIL_API std::string ZipErrorText(std::int32_t lngCode);
/// Text for a result code of the unzip (decompress) engine; empty for a code the table lacks.
SWMAIL_API std::string UnZipErrorText(std::int32_t lngCode);

namespace compress {
/// The result codes of the zstd engines, as `ResultCode` reports them here and in the stream classes of
/// compress_stream.hpp (a caller may tell a failure's cause from them); `ZipErrorText` and `UnZipErrorText`
/// give their texts.
inline constexpr std::int32_t kResultSuccess = 0;
inline constexpr std::int32_t kResultUnexpectedEnd = 2;   ///< input ended inside a frame (or was empty)
inline constexpr std::int32_t kResultStructure = 3;       ///< not a frame, or a damaged one
inline constexpr std::int32_t kResultOutOfMemory = 4;     ///< memory ran out, or the output cap was passed
inline constexpr std::int32_t kResultInternal = 5;        ///< zip: the engine failed for another reason
inline constexpr std::int32_t kResultReadError = 11;      ///< zip: the input was not of its announced size
inline constexpr std::int32_t kResultCrc = 39;            ///< unzip: content checksum mismatch
inline constexpr std::int32_t kResultBadCommand = 47;     ///< unzip: an action the engine does not know
inline constexpr std::int32_t kResultBadParameters = 20;  ///< zip: an action the engine does not know

// The engine seam (internal types).
class EngineFactory;
class MemEngine;
}  // namespace compress

/// Compresses or decompresses a byte array in memory.
class SWMAIL_API CZipLibMemToMem {
 public:
  /// A compressor for the zip direction with zstd engines.
  CZipLibMemToMem();
  /// A compressor whose engines come from `factory`: the library's seam for its own tests (the factory's
  /// type is internal).
  explicit CZipLibMemToMem(compress::EngineFactory factory);
  ~CZipLibMemToMem();
  CZipLibMemToMem(const CZipLibMemToMem&) = delete;
  CZipLibMemToMem& operator=(const CZipLibMemToMem&) = delete;

  /// Direction of the next `Process` (an `enZipMemType`); `enZipMemType_Zip` at creation.
  std::int32_t ZipMethod() const noexcept { return zipMethod_; }
  /// Sets the direction; the value is stored unchecked (`Process` fails for anything but 0 and 1).
  void SetZipMethod(std::int32_t value) noexcept { zipMethod_ = value; }

  /// Text of the last failed `Process`; empty before the first run, after a successful one, and after a
  /// failure whose code has no text (see `ResultCode`).
  const std::string& ErrorText() const noexcept { return errorText_; }

  /// Result code of the engine in the last run: 0 before the first run, after a success, and when no
  /// engine ran because the zip method was invalid.
  std::int32_t ResultCode() const noexcept { return resultCode_; }

  /// Largest decompressed output accepted; a run that would pass it fails with code 4 ("Out of memory").
  std::int64_t MaxOutputSize() const noexcept { return maxOutputSize_; }
  void SetMaxOutputSize(std::int64_t bytes) noexcept { maxOutputSize_ = bytes; }

  /// zstd compression level of the zip direction (clamped by zstd to its range).
  std::int32_t CompressionLevel() const noexcept { return compressionLevel_; }
  void SetCompressionLevel(std::int32_t level) noexcept { compressionLevel_ = level; }

  /// zstd workers that compress an input of `kWorkersThreshold` bytes or more, side by side in jobs of a few
  /// MiB, while the caller's thread waits for them: `kWorkersPerCore` (the default) for one per core, 0 to
  /// compress on the caller's thread alone, or a number of workers (clamped by zstd to its range, and to
  /// one per MiB of input). Input that does not compress (judged from a few samples) stays on the caller's
  /// thread. The result is one standard frame with content size and checksum either way, though its bytes
  /// differ.
  std::int32_t Workers() const noexcept { return workers_; }
  void SetWorkers(std::int32_t workers) noexcept { workers_ = workers; }

  /// Runs one compression (zip method 0) or decompression (1) of `byteData`. True: `byteData` holds the
  /// result, whatever its length. False: `byteData` is exactly as it was and `ErrorText` tells why.
  /// Empty input: compressing gives a frame with no content; decompressing fails with code 2.
  /// Errors raised while creating or driving an engine (also from inside its callbacks) pass through as
  /// exceptions; the engine is released on the way out.
  bool Process(ByteArray& byteData);

  /// The same run reading `input` and, on success, replacing `output` with the result (on failure `output`
  /// is unchanged). `input` may be `output`'s own bytes; it must not change while the call runs. This form
  /// spares a caller that must keep its array a copy of it.
  bool Process(std::span<const std::uint8_t> input, ByteArray& output);

 private:
  class Events;
  class RunScope;

  // The engines' callbacks: the two are the same but for the result array that they fill.
  void ZipCallback(std::int32_t requestKind, std::span<std::uint8_t> buffer, std::int32_t& byteCount,
                   std::int64_t inputPosition, std::int64_t outputPosition, std::int32_t& replyStatus);
  void UnZipCallback(std::int32_t requestKind, std::span<std::uint8_t> buffer, std::int32_t& byteCount,
                     std::int64_t inputPosition, std::int64_t outputPosition, std::int32_t& replyStatus);

  std::unique_ptr<compress::EngineFactory> factory_;
  std::int32_t zipMethod_ = enZipMemType_Zip;
  std::string errorText_;
  std::int32_t resultCode_ = 0;
  std::int64_t maxOutputSize_ = kDefaultMaxOutputSize;
  std::int32_t compressionLevel_ = kDefaultCompressionLevel;
  std::int32_t workers_ = kWorkersPerCore;
  // State of the run in progress. The input is the caller's array, which nothing changes before the run ends.
  std::span<const std::uint8_t> input_;
  ByteArray compressed_;
  ByteArray decompressed_;
  std::unique_ptr<compress::MemEngine> objZip_;
  std::unique_ptr<compress::MemEngine> objUnZip_;
};

}  // namespace swmail
