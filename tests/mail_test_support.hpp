// Helpers shared by the mail tests: temporary folders, files, e-mail programs, error checks and shell
// commands.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

#include "support/command.hpp"
#include "support/errors.hpp"
#include "support/temp_folder.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_program.hpp"
#include "swmail/maildir.hpp"

namespace swmail::testing {

using test::CatchError;
using test::RunCommand;
using test::TempFolder;

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Makes the local post office `path` with a mailbox for each of `addresses`; returns `path`.
inline std::filesystem::path MakePostOffice(const std::filesystem::path& path,
                                            std::initializer_list<const char*> addresses) {
  MaildirPostOffice office(path);
  for (const char* address : addresses)
    office.CreateMailbox(address);
  return path;
}

/// An e-mail program of the local post office `postOffice`, for its mailbox `address`.
inline MailProgramConfig MaildirProgram(std::string name, std::string postOffice, std::string address) {
  MailProgramConfig config{std::move(name), kMaildirBackend, {}};
  config.values[kPostOfficeValueName] = std::move(postOffice);
  config.values[kAddressValueName] = std::move(address);
  return config;
}

/// Every byte value, then a few runs that trip up text handling (CR, LF, NUL).
inline std::string BinaryBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i)
    bytes += static_cast<char>(i);
  bytes += std::string("\r\n\r\n.\r\n\0\0\n\r", 12);
  return bytes;
}

}  // namespace swmail::testing
