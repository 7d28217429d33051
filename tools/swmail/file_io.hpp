// File helpers of the swmail tool: reads and atomic writes, whole or in pieces, with "-" for standard input
// and output. Failures end the tool through `ToolExit` with `kExitIo` and a message naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "swmail/byte_array.hpp"

namespace swmail::tool {

/// Name that stands for standard input or standard output.
inline constexpr const char* kStdStream = "-";

/// A file, or standard input for "-", read in pieces.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  /// Reads up to `buffer.size()` bytes into `buffer`: the number read, 0 at the end.
  std::size_t Read(std::span<std::uint8_t> buffer);
  /// The size of a regular file as it was opened; -1 for anything else (a pipe, a terminal).
  std::int64_t Size() const noexcept { return size_; }

 private:
  int fd_;
  bool owned_;
  std::string name_;
  std::int64_t size_ = -1;
};

/// Writes a file in steps, starting each step's writeback to disk at once, so that it runs while the rest
/// is still being written or made and the flush at the end has little left to wait for. The start of
/// writeback is only a hint: a failure shows at the flush. Throws `ToolExit` (exit 5) naming `name`.
class WritebackWriter {
 public:
  void Write(int fd, const std::string& name, std::span<const std::uint8_t> bytes);
  std::uint64_t Written() const noexcept { return written_; }

 private:
  std::uint64_t written_ = 0;        ///< bytes written
  std::uint64_t writebackFrom_ = 0;  ///< where the next writeback starts
};

/// Output written in pieces: to standard output for "-"; as a stream to a character device or a FIFO (or a
/// link to one, such as /proc/self/fd/1); otherwise into a temporary file in the folder of `path`, made at
/// once (so an unwritable folder fails before any work), which `Commit` flushes to disk and renames over
/// `path`, so that `path` never holds a partial result. Dropped without `Commit` (a failure on the way),
/// or interrupted by SIGINT or SIGTERM, the temporary file is removed and `path` stays as it was. A new
/// file, or one replacing a link, gets the usual permissions (0666 less the umask); a regular file keeps
/// its permission bits but no set-user or set-group bit. Anything else (a folder, a block device, a
/// socket) is refused.
class AtomicOutput {
 public:
  explicit AtomicOutput(const std::string& path);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  void Write(std::span<const std::uint8_t> bytes);
  void Commit();

 private:
  void Discard() noexcept;

  std::string path_;
  std::string temporary_;  ///< empty for standard output
  int fd_;
  bool stream_ = false;     ///< writing straight to a device or FIFO
  WritebackWriter writer_;  ///< of the temporary file
};

/// True when `path` is written as a stream rather than replaced: "-" (standard output), a character device
/// or a FIFO, or a link to one.
bool IsStreamTarget(const std::string& path);

/// Reads the whole of `path`, or of standard input for "-".
ByteArray ReadWholeFile(const std::string& path);

/// Writes `data` through an `AtomicOutput` on `path` (see there).
void WriteFileAtomically(const std::string& path, const ByteArray& data);

}  // namespace swmail::tool
