#include "swmail/work_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "swmail/error.hpp"

namespace swmail {
namespace {

constexpr std::int32_t kErrPathAccess = 75;

std::filesystem::path FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace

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
  std::error_code ignored;
  if (std::filesystem::is_directory(folder, ignored))
    return;
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder)
    EnsureOwnerOnlyFolder(parent);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error(kErrPathAccess, kLibrarySource,
                "Cannot create the folder " + folder.string() + ": " + std::strerror(errno));
  }
  if (!std::filesystem::is_directory(folder, ignored))
    throw Error(kErrPathAccess, kLibrarySource, folder.string() + " is not a folder");
}

}  // namespace swmail
