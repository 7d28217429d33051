// Parts of swmail serve: received puts stored on worker threads, the connection log, and the summary of
// log lines that repeat under a flood.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "file_io.hpp"
#include "swmail/byte_array.hpp"
#include "swmail/compress.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/sync_server.hpp"

namespace swmail::tool {

/// A received put on its way into `dir`: written as it comes into a staging dot-file (created with
/// exactly the permissions `mode`), then `Commit` flushes it and moves it to the first free name
/// received-<UTC time>-<n>.bin without ever replacing a file (other serve processes may store into the same
/// folder at the same moment) and flushes the folder. Dropped without `Commit`, the staging file is
/// removed. `Write` throws `swmail::Error` (75, path access), the rest `ToolExit` (exit 5).
class StagedFile final : public ByteSink {
 public:
  StagedFile(std::filesystem::path dir, mode_t mode);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  void Write(std::span<const std::uint8_t> bytes) override;
  std::uint64_t Size() const noexcept { return writer_.Written(); }
  /// Makes the file durable under its final name, which it returns. Safe on any one thread.
  std::filesystem::path Commit();

 private:
  std::filesystem::path dir_;
  std::filesystem::path staging_;
  int fd_ = -1;
  WritebackWriter writer_;
  bool committed_ = false;
};

/// Stores `data` in `dir` under a new name, received-<UTC time>-<n>.bin, with the permissions `mode`, and
/// returns that name. The data is written whole to a staging dot-file first and flushed, then moved to the
/// first free name without ever replacing a file (other serve processes may store into the same folder at
/// the same moment), and the folder is flushed. Throws `ToolExit` (exit 5). Safe on any thread.
std::filesystem::path StoreInNewFile(const std::filesystem::path& dir, const ByteArray& data, mode_t mode);

/// Threads that run jobs off the event loop, each job's completion then run on the loop.
class StoreWorkers {
 public:
  StoreWorkers(EventLoop& loop, unsigned threads);
  /// Finishes the jobs queued (their completions are dropped), then ends the threads.
  ~StoreWorkers();
  StoreWorkers(const StoreWorkers&) = delete;
  StoreWorkers& operator=(const StoreWorkers&) = delete;

  /// Runs `job` on a worker and then `then` on the loop with what the job returned. Loop thread only.
  void Run(std::function<std::string()> job, std::function<void(const std::string&)> then);
  /// Jobs whose completion has not run yet. Loop thread only.
  std::size_t Pending() const noexcept { return pending_; }

 private:
  void Work();

  EventLoop& loop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::size_t pending_ = 0;
  std::vector<std::thread> threads_;
};

/// The --source file compressed once per change of the file (told by its device and inode, size,
/// modification and change times), the compressed bytes then shared by every get until it changes again.
class PackedSource {
 public:
  PackedSource(std::string path, CompressOptions options);

  struct Packed {
    std::shared_ptr<const ByteArray> bytes;  // compressed, as CompressBytes makes them
    std::size_t size = 0;                    // of the content, uncompressed
    bool fresh = false;                      // compressed for this call (the file was new or changed)
  };
  /// The content as the file is now. Throws `ToolExit` (exit 5) when it cannot be read.
  Packed Get();

 private:
  struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t modified = 0, changed = 0;  // nanoseconds
    bool operator==(const Version&) const = default;
  };
  std::string path_;
  CompressOptions options_;
  Version version_;
  Packed packed_;
};

/// Writes log lines, except that once `shown` lines of one kind have been written within a window of
/// `window`, further ones of that kind are only counted, and at the window's end one line says how many
/// were left out:  "<time> 812 more like the above: dropped (handshake deadline)".
class RepeatSummary {
 public:
  RepeatSummary(EventLoop& loop, std::function<void(const std::string&)> write, std::size_t shown = 10,
                std::chrono::seconds window = std::chrono::seconds(10));
  ~RepeatSummary();
  RepeatSummary(const RepeatSummary&) = delete;
  RepeatSummary& operator=(const RepeatSummary&) = delete;

  void Line(const std::string& kind, const std::string& line);
  /// Writes `line` in any case.
  void Always(const std::string& line) { write_(line); }
  /// Writes the counts of the window so far.
  void Flush();

 private:
  struct Count {
    std::size_t shown = 0;
    std::size_t left = 0;
  };
  std::function<void(const std::string&)> write_;
  std::size_t shown_;
  std::chrono::seconds window_;
  LoopTimer timer_;
  std::map<std::string, Count> kinds_;
};

/// The UTC time `when` as 2026-12-24T05:40:01.123Z.
std::string UtcStamp(std::chrono::system_clock::time_point when);

/// The serve log: one line per connection, on standard error whether quiet or not, as
///   2026-12-24T05:40:01.012Z 127.0.0.1:50312 accepted put 1500000 bytes waited 0.000 s took 0.012 s
///   2026-12-24T05:40:02.200Z 127.0.0.1:50314 declined (wrong handshake) 0 bytes waited 0.000 s took 0.004 s
///   2026-12-24T05:40:09.031Z 127.0.0.1:50318 gave up in the queue 0 bytes waited 30.002 s took 30.004 s
/// with the moment the connection arrived, the time it waited for an exchange, and the time from its
/// arrival to its end; failed TLS handshakes as
///   2026-12-24T05:40:03.500Z 10.1.2.3 TLS failure (it took too long)
/// and lines of one kind that repeat under a flood summarised (see RepeatSummary).
class ConnectionLog {
 public:
  ConnectionLog(EventLoop& loop, std::function<void(const std::string&)> write);

  /// What the connection raising the current event exchanged (put or get) and how many bytes.
  void Exchanged(std::uint64_t id, const char* kind, std::size_t bytes);
  /// A connection declined at once (not in --allow).
  void Declined(const std::string& peer, std::int32_t port, const std::string& why);
  /// The end of a connection, with the server's outcome ("" when its exchange was done).
  void Ended(const CSyncServer::ConnectionInfo& info, const std::string& outcome);
  /// A failure the server reported: a TLS handshake's as its own line (see above), any other as
  /// "swmail serve: <time> <text>"; either kind summarised when it repeats.
  void Failure(const std::string& text);

 private:
  struct Done {
    const char* kind;
    std::size_t bytes;
  };
  RepeatSummary lines_;
  std::map<std::uint64_t, Done> done_;
};

}  // namespace swmail::tool
