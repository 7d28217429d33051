// Fuzz target: the unzip direction of CZipLibMemToMem on arbitrary bytes, with a small output cap.
// Every input must end as a clean success or a clean failure: no crash, no hang, no exception, no partial
// result; a failure leaves the bytes as they were and names a table text; a success stays within the cap and
// survives a round trip through the zip direction.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "swmail/zip_mem.hpp"

namespace {

constexpr std::int64_t kCap = std::int64_t{1} << 20;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "unzip_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const swmail::ByteArray original(data, data + size);
  swmail::ByteArray bytes = original;
  swmail::CZipLibMemToMem unzip;
  unzip.SetZipMethod(swmail::enZipMemType_UnZip);
  unzip.SetMaxOutputSize(kCap);
  if (!unzip.Process(bytes)) {
    Check(bytes == original, "a failed run changed its input");
    Check(!unzip.ErrorText().empty(), "a failed run without a text");
    return 0;
  }
  Check(static_cast<std::int64_t>(bytes.size()) <= kCap, "output past the cap");
  const swmail::ByteArray plain = bytes;
  swmail::CZipLibMemToMem zip;
  Check(zip.Process(bytes), "compressing the output failed");
  unzip.SetMaxOutputSize(kCap);
  Check(unzip.Process(bytes), "decompressing our own frame failed");
  Check(bytes == plain, "round trip differs");
  return 0;
}
