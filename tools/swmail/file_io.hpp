// File helpers of the swmail tool: whole-file reads and atomic writes, with "-" for standard input/output.
// Failures end the tool through `ToolExit` with `kExitIo` and a message naming the file.
#pragma once

#include <string>

#include "swmail/byte_array.hpp"

namespace swmail::tool {

/// Name that stands for standard input or standard output.
inline constexpr const char* kStdStream = "-";

/// Reads the whole of `path`, or of standard input for "-".
ByteArray ReadWholeFile(const std::string& path);

/// Writes `data` to standard output for "-"; otherwise atomically to `path`: into a temporary file in the
/// same folder, flushed to disk, then renamed over `path`, so that `path` never holds a partial result.
/// A new file gets the usual permissions (0666 less the umask); an existing one keeps its own.
void WriteFileAtomically(const std::string& path, const ByteArray& data);

}  // namespace swmail::tool
