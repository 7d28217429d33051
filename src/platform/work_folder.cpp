#include "swmail/work_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "swmail/error.hpp"
#include "swmail/internal/posix_file.hpp"

namespace swmail {
namespace {

std::filesystem::path FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

[[noreturn]] void Refuse(const std::string& description) {
  throw Error(kErrPathAccess, kLibrarySource, description);
}

}  // namespace

void CreateOwnerOnlyFolders(const std::filesystem::path& folder) {
  std::filesystem::path failed;
  if (const int error = posix::MakeOwnerOnlyFolders(folder, failed))
    Refuse("Cannot create the folder " + failed.string() + ": " + std::strerror(error));
}

std::filesystem::path DefaultWorkFolder() {
  if (auto explicitFolder = FromEnvironment("SWMAIL_WORK_DIR"); !explicitFolder.empty())
    return explicitFolder;
  if (auto state = FromEnvironment("XDG_STATE_HOME"); !state.empty())
    return state / "swmail";
  if (auto home = FromEnvironment("HOME"); !home.empty())
    return home / ".local" / "state" / "swmail";
  return std::filesystem::temp_directory_path() / ("swmail-" + std::to_string(::getuid()));
}

void EnsureOwnerOnlyFolder(const std::filesystem::path& folder) {
  CreateOwnerOnlyFolders(folder);
  // What goes in here is private: the folder must be a real folder of ours that nobody else can write to
  // (a folder planted in advance, say in /tmp, or a link to one, is refused).
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    const int error = errno;
    Refuse("Cannot use the folder " + folder.string() + ": " + std::strerror(error));
  }
  if (!S_ISDIR(info.st_mode))
    Refuse(folder.string() + " is not a folder");
  if (info.st_uid != ::geteuid())
    Refuse("The folder " + folder.string() + " belongs to another user");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    Refuse("The folder " + folder.string() + " can be written by other users");
}

}  // namespace swmail
