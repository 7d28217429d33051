/*
 * Runs EnsureOwnerOnlyFolder on real temporary folders: it must create each missing level with
 * mode 0700, accept a folder already in that state, and raise error 75 for a symlink, a
 * world-writable folder, a plain file or a folder of another owner.
 */
#include "swmail/work_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mail_test_support.hpp"
#include "swmail/error.hpp"

namespace swmail {
namespace {

using testing::TempFolder;

TEST(WorkFolderTest, CreatesMissingFoldersOwnerOnly) {
  TempFolder temp;
  const auto folder = temp.Path() / "a" / "b" / "work";
  EnsureOwnerOnlyFolder(folder);
  // The parents count too, as the same call creates them; masking with 0777 drops the file type
  // bits that st_mode also carries.
  for (const auto& created : {temp.Path() / "a", temp.Path() / "a" / "b", folder}) {
    struct stat info {};
    ASSERT_EQ(::stat(created.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << created;
  }
  EnsureOwnerOnlyFolder(folder);  // and again: nothing to do
}

TEST(WorkFolderTest, RefusesFoldersOthersCouldPlantOrChange) {
  TempFolder temp;
  const auto target = temp.Path() / "target";
  std::filesystem::create_directory(target);
  ::chmod(target.c_str(), 0700);
  // The link leads to a 0700 folder of the same owner, so only the link itself can cause the
  // refusal.
  std::filesystem::create_directory_symlink(target, temp.Path() / "link");
  const auto shared = temp.Path() / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  const auto file = temp.Path() / "file";
  testing::WriteFile(file, "x");
  std::vector<std::filesystem::path> refused = {temp.Path() / "link", shared, file};
  const auto foreign = temp.Path() / "foreign";
  if (::geteuid() == 0) {  // only root can give a folder away
    std::filesystem::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    refused.push_back(foreign);
  }
  for (const auto& folder : refused) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(testing::CatchError([&] { EnsureOwnerOnlyFolder(folder); }).Number(), 75);
  }
}

}  // namespace
}  // namespace swmail
