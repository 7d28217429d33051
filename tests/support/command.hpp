// The output of a shell command, for tests and benchmarks that drive helper scripts.
#pragma once

#include <stdio.h>

#include <cstddef>
#include <string>

namespace swmail::test {

/// The standard output of a shell command ("" when it cannot be started).
inline std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

}  // namespace swmail::test
