/*
 * Runs a whole buffer through one CZipLibMemToMem and turns a failed run into a thrown Error,
 * whose text is the compressor's own or, when that is empty, one built from the mode and result
 * code.
 */
#include "swmail/compress.hpp"

#include "swmail/error.hpp"

namespace swmail {

std::string DescribeCompressFailure(std::int32_t enMode, std::int32_t resultCode,
                                    const std::string& errorText) {
  if (!errorText.empty())
    return errorText;
  if (enMode != enZipMemType_Zip && enMode != enZipMemType_UnZip) {
    return "Invalid compression mode " + std::to_string(enMode);
  }
  return std::string(enMode == enZipMemType_Zip ? "Compression" : "Decompression") + " failed (result code " +
         std::to_string(resultCode) + ")";
}

void CompressBytes(ByteArray& bytData, std::int32_t enMode, const CompressOptions& options) {
  if (bytData.empty())
    return;
  // The span views bytData itself, so input and output share storage in this call.
  CompressBytes(std::span<const std::uint8_t>(bytData), bytData, enMode, options);
}

void CompressBytes(std::span<const std::uint8_t> input, ByteArray& output, std::int32_t enMode,
                   const CompressOptions& options) {
  if (input.empty()) {
    output.clear();
    return;
  }
  std::string errorText;
  bool failed = false;
  std::int32_t resultCode = 0;
  {
    CZipLibMemToMem compressor;
    compressor.SetZipMethod(enMode);
    compressor.SetMaxOutputSize(options.maxOutputSize);
    compressor.SetCompressionLevel(options.compressionLevel);
    compressor.SetWorkers(options.workers);
    // Text and code are copied into locals because the compressor is destroyed at the end of this
    // scope, before the throw below uses them.
    if (!compressor.Process(input, output)) {
      failed = true;
      errorText = compressor.ErrorText();
      resultCode = compressor.ResultCode();
    }
  }
  if (failed)
    throw Error(kErrCompress, kCompressSource, DescribeCompressFailure(enMode, resultCode, errorText));
}

}  // namespace swmail
