/*
 * Round-trips seven bytes through zip and unzip in place, and exits with 0 only when the original
 * bytes come back.
 */
#include <cstdio>
#include <swmail/compress.hpp>
#include <swmail/shared_utilities.hpp>

int main() {
  swmail::ByteArray data{'G', 'E', 'T', 0, 0, 0, 0};
  const swmail::ByteArray original = data;
  swmail::CompressBytes(data, swmail::enZipMemType_Zip);
  swmail::CompressBytes(data, swmail::enZipMemType_UnZip);
  std::printf("%zu %d\n", data.size(), swmail::StringChecksum("HeadOffice"));
  return data == original ? 0 : 1;
}
