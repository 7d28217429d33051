// Data by mail through a local post office: SendTo on one installation, RetreiveMAPIMessage on another, and
// data mails written by hand (not by our MIME builder) to put the receiving side to the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "cmail/delivered_journal.hpp"
#include "mail_test_support.hpp"
#include "support/test_data.hpp"
#include "swmail/cmail.hpp"
#include "swmail/data_mail.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/maildir.hpp"

namespace swmail {
namespace {

using testing::TempFolder;

// These two addresses also appear as literal text in the From and To headers that Deliver writes,
// and kHeadOffice names the folder that Inbox reads, so a change here must be made there too.
constexpr const char* kStore = "store1@example.test";
constexpr const char* kHeadOffice = "hq@example.test";
// The tests pin this to 512000 bytes: a part of kPart - 1 bytes is reported as "carries 511999
// bytes". The expected mail counts below depend on it.
constexpr std::size_t kPart = kDataMailPartBytes;

using test::RandomBytes;

// Packs three bytes at a time into a 24-bit number and writes it as four 6-bit digits. The single
// byte 0x01 gives n = 0x010000, digits 0 and 16, and so "AQ==". Empty input gives just a line end.
std::string Base64(const ByteArray& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t line = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes missing past the end count as zero, so a short last group still has defined digits.
    // The two conditions below then replace the digits that carry no data with '='.
    const std::uint32_t n = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
    // Nineteen groups of four digits make lines of 76 characters, the longest that MIME allows for
    // base64, and stand for 57 bytes of input.
    if (++line == 19) {
      out += '\n';
      line = 0;
    }
  }
  return out + '\n';
}

// A host's installation: its own registry, work folder and e-mail program in the shared post office.
struct Installation {
  // The log is held by reference in both listeners, so it must outlive the installation. The name
  // sets the registry file, the work folder and the log prefix, and two installations in one test
  // need different names to stay apart.
  Installation(const std::filesystem::path& top, const std::string& name, const std::string& address,
               const std::filesystem::path& postOffice, std::vector<std::string>& log,
               std::int64_t claimLease = 3600) {
    registry = std::make_shared<Registry>(top / (name + ".db"));
    AddMailProgram(*registry, testing::MaildirProgram(name, postOffice.string(), address));
    CMailEnvironment env;
    env.workFolder = top / (name + "-work");
    env.registry = registry;
    // The recording waiter lets a test read which pauses were asked for, in milliseconds-sized
    // numbers such as 3000 after a posted mail and 2000 after a failure.
    env.waiter = waiter;
    env.platformVersion = std::make_shared<FixedPlatformVersion>(10, 0);
    // A lease of 0 makes an installation take over another collector's claim on its first call.
    // The default of 3600 keeps such claims untouched for the length of a test.
    env.claimLease = claimLease;
    mail = std::make_unique<CMail>(env);
    // The false selects the mail program transport rather than the direct-internet mode, and the
    // name must match the mail program added to the registry above.
    mail->SetSettings(std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, name)));
    // The name is captured by value because the listener outlives the constructor's parameters,
    // while the log is captured by reference so that the installations share one list in order of
    // events.
    mail->Listeners().OnError = [&log, name](const std::string& text) {
      log.push_back(name + " error: " + text);
    };
    mail->Listeners().OnStatusMsg = [&log, name](const std::string& text) {
      log.push_back(name + " status: " + text);
    };
  }

  // SendTo takes its text arguments by reference and may change them, as it does when it trims the
  // address. Version and address are therefore taken by value here, and user and password are
  // empty locals.
  bool Send(const ByteArray& data, std::int32_t sender, std::string version = "7.5",
            std::string address = kHeadOffice) {
    std::string user, password;
    return mail->SendTo(Variant(data), version, address, user, password, sender);
  }
  // An empty result means that no transfer was delivered, whether the inbox was empty, a transfer
  // was incomplete or an error was reported. Tests tell these apart through the log and
  // InboxCount.
  ByteArray Retrieve(std::int32_t sender) {
    std::string user, password;
    return mail->Retrieve(user, password, sender);
  }

  std::shared_ptr<Registry> registry;
  // Initialised here, before the constructor body runs, since that body already hands it to the
  // environment.
  std::shared_ptr<RecordingWaiter> waiter = std::make_shared<RecordingWaiter>();
  std::unique_ptr<CMail> mail;
};

// Gives each test a fresh post office with a store that sends and a head office that receives.
// Mail reaches the head office either through store_->Send or through Deliver, which writes files
// straight into the inbox so that a test can choose the order, gaps, tags and sizes.
class CMailDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The post office has to exist before the installations, whose mail programs are set up on its
    // path.
    postOffice_ = testing::MakePostOffice(folder_.Path() / "post", {kStore, kHeadOffice});
    store_ = std::make_unique<Installation>(folder_.Path(), "Store", kStore, postOffice_, log_);
    hq_ = std::make_unique<Installation>(folder_.Path(), "HQ", kHeadOffice, postOffice_, log_);
  }

  // Mail waiting for the head office lies in the "new" folder of its maildir, one file for each
  // mail, so counting files counts mails.
  std::filesystem::path Inbox() const { return postOffice_ / kHeadOffice / "new"; }
  std::size_t InboxCount() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Inbox()))
      n += entry.is_regular_file() ? 1 : 0;
    return n;
  }

  // Writes a data mail by hand into the head office's inbox; mails written later are received later.
  void Deliver(const std::string& subject, const ByteArray* attachment) {
    std::string text =
        "From: store1@example.test\nTo: hq@example.test\nSubject: " + subject + "\n" +
        (date_.empty() ? std::string() : "Date: " + date_ + "\n") +
        (tagKey_.empty() || attachment == nullptr
             ? std::string()
             : std::string(kDataMailTagHeader) + ": " + DataMailTag(tagKey_, subject, *attachment) + "\n") +
        "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BOUNDARY\"\n\n"
        "--BOUNDARY\nContent-Type: text/plain; charset=us-ascii\n\n \n";
    // A null attachment leaves the whole attachment part out, while a pointer to an empty array
    // still writes one with no bytes. The receiver reports these two cases differently.
    if (attachment != nullptr) {
      text +=
          "--BOUNDARY\nContent-Type: application/octet-stream; name=\"[SWEv7.5 data file]\"\n"
          "Content-Disposition: attachment; filename=\"[SWEv7.5 data file]\"\n"
          "Content-Transfer-Encoding: base64\n\n" +
          Base64(*attachment);
    }
    text += "--BOUNDARY--\n";
    // The counter goes into the file name to keep names unique and in ascending order within the
    // same second: the third mail is "1700000000.M100003P1Q3.test".
    ++delivered_;
    const std::string name =
        "1700000000.M" + std::to_string(100000 + delivered_) + "P1Q" + std::to_string(delivered_) + ".test";
    testing::WriteFile(Inbox() / name, text);
  }

  // Hand-written parts of `data` under transfer `guid`, delivered in `order` (part numbers from 1).
  void DeliverParts(const ByteArray& data, const std::string& guid, const std::vector<int>& order,
                    std::int32_t sender = 42) {
    // Rounds up: 2 * 512000 + 77 bytes give (1024077 + 511999) / 512000 = 3 parts. Part 3 then
    // starts at offset 1024000 and holds the remaining 77 bytes.
    const auto count = static_cast<std::int16_t>((data.size() + kPart - 1) / kPart);
    for (const int x : order) {
      const std::size_t offset = static_cast<std::size_t>(x - 1) * kPart;
      const ByteArray part(data.begin() + static_cast<std::ptrdiff_t>(offset),
                           data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), offset + kPart)));
      Deliver(BuildSubject("7.5", sender, guid, static_cast<std::int16_t>(x), count), &part);
    }
  }

  // Picks the log lines of one installation and kind, such as "HQ status: ", and cuts the prefix
  // off. The match is at the start of the line, so "HQ2 status: " is not taken for HQ.
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : log_) {
      if (line.rfind(prefix, 0) == 0)
        lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }

  // Declared first and so destroyed last: the installations keep their registries and work folders
  // in it. For the same reason log_ stands before store_ and hq_, whose listeners write to it.
  TempFolder folder_;
  std::filesystem::path postOffice_;
  std::vector<std::string> log_;
  std::unique_ptr<Installation> store_, hq_;
  // Raised before each use. A test that writes inbox files itself must raise it too, or a later
  // file name could overwrite an earlier one.
  int delivered_ = 0;
  std::string date_;  // the Date header of the mails written by hand; none when empty
  ByteArray tagKey_;  // the key the mails written by hand are tagged with; untagged when empty
};

// Three distinct, well-formed version 4 GUIDs. The journal remembers delivered ones, so reusing a
// GUID within a test after its delivery means a replay, not a new transfer.
const char* kGuidA = "{AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA}";
const char* kGuidB = "{BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB}";
const char* kGuidC = "{CCCCCCCC-CCCC-4CCC-8CCC-CCCCCCCCCCCC}";

TEST_F(CMailDataTest, TransfersOfEverySizeComeBackIdentical) {
  // The sizes sit on the edges of the split: nothing, one byte, exactly one part, one byte more
  // and an exact multiple. The large case gives 3145728 / 512000 = 6.14 and so 7 mails.
  // Compression leaves that count alone because random bytes do not shrink.
  const struct {
    std::size_t size;
    bool compress;
    std::size_t mails;
  } cases[] = {{0, false, 0},
               {1, false, 1},
               {kPart, false, 1},
               {kPart + 1, false, 2},
               {3 * kPart, false, 3},
               {3 * 1024 * 1024, true, 7},
               {3 * 1024 * 1024, false, 7}};
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.compress ? " compressed" : " plain"));
    // Both sides must agree on this setting, since the receiver cannot restore data that was
    // packed differently from what it expects.
    store_->mail->SetCompressDecodeData(c.compress);
    hq_->mail->SetCompressDecodeData(c.compress);
    store_->waiter->Clear();
    // A new seed for each case keeps two cases of the same size from having the same bytes, so a
    // leftover of the earlier one could not pass for the later.
    const ByteArray data = RandomBytes(c.size, seed++);
    ASSERT_TRUE(store_->Send(data, 42));
    EXPECT_EQ(InboxCount(), c.mails);
    // One pause of 3000 follows each posted mail, the last included, and an empty transfer asks
    // for none.
    EXPECT_EQ(store_->waiter->Waits(), std::vector<std::int32_t>(c.mails, 3000));
    EXPECT_EQ(hq_->Retrieve(42), data);
    EXPECT_EQ(InboxCount(), 0u);
    // The part files are private to each part and gone after it.
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Path() / "Store-work"))
      EXPECT_EQ(entry.path().filename().string().rfind("swmail-part-", 0), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(Lines("Store error: ").empty());
  EXPECT_TRUE(Lines("HQ error: ").empty());
}

TEST_F(CMailDataTest, SendToPostsNumberedDataMailsUnderOneGuid) {
  // Counts calls of the GUID source. One call for two mails proves that the GUID belongs to the
  // transfer and not to the part.
  int calls = 0;
  // A fixed GUID source, through the environment.
  CMailEnvironment env;
  env.workFolder = folder_.Path() / "fixed-work";
  env.registry = store_->registry;
  env.waiter = store_->waiter;
  env.guidSource = [&calls](std::array<std::uint8_t, 16>& bytes) {
    ++calls;
    // The GUID made from sixteen bytes of 0x11 is not all ones: the version and variant bits are
    // set over them. Byte 6 becomes 0x41 and byte 8 becomes 0x91, hence "4111" and "9111" in the
    // expected text.
    bytes.fill(0x11);
    return true;
  };
  CMail mail(env);
  mail.SetSettings(std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, "Store")));
  std::vector<std::string> status;
  mail.Listeners().OnStatusMsg = [&](const std::string& text) { status.push_back(text); };
  mail.SetCompressDecodeData(false);
  // The blanks around the address test that SendTo trims it in the caller's own string, which is
  // read again after the call.
  std::string version = "7.5", address = "  hq@example.test  ", user, password;
  // With compression off the split is predictable: kPart + 10 bytes give one full part and one of
  // 10 bytes.
  ASSERT_TRUE(mail.SendTo(Variant(RandomBytes(kPart + 10, 3)), version, address, user, password, 42));
  EXPECT_EQ(address, "hq@example.test");
  EXPECT_EQ(calls, 1);
  const std::string guid = "{11111111-1111-4111-9111-111111111111}";
  EXPECT_EQ(status, (std::vector<std::string>{"Establishing new mail client MAPI session",
                                              "Mail posted: SWEv7.5-ID0042-" + guid + "(1/2)",
                                              "Mail posted: SWEv7.5-ID0042-" + guid + "(2/2)"}));
  // What arrived, read with the controls on the other side.
  ASSERT_TRUE(hq_->mail->EnsureConnection());
  MAPIMessages& reader = hq_->mail->MessageControl();
  reader.SetSessionID(hq_->mail->SessionControl().SessionID());
  reader.Fetch();
  ASSERT_EQ(reader.MsgCount(), 2);
  for (std::int32_t i = 0; i < 2; ++i) {
    // The index selects the mail that the following properties read, so it has to be set before
    // them.
    reader.SetMsgIndex(i);
    EXPECT_EQ(reader.MsgNoteText(), " ");
    EXPECT_EQ(reader.AttachmentCount(), 1);
    EXPECT_EQ(reader.AttachmentName(), "[SWEv7.5 data file]");
    EXPECT_EQ(std::filesystem::file_size(reader.AttachmentPathName()), i == 0 ? kPart : 10u);
  }
}

TEST_F(CMailDataTest, SendToWithoutRecipientOrTransportPostsNothing) {
  std::string version = "7.5", blank = "   ", user, password;
  EXPECT_FALSE(store_->mail->SendTo(Variant(ByteArray{1}), version, blank, user, password, 1));
  // The address is trimmed before it is checked, so three blanks are treated as no recipient, and
  // the caller sees the trimmed value even though the send fails.
  EXPECT_EQ(blank, "");
  EXPECT_EQ(log_,
            std::vector<std::string>{"Store error: Unable to send e-mail - no recipient address specified"});
  // Not a byte array: the failure step.
  log_.clear();
  std::string address = kHeadOffice;
  // A variant holding text is refused inside the guarded part of the send, so the caller gets
  // false and one OnError text rather than an exception.
  EXPECT_FALSE(store_->mail->SendTo(Variant(std::string("text")), version, address, user, password, 1));
  ASSERT_EQ(Lines("Store error: ").size(), 1u);
  EXPECT_EQ(Lines("Store error: ")[0].rfind("Error sending e-mail - ", 0), 0u);
  // A failed send ends with a pause of 2000, in contrast to the 3000 after a posted mail.
  EXPECT_EQ(store_->waiter->Waits().back(), 2000);
  // The direct-internet mode has no mail transport: False, silently, nothing posted.
  log_.clear();
  auto direct = std::make_shared<BasicEmailSettings>(true, "Store");
  store_->mail->SetSettings(std::make_shared<BasicHostSettings>(direct));
  EXPECT_FALSE(store_->Send(ByteArray(10, 1), 1));
  EXPECT_EQ(InboxCount(), 0u);
  EXPECT_TRUE(store_->Retrieve(1).empty());
  EXPECT_TRUE(Lines("Store error: ").empty());
  // An empty array posts nothing and succeeds.
  store_->mail->SetSettings(
      std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, "Store")));
  // The settings go back to the mail program first, so that this success comes from the empty data
  // and not from the direct-internet mode, which would return false.
  EXPECT_TRUE(store_->Send(ByteArray(), 1));
  EXPECT_EQ(InboxCount(), 0u);
}

// A maildir backend whose submissions fail from the n-th on, and whose first deletions fail.
class FlakyBackend : public MailBackend {
 public:
  // Submissions are counted from 1 and keep failing once failSubmitFrom is reached. Deletions fail
  // for the first failDeletes calls and then work. The counters belong to the object, so a new
  // backend from the factory starts afresh.
  FlakyBackend(std::unique_ptr<MailBackend> inner, int failSubmitFrom, int failDeletes)
      : inner_(std::move(inner)), failSubmitFrom_(failSubmitFrom), failDeletes_(failDeletes) {}
  void SignOn(const std::string& u, const std::string& p) override { inner_->SignOn(u, p); }
  void SignOff() override { inner_->SignOff(); }
  std::string OwnAddress() const override { return inner_->OwnAddress(); }
  std::vector<MailboxEntry> ListInbox() override { return inner_->ListInbox(); }
  std::string FetchHeader(const std::string& id) override { return inner_->FetchHeader(id); }
  std::string FetchMessage(const std::string& id) override { return inner_->FetchMessage(id); }
  void DeleteMessage(const std::string& id) override {
    // With failDeletes 1 the first call sees 1 and throws, and the second sees 0 and goes through.
    // The failing call does not reach the inner backend, so its mail stays.
    if (failDeletes_-- > 0)
      ThrowMailError(kErrMailNetworkFailure, "the connection dropped");
    inner_->DeleteMessage(id);
  }
  bool ResolveRecipient(const std::string& a) override { return inner_->ResolveRecipient(a); }
  void SubmitMessage(const MailEnvelope& envelope, const std::string& message) override {
    // With failSubmitFrom 2 the first mail is passed on and the second raises the error before
    // anything is written, so a refused mail leaves no trace in the post office.
    if (++submitted_ >= failSubmitFrom_)
      ThrowMailError(kErrMailNetworkFailure, "the server went away");
    inner_->SubmitMessage(envelope, message);
  }

 private:
  std::unique_ptr<MailBackend> inner_;
  int failSubmitFrom_;
  int failDeletes_;
  int submitted_ = 0;
};

TEST_F(CMailDataTest, ARefusedPartFailsTheSendAndKeepsWhatWasPosted) {
  CMailEnvironment env;
  env.workFolder = folder_.Path() / "failing-work";
  env.registry = store_->registry;
  env.waiter = store_->waiter;
  // Wraps the real backend for the configured program, so sign-on, recipient lookup and the first
  // submission run as usual and just the second submission breaks.
  env.backendFactory = [](const MailProgramConfig& config) -> std::unique_ptr<MailBackend> {
    return std::make_unique<FlakyBackend>(MakeMailBackend(config), 2, 0);
  };
  CMail mail(env);
  mail.SetSettings(std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, "Store")));
  std::vector<std::string> errors;
  mail.Listeners().OnError = [&](const std::string& text) { errors.push_back(text); };
  mail.SetCompressDecodeData(false);
  std::string version = "7.5", address = kHeadOffice, user, password;
  EXPECT_FALSE(mail.SendTo(Variant(RandomBytes(3 * kPart, 9)), version, address, user, password, 42));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Error sending e-mail - "), std::string::npos);
  EXPECT_NE(errors[0].find("the server went away"), std::string::npos);
  // Part 1 brings its normal pause of 3000 and part 2 the failure pause of 2000. No third entry
  // follows, because the send stops at the first refused part.
  EXPECT_EQ(store_->waiter->Waits(), (std::vector<std::int32_t>{3000, 2000}));
  EXPECT_EQ(InboxCount(), 1u);  // part 1 stays sent; parts 2 and 3 never went
  for (const auto& entry : std::filesystem::directory_iterator(env.workFolder))
    EXPECT_EQ(entry.path().filename().string().rfind("swmail-part-", 0), std::string::npos);
  // The receiver waits for the parts that never come.
  hq_->mail->SetCompressDecodeData(false);
  EXPECT_TRUE(hq_->Retrieve(42).empty());
  EXPECT_EQ(InboxCount(), 1u);
}

TEST_F(CMailDataTest, PartsAreJoinedInPartOrderWhateverTheOrderReceived) {
  hq_->mail->SetCompressDecodeData(false);
  const ByteArray data = RandomBytes(2 * kPart + 77, 4);
  // Part 3 is the short one with 77 bytes. Joining in the order received would put part 2 first
  // and give the right length with wrong content.
  DeliverParts(data, kGuidA, {2, 1, 3});
  EXPECT_EQ(hq_->Retrieve(42), data);
  EXPECT_EQ(InboxCount(), 0u);
  const auto status = Lines("HQ status: ");
  EXPECT_EQ(std::count_if(status.begin(), status.end(),
                          [](const std::string& s) { return s.rfind("Examining: ", 0) == 0; }),
            3);
  // Entry 0 is the message about the mail session. The first mail examined is part 2, which shows
  // that the mails are read in the order received and put in order afterwards.
  EXPECT_EQ(status[1], "Examining: " + BuildSubject("7.5", 42, kGuidA, 2, 3));
  EXPECT_TRUE(hq_->waiter->Waits().empty());
}

TEST_F(CMailDataTest, AnIncompleteTransferIsWaitedForAndBlocksItsSenderVisibly) {
  hq_->mail->SetCompressDecodeData(false);
  const ByteArray first = RandomBytes(3 * kPart, 5), second = RandomBytes(100, 6);
  // Part 2 of 3 is missing. The second transfer is complete but newer and from the same sender, so
  // it must wait, or the sender's data would arrive out of order.
  DeliverParts(first, kGuidA, {1, 3});
  DeliverParts(second, kGuidB, {1});
  EXPECT_TRUE(hq_->Retrieve(42).empty());
  EXPECT_EQ(InboxCount(), 3u);
  EXPECT_TRUE(Lines("HQ error: ").empty());
  EXPECT_TRUE(hq_->waiter->Waits().empty());
  for (const std::string& line : Lines("HQ status: "))
    EXPECT_TRUE(line.rfind("Examining: ", 0) == 0 || line.rfind("Establishing", 0) == 0) << line;

  // The listing shows the operator what Retrieve keeps silent about: which parts are there, which
  // are missing and which transfer holds up the sender. The complete transfer behind the stuck one
  // is listed but is not itself the blocker.
  const std::vector<DataMailTransfer> pending = hq_->mail->ListDataTransfers();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].guid, kGuidA);
  EXPECT_EQ(pending[0].senderField, "ID0042");
  EXPECT_EQ(pending[0].version, "7.5");
  EXPECT_EQ(pending[0].count, 3);
  EXPECT_EQ(pending[0].parts, (std::vector<std::int16_t>{1, 3}));
  EXPECT_EQ(pending[0].missing, (std::vector<std::int16_t>{2}));
  EXPECT_TRUE(pending[0].blocksSender);
  EXPECT_FALSE(pending[1].blocksSender);
  EXPECT_TRUE(pending[1].missing.empty());
  EXPECT_EQ(pending[1].newestMailDate, "");  // the hand-written mails carry no date
  EXPECT_EQ(InboxCount(), 3u);               // listing changes nothing

  // Dropping the stuck transfer lets the next one through.
  EXPECT_EQ(hq_->mail->DropDataTransfer(kGuidA), 2);
  EXPECT_EQ(hq_->Retrieve(42), second);
  EXPECT_EQ(InboxCount(), 0u);
}

TEST_F(CMailDataTest, TransfersOfOneSenderComeInTheOrderReceivedAndSendersAreKeptApart) {
  const ByteArray a = RandomBytes(1000, 7), b = RandomBytes(kPart + 5, 8), c = RandomBytes(2000, 9);
  // Sender 8 comes first so that Retrieve(7) has to pass over an older mail of another sender
  // without touching it.
  ASSERT_TRUE(store_->Send(a, 8));
  ASSERT_TRUE(store_->Send(b, 7));
  ASSERT_TRUE(store_->Send(c, 7));
  // A forwarded data mail is not a data mail.
  hq_->mail->SetCompressDecodeData(false);
  const ByteArray part(10, 1);
  // The subject is a valid data mail subject except for the "Fwd: " before it, so the match has to
  // cover the subject from its start.
  Deliver("Fwd: " + BuildSubject("7.5", 7, kGuidA, 1, 1), &part);
  // The transfers were sent with the store's default, which is compressed, so the head office must
  // have this on when it retrieves.
  hq_->mail->SetCompressDecodeData(true);
  EXPECT_EQ(hq_->Retrieve(7), b);
  EXPECT_EQ(hq_->Retrieve(7), c);
  EXPECT_TRUE(hq_->Retrieve(7).empty());
  // Sender -1 accepts a transfer from any sender. It finds sender 8's data, which the calls for
  // sender 7 left in place.
  EXPECT_EQ(hq_->Retrieve(-1), a);
  EXPECT_TRUE(hq_->Retrieve(-1).empty());
  EXPECT_EQ(InboxCount(), 1u);  // the forwarded mail stays
}

TEST_F(CMailDataTest, DuplicatesAreRemovedWithTheirTransferAndNeverDeliveredTwice) {
  hq_->mail->SetCompressDecodeData(false);
  const ByteArray one = RandomBytes(300, 10), two = RandomBytes(kPart + 300, 11);
  // Two mails of the first transfer and four of the second make six. The first Retrieve removes
  // both copies of its own part, leaving four.
  DeliverParts(one, kGuidA, {1, 1});        // a duplicated one-part transfer
  DeliverParts(two, kGuidB, {1, 1, 2, 2});  // duplicated parts, one of them after the transfer is complete
  EXPECT_EQ(hq_->Retrieve(42), one);
  EXPECT_EQ(InboxCount(), 4u);
  EXPECT_EQ(hq_->Retrieve(42), two);
  EXPECT_EQ(InboxCount(), 0u);
  // A copy that arrives after its transfer was delivered is removed and reported, not delivered again.
  DeliverParts(one, kGuidA, {1});
  log_.clear();
  EXPECT_TRUE(hq_->Retrieve(42).empty());
  EXPECT_EQ(InboxCount(), 0u);
  // The whole status list is compared, so this also shows that the session of the earlier calls is
  // reused and that the late copy is dropped before it is examined.
  EXPECT_EQ(Lines("HQ status: "),
            (std::vector<std::string>{
                "Mail client MAPI session already established",
                "Removing a mail of a transfer delivered before: " + BuildSubject("7.5", 42, kGuidA, 1, 1)}));
  EXPECT_TRUE(Lines("HQ error: ").empty());
  // The journal is owner-only.
  const auto journal = folder_.Path() / "HQ-work" / cmail::DeliveredJournal::kFileName;
  // The mask leaves the plain permission bits, so a journal readable by the group or by others
  // would fail the comparison.
  EXPECT_EQ(std::filesystem::status(journal).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(CMailDataTest, PartsThatDoNotFitTogetherAreReportedAndLeftInPlace) {
  hq_->mail->SetCompressDecodeData(false);
  // A part before the last must hold exactly kPart bytes and the last one between 1 and kPart.
  // These arrays are one valid full part, one a byte too short, one valid last part and one empty.
  const ByteArray full(kPart, 1), short_part(kPart - 1, 2), last(10, 3), empty;
  // Mails are built one by one here because DeliverParts cuts the data correctly and could not
  // produce these misfits. The pointers refer to the arrays above, which outlive the table.
  struct Mail {
    std::string subject;
    const ByteArray* attachment;
  };
  const struct {
    const char* what;
    std::vector<Mail> mails;
    const char* status;
  } cases[] = {
      {"part without attachment",
       {{BuildSubject("7.5", 42, kGuidA, 1, 2), &full}, {BuildSubject("7.5", 42, kGuidA, 2, 2), nullptr}},
       "No SE Data file attachment found in e-mail:\r\n"},
      {"short first part",
       {{BuildSubject("7.5", 42, kGuidA, 1, 2), &short_part}, {BuildSubject("7.5", 42, kGuidA, 2, 2), &last}},
       "Data mail part 1 of 2 carries 511999 bytes"},
      {"empty last part",
       {{BuildSubject("7.5", 42, kGuidA, 1, 2), &full}, {BuildSubject("7.5", 42, kGuidA, 2, 2), &empty}},
       "Data mail part 2 of 2 carries 0 bytes"},
      {"counts differ",
       {{BuildSubject("7.5", 42, kGuidA, 1, 2), &full},
        {BuildSubject("7.5", 42, kGuidA, 3, 3), &last},
        {BuildSubject("7.5", 42, kGuidA, 2, 2), &last}},
       "The data mails of transfer {AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA} cannot be joined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The mails of the previous case were left in place on purpose, so they are cleared by hand.
    // The GUID can be used again because no case delivers it and so the journal does not hold it.
    for (const auto& entry : std::filesystem::directory_iterator(Inbox()))
      std::filesystem::remove(entry.path());
    for (const Mail& mail : c.mails)
      Deliver(mail.subject, mail.attachment);
    log_.clear();
    EXPECT_TRUE(hq_->Retrieve(42).empty());
    // A misfit is reported as a status and not as an error, and no mail of it is deleted, which
    // leaves the decision to the operator.
    EXPECT_EQ(InboxCount(), c.mails.size());
    const auto status = Lines("HQ status: ");
    EXPECT_TRUE(std::any_of(status.begin(), status.end(), [&](const std::string& s) {
      return s.rfind(c.status, 0) == 0;
    })) << ::testing::PrintToString(status);
    EXPECT_TRUE(Lines("HQ error: ").empty());
  }
}

TEST_F(CMailDataTest, ATransferStuckTooLongIsSetAsideAndDeliveredOnceItCan) {
  CMailEnvironment env;
  // The same work folder as hq_, so both share one journal. That is how hq_ later knows that the
  // transfer was set aside, although its own environment does not ask for setting aside.
  env.workFolder = folder_.path() / "HQ-work";
  env.registry = hq_->registry;
  env.waiter = hq_->waiter;
  // The limit is in seconds: 3 * 86400 = 259200, or three days.
  env.setAsideAfter = 3 * 86400;
  CMail mail(env);
  mail.SetSettings(std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, "HQ")));
  mail.SetCompressDecodeData(false);
  std::string user, password;
  const ByteArray stuck = RandomBytes(kPart + 5, 20), fresh = RandomBytes(300, 21), late = RandomBytes(9, 22);
  // Far older than three days, so the incomplete transfer counts as stuck at once. The date is
  // cleared before the next delivery so that it marks just this one mail.
  date_ = "Mon, 01 Jun 2020 10:00:00 +0000";
  DeliverParts(stuck, kGuidA, {1});  // part 2 of 2 never came
  date_.clear();
  DeliverParts(fresh, kGuidB, {1});
  // Without the set-aside step this would return nothing, because the older incomplete transfer
  // would hold back the newer one.
  EXPECT_EQ(mail.Retrieve(user, password, 42), fresh);
  std::vector<DataMailTransfer> pending = mail.ListDataTransfers();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].setAside);
  EXPECT_FALSE(pending[0].blocksSender);
  EXPECT_EQ(InboxCount(), 1u);  // kept, not deleted
  // Without the setting, a set-aside transfer stays out of the way; once complete it is delivered.
  hq_->mail->SetCompressDecodeData(false);
  EXPECT_TRUE(hq_->Retrieve(42).empty());
  DeliverParts(stuck, kGuidA, {2});
  // Being set aside is not final: the transfer is still checked, and the arrival of part 2 makes
  // it deliverable.
  EXPECT_EQ(hq_->Retrieve(42), stuck);
  EXPECT_EQ(InboxCount(), 0u);
  // A young incomplete transfer keeps its place at the head of its sender's queue.
  DeliverParts(stuck, "{CCCCCCCC-CCCC-4CCC-8CCC-CCCCCCCCCCCC}", {1});
  // This transfer is complete, but the incomplete one before it is not set aside, so both mails
  // remain and the call returns nothing.
  DeliverParts(late, "{DDDDDDDD-DDDD-4DDD-8DDD-DDDDDDDDDDDD}", {1});
  EXPECT_TRUE(mail.Retrieve(user, password, 42).empty());
  EXPECT_EQ(InboxCount(), 2u);
}

TEST_F(CMailDataTest, WithAKeyOnlyTaggedMailIsDeliveredAndForgedMailNeitherBlocksNorGoes) {
  const ByteArray key(32, 0x5a);
  hq_->mail->SetDataMailKey(key);
  hq_->mail->SetCompressDecodeData(false);
  const ByteArray forged = RandomBytes(kPart + 7, 30), real = RandomBytes(kPart + 7, 31);
  const ByteArray alone = RandomBytes(50, 32);
  // A forged whole transfer, received first: passed by, reported, never deleted.
  DeliverParts(forged, kGuidA, {1, 2});
  // A forged part 2 of the real transfer before its real copy.
  const ByteArray fakeSecond(7, 0xee);
  Deliver(BuildSubject("7.5", 42, kGuidB, 2, 2), &fakeSecond);
  // The key applies to the mails delivered from here until it is cleared, so a test marks real and
  // forged mails by setting it around the deliveries.
  tagKey_ = key;
  DeliverParts(real, kGuidB, {1, 2});
  tagKey_.clear();
  // A forged transfer that never completes must not hold up the sender either.
  DeliverParts(forged, "{CCCCCCCC-CCCC-4CCC-8CCC-CCCCCCCCCCCC}", {1});
  tagKey_ = ByteArray(32, 0x11);  // tagged under another key
  DeliverParts(alone, "{DDDDDDDD-DDDD-4DDD-8DDD-DDDDDDDDDDDD}", {1});
  tagKey_ = key;
  DeliverParts(alone, "{EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE}", {1});
  tagKey_.clear();
  EXPECT_EQ(hq_->Retrieve(42), real);
  EXPECT_EQ(hq_->Retrieve(42), alone);
  EXPECT_TRUE(hq_->Retrieve(42).empty());
  // The five are both parts of the first forged transfer, the forged second part, the lone forged
  // first part and the mail tagged under another key.
  EXPECT_EQ(InboxCount(), 5u);  // every forged mail stays
  const auto status = Lines("HQ status: ");
  EXPECT_TRUE(std::any_of(status.begin(), status.end(), [](const std::string& line) {
    return line.rfind("Ignoring a data mail without a valid tag", 0) == 0;
  }));
  // A replayed copy of a delivered mail is removed as a leftover, not delivered again.
  tagKey_ = key;
  // The tag of the copy is valid, so it is the journal that stops it. The count stays at 5 because
  // the copy is removed while the untagged mails are not.
  DeliverParts(alone, "{EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE}", {1});
  EXPECT_TRUE(hq_->Retrieve(42).empty());
  EXPECT_EQ(InboxCount(), 5u);
  // Without a key the collector works as before: the forged transfer, first received, is delivered.
  hq_->mail->SetDataMailKey({});
  EXPECT_EQ(hq_->Retrieve(42), forged);
}

// With a key, a forged mail that names a real transfer with another part count makes no misfit of it,
// whether it comes before the real mails (and would set the count) or among them.
TEST_F(CMailDataTest, WithAKeyAForgedPartCountNeitherBlocksNorSpoilsTheRealTransfer) {
  const ByteArray key(32, 0x5a);
  hq_->mail->SetDataMailKey(key);
  hq_->mail->SetCompressDecodeData(false);
  const ByteArray real = RandomBytes(kPart + 9, 33), junk(11, 0xee);
  // The inbox ends up as forged 1 of 3, real 1 of 2, forged 3 of 3, real 2 of 2. Untagged mails
  // must be dropped before the count is taken from the first mail, or the transfer would look like
  // one of three parts.
  Deliver(BuildSubject("7.5", 42, kGuidA, 1, 3), &junk);
  tagKey_ = key;
  DeliverParts(real, kGuidA, {1});
  tagKey_.clear();
  Deliver(BuildSubject("7.5", 42, kGuidA, 3, 3), &junk);
  tagKey_ = key;
  DeliverParts(real, kGuidA, {2});
  tagKey_.clear();
  EXPECT_EQ(hq_->Retrieve(42), real);
  EXPECT_EQ(InboxCount(), 2u);  // the forged mails stay
  EXPECT_TRUE(Lines("HQ status: The data mails of transfer ").empty());
}

TEST_F(CMailDataTest, AnotherSendersMailWithTheSameGuidIsNeitherUsedNorDeleted) {
  hq_->mail->SetCompressDecodeData(false);
  const ByteArray mine = RandomBytes(100, 23), theirs = RandomBytes(200, 24);
  // Sender 43's mails lie on both sides of sender 42's, so neither the first nor the last mail
  // under the GUID may be picked by GUID alone.
  DeliverParts(theirs, kGuidA, {1}, 43);
  DeliverParts(mine, kGuidA, {1}, 42);
  DeliverParts(theirs, kGuidA, {1}, 43);
  EXPECT_EQ(hq_->Retrieve(42), mine);
  EXPECT_EQ(InboxCount(), 2u);
  // A transfer is identified by GUID and sender together. Sender 42's mail went with its delivery,
  // so nothing matches it, while sender 43 still has two copies.
  EXPECT_EQ(hq_->mail->DropDataTransfer(kGuidA, 42), 0);
  EXPECT_EQ(hq_->mail->DropDataTransfer(kGuidA, 43), 2);
  EXPECT_EQ(InboxCount(), 0u);
}

TEST_F(CMailDataTest, ADamagedCompressedTransferIsAFailureAndStays) {
  const ByteArray data = RandomBytes(kPart + 1000, 12);
  ByteArray compressed;
  CompressBytes(data, compressed, enZipMemType_Zip);
  // Random data stays at about its size when compressed, so there are still two parts and the
  // shorter last one passes the size check. The damage shows up when the joined data is unpacked.
  compressed.resize(compressed.size() - 3);  // the last part cut short, still of a valid size
  DeliverParts(compressed, kGuidA, {1, 2});
  EXPECT_TRUE(hq_->Retrieve(42).empty());
  const auto errors = Lines("HQ error: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error retreiving e-mail - ", 0), 0u);
  EXPECT_EQ(hq_->waiter->Waits(), std::vector<std::int32_t>{2000});
  EXPECT_EQ(InboxCount(), 2u);
  // The listing says it cannot be joined, and why.
  const std::vector<DataMailTransfer> pending = hq_->mail->ListDataTransfers();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_FALSE(pending[0].problem.empty());
  // Unlike an incomplete transfer this one has its parts, but it still keeps its place and holds
  // back the sender until it is dropped or replaced.
  EXPECT_TRUE(pending[0].blocksSender);
}

TEST_F(CMailDataTest, TheErrorLimitCountsPerCall) {
  // Sixty unreadable mails are more than the limit of 50 errors, so a call has to stop before it
  // has seen them all.
  for (int i = 0; i < 60; ++i) {
    ++delivered_;
    testing::WriteFile(Inbox() / ("1700000000.M" + std::to_string(100000 + delivered_) + "P1Q" +
                                  std::to_string(delivered_) + ".test"),
                       "\x01\x02 not a mail header\n");
  }
  // The second call again reports 50 errors. A counter kept over both calls would stop it at once,
  // and the mails are not deleted, so both calls meet the same inbox.
  for (int call = 0; call < 2; ++call) {
    log_.clear();
    hq_->waiter->Clear();
    EXPECT_TRUE(hq_->Retrieve(42).empty());
    EXPECT_EQ(Lines("HQ error: ").size(), 50u) << "call " << call;
    EXPECT_EQ(hq_->waiter->Waits(), std::vector<std::int32_t>{2000});
  }
  EXPECT_EQ(InboxCount(), 60u);
}

TEST_F(CMailDataTest, ATransferDeliveredMeanwhileByAnotherProcessIsNotDeliveredTwice) {
  hq_->mail->SetCompressDecodeData(false);
  const ByteArray data = RandomBytes(kPart + 10, 13);
  DeliverParts(data, kGuidA, {1, 2});
  // Another process sharing the work folder records the transfer while this call examines its last part.
  hq_->mail->Listeners().OnStatusMsg = [&](const std::string& text) {
    if (text == "Examining: " + BuildSubject("7.5", 42, kGuidA, 2, 2))
      cmail::DeliveredJournal(folder_.path() / "HQ-work", 16).Record(kGuidA);
  };
  EXPECT_TRUE(hq_->Retrieve(42).empty());
  // The call that lost the race returns no data but still clears the mails, since the journal says
  // that they were delivered.
  EXPECT_EQ(InboxCount(), 0u);
  EXPECT_TRUE(hq_->Retrieve(42).empty());
}

// Several collectors of one mailbox, each with its work folder: a transfer whose mails another collector
// holds is left to it and does not hold up the sender's next one; a claim held unchanged past the lease is
// taken over (its holder is taken for gone); the claims a killed run of the collector's own left are used.
TEST_F(CMailDataTest, ATransferAnotherCollectorHoldsIsLeftToItUntilItsLeaseIsOver) {
  hq_->mail->SetCompressDecodeData(false);
  const ByteArray first = RandomBytes(kPart + 30, 21), second = RandomBytes(40, 22),
                  third = RandomBytes(50, 23);
  DeliverParts(first, kGuidA, {1, 2});
  DeliverParts(second, kGuidB, {1});
  // A second connection to the same mailbox, used to claim mails directly and to look at the inbox
  // without going through a CMail.
  std::unique_ptr<MailBackend> other = MakeMaildirBackend(postOffice_, kHeadOffice);
  other->SignOn("", "");
  // Claims the oldest mails, passing back the claim just read from the listing. A failed ASSERT
  // ends the lambda but not the test.
  const auto claimFirst = [&](const std::string& holder, std::size_t count) {
    std::vector<MailboxEntry> inbox = other->ListInbox();
    for (std::size_t i = 0; i < count; ++i)
      ASSERT_TRUE(other->ClaimMessage(inbox[i].id, holder, *inbox[i].claim));
  };
  claimFirst("elsewhere", 2);

  // Held mails do not keep the sender's order: the first transfer is left to its holder and the
  // second is delivered at once.
  EXPECT_EQ(hq_->Retrieve(42), second);
  EXPECT_EQ(Lines("HQ status: Leaving transfer ").size(), 1u);
  const std::vector<DataMailTransfer> pending = hq_->mail->ListDataTransfers(42);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].claimed);
  EXPECT_FALSE(pending[0].blocksSender);
  EXPECT_TRUE(hq_->Retrieve(42).empty()) << "taken over before the lease was over";
  ASSERT_EQ(other->ListInbox().size(), 2u);

  // Its own name gives it its own work folder and so its own journal and collector name. With a
  // lease of 0 the claim of "elsewhere" counts as expired straight away.
  Installation late(folder_.Path(), "HQ2", kHeadOffice, postOffice_, log_, 0);
  late.mail->SetCompressDecodeData(false);
  EXPECT_EQ(late.Retrieve(42), first);
  EXPECT_TRUE(other->ListInbox().empty());

  // A run of HQ's killed while it held a transfer: the next run of HQ's delivers it.
  DeliverParts(third, kGuidC, {1});
  std::string own;
  // A collector keeps its name in its work folder and so has the same one in its next run.
  // Claiming under that name imitates a run that stopped while it held the mail.
  std::getline(std::ifstream(folder_.Path() / "HQ-work" / "collector-name.txt"), own);
  claimFirst(own, 1);
  EXPECT_EQ(hq_->Retrieve(42), third);
  EXPECT_TRUE(other->ListInbox().empty());
}

TEST_F(CMailDataTest, ADeliveredTransferWhoseMailsCannotAllBeDeletedIsReturnedOnce) {
  CMailEnvironment env;
  env.workFolder = folder_.path() / "HQ-work";
  env.registry = hq_->registry;
  env.waiter = hq_->waiter;
  env.backendFactory = [](const MailProgramConfig& config) -> std::unique_ptr<MailBackend> {
    // Submissions are set to fail from the 1000th on, which this test does not reach, and the
    // first deletion fails once.
    return std::make_unique<FlakyBackend>(MakeMailBackend(config), 1000, 1);
  };
  CMail mail(env);
  mail.SetSettings(std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, "HQ")));
  std::vector<std::string> status, errors;
  mail.Listeners().OnStatusMsg = [&](const std::string& text) { status.push_back(text); };
  mail.Listeners().OnError = [&](const std::string& text) { errors.push_back(text); };
  mail.SetCompressDecodeData(false);
  const ByteArray data = RandomBytes(kPart + 20, 14);
  DeliverParts(data, kGuidA, {1, 2});
  std::string user, password;
  // The transfer is in the journal before its mails are deleted, so a failed deletion costs no
  // data and is reported as a status, not as an error.
  EXPECT_EQ(mail.Retrieve(user, password, 42), data);  // the first delete fails: the data still comes
  EXPECT_EQ(InboxCount(), 1u);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(std::any_of(status.begin(), status.end(), [](const std::string& s) {
    return s.rfind("Could not remove a data mail; a later call removes it: ", 0) == 0;
  }));
  // The next call removes the leftover instead of delivering the transfer again.
  EXPECT_TRUE(mail.Retrieve(user, password, 42).empty());
  EXPECT_EQ(InboxCount(), 0u);
  // The leftover is part 2 of 2, so the deletion that failed was that of part 2. The journal entry
  // identifies it although its partner is gone.
  EXPECT_EQ(status.back(),
            "Removing a mail of a transfer delivered before: " + BuildSubject("7.5", 42, kGuidA, 2, 2));
}

TEST(DeliveredJournalTest, KeepsTheNewestEntriesAndSurvivesACutLine) {
  TempFolder folder;
  {
    // With a capacity of 3, ten recorded GUIDs force the file to be compacted along the way.
    // Closing the scope makes the reader below depend on the file alone.
    cmail::DeliveredJournal journal(folder.path(), 3);
    EXPECT_FALSE(journal.Contains("{G0}"));
    for (int i = 0; i < 10; ++i)
      EXPECT_TRUE(journal.Record("{G" + std::to_string(i) + "}"));
    // False means that the GUID was already there, which is how a caller learns that another
    // process has delivered the transfer.
    EXPECT_FALSE(journal.Record("{G9}"));
    EXPECT_TRUE(journal.Contains("{G9}"));
  }
  // A fresh reader sees at most twice the capacity, the newest among them, and none of the oldest.
  cmail::DeliveredJournal reader(folder.path(), 3);
  for (int i = 7; i < 10; ++i)
    EXPECT_TRUE(reader.Contains("{G" + std::to_string(i) + "}")) << i;
  EXPECT_FALSE(reader.Contains("{G0}"));
  const std::string text = testing::ReadFile(folder.path() / cmail::DeliveredJournal::kFileName);
  // The file may grow to twice the capacity before it is compacted, here 6 lines, so that not
  // every new entry rewrites it.
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 6);
  // GUIDs that cannot be kept are refused.
  cmail::DeliveredJournal journal(folder.path(), 3);
  EXPECT_THROW(journal.Record(""), std::invalid_argument);
  // An entry takes one line, so a GUID with a line break would be read back as two entries.
  EXPECT_THROW(journal.Record("{A\nB}"), std::invalid_argument);
}

TEST(DeliveredJournalTest, ALineCutShortIsNoEntryAndDoesNotJoinTheNext) {
  TempFolder folder;
  const auto file = folder.path() / cmail::DeliveredJournal::kFileName;
  // A full disk or a power loss cut the last write: "{B}" lost its line end, "{0000" most of itself.
  for (const char* cut : {"{A}\n{B}", "{A}\n{0000"}) {
    SCOPED_TRACE(cut);
    testing::WriteFile(file, cut);
    cmail::DeliveredJournal journal(folder.path(), 16);
    EXPECT_TRUE(journal.Contains("{A}"));
    EXPECT_FALSE(journal.Contains("{B}"));  // its recording never finished: the transfer was not delivered
    // The new entry must start on a line of its own. Appended straight to the cut text it would
    // read as "{B}{C}" and be lost.
    EXPECT_TRUE(journal.Record("{C}"));
    cmail::DeliveredJournal reader(folder.path(), 16);
    EXPECT_TRUE(reader.Contains("{C}"));
    EXPECT_TRUE(reader.Contains("{A}"));
    // True, because the cut "{B}" does not count as recorded. The second call finds the complete
    // entry and returns false.
    EXPECT_TRUE(reader.Record("{B}"));
    EXPECT_FALSE(reader.Record("{B}"));
  }
}

TEST(DeliveredJournalTest, OutputNotesProblemsAndSetAsideSurviveCompaction) {
  TempFolder folder;
  {
    cmail::DeliveredJournal journal(folder.path(), 2);
    journal.Lock();
    // An output note holds the GUID, the temporary file, the target and whether the data is
    // complete and published. {W} stands for a write that was interrupted and {P} for one that got
    // past that point.
    journal.NoteOutput({"{W}", folder.path() / ".out.swmail-W", folder.path() / "out", false});
    // The tab and the line break in the target must come back unchanged from a file of one-line
    // entries, so they cannot be stored as they are.
    journal.NoteOutput({"{P}", folder.path() / ".out.swmail-P", folder.path() / "out\tab\nline", true});
    journal.NoteProblem("{Q}", "part 2 carries 7 bytes");
    journal.NoteSetAside("{S}");
    // Nine entries against a capacity of 2 force compaction, which may drop old delivered GUIDs
    // such as {G0} but not the notes written before them.
    for (int i = 0; i < 9; ++i)
      journal.Record("{G" + std::to_string(i) + "}");
  }
  cmail::DeliveredJournal reader(folder.path(), 2);
  const auto outputs = reader.UnfinishedOutputs();
  ASSERT_EQ(outputs.size(), 2u);
  // {P} comes first although {W} was noted first, so the list does not follow the order of noting.
  EXPECT_EQ(outputs[0].guid, "{P}");
  EXPECT_TRUE(outputs[0].published);
  EXPECT_EQ(outputs[0].target, folder.path() / "out\tab\nline");
  EXPECT_EQ(outputs[1].guid, "{W}");
  EXPECT_FALSE(outputs[1].published);
  EXPECT_TRUE(reader.Contains("{P}"));  // complete in its temporary file: delivered
  EXPECT_FALSE(reader.Contains("{W}"));
  EXPECT_EQ(reader.Problem("{Q}"), "part 2 carries 7 bytes");
  EXPECT_TRUE(reader.IsSetAside("{S}"));
  EXPECT_TRUE(reader.Contains("{G8}"));
  EXPECT_FALSE(reader.Contains("{G0}"));
  // Ending an output removes its note. The flag says whether the transfer counts as delivered, so
  // {P} is still found afterwards although it has no open output.
  reader.EndOutput("{W}", false);
  reader.EndOutput("{P}", true);
  EXPECT_TRUE(cmail::DeliveredJournal(folder.path(), 2).UnfinishedOutputs().empty());
  EXPECT_TRUE(cmail::DeliveredJournal(folder.path(), 2).Contains("{P}"));
}

TEST_F(CMailDataTest, WithoutSettingsTheFailureReachesTheHost) {
  CMailEnvironment env;
  env.workFolder = folder_.path() / "bare-work";
  env.registry = store_->registry;
  env.waiter = store_->waiter;
  CMail mail(env);
  std::string version = "7.5", address = kHeadOffice, user, password;
  // Without SetSettings there is no mail program to choose, and the failure is thrown to the
  // caller instead of being turned into false and an OnError text as in the other failed sends.
  EXPECT_THROW(mail.SendTo(Variant(ByteArray{1}), version, address, user, password, 1), Error);
  EXPECT_THROW(mail.Retrieve(user, password, 1), Error);
  EXPECT_EQ(InboxCount(), 0u);
}

}  // namespace
}  // namespace swmail
