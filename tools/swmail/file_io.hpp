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
  std::int64_t Size() const noexcept { return m_size; }

 private:
  int m_fd;
  bool m_owned;
  std::string m_name;
  std::int64_t m_size = -1;
};

/// Output written in pieces: to standard output for "-"; otherwise into a temporary file in the folder of
/// `path`, which `Commit` flushes to disk and renames over `path`, so that `path` never holds a partial
/// result. Dropped without `Commit` (a failure on the way), the temporary file is removed and `path` stays
/// as it was. A new file gets the usual permissions (0666 less the umask); an existing one keeps its own.
class AtomicOutput {
 public:
  explicit AtomicOutput(const std::string& path);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  void Write(std::span<const std::uint8_t> bytes);
  void Commit();

 private:
  std::string m_path;
  std::string m_temporary;  ///< empty for standard output
  int m_fd;
  std::uint64_t m_written = 0;        ///< bytes written to the temporary file
  std::uint64_t m_writebackFrom = 0;  ///< where the next writeback starts
};

/// Reads the whole of `path`, or of standard input for "-".
ByteArray ReadWholeFile(const std::string& path);

/// Writes `data` to standard output for "-"; otherwise atomically to `path`: into a temporary file in the
/// same folder, flushed to disk, then renamed over `path`, so that `path` never holds a partial result.
/// A new file gets the usual permissions (0666 less the umask); an existing one keeps its own.
void WriteFileAtomically(const std::string& path, const ByteArray& data);

}  // namespace swmail::tool
