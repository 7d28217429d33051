// The POSIX file routines and the small text and count helpers of the core layer.
#include "swmail/internal/posix_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "registry_test_support.hpp"
#include "swmail/shared_utilities.hpp"
#include "swmail/text.hpp"

namespace swmail {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PosixFileTest, RenameNeverReplacesAFile) {
  test::TempFolder folder;
  const fs::path from = folder.Path() / "from", to = folder.Path() / "to";
  WriteText(from, "new");
  WriteText(to, "old");
  // The result is an errno value, 0 for success, and a refusal must leave both files as they were.
  EXPECT_EQ(posix::RenameNoReplace(from, to), EEXIST);
  EXPECT_EQ(ReadText(to), "old");
  EXPECT_EQ(ReadText(from), "new");
  fs::remove(to);
  EXPECT_EQ(posix::RenameNoReplace(from, to), 0);
  EXPECT_EQ(ReadText(to), "new");
  EXPECT_FALSE(fs::exists(from));
  // The source is now gone while the target exists: the missing source decides the result, so this
  // is ENOENT and not EEXIST.
  EXPECT_EQ(posix::RenameNoReplace(from, to), ENOENT);
}

TEST(PosixFileTest, OwnerOnlyFoldersAndTheFolderThatFailed) {
  test::TempFolder folder;
  fs::path failed;
  const fs::path deep = folder.Path() / "a" / "b" / "c";
  ASSERT_EQ(posix::MakeOwnerOnlyFolders(deep, failed), 0);
  // Every level made on the way needs mode 0700, not only the last one.
  for (const fs::path& made : {folder.Path() / "a", folder.Path() / "a" / "b", deep}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
  }
  EXPECT_EQ(posix::MakeOwnerOnlyFolders(deep, failed), 0);  // there already

  WriteText(folder.Path() / "file", "");
  // "file" is a regular file, so nothing can be made below it. The reported folder is "x", where
  // the work stopped, and not the requested "y".
  EXPECT_EQ(posix::MakeOwnerOnlyFolders(folder.Path() / "file" / "x" / "y", failed), ENOTDIR);
  EXPECT_EQ(failed, folder.Path() / "file" / "x");
}

TEST(PosixFileTest, WholeWritesAndDescriptorsThatCloseThemselves) {
  test::TempFolder folder;
  const fs::path path = folder.Path() / "out";
  int raw = -1;
  {
    posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.Valid());
    // The number is kept apart from its owner, because the move below empties `fd` and the final
    // check needs it after both owners are gone.
    raw = fd.Get();
    const std::string big(1 << 20, 'z');
    EXPECT_EQ(posix::WriteAll(fd.Get(), big), 0);
    // A move must hand over the descriptor: if both objects kept it, it would be closed twice.
    posix::UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.Valid());
    EXPECT_EQ(moved.Get(), raw);
  }
  // This check relies on no descriptor being opened since the block ended, as the system would
  // hand out the same number again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed with its owner
  EXPECT_EQ(fs::file_size(path), std::uintmax_t{1} << 20);
  EXPECT_EQ(posix::WriteAll(-1, std::string_view("x")), EBADF);
}

// A read fills what it was given from pieces as they come, stops short only at the end, and says why it
// failed.
TEST(PosixFileTest, FullReadsJoinPiecesAndStopAtTheEnd) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix::UniqueFd read_end(pipe_fds[0]);
  // The second piece comes a little later, so that the first read of the pipe returns only the first.
  std::thread writer([write_end = posix::UniqueFd(pipe_fds[1])] {
    posix::WriteAll(write_end.Get(), std::string_view("abc"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    posix::WriteAll(write_end.Get(), std::string_view("defg"));
  });
  // Five bytes take all of "abc" and the "de" of the second piece; "fg" stays in the pipe for the
  // next read.
  char first[5];
  std::size_t got = 99;
  const int error = posix::ReadFull(read_end.Get(), first, got);
  // Joining comes before the assertion, since returning with a joinable thread would terminate the
  // program. The lambda owns the write end, so the thread's end also closes it and lets the next
  // read meet the end instead of blocking.
  writer.join();
  ASSERT_EQ(error, 0);
  EXPECT_EQ(std::string_view(first, got), "abcde");
  std::uint8_t rest[8];
  ASSERT_EQ(posix::ReadFull(read_end.Get(), rest, got), 0);
  EXPECT_EQ(got, 2u);  // the end came first
  EXPECT_EQ(rest[0], 'f');
  // Reading at the end is no error: only the count of 0 tells it.
  EXPECT_EQ(posix::ReadFull(read_end.Get(), rest, got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(posix::ReadFull(-1, rest, got), EBADF);
  EXPECT_EQ(got, 0u);
}

TEST(TextHelpersTest, AsciiCaseFoldingOnly) {
  EXPECT_EQ(LowerAscii("MiXeD-Case 123 \xC3\x84"), "mixed-case 123 \xC3\x84");  // non-ASCII bytes kept
  const struct {
    const char* text;
    const char* prefix;
    bool starts;
  } cases[] = {
      {"SMTP:bob", "smtp:", true}, {"smtp:bob", "SMTP:", true}, {"SMT", "smtp:", false},
      {"xsmtp:", "smtp:", false},  {"anything", "", true},
  };
  // "SMT" is shorter than its prefix and so cannot match, while an empty prefix matches.
  for (const auto& c : cases)
    EXPECT_EQ(StartsWithIgnoreCase(c.text, c.prefix), c.starts) << c.text << " / " << c.prefix;
}

TEST(ClampTest, CountsClampIntoThe32BitRange) {
  EXPECT_EQ(ClampToInt32(std::int64_t{5}), 5);
  EXPECT_EQ(ClampToInt32(std::int64_t{INT32_MAX} + 1), INT32_MAX);
  EXPECT_EQ(ClampToInt32(std::int64_t{INT32_MIN} - 1), INT32_MIN);
  // The low 32 bits of 2^40 are all zero, so a plain cast would give 0 instead of the upper limit.
  EXPECT_EQ(ClampToInt32(std::size_t{1} << 40), INT32_MAX);
  // Read as a signed number this would be -1, so the unsigned type has to be compared as unsigned.
  EXPECT_EQ(ClampToInt32(SIZE_MAX), INT32_MAX);
  EXPECT_EQ(ClampToInt32(std::int64_t{-7}), -7);
}

}  // namespace
}  // namespace swmail
