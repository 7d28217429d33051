// Memory of a send of data by mail: `CMail::SendTo` of 200 MiB of random bytes (which do not compress),
// compression on, through a local post office in a memory file system, with waits 0. The send runs in a
// child process of its own, which reports its peak resident memory over its resident memory before the
// input was made; the ratio is that peak over the input's size (the input itself counts as 1).
// Prints "ratio ..." lines; no assertions.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_util.hpp"
#include "swmail/cmail.hpp"
#include "swmail/mail_program.hpp"
#include "swmail/maildir.hpp"

namespace {

namespace fs = std::filesystem;
using swmail::ByteArray;
using swmail::bench::kMiB;
using swmail::bench::StatusKiB;

constexpr const char* kStore = "store1@example.test";
constexpr const char* kHq = "hq@example.test";
constexpr std::size_t kInputBytes = 200 * kMiB;

// The child: signs on, then makes the input and sends it; prints the parts posted and the peak growth.
int SendChild(const fs::path& top) {
  const fs::path office = top / "post";
  swmail::MaildirPostOffice(office).CreateMailbox(kStore);
  swmail::MaildirPostOffice(office).CreateMailbox(kHq);
  auto registry = std::make_shared<swmail::Registry>(top / "store.db");
  swmail::MailProgramConfig program{"Store", swmail::kMaildirBackend, {}};
  program.values[swmail::kPostOfficeValueName] = office.string();
  program.values[swmail::kAddressValueName] = kStore;
  swmail::AddMailProgram(*registry, program);
  swmail::CMailEnvironment env;
  env.workFolder = top / "work";
  env.registry = registry;
  env.waits.afterDataMail = 0;
  env.waits.afterFailedTransfer = 0;
  swmail::CMail mail(env);
  mail.SetSettings(std::make_shared<swmail::BasicHostSettings>(
      std::make_shared<swmail::BasicEmailSettings>(false, "Store")));
  std::size_t posted = 0;
  mail.Listeners().OnStatusMsg = [&posted](const std::string& text) {
    posted += text.rfind("Mail posted: ", 0) == 0 ? 1 : 0;
  };
  if (!mail.EnsureConnection())
    return 1;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = StatusKiB("VmRSS:");
  ByteArray data(kInputBytes);
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = random();
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v), 8, data.data() + i);
  }
  const swmail::Variant input(std::move(data));  // the array itself, not a copy
  std::string version = "7.5", address = kHq, user, password;
  if (!mail.SendTo(input, version, address, user, password, 42))
    return 1;
  std::printf("%zu %ld\n", posted, StatusKiB("VmHWM:") - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--send-child")
    return SendChild(argv[2]);
  std::string pattern =
      std::string(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + "/swmail-send-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return 1;
  const fs::path top = pattern;
  const std::string command = std::string("'") + argv[0] + "' --send-child '" + top.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::size_t posted = 0;
  long grewKiB = -1;
  const bool read = pipe != nullptr && std::fscanf(pipe, "%zu %ld", &posted, &grewKiB) == 2;
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  std::error_code ignored;
  fs::remove_all(top, ignored);
  if (!read || status != 0 || posted == 0) {
    std::fprintf(stderr, "mail send peak memory: the child did not send the data\n");
    return 1;
  }
  const double peak = static_cast<double>(grewKiB) * 1024;
  std::printf("mail send of 200 MiB of random bytes, compressed, %zu parts: peak resident growth %.1f MiB\n",
              posted, peak / kMiB);
  swmail::bench::PrintRatioAtMost("mail send peak memory over input", peak / static_cast<double>(kInputBytes),
                                  1.5);
  return 0;
}
