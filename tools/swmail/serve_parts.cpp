/*
 * Stores received data under new names, keeps a compressed copy of a file ready for gets, runs
 * jobs on worker threads and logs connections. Received bytes go to a hidden staging file in the
 * target folder, and Commit renames it once it is complete. StoreWorkers takes jobs off the event
 * loop and posts each result back to it, so the follow-up runs on the loop. ConnectionLog keeps
 * what Exchanged recorded under the connection's id until Ended writes the line, and sends
 * failures through RepeatSummary, which limits repeats.
 */
#include "serve_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "command.hpp"
#include "file_io.hpp"
#include "swmail/error.hpp"
#include "swmail/internal/posix_file.hpp"
#include "swmail/zip_mem.hpp"

namespace swmail::tool {

namespace fs = std::filesystem;

// --- the store -------------------------------------------------------------------------------------------

namespace {

// The numbers this process took within the current second: the next put of that second starts past them
// instead of trying every name from 1 (a thousand puts a second would otherwise make half a million
// renames). Names other processes took are still skipped by the rename that never replaces.
std::mutex g_numbersMutex;
std::string g_numbersStamp;
int g_lastNumber = 0;

// Only a hint, not a reservation: two threads may get the same number, and the one whose rename
// comes second moves on to the next.
int FirstNumberToTry(const std::string& stamp) {
  const std::lock_guard<std::mutex> lock(g_numbersMutex);
  return stamp == g_numbersStamp ? g_lastNumber + 1 : 1;
}

void NoteNumberTaken(const std::string& stamp, int n) {
  const std::lock_guard<std::mutex> lock(g_numbersMutex);
  if (stamp != g_numbersStamp) {
    g_numbersStamp = stamp;
    g_lastNumber = 0;
  }
  // Threads may report out of order; the maximum keeps a late 7 from undoing an 8.
  g_lastNumber = std::max(g_lastNumber, n);
}

}  // namespace

StagedFile::StagedFile(fs::path dir, mode_t mode) : dir_(std::move(dir)) {
  static std::atomic<unsigned> staged{0};
  // The process id keeps processes apart and the atomic counter the threads within one. Staging in
  // the target folder keeps the later rename within one directory.
  staging_ = dir_ / (".received-" + std::to_string(::getpid()) + "-" + std::to_string(++staged) + ".part");
  fd_ = ::open(staging_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0)
    throw ToolExit{kExitIo, "cannot create " + staging_.string() + ": " + std::strerror(errno)};
  // The mode passed to open is narrowed by the umask; fchmod sets exactly what was asked for.
  if (::fchmod(fd_, mode) != 0) {
    // Saved first, because close and unlink may change errno. The cleanup is done here since a
    // constructor that throws never gets its destructor run.
    const int error = errno;
    ::close(fd_);
    ::unlink(staging_.c_str());
    throw ToolExit{kExitIo,
                   "cannot set the permissions of " + staging_.string() + ": " + std::strerror(error)};
  }
}

StagedFile::~StagedFile() {
  if (fd_ >= 0)
    ::close(fd_);
  if (!committed_)
    ::unlink(staging_.c_str());
}

void StagedFile::Write(std::span<const std::uint8_t> bytes) {
  // Raised inside the server's decoding: a library error, so that its trap reports the description.
  try {
    writer_.Write(fd_, staging_.string(), bytes);
  } catch (const ToolExit& e) {
    throw swmail::Error(kErrPathAccess, "swmail serve", e.message);
  }
}

fs::path StagedFile::Commit() {
  // The data is flushed before the rename, so a final name does not appear ahead of its contents
  // reaching the disk.
  if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
    const int error = errno;
    fd_ = -1;
    throw ToolExit{kExitIo, "cannot write " + staging_.string() + ": " + std::strerror(error)};
  }
  // Keeps the destructor from closing this number again, which another thread may have been given
  // by then.
  fd_ = -1;
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  constexpr int kMaxNumber = 1000000;
  for (int n = FirstNumberToTry(stamp); n <= kMaxNumber; ++n) {
    const fs::path candidate = dir_ / ("received-" + std::string(stamp) + "-" + std::to_string(n) + ".bin");
    // A taken name is reported as EEXIST and leads to the next number; any other error ends the
    // search. Checking for the name beforehand would leave a gap in which another process could
    // take it.
    const int error = posix::RenameNoReplace(staging_, candidate);
    if (error == 0) {
      committed_ = true;
      NoteNumberTaken(stamp, n);
      posix::FlushFolder(dir_);
      return candidate;
    }
    if (error != EEXIST)
      throw ToolExit{kExitIo, "cannot store " + candidate.string() + ": " + std::strerror(error)};
  }
  throw ToolExit{kExitIo, "no free name left in " + dir_.string()};
}

// If Write or Commit throws, the destructor of file removes the staging file. Callers see
// swmail::Error from a failed write but ToolExit from creating or committing.
fs::path StoreInNewFile(const fs::path& dir, const ByteArray& data, mode_t mode) {
  StagedFile file(dir, mode);
  file.Write(data);
  return file.Commit();
}

// --- the source of gets ----------------------------------------------------------------------------------

PackedSource::PackedSource(std::string path, CompressOptions options)
    : path_(std::move(path)), options_(options) {}

PackedSource::Packed PackedSource::Get() {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0)
    throw ToolExit{kExitIo, "cannot read '" + path_ + "': " + std::strerror(errno)};
  const auto nanos = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  // Taken before the file is read: a change during the read makes the next call see another
  // version and pack again, instead of keeping a stale copy. The change time also catches edits
  // whose modification time was set back.
  const Version now{info.st_dev, info.st_ino, info.st_size, nanos(info.st_mtim), nanos(info.st_ctim)};
  if (packed_.bytes && now == version_) {
    Packed same = packed_;
    same.fresh = false;
    return same;
  }
  const ByteArray content = ReadWholeFile(path_);
  // A new buffer each time, so results handed out earlier keep their bytes. For an empty file it
  // stays empty but not null, and the cache check above still finds it.
  auto compressed = std::make_shared<ByteArray>();
  if (!content.empty())
    CompressBytes(content, *compressed, enZipMemType_Zip, options_);
  packed_ = Packed{std::move(compressed), content.size(), true};
  version_ = now;
  return packed_;
}

// --- workers ---------------------------------------------------------------------------------------------

StoreWorkers::StoreWorkers(EventLoop& loop, unsigned threads) : loop_(loop) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i)
    threads_.emplace_back([this] { Work(); });
}

// Jobs still queued are run before the join returns, but their follow-ups are not called, since
// the flag is cleared first. Those jobs still post to the loop, so the loop must outlive the
// workers. The flag is a plain bool that the posted callbacks read, so destruction belongs on the
// loop's thread.
StoreWorkers::~StoreWorkers() {
  *alive_ = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_)
    t.join();
}

void StoreWorkers::Run(std::function<std::string()> job, std::function<void(const std::string&)> then) {
  ++pending_;
  auto task = [this, alive = std::weak_ptr<bool>(alive_), job = std::move(job), then = std::move(then)] {
    std::string result;
    // An exception leaving a thread's function would end the process; here its text becomes the
    // result instead.
    try {
      result = job();
    } catch (const ToolExit& e) {
      result = e.message;
    } catch (const std::exception& e) {
      result = e.what();
    }
    // Posted whatever happens, so that the loop learns of every job; once the workers are gone it does
    // nothing.
    loop_.Post([this, alive, then, result] {
      // Checked before any member is touched, because the callback may run after the workers are
      // destroyed.
      const auto live = alive.lock();
      if (!live || !*live)
        return;
      --pending_;
      then(result);
    });
  };
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void StoreWorkers::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // The wait ends with an empty queue only when stopping, so this is the one way out, and it
      // is taken after the queue has been drained.
      if (jobs_.empty())
        return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Run outside the lock, so that a long job holds up neither Run nor the other workers.
    job();
  }
}

// --- log -------------------------------------------------------------------------------------------------

std::string UtcStamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(millis));
  return out;
}

namespace {

// At most this many kinds are told apart within a window; beyond them lines count as one kind.
constexpr std::size_t kMaxKinds = 64;

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", seconds);
  return text;
}

// What the server's outcome is, in the log's words: refusals are "declined", drops by the server
// "dropped", and what the client did is said as it is.
std::string OutcomeWords(const std::string& outcome) {
  if (outcome == "wrong handshake" || outcome == "queue full")
    return "declined (" + outcome + ")";
  if (outcome.rfind("closed by the client", 0) == 0 || outcome.rfind("reset by the client", 0) == 0 ||
      outcome == "gave up in the queue")
    return outcome;
  return "dropped (" + outcome + ")";
}

}  // namespace

RepeatSummary::RepeatSummary(EventLoop& loop, std::function<void(const std::string&)> write,
                             std::size_t shown, std::chrono::seconds window)
    : write_(std::move(write)), shown_(shown), window_(window), timer_(loop) {}

// The timer's callback uses this object, so it must not fire later. Repeats counted but not yet
// summed up go unwritten.
RepeatSummary::~RepeatSummary() {
  timer_.Cancel();
}

// The first line after a quiet spell opens a window of fixed length; later lines do not extend it.
// With shown_ at 3, ten lines of one kind give three written at once and "7 more like the above"
// from Flush.
void RepeatSummary::Line(const std::string& kind, const std::string& line) {
  if (!timer_.Pending())
    timer_.Start(window_, [this] { Flush(); });
  // Kinds already known keep their own count even at the limit; only new ones share an entry, so
  // the map holds at most 65.
  const std::string& key = kinds_.size() < kMaxKinds || kinds_.count(kind) ? kind : "other failures";
  Count& count = kinds_[key];
  if (count.shown < shown_) {
    ++count.shown;
    write_(line);
  } else {
    ++count.left;
  }
}

void RepeatSummary::Flush() {
  for (const auto& [kind, count] : kinds_) {
    if (count.left > 0) {
      write_(UtcStamp(std::chrono::system_clock::now()) + " " + std::to_string(count.left) +
             " more like the above in " + std::to_string(window_.count()) + " s: " + kind);
    }
  }
  // Forgetting the counts lets the next window write its first lines in full again.
  kinds_.clear();
}

ConnectionLog::ConnectionLog(EventLoop& loop, std::function<void(const std::string&)> write)
    : lines_(loop, std::move(write)) {}

void ConnectionLog::Exchanged(std::uint64_t id, const char* kind, std::size_t bytes) {
  done_[id] = Done{kind, bytes};
}

void ConnectionLog::Declined(const std::string& peer, std::int32_t port, const std::string& why) {
  const std::string what = "declined (" + why + ")";
  lines_.Line(what, UtcStamp(std::chrono::system_clock::now()) + " " + peer + ":" + std::to_string(port) +
                        " " + what + " 0 bytes waited 0.000 s took 0.000 s");
}

void ConnectionLog::Ended(const CSyncServer::ConnectionInfo& info, const std::string& outcome) {
  const auto found = done_.find(info.id);
  // Copied, because the entry is erased next; without that erase done_ would grow with each
  // exchange.
  const Done done = found != done_.end() ? found->second : Done{"-", 0};
  if (found != done_.end())
    done_.erase(found);
  const double took = std::chrono::duration<double>(std::chrono::system_clock::now() - info.arrived).count();
  const double waited = std::chrono::duration<double>(info.waited).count();
  // Carries no address, so the same failure from many clients counts as one kind.
  const std::string what = outcome.empty() ? std::string("accepted ") + done.kind : OutcomeWords(outcome);
  const std::string line = UtcStamp(info.arrived) + " " + info.address + ":" + std::to_string(info.port) +
                           " " + what + " " + std::to_string(outcome.empty() ? done.bytes : 0) +
                           " bytes waited " + Seconds(waited) + " took " + Seconds(took);
  // Exchanges done are always written; failures of one kind are summarised under a flood.
  if (outcome.empty())
    lines_.Always(line);
  else
    lines_.Line(what, line);
}

void ConnectionLog::Failure(const std::string& text) {
  static const std::string kStart = "TLS: the handshake with ";
  const std::string now = UtcStamp(std::chrono::system_clock::now());
  const auto failed = text.find(" failed: ");
  if (text.rfind(kStart, 0) != 0 || failed == std::string::npos) {
    lines_.Line(text, "swmail serve: " + now + " " + text);
    return;
  }
  const std::string peer = text.substr(kStart.size(), failed - kStart.size());
  // The 9 is the length of " failed: ". The peer goes into the line but not into the kind, so
  // handshakes failing for one reason are counted together whoever the client is.
  const std::string what = "TLS failure (" + text.substr(failed + 9) + ")";
  lines_.Line(what, now + " " + peer + " " + what);
}

}  // namespace swmail::tool
