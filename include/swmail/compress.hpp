// SWMail: the compression helper shared by the transports.
//
// `CompressBytes` compresses or decompresses a payload in place through a fresh `CZipLibMemToMem`. It runs
// synchronously on the caller's thread and keeps nothing between calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "swmail/byte_array.hpp"
#include "swmail/export.hpp"
#include "swmail/zip_mem.hpp"

namespace swmail {

/// Source of the errors that `CompressBytes` raises (number 8000, `kErrCompress`).
inline constexpr const char* kCompressSource = "CSWCompress";

/// Settings of one `CompressBytes` call.
struct SWMAIL_API CompressOptions {
  std::int64_t maxOutputSize = kDefaultMaxOutputSize;        ///< cap on decompressed output
  std::int32_t compressionLevel = kDefaultCompressionLevel;  ///< zstd level when compressing
  std::int32_t workers = kWorkersPerCore;                    ///< zstd workers for a large input (0: none)
};

/// Compresses (`enZipMemType_Zip`) or decompresses (`enZipMemType_UnZip`) `bytData` in place.
/// An empty array is returned at once, unchanged, in both directions. On failure `bytData` is unchanged and
/// `Error(8000, "CSWCompress", text)` is thrown: the compressor's error text, or for a failure without one
/// a description of its own (an invalid mode, or a result code without text). Errors raised by the
/// compressor itself pass through unchanged.
SWMAIL_API void CompressBytes(ByteArray& bytData, std::int32_t enMode, const CompressOptions& options = {});

/// The same, reading `input` (left untouched) and writing the result to `output`; an empty input gives an
/// empty output. On failure `output` is unchanged. For callers that must keep their array as it is.
SWMAIL_API void CompressBytes(std::span<const std::uint8_t> input, ByteArray& output, std::int32_t enMode,
                              const CompressOptions& options = {});

/// The description of a failed run: `errorText` when it is not empty, otherwise a text naming the invalid
/// mode or the result code.
SWMAIL_API std::string DescribeCompressFailure(std::int32_t enMode, std::int32_t resultCode,
                                               const std::string& errorText);

}  // namespace swmail
