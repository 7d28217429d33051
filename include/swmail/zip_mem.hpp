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
// `ErrorText` reports.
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
class MemEngine;
class MemCallbackSink;
struct EngineSettings;
}  // namespace compress

/// Makes the engine of one run. The library's own factory makes zstd engines; tests pass scripted ones.
/// `zipMethod` is 0 or 1; the engine reports its callbacks to `events` for as long as it lives.
using ZipEngineFactory = std::function<std::unique_ptr<compress::MemEngine>(
    std::int32_t zipMethod, compress::MemCallbackSink& events, const compress::EngineSettings& settings)>;

/// Compresses or decompresses a byte array in memory.
class SWMAIL_API CZipLibMemToMem {
 public:
  /// A compressor for the zip direction with zstd engines.
  CZipLibMemToMem();
  /// A compressor whose engines come from `factory` (a seam for tests).
  explicit CZipLibMemToMem(ZipEngineFactory factory);
  ~CZipLibMemToMem();
  CZipLibMemToMem(const CZipLibMemToMem&) = delete;
  CZipLibMemToMem& operator=(const CZipLibMemToMem&) = delete;

  /// Direction of the next `Process` (an `enZipMemType`); `enZipMemType_Zip` at creation.
  std::int32_t ZipMethod() const noexcept { return m_zipMethod; }
  /// Sets the direction; the value is stored unchecked (`Process` fails for anything but 0 and 1).
  void ZipMethod(std::int32_t value) noexcept { m_zipMethod = value; }

  /// Text of the last failed `Process`; empty before the first run, after a successful one, and after a
  /// failure whose code has no text (see `ResultCode`).
  const std::string& ErrorText() const noexcept { return m_errorText; }

  /// Result code of the engine in the last run: 0 before the first run, after a success, and when no
  /// engine ran because the zip method was invalid.
  std::int32_t ResultCode() const noexcept { return m_resultCode; }

  /// Largest decompressed output accepted; a run that would pass it fails with code 4 ("Out of memory").
  std::int64_t MaxOutputSize() const noexcept { return m_maxOutputSize; }
  void MaxOutputSize(std::int64_t bytes) noexcept { m_maxOutputSize = bytes; }

  /// zstd compression level of the zip direction (clamped by zstd to its range).
  std::int32_t CompressionLevel() const noexcept { return m_compressionLevel; }
  void CompressionLevel(std::int32_t level) noexcept { m_compressionLevel = level; }

  /// zstd workers that compress an input of `kWorkersThreshold` bytes or more, side by side in jobs of a few
  /// MiB, while the caller's thread waits for them: `kWorkersPerCore` (the default) for one per core, 0 to
  /// compress on the caller's thread alone, or a number of workers (clamped by zstd to its range). The
  /// result is one standard frame with content size and checksum either way, though its bytes differ.
  std::int32_t Workers() const noexcept { return m_workers; }
  void Workers(std::int32_t workers) noexcept { m_workers = workers; }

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
  void m_objZip_ZipMemToMemCallback1(std::int32_t requestKind, std::span<std::uint8_t> buffer,
                                     std::int32_t& byteCount, std::int64_t inputPosition,
                                     std::int64_t outputPosition, std::int32_t& replyStatus);
  void m_objUnZip_UnZipMemToMemCallback1(std::int32_t requestKind, std::span<std::uint8_t> buffer,
                                         std::int32_t& byteCount, std::int64_t inputPosition,
                                         std::int64_t outputPosition, std::int32_t& replyStatus);

  ZipEngineFactory m_factory;
  std::int32_t m_zipMethod = enZipMemType_Zip;
  std::string m_errorText;
  std::int32_t m_resultCode = 0;
  std::int64_t m_maxOutputSize = kDefaultMaxOutputSize;
  std::int32_t m_compressionLevel = kDefaultCompressionLevel;
  std::int32_t m_workers = kWorkersPerCore;
  // State of the run in progress. The input is the caller's array, which nothing changes before the run ends.
  std::span<const std::uint8_t> m_input;
  ByteArray m_compressed;
  ByteArray m_decompressed;
  std::unique_ptr<compress::MemEngine> m_objZip;
  std::unique_ptr<compress::MemEngine> m_objUnZip;
};

}  // namespace swmail
