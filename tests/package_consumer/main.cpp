#include <cstdio>
#include <swmail/shared_utilities.hpp>
#include <swmail/sync_frame.hpp>

int main() {
  swmail::ByteArray frame;
  swmail::BuildFrame("GET", swmail::Empty{}, frame);
  std::printf("%zu %d\n", frame.size(), swmail::StringChecksum("HeadOffice"));
  return frame.size() == 7 ? 0 : 1;
}
