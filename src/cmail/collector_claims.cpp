/*
 * Decides whether a mail claimed by another collector is left alone or may be taken over, by
 * noting when each claim was first seen and keeping the notes between runs. HeldElsewhere loads
 * the earlier notes at first need, measures a claim's age against the lease and adds the claim to
 * this run's notes. Save replaces the file with this run's notes alone, so claims no longer met
 * drop out; it belongs after the last HeldElsewhere call. The collector's own name is kept in a
 * second file and cached once read through Holder. Both files are written under a temporary name
 * and then renamed, so readers find no half-written content.
 */
#include "cmail/collector_claims.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "swmail/data_mail.hpp"
#include "swmail/error.hpp"
#include "swmail/internal/posix_file.hpp"

namespace swmail::cmail {
namespace {

constexpr const char* kHolderFile = "collector-name.txt";
constexpr const char* kSeenFile = "claims-seen.txt";
// Claims of others remembered at most; the oldest beyond go.
constexpr std::size_t kMaxSeen = 100000;

// The version and the holder are part of the key, so a claim that changes in either counts as a
// new one and its lease starts again.
std::string ClaimKey(const std::string& key, const MailClaim& claim) {
  std::string line = key + "\t" + claim.version + "\t" + claim.holder;
  // The file keeps one claim per line, so line ends within the key become blanks. Tabs may stay,
  // since LoadSeen splits at the first tab only.
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return line;
}

bool ValidHolder(const std::string& name) {
  try {
    ValidateClaimHolder(name);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// A missing or empty file gives "", which the callers sort out with ValidHolder.
std::string ReadHolder(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string name;
  std::getline(in, name);
  return name;
}

std::string NewHolder() {
  std::array<std::uint8_t, 16> bytes{};
  if (!SystemGuidSource(bytes))
    throw std::system_error(errno, std::generic_category(), "no random bytes for the collector's name");
  static const char* kHex = "0123456789abcdef";
  std::string name;
  // Eight of the sixteen bytes are used, each as two hex digits, high half first: 0xA7 adds "a7".
  // The name is thus 16 characters long.
  for (std::size_t i = 0; i < 8; ++i) {
    name += kHex[bytes[i] >> 4];
    name += kHex[bytes[i] & 15];
  }
  return name;
}

// Writes `text` into a temporary file beside `file`, flushed, and returns its path.
std::filesystem::path WriteBeside(const std::filesystem::path& file, const std::string& text) {
  // The same folder keeps the later rename within one file system, and the process id keeps two
  // processes from writing to the same temporary file.
  const std::filesystem::path temporary =
      file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()));
  posix::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid())
    throw std::system_error(errno, std::generic_category(), "cannot create " + temporary.string());
  int error = posix::WriteAll(fd.Get(), text);
  // Flushed before the caller renames it, so that after a crash the final name does not stand for
  // content that never reached the disk. A failing close counts as a failed write too.
  if (error == 0 && ::fsync(fd.Get()) != 0)
    error = errno;
  if (error == 0)
    error = fd.Close();
  if (error != 0) {
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write " + temporary.string());
  }
  return temporary;
}

}  // namespace

CollectorClaims::CollectorClaims(std::filesystem::path folder, std::int64_t leaseSeconds)
    : folder_(std::move(folder)), lease_(leaseSeconds) {}

const std::string& CollectorClaims::Holder() {
  if (!holder_.empty())
    return holder_;
  const std::filesystem::path file = folder_ / kHolderFile;
  std::string name = ReadHolder(file);
  if (!ValidHolder(name)) {
    // Made once: of two runs making it at once, the first rename wins and both read its name.
    const std::filesystem::path temporary = WriteBeside(file, NewHolder() + "\n");
    // EEXIST means that a file is there already, so it is not an error here. The name is then read
    // back from the file instead of taken from memory, which gives the loser of the race the
    // winner's name. An existing file with an invalid name is not overwritten: the second check
    // throws.
    const int error = posix::RenameNoReplace(temporary, file);
    ::unlink(temporary.c_str());
    if (error != 0 && error != EEXIST)
      throw std::system_error(error, std::generic_category(), "cannot make " + file.string());
    name = ReadHolder(file);
    if (!ValidHolder(name))
      throw std::system_error(EINVAL, std::generic_category(), file.string() + " holds no collector's name");
  }
  holder_ = std::move(name);
  return holder_;
}

std::string CollectorClaims::ExistingHolder() const {
  if (!holder_.empty())
    return holder_;
  std::string name = ReadHolder(folder_ / kHolderFile);
  return ValidHolder(name) ? name : std::string();
}

void CollectorClaims::LoadSeen() {
  if (loaded_)
    return;
  // Set before reading, so a missing file is tried only once.
  loaded_ = true;
  std::ifstream in(folder_ / kSeenFile);
  std::string line;
  while (seenBefore_.size() < kMaxSeen && std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos)
      continue;
    try {
      // Everything after the first tab is the key, including the tabs that ClaimKey put there;
      // stoll throws on a time that is no number.
      seenBefore_[line.substr(tab + 1)] = std::stoll(line.substr(0, tab));
    } catch (const std::exception&) {
      // a damaged line: that claim counts as seen now
    }
  }
}

bool CollectorClaims::HeldElsewhere(const std::string& key, const MailClaim& claim) {
  if (claim.holder.empty() || claim.holder == Holder())
    return false;
  LoadSeen();
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string line = ClaimKey(key, claim);
  const auto before = seenBefore_.find(line);
  // A claim not noted before starts its lease now. With a lease of 3600 and a first sighting at
  // 1000, it is honoured at 4599 (3599 < 3600) and may be taken over at 4600.
  const std::int64_t first = before != seenBefore_.end() ? before->second : now;
  if (seenNow_.size() < kMaxSeen)
    seenNow_.emplace(line, first);
  return now - first < lease_;
}

void CollectorClaims::Save() noexcept {
  if (seenNow_.empty() && !loaded_)
    return;
  try {
    std::ostringstream text;
    for (const auto& [key, first] : seenNow_)
      text << first << '\t' << key << '\n';
    const std::filesystem::path file = folder_ / kSeenFile;
    const std::filesystem::path temporary = WriteBeside(file, text.str());
    if (::rename(temporary.c_str(), file.c_str()) != 0)
      ::unlink(temporary.c_str());
  } catch (...) {
    // Claims seen again next time count from then: later takeovers, never earlier ones.
  }
}

}  // namespace swmail::cmail
