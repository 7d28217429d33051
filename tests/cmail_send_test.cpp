// Sending data by mail: what `CMail::SendTo` puts into the post office, read straight from the maildir
// files, and the key file of the data-mail tags.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mail_test_support.hpp"
#include "mailstore/maildir_names.hpp"
#include "mime/mime.hpp"
#include "support/errors.hpp"
#include "support/test_data.hpp"
#include "swmail/cmail.hpp"
#include "swmail/compress.hpp"
#include "swmail/data_mail.hpp"

namespace swmail {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

constexpr const char* kStore = "store1@example.test";
constexpr const char* kHeadOffice = "hq@example.test";
constexpr std::size_t kPart = kDataMailPartBytes;

// Each test gets its own post office and registry file. The fixture sends through `CMail`, but the
// tests look at the stored mail files themselves, so a fault in the reading controls cannot hide
// one in sending.
class CMailSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    postOffice_ = testing::MakePostOffice(folder_.Path() / "post", {kStore, kHeadOffice});
    auto registry = std::make_shared<Registry>(folder_.Path() / "store.db");
    // The name "Store" ties three things together: this registry entry, the store's mailbox it
    // points to, and the e-mail settings assigned below. If one of them is renamed alone, the
    // sign-on no longer finds its program.
    AddMailProgram(*registry, testing::MaildirProgram("Store", postOffice_.string(), kStore));
    CMailEnvironment env;
    env.workFolder = folder_.Path() / "work";
    env.registry = registry;
    env.waiter = waiter_;
    env.platformVersion = std::make_shared<FixedPlatformVersion>(10, 0);
    mail_ = std::make_unique<CMail>(env);
    mail_->SetSettings(
        std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, "Store")));
    // A failed send shows up in both lists, since its text is reported as an error and again as a
    // status line; the refusal test counts on that.
    mail_->Listeners().OnError = [this](const std::string& text) { errors_.push_back(text); };
    mail_->Listeners().OnStatusMsg = [this](const std::string& text) { status_.push_back(text); };
  }

  // The defaults form a combination that is accepted, so a test can vary one field and know that
  // this field caused the refusal. User and password stay empty.
  bool Send(const ByteArray& data, std::string version = "7.5", std::int32_t sender = 42) {
    std::string address = kHeadOffice, user, password;
    return mail_->SendTo(Variant(data), version, address, user, password, sender);
  }

  // The mails in the head office's inbox, as stored, in the order received.
  std::vector<std::string> InboxTexts() const {
    std::vector<fs::path> files;
    // A directory iterator gives files in no set order, hence the sort. It throws when the folder
    // does not exist, so a missing inbox fails the test instead of passing for an empty one.
    for (const auto& entry : fs::directory_iterator(postOffice_ / kHeadOffice / "new"))
      files.push_back(entry.path());
    // In the order delivered: by the stamp in the names, whose numbers are not padded to one width.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      // Compares parsed stamps, not names: as text a number 10 would come before 9, and the parts
      // of a transfer would be joined in the wrong order.
      return mail::ParseDeliveryStamp(a.filename().string()) <
             mail::ParseDeliveryStamp(b.filename().string());
    });
    std::vector<std::string> texts;
    for (const fs::path& file : files)
      texts.push_back(testing::ReadFile(file));
    return texts;
  }

  fs::path KeyFile(const std::string& bytes,
                   fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    // The counter gives each call a new file (key1, key2 and so on), so one test can hold several
    // key files with different modes.
    const fs::path file = folder_.Path() / ("key" + std::to_string(++keys_));
    testing::WriteFile(file, bytes);
    // The mode is set after writing because some callers ask for a file the owner may only read.
    // It replaces the mode the file was created with, so the umask has no say in the result.
    fs::permissions(file, mode);
    return file;
  }

  // Declared first and so destroyed last: `mail_`, whose work folder and registry lie in here, is
  // gone before the folder object is.
  TempFolder folder_;
  fs::path postOffice_;
  std::shared_ptr<RecordingWaiter> waiter_ = std::make_shared<RecordingWaiter>();
  std::unique_ptr<CMail> mail_;
  std::vector<std::string> errors_, status_;
  int keys_ = 0;
};

TEST_F(CMailSendTest, DataMailsCarryTheTagHeaderExactlyWhenAKeyIsSet) {
  const ByteArray data = test::RandomBytes(kPart + 100, 7);
  // Without compression the part sizes are known beforehand: kPart + 100 bytes give one mail of
  // kPart bytes and one of 100.
  mail_->SetCompressDecodeData(false);
  ASSERT_TRUE(Send(data));
  // On an empty inbox this loop would pass without checking anything; the count of four mails
  // further down shows that this send did post its two.
  for (const std::string& text : InboxTexts())
    EXPECT_EQ(text.find("X-SWMail-Tag"), std::string::npos);

  const std::string keyText = "a key of 32 bytes for the tests!";
  const ByteArray key = ReadDataMailKeyFile(KeyFile(keyText + "\n"));
  EXPECT_EQ(key, ByteArray(keyText.begin(), keyText.end())) << "without the line break";
  mail_->SetDataMailKey(key);
  ASSERT_TRUE(Send(data));
  const std::vector<std::string> texts = InboxTexts();
  ASSERT_EQ(texts.size(), 4u);
  // The inbox still holds the two untagged mails of the first send at 0 and 1, so the tagged ones
  // are at 2 and 3.
  for (std::size_t i = 2; i < texts.size(); ++i) {
    const mail::ParsedMessage parsed = mail::ParseMessage(texts[i], "sent");
    const auto tag = mail::HeaderValue(mail::HeaderBlockOf(texts[i]), kDataMailTagHeader, "sent");
    ASSERT_TRUE(tag.has_value()) << texts[i].substr(0, 600);
    ASSERT_EQ(parsed.attachments.size(), 1u);
    EXPECT_EQ(parsed.attachments[0].bytes.size(), i == 2 ? kPart : 100u);
    EXPECT_TRUE(VerifyDataMailTag(key, parsed.subject, parsed.attachments[0].bytes, *tag));
    // A different key of the same length must fail on the same subject and bytes, which shows that
    // the tag depends on the key.
    EXPECT_FALSE(VerifyDataMailTag(ByteArray(32, 'k'), parsed.subject, parsed.attachments[0].bytes, *tag));
  }
  EXPECT_TRUE(errors_.empty());
  for (const std::string& line : status_)
    EXPECT_EQ(line.find(keyText), std::string::npos) << "the key is never shown";
}

// The parts of the transfers in the inbox, joined in the order received.
ByteArray Joined(const std::vector<std::string>& texts) {
  ByteArray joined;
  for (const std::string& text : texts) {
    const mail::ParsedMessage parsed = mail::ParseMessage(text, "sent");
    // `at(0)` throws for a mail without an attachment, so a missing part ends the test instead of
    // silently shortening the joined data.
    joined.insert(joined.end(), parsed.attachments.at(0).bytes.begin(), parsed.attachments.at(0).bytes.end());
  }
  return joined;
}

TEST_F(CMailSendTest, CompressedTransfersArePostedPartByPart) {
  // Compressible data is compressed once; data that hardly compresses is compressed again part by part.
  ByteArray mixed = test::RandomBytes(3 * kPart, 11);
  // Three parts of random bytes followed by four parts of one repeated letter, seven in all, so a
  // single transfer holds both kinds of data.
  mixed.resize(mixed.size() + 4 * kPart, 'a');
  const struct {
    const char* what;
    ByteArray data;
  } cases[] = {{"random", test::RandomBytes(5 * kPart + 17, 12)},
               {"compressible", ByteArray(20 * kPart, 'z')},
               {"mixed", mixed}};
  // The inbox is not emptied between cases. This counts the mails already seen, and the slice from
  // there on is the current transfer.
  std::size_t posted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Send(c.data));
    const std::vector<std::string> all = InboxTexts();
    const std::vector<std::string> texts(all.begin() + static_cast<std::ptrdiff_t>(posted), all.end());
    posted = all.size();
    ByteArray joined = Joined(texts);
    // Rounds up, so the parts must be full except for the last: 2 * kPart + 1 joined bytes need 3
    // mails. It has to come before the unzip, which replaces the compressed bytes in `joined` with
    // the original data.
    EXPECT_EQ(texts.size(), (joined.size() + kPart - 1) / kPart);
    CompressBytes(joined, enZipMemType_UnZip);
    EXPECT_EQ(joined, c.data);
  }
  EXPECT_TRUE(errors_.empty());
  // Walks the work folder with its subfolders: once the transfers are through, no regular file
  // whose name starts with "swmail-" may remain.
  for (const auto& entry : fs::recursive_directory_iterator(folder_.Path() / "work"))
    EXPECT_FALSE(entry.is_regular_file() && entry.path().filename().string().rfind("swmail-", 0) == 0)
        << entry.path();
}

TEST_F(CMailSendTest, FieldsThatWouldNotReadBackAreRefusedBeforeSigningOn) {
  const struct {
    std::string version;
    std::int32_t sender;
  } refused[] = {{"{V}", 42}, {"7(1/1)", 42}, {"a-ID0001-b", 42}, {"7.5", 10000}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.version + " " + std::to_string(c.sender));
    errors_.clear();
    status_.clear();
    EXPECT_FALSE(Send(test::RandomBytes(3 * kPart, 1), c.version, c.sender));
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].rfind("Error sending e-mail - Invalid procedure call or argument: ", 0), 0u)
        << errors_[0];
    EXPECT_NE(errors_[0].find("would not read back"), std::string::npos) << errors_[0];
    // Signing on would have added its own status line ahead of the error, so a list with nothing
    // but the error shows that the check comes first.
    EXPECT_EQ(status_, std::vector<std::string>{errors_[0]}) << "no session was opened";
  }
  EXPECT_TRUE(InboxTexts().empty());
  // A failing GUID source gives no GUID: refused as well.
  CMailEnvironment env;
  env.workFolder = folder_.Path() / "work2";
  env.registry = std::make_shared<Registry>(folder_.Path() / "store.db");
  env.waiter = waiter_;
  // Returning false is how the source reports failure; the array is left as it was. Version and
  // sender are the accepted values, which leaves the GUID as the field to refuse.
  env.guidSource = [](std::array<std::uint8_t, 16>&) { return false; };
  CMail noGuid(env);
  noGuid.SetSettings(
      std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, "Store")));
  std::string version = "7.5", address = kHeadOffice, user, password;
  EXPECT_FALSE(noGuid.SendTo(Variant(ByteArray(10, 1)), version, address, user, password, 42));
  EXPECT_TRUE(InboxTexts().empty());
}

TEST_F(CMailSendTest, KeyFilesThatOthersCouldReadOrThatAreNoKeyAreRefused) {
  const std::string good(32, 'k');
  // The link's target is a key file that would be accepted by itself, so that row is refused for
  // being a link.
  const fs::path target = KeyFile(good);
  fs::create_symlink(target, folder_.Path() / "link");
  fs::create_directory(folder_.Path() / "folder");
  // Lengths count without the line break: "fifteen bytes.." has 15 bytes and 16 in the file, yet
  // it is too short.
  const struct {
    const char* what;
    fs::path path;
    std::int32_t number;
    const char* hint;
  } refused[] = {
      {"mode 644",
       KeyFile(good, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read),
       kErrInvalidArgument, "chmod 600"},
      {"group may write", KeyFile(good, fs::perms::owner_read | fs::perms::group_write), kErrInvalidArgument,
       "chmod 600"},
      {"a symbolic link", folder_.Path() / "link", kErrInvalidArgument, "symbolic link"},
      {"a folder", folder_.Path() / "folder", kErrInvalidArgument, "not a regular file"},
      {"too short", KeyFile("fifteen bytes..\n"), kErrInvalidArgument, "fewer than 16"},
      {"too short after the line break", KeyFile(std::string(15, 'k') + "\r\n"), kErrInvalidArgument,
       "fewer than 16"},
      {"too long", KeyFile(std::string(4097, 'k')), kErrInvalidArgument, "more than 4096"},
      {"missing", folder_.Path() / "none", kErrPathAccess, "cannot be opened"},
  };
  for (const auto& c : refused) {
    const Error e = test::CatchError([&] { ReadDataMailKeyFile(c.path); });
    EXPECT_EQ(e.Number(), c.number) << c.what;
    EXPECT_NE(e.Description().find(c.hint), std::string::npos) << c.what << ": " << e.Description();
    EXPECT_NE(e.Description().find(c.path.string()), std::string::npos) << c.what;
    // The key must not leak into the message. This bites where the file holds at least 32 times
    // 'k', as in the rows for the modes, the link and the 4097 bytes.
    EXPECT_EQ(e.Description().find(good), std::string::npos) << c.what;
  }
  // Both limits are inclusive, and a file the owner can only read is accepted. The second file is
  // 4097 bytes long with its line break, but the key in it has 4096.
  EXPECT_EQ(ReadDataMailKeyFile(KeyFile(std::string(16, 'k'), fs::perms::owner_read)).size(), 16u);
  EXPECT_EQ(ReadDataMailKeyFile(KeyFile(std::string(4096, 'k') + "\n")).size(), 4096u);
}

}  // namespace
}  // namespace swmail
