// Memory of a retrieval of data by mail, through a local post office in a memory file system, with waits 0.
// Two measurements, each in a child process of its own that reports its peak resident memory over its
// resident memory before the retrieval (the session is open by then):
//  - `CMail::Retrieve` of a transfer of 200 MiB of random bytes (which do not compress), compression on;
//    the ratio is that peak over the retrieved data's size (the data itself counts as 1);
//  - `CMail::RetrieveToFile` of a transfer of 1 GiB (random 64 KiB blocks repeated, so the send stays
//    quick, yet of many parts) into a file beside the post office; the ratio is 128 MiB over that peak.
// Each transfer is sent first by a child of its own (both at once, into separate post offices). The data
// retrieved is checked against the data sent (size and checksum). Prints "ratio ..." lines; no assertions.
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr std::int32_t kSender = 42;
constexpr std::size_t kRandomBytes = 200 * kMiB;    // for `Retrieve`
constexpr std::size_t kFileBytes = 1024 * kMiB;     // for `RetrieveToFile`
constexpr std::size_t kBlockBytes = 64 * 1024;      // the repeated block of the file's data
constexpr double kFileMemoryTarget = 128.0 * kMiB;  // what the retrieval to a file should stay under

// A cheap checksum of a byte stream fed in pieces whose sizes are multiples of 8 (but the last).
class Checksum {
 public:
  void Add(const std::uint8_t* bytes, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      hash_ = (hash_ ^ word) * 0x100000001b3ULL;
    }
    for (; i < size; ++i)
      hash_ = (hash_ ^ bytes[i]) * 0x100000001b3ULL;
    size_ += size;
  }
  std::uint64_t Hash() const noexcept { return hash_; }
  std::uint64_t Size() const noexcept { return size_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
  std::uint64_t size_ = 0;
};

// One installation in the post office under `top`: its own registry, work folder and e-mail program.
std::unique_ptr<swmail::CMail> MakeMail(const fs::path& top, const std::string& name, const char* address) {
  const fs::path office = top / "post";
  auto registry = std::make_shared<swmail::Registry>(top / (name + ".db"));
  swmail::MailProgramConfig program{name, swmail::kMaildirBackend, {}};
  program.values[swmail::kPostOfficeValueName] = office.string();
  program.values[swmail::kAddressValueName] = address;
  swmail::AddMailProgram(*registry, program);
  swmail::CMailEnvironment env;
  env.workFolder = top / (name + "-work");
  env.registry = registry;
  env.waits.afterDataMail = 0;
  env.waits.afterFailedTransfer = 0;
  auto mail = std::make_unique<swmail::CMail>(env);
  mail->SetSettings(
      std::make_shared<swmail::BasicHostSettings>(std::make_shared<swmail::BasicEmailSettings>(false, name)));
  return mail;
}

// Random bytes (`random` true), or random 64 KiB blocks each repeated to fill 1 MiB (a fresh block every
// MiB), which compresses to about a sixteenth: still many parts, but a quick send.
ByteArray MakeData(std::size_t size, bool random) {
  ByteArray data(size);
  std::mt19937_64 rng(42);
  const std::size_t stride = random ? size : kMiB;
  const std::size_t fresh = random ? size : kBlockBytes;
  for (std::size_t start = 0; start < size; start += stride) {
    const std::size_t fill = std::min(fresh, size - start);
    std::uint8_t* at = data.data() + start;
    for (std::size_t i = 0; i + 8 <= fill; i += 8) {
      const std::uint64_t v = rng();
      std::copy_n(reinterpret_cast<const std::uint8_t*>(&v), 8, at + i);
    }
    const std::size_t end = std::min(stride, size - start);
    for (std::size_t i = fill; i < end; i += fill)
      std::copy_n(at, std::min(fill, end - i), at + i);
  }
  return data;
}

// The sending child: makes the post office and the data, sends it; prints the parts posted, the size
// and the checksum.
int SendChild(const fs::path& top, bool random) {
  const fs::path office = top / "post";
  swmail::MaildirPostOffice(office).CreateMailbox(kStore);
  swmail::MaildirPostOffice(office).CreateMailbox(kHq);
  auto mail = MakeMail(top, "Store", kStore);
  std::size_t posted = 0;
  mail->Listeners().OnStatusMsg = [&posted](const std::string& text) {
    posted += text.rfind("Mail posted: ", 0) == 0 ? 1 : 0;
  };
  if (!mail->EnsureConnection())
    return 1;
  ByteArray data = MakeData(random ? kRandomBytes : kFileBytes, random);
  Checksum sum;
  sum.Add(data.data(), data.size());
  const swmail::Variant input(std::move(data));
  std::string version = "7.5", address = kHq, user, password;
  if (!mail->SendTo(input, version, address, user, password, kSender))
    return 1;
  std::printf("%zu %" PRIu64 " %" PRIu64 "\n", posted, sum.Size(), sum.Hash());
  return 0;
}

// The retrieving child: opens the session, then retrieves (into memory, or into `file` when given); prints
// the size and checksum of the data retrieved and the peak growth.
int RetrieveChild(const fs::path& top, const std::string& file) {
  auto mail = MakeMail(top, "HQ", kHq);
  mail->Listeners().OnError = [](const std::string& text) {
    std::fprintf(stderr, "error: %s\n", text.c_str());
  };
  if (!mail->EnsureConnection())
    return 1;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = StatusKiB("VmRSS:");
  Checksum sum;
  long grew = 0;
  if (file.empty()) {
    std::string user, password;
    const ByteArray data = mail->Retrieve(user, password, kSender);
    grew = StatusKiB("VmHWM:") - before;
    sum.Add(data.data(), data.size());
  } else {
    const swmail::RetrieveOutcome outcome = mail->RetrieveToFile(kSender, file);
    grew = StatusKiB("VmHWM:") - before;
    if (outcome != swmail::RetrieveOutcome::kDelivered)
      std::fprintf(stderr, "retrieve to a file: outcome %d\n", static_cast<int>(outcome));
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(kMiB);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
      sum.Add(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(in.gcount()));
  }
  std::printf("%" PRIu64 " %" PRIu64 " %ld\n", sum.Size(), sum.Hash(), grew);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--send-child")
    return SendChild(argv[2], std::string(argv[3]) == "random");
  if (argc == 3 && std::string(argv[1]) == "--retrieve-child")
    return RetrieveChild(argv[2], {});
  if (argc == 4 && std::string(argv[1]) == "--retrieve-file-child")
    return RetrieveChild(argv[2], argv[3]);
  std::string pattern =
      std::string(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + "/swmail-retrieve-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return 1;
  const fs::path top = pattern;
  const fs::path memoryTop = top / "memory", fileTop = top / "file";
  fs::create_directories(memoryTop);
  fs::create_directories(fileTop);
  const fs::path output = top / "retrieved.bin";
  const std::string self = swmail::bench::Quoted(argv[0]);

  // Both sends at once, into their own post offices.
  FILE* sendRandom =
      ::popen((self + " --send-child " + swmail::bench::Quoted(memoryTop.string()) + " random").c_str(), "r");
  FILE* sendBlocks =
      ::popen((self + " --send-child " + swmail::bench::Quoted(fileTop.string()) + " blocks").c_str(), "r");
  std::size_t postedRandom = 0, postedBlocks = 0;
  std::uint64_t sentRandomSize = 0, sentRandomHash = 0, sentBlocksSize = 0, sentBlocksHash = 0;
  bool sentRandom =
      sendRandom != nullptr && std::fscanf(sendRandom, "%zu %" SCNu64 " %" SCNu64, &postedRandom,
                                           &sentRandomSize, &sentRandomHash) == 3;
  bool sentBlocks =
      sendBlocks != nullptr && std::fscanf(sendBlocks, "%zu %" SCNu64 " %" SCNu64, &postedBlocks,
                                           &sentBlocksSize, &sentBlocksHash) == 3;
  sentRandom = (sendRandom != nullptr && ::pclose(sendRandom) == 0) && sentRandom && postedRandom > 0;
  sentBlocks = (sendBlocks != nullptr && ::pclose(sendBlocks) == 0) && sentBlocks && postedBlocks > 0;

  int result = 0;
  // Runs one retrieving child; false when it did not report.
  const auto retrieve = [](const std::string& command, std::uint64_t& size, std::uint64_t& hash,
                           long& grewKiB) {
    FILE* pipe = ::popen(command.c_str(), "r");
    const bool read =
        pipe != nullptr && std::fscanf(pipe, "%" SCNu64 " %" SCNu64 " %ld", &size, &hash, &grewKiB) == 3;
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return read && status == 0;
  };

  if (!sentRandom) {
    std::fprintf(stderr, "mail retrieve peak memory: the child did not send the data\n");
    result = 1;
  } else {
    std::uint64_t size = 0, hash = 0;
    long grewKiB = -1;
    if (!retrieve(self + " --retrieve-child " + swmail::bench::Quoted(memoryTop.string()), size, hash,
                  grewKiB)) {
      std::fprintf(stderr, "mail retrieve peak memory: the child did not retrieve the data\n");
      result = 1;
    } else {
      if (size != sentRandomSize || hash != sentRandomHash) {
        std::printf("error: mail retrieve: %" PRIu64 " bytes retrieved (checksum %016" PRIx64 "), %" PRIu64
                    " sent (checksum %016" PRIx64 ")\n",
                    size, hash, sentRandomSize, sentRandomHash);
        result = 1;
      }
      const double peak = static_cast<double>(grewKiB) * 1024;
      std::printf(
          "mail retrieve of 200 MiB of random bytes, compressed, %zu parts: peak resident growth %.1f MiB\n",
          postedRandom, peak / kMiB);
      swmail::bench::PrintRatioAtMost("mail retrieve peak memory over output",
                                      peak / static_cast<double>(kRandomBytes), 1.2);
    }
  }
  std::error_code ignored;
  fs::remove_all(memoryTop, ignored);

  if (!sentBlocks) {
    std::fprintf(stderr, "mail retrieve to a file peak memory: the child did not send the data\n");
    result = 1;
  } else {
    std::uint64_t size = 0, hash = 0;
    long grewKiB = -1;
    if (!retrieve(self + " --retrieve-file-child " + swmail::bench::Quoted(fileTop.string()) + " " +
                      swmail::bench::Quoted(output.string()),
                  size, hash, grewKiB)) {
      std::fprintf(stderr, "mail retrieve to a file peak memory: the child did not retrieve the data\n");
      result = 1;
    } else {
      if (size != sentBlocksSize || hash != sentBlocksHash) {
        std::printf("error: mail retrieve to a file: %" PRIu64 " bytes in the file (checksum %016" PRIx64
                    "), %" PRIu64 " sent (checksum %016" PRIx64 ")\n",
                    size, hash, sentBlocksSize, sentBlocksHash);
        result = 1;
      }
      const double peak = static_cast<double>(grewKiB) * 1024;
      std::printf(
          "mail retrieve to a file of 1 GiB, compressed, %zu parts: peak resident growth %.1f MiB "
          "(target < 128 MiB)\n",
          postedBlocks, peak / kMiB);
      swmail::bench::PrintRatio("mail retrieve to a file of 1 GiB, 128 MiB over peak memory",
                                kFileMemoryTarget / std::max(peak, 1.0), 1.0);
    }
  }
  fs::remove_all(top, ignored);
  return result;
}
