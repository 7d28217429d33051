#include "cmail/delivered_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "mailstore/private_files.hpp"

namespace swmail::cmail {
namespace {

constexpr std::size_t kMaxGuidBytes = 200;
constexpr std::uint64_t kMaxJournalBytes = 16ull * 1024 * 1024;
// A problem text is kept to this length.
constexpr std::size_t kMaxProblemBytes = 1000;

// The first field of a line that is not a delivered GUID. A GUID never holds a tab.
constexpr char kWriting = 'W';    // W <guid> <temporary> <target>: the output is being written
constexpr char kPublished = 'P';  // P <guid> <temporary> <target>: complete in the temporary file
constexpr char kGivenUp = 'A';    // A <guid>: the output was given up
constexpr char kProblem = 'Q';    // Q <guid> <text>: why the transfer cannot be joined
constexpr char kSetAside = 'S';   // S <guid>: set aside

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

bool Keepable(const std::string& guid) {
  if (guid.empty() || guid.size() > kMaxGuidBytes)
    return false;
  return std::none_of(guid.begin(), guid.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

void RequireKeepable(const std::string& guid) {
  if (!Keepable(guid))
    throw std::invalid_argument("a transfer GUID of this form cannot be recorded as delivered");
}

// A field of a line: '%', control characters and DEL written as %XX, so that a field holds no tab or line
// end.
std::string Escape(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '%') {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size())
      return std::nullopt;
    const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
    if (high < 0 || low < 0)
      return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos)
      return fields;
    start = tab + 1;
  }
}

// The complete lines of the journal file, oldest first; none when it does not exist. A last line without
// its line end was cut short and is left out; `complete` is where it starts (the size of the file without
// it).
std::vector<std::string> ReadLines(const std::filesystem::path& file, std::uint64_t& complete) {
  std::string text;
  complete = 0;
  try {
    text = mail::ReadFileBytes(file, kMaxJournalBytes);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory)
      return {};
    throw;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    if (end > start)
      lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  complete = start;
  return lines;
}

// An exclusive lock on the journal's lock file; closing the descriptor releases it.
posix::UniqueFd TakeLock(const std::filesystem::path& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    const int error = errno;
    ThrowErrno(error, "cannot open " + path.string());
  }
  while (::flock(fd.Get(), LOCK_EX) != 0) {
    const int error = errno;
    if (error != EINTR)
      ThrowErrno(error, "cannot lock " + path.string());
  }
  return fd;
}

// Appends `line` and a line end to the file and flushes it. What follows the first `complete` bytes (a line
// cut short before) goes first, so that it cannot become part of the new line. Returns the file's size.
std::uint64_t AppendLine(const std::filesystem::path& file, const std::string& line, std::uint64_t complete) {
  const posix::UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    const int error = errno;
    ThrowErrno(error, "cannot open " + file.string());
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) {
    const int error = errno;
    ThrowErrno(error, "cannot read " + file.string());
  }
  if (static_cast<std::uint64_t>(info.st_size) > complete &&
      ::ftruncate(fd.Get(), static_cast<off_t>(complete)) != 0) {
    const int error = errno;
    ThrowErrno(error, "cannot mend " + file.string());
  }
  mail::WriteAll(fd.Get(), line + '\n', file);
  if (::fsync(fd.Get()) != 0) {
    const int error = errno;
    ThrowErrno(error, "cannot flush " + file.string());
  }
  return complete + line.size() + 1;
}

}  // namespace

DeliveredJournal::DeliveredJournal(const std::filesystem::path& folder, std::size_t capacity)
    : file_(folder / kFileName), lock_(folder / "delivered-transfers.lock"), capacity_(capacity) {}

void DeliveredJournal::Lock() {
  if (held_.Valid())
    return;
  held_ = TakeLock(lock_);
  known_.reset();
  Load();
}

void DeliveredJournal::Load() {
  known_.emplace();
  lines_ = 0;
  for (const std::string& line : ReadLines(file_, complete_))
    Apply(line);
}

void DeliveredJournal::Apply(const std::string& line) {
  ++lines_;
  const std::vector<std::string_view> fields = Fields(line);
  if (fields.size() == 1) {
    State& state = (*known_)[line];
    state.delivered = true;
    state.output.reset();
    state.order = lines_;
    return;
  }
  if (fields[0].size() != 1 || fields[1].empty())
    return;  // written by a later version: left alone
  const std::string guid(fields[1]);
  State& state = (*known_)[guid];
  switch (fields[0][0]) {
    case kWriting:
    case kPublished: {
      if (fields.size() < 4)
        return;
      const std::optional<std::string> temporary = Unescape(fields[2]), target = Unescape(fields[3]);
      if (!temporary || !target)
        return;
      state.output = Output{guid, *temporary, *target, fields[0][0] == kPublished};
      if (state.output->published) {
        state.delivered = true;
        state.order = lines_;
      }
      return;
    }
    case kGivenUp:
      state.output.reset();
      return;
    case kProblem:
      if (fields.size() >= 3)
        state.problem = Unescape(fields[2]).value_or(std::string());
      return;
    case kSetAside:
      state.setAside = true;
      return;
    default:
      return;
  }
}

posix::UniqueFd DeliveredJournal::LockForChange() {
  if (held_.Valid()) {
    if (!known_)
      Load();
    return {};
  }
  posix::UniqueFd lock = TakeLock(lock_);
  Load();  // with what other objects and processes wrote meanwhile
  return lock;
}

void DeliveredJournal::Append(const std::string& line) {
  const posix::UniqueFd lock = LockForChange();
  AppendLocked(line);
}

void DeliveredJournal::AppendLocked(const std::string& line) {
  complete_ = AppendLine(file_, line, complete_);
  Apply(line);
  if (lines_ >= 2 * capacity_)
    Compact();
}

// The newest delivered GUIDs into a new file, renamed over the old one, with the notes still of use.
void DeliveredJournal::Compact() {
  std::vector<std::pair<std::size_t, std::string>> delivered;
  std::string notes;
  for (const auto& [guid, state] : *known_) {
    if (state.output) {
      const char kind = state.output->published ? kPublished : kWriting;
      notes += std::string(1, kind) + '\t' + guid + '\t' + Escape(state.output->temporary.string()) + '\t' +
               Escape(state.output->target.string()) + '\n';
    } else if (state.delivered) {
      delivered.emplace_back(state.order, guid);
    }
    if (!state.delivered && !state.problem.empty())
      notes += std::string(1, kProblem) + '\t' + guid + '\t' + Escape(state.problem) + '\n';
    if (!state.delivered && state.setAside)
      notes += std::string(1, kSetAside) + '\t' + guid + '\n';
  }
  std::sort(delivered.begin(), delivered.end());
  const std::size_t first = delivered.size() > capacity_ ? delivered.size() - capacity_ : 0;
  std::string text;
  for (std::size_t i = first; i < delivered.size(); ++i)
    text += delivered[i].second + '\n';
  text += notes;
  const std::filesystem::path fresh = mail::WritePrivateFile(file_.parent_path(), ".delivered-", text);
  const int fd = ::open(fresh.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  std::error_code ec;
  std::filesystem::rename(fresh, file_, ec);
  if (ec) {
    std::filesystem::remove(fresh);
    throw std::system_error(ec, "cannot replace " + file_.string());
  }
  posix::FlushFolder(file_.parent_path());
  Load();
}

const DeliveredJournal::State* DeliveredJournal::Find(const std::string& guid) {
  if (!known_)
    Load();
  const auto found = known_->find(guid);
  return found == known_->end() ? nullptr : &found->second;
}

bool DeliveredJournal::Contains(const std::string& guid) {
  const State* state = Find(guid);
  return state != nullptr && state->delivered;
}

bool DeliveredJournal::Record(const std::string& guid) {
  RequireKeepable(guid);
  const posix::UniqueFd lock = LockForChange();
  const auto found = known_->find(guid);
  if (found != known_->end() && found->second.delivered && !found->second.output)
    return false;
  AppendLocked(guid);
  return true;
}

void DeliveredJournal::NoteOutput(const Output& output) {
  RequireKeepable(output.guid);
  Append(std::string(1, output.published ? kPublished : kWriting) + '\t' + output.guid + '\t' +
         Escape(output.temporary.string()) + '\t' + Escape(output.target.string()));
}

void DeliveredJournal::EndOutput(const std::string& guid, bool delivered) {
  RequireKeepable(guid);
  Append(delivered ? guid : std::string(1, kGivenUp) + '\t' + guid);
}

std::vector<DeliveredJournal::Output> DeliveredJournal::UnfinishedOutputs() {
  if (!known_)
    Load();
  std::vector<Output> outputs;
  for (const auto& [guid, state] : *known_) {
    if (state.output)
      outputs.push_back(*state.output);
  }
  return outputs;
}

std::string DeliveredJournal::Problem(const std::string& guid) {
  const State* state = Find(guid);
  return state == nullptr ? std::string() : state->problem;
}

void DeliveredJournal::NoteProblem(const std::string& guid, const std::string& problem) {
  RequireKeepable(guid);
  if (Problem(guid) == problem.substr(0, kMaxProblemBytes))
    return;
  Append(std::string(1, kProblem) + '\t' + guid + '\t' + Escape(problem.substr(0, kMaxProblemBytes)));
}

bool DeliveredJournal::IsSetAside(const std::string& guid) {
  const State* state = Find(guid);
  return state != nullptr && state->setAside;
}

void DeliveredJournal::NoteSetAside(const std::string& guid) {
  RequireKeepable(guid);
  if (!IsSetAside(guid))
    Append(std::string(1, kSetAside) + '\t' + guid);
}

}  // namespace swmail::cmail
