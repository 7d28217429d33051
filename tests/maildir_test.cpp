// The local post office: mailbox names, delivery, the order received and deletion.
#include "swmail/maildir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "mail_test_support.hpp"
#include "mailstore/maildir_names.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail {
namespace {

namespace fs = std::filesystem;
using testing::CatchError;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// The order of a directory iteration is unspecified, so callers compare the whole list only where
// a single file is expected. A missing folder throws.
std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// lstat judges a link itself rather than its target. The mask keeps just the permission bits, and
// because info starts zeroed, a failed call yields 0 after the reported failure.
unsigned Mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// The blank line ends the header block, and the word "body" occurs only after it, so a test can
// tell whether a header read went too far.
std::string Message(const std::string& subject) {
  return "From: alice@example.org\nTo: bob@example.org\nSubject: " + subject +
         "\nMIME-Version: 1.0\n\nbody\n";
}

TEST(MaildirNamesTest, OrderReceivedComesFromTheNameNotFromItsSpelling) {
  // Compared as text, "100" would come before "99", "M12" before "M5" and "Q10" before "Q2". The
  // fields are compared as numbers instead: seconds first, then the M part. Where both agree, Q2
  // precedes Q10, and of two names that share Q2 the one with P3 comes before P7.
  std::vector<std::string> ids = {"100.M5P7Q10.host",
                                  "100.M5P7Q2.host",
                                  "99.M999999P7Q50.host",
                                  "100.M12P7Q1.host",
                                  "1700000000.V803I12M123456.mx",
                                  "100.M5P3Q2.host"};
  mail::SortByReceived(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"99.M999999P7Q50.host", "100.M5P3Q2.host", "100.M5P7Q2.host",
                                           "100.M5P7Q10.host", "100.M12P7Q1.host",
                                           "1700000000.V803I12M123456.mx"}));

  // The three stamp values appear as the seconds, the M field and the Q field, with the process
  // number 4711 between them after P.
  const mail::DeliveryStamp stamp{1700000123, 456789, 42};
  const std::string name = mail::MakeDeliveryName(stamp, 4711, "mail/host:1");
  // A slash would split the file name and a colon starts the Maildir flags, so both are written as
  // backslash and octal code: \057 and \072.
  EXPECT_EQ(name, "1700000123.M456789P4711Q42.mail\\057host\\0721");
  EXPECT_EQ(mail::ParseDeliveryStamp(name), stamp);
  // The identity of a message is its name without the flags after the colon, so it stays the same
  // when a reader moves the file to cur/ and marks it.
  EXPECT_EQ(mail::MessageIdOfFileName(name + ":2,S"), name);
}

TEST(MaildirAddressTest, AnAddressTypeIsRecognisedWherePlainAddressTakesItOff) {
  const struct {
    const char* address;
    bool typed;
  } cases[] = {
      {"SMTP:bob@example.org", true},
      {"smtp:bob@example.org", true},
      {"  Smtp: bob@example.org", true},
      {"bob@example.org", false},
      {"bob.SMTP:x@example.org", false},
      {"SMTP", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(HasAddressType(c.address), c.typed);
    // PlainAddress drops leading blanks as well, so they are removed here first. Any difference
    // that then remains comes from an address type having been taken off, which must agree with
    // HasAddressType.
    std::string_view trimmed(c.address);
    while (!trimmed.empty() && trimmed.front() == ' ')
      trimmed.remove_prefix(1);
    EXPECT_EQ(PlainAddress(c.address) != trimmed, c.typed) << "PlainAddress and HasAddressType disagree";
  }
}

TEST(MaildirAddressTest, PlainAddressesAndTheirChecks) {
  EXPECT_EQ(PlainAddress("  SMTP:bob@example.org "), "bob@example.org");
  EXPECT_EQ(PlainAddress("smtp: bob@example.org"), "bob@example.org");
  EXPECT_EQ(PlainAddress("bob@example.org"), "bob@example.org");
  // An apostrophe, a plus sign and several domain labels are legal and must pass, so the check
  // cannot simply allow letters and digits.
  EXPECT_NO_THROW(ValidateMailAddress("o'neil+tag@mail.example.org"));
  // An address becomes a folder name, so slashes, backslashes and empty or dot-only parts are
  // refused along with control characters, invalid UTF-8, quoted names and address lists. The
  // literal holding \x85 is split in two because the "b" after it would otherwise be read as a
  // further hex digit.
  for (const char* bad :
       {"", "bob", "@example.org", "bob@", "a@b@c", "a b@c.org", "../x@y.org", "x@../y", "a..b@c.org",
        "a/b@c.org", "a\\b@c.org", ".bob@c.org", "bob@c.org.", "b\nb@c.org", "\xff@c.org",
        "b\xc2\x85"
        "b@c.org",
        "\"q\"@c.org", "a@b.org,c@d.org"}) {
    EXPECT_EQ(CatchError([&] { ValidateMailAddress(bad); }).Number(), kErrMailInvalidAddress) << bad;
  }
}

// Every test gets a fresh post office with mailboxes for alice and bob, and a signed-on session
// for alice. Tests that need bob's session open it themselves, often after changing his folders.
class PostOfficeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    office_.CreateMailbox("alice@example.org");
    // Created in mixed case on purpose; the tests find this mailbox under its lower-case name.
    office_.CreateMailbox("Bob@Example.org");
    alice_ = MakeMaildirBackend(office_.Folder(), "alice@example.org");
    alice_->SignOn("", "");
  }

  // With an empty sub this is the mailbox folder itself.
  fs::path Box(const std::string& address, const char* sub) { return office_.MailboxPath(address) / sub; }

  // The order of the members matters: office_ is built from folder_.Path(), so folder_ must be
  // declared first. Destruction runs the other way round, which ends the session before the
  // temporary folder goes.
  TempFolder folder_;
  MaildirPostOffice office_{folder_.Path() / "po"};
  std::unique_ptr<MailBackend> alice_;
};

TEST_F(PostOfficeTest, MailboxesAreOwnerOnlyAndFoundWithoutLetterCase) {
  EXPECT_EQ(Mode(office_.Folder()), 0700u);
  for (const char* sub : {"", "tmp", "new", "cur"})
    EXPECT_EQ(Mode(Box("bob@example.org", sub)), 0700u) << sub;
  // The folder carries the lower-case address without its type, so any spelling of one address
  // leads to one mailbox.
  EXPECT_EQ(office_.MailboxPath("SMTP:BOB@example.ORG"), office_.Folder() / "bob@example.org");
  EXPECT_TRUE(office_.HasMailbox("bob@EXAMPLE.org"));
  EXPECT_FALSE(office_.HasMailbox("carol@example.org"));
  EXPECT_TRUE(alice_->ResolveRecipient("bob@example.org"));
  EXPECT_FALSE(alice_->ResolveRecipient("carol@example.org"));
  // These would climb out of the post office if joined to its path, so MailboxPath throws before
  // it returns any path.
  for (const char* escape : {"../../etc@x.org", "..", "a/../../b@c.org"}) {
    EXPECT_EQ(CatchError([&] { office_.MailboxPath(escape); }).Number(), kErrMailInvalidAddress) << escape;
  }
}

TEST_F(PostOfficeTest, FoldersOthersCanWriteOrLinksInTheMailboxAreRefused) {
  // A mailbox whose new/ was swapped for a link to another folder: no session, so no Delete can follow it.
  const fs::path elsewhere = folder_.Path() / "elsewhere";
  fs::create_directory(elsewhere);
  // This file stands in for foreign data: if the link were followed, a session could list or
  // delete it.
  WriteFile(elsewhere / "1.M1P1Q1.h", Message("not mail"));
  fs::remove_all(Box("bob@example.org", "new"));
  fs::create_directory_symlink(elsewhere, Box("bob@example.org", "new"));
  auto bob = MakeMaildirBackend(office_.Folder(), "bob@example.org");
  EXPECT_EQ(CatchError([&] { bob->SignOn("", ""); }).Number(), kErrMailLoginFailure);
  // Creating a mailbox that already exists checks its folders again and does not quietly accept
  // the link.
  EXPECT_THROW(office_.CreateMailbox("bob@example.org"), Error);
  EXPECT_TRUE(fs::exists(elsewhere / "1.M1P1Q1.h"));

  // A post office (or a mailbox) that other users can write to is refused too, when a session opens and
  // when a mailbox is added to it.
  fs::permissions(office_.Folder(), fs::perms::all);
  // With mode 0777 on the post office, alice's own mailbox is unchanged, yet the session is
  // refused because another user could replace it.
  EXPECT_EQ(
      CatchError([&] { MakeMaildirBackend(office_.Folder(), "alice@example.org")->SignOn("", ""); }).Number(),
      kErrMailLoginFailure);
  EXPECT_THROW(office_.CreateMailbox("carol@example.org"), Error);
  // The refusal comes before anything is created, so no half-made mailbox is left behind.
  EXPECT_FALSE(fs::exists(office_.Folder() / "carol@example.org"));
  // The post office goes back to 0700 so that the last check fails on account of the cur folder
  // alone.
  fs::permissions(office_.Folder(), fs::perms::owner_all);
  fs::permissions(Box("alice@example.org", "cur"), fs::perms::all);
  EXPECT_EQ(
      CatchError([&] { MakeMaildirBackend(office_.Folder(), "alice@example.org")->SignOn("", ""); }).Number(),
      kErrMailLoginFailure);
}

TEST_F(PostOfficeTest, FolderSwappedForALinkAfterSignOnIsNotFollowed) {
  // Here the session opens while new/ is still a real folder, so the check at sign-on cannot catch
  // the swap. Each later operation has to notice it for itself.
  auto bob = MakeMaildirBackend(office_.Folder(), "bob@example.org");
  bob->SignOn("", "");
  const fs::path elsewhere = folder_.Path() / "elsewhere";
  fs::create_directory(elsewhere);
  WriteFile(elsewhere / "1.M1P1Q1.h", Message("not mail"));
  fs::remove_all(Box("bob@example.org", "new"));
  fs::create_directory_symlink(elsewhere, Box("bob@example.org", "new"));

  // The listing leaves the linked folder out and does not fail, while fetching by a name that
  // exists behind the link reports an invalid message.
  EXPECT_TRUE(bob->ListInbox().empty());
  EXPECT_EQ(CatchError([&] { bob->FetchMessage("1.M1P1Q1.h"); }).Number(), kErrMailInvalidMessage);
  // Deleting a message that cannot be found is no error, so this call returns normally. The final
  // comparison shows that the linked file survived.
  bob->DeleteMessage("1.M1P1Q1.h");
  // Delivery opens the recipient's mailbox the same checked way, so it cannot land in the linked folder.
  EXPECT_THROW(alice_->SubmitMessage({"alice@example.org", {"bob@example.org"}}, Message("x")), Error);
  // A single comparison covers both directions: the file is still there, so nothing was deleted,
  // and it is alone, so nothing was delivered.
  EXPECT_EQ(FilesIn(elsewhere), std::vector<std::string>{"1.M1P1Q1.h"});
}

// Both files reduce to the identity 5.M1P1Q1.h once the flags are cut off, and the session cannot
// know which copy is meant.
TEST_F(PostOfficeTest, OneMessageInBothNewAndCurIsListedOnceAndReportedNotLost) {
  WriteFile(Box("alice@example.org", "new") / "5.M1P1Q1.h", Message("copy in new"));
  WriteFile(Box("alice@example.org", "cur") / "5.M1P1Q1.h:2,S", Message("copy in cur"));
  WriteFile(Box("alice@example.org", "new") / "6.M1P1Q1.h", Message("single"));
  const std::vector<MailboxEntry> inbox = alice_->ListInbox();
  // Three files give two entries, since the doubled message takes one place.
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0].id, "5.M1P1Q1.h");
  // Each access by the doubled identity has to fail and name both paths, so that a person can sort
  // the copies out. Wrapping the calls in std::function lets one loop check all three.
  for (const auto& fails : std::vector<std::function<void()>>{[&] { alice_->FetchMessage("5.M1P1Q1.h"); },
                                                              [&] { alice_->FetchHeader("5.M1P1Q1.h"); },
                                                              [&] { alice_->DeleteMessage("5.M1P1Q1.h"); }}) {
    const Error e = CatchError(fails);
    EXPECT_NE(e.Description().find("new/5.M1P1Q1.h"), std::string::npos) << e.Description();
    EXPECT_NE(e.Description().find("cur/5.M1P1Q1.h:2,S"), std::string::npos) << e.Description();
  }
  // Even the refused delete must leave both copies with their contents, and the unrelated message
  // 6 remains readable.
  EXPECT_EQ(ReadFile(Box("alice@example.org", "new") / "5.M1P1Q1.h"), Message("copy in new"));
  EXPECT_EQ(ReadFile(Box("alice@example.org", "cur") / "5.M1P1Q1.h:2,S"), Message("copy in cur"));
  EXPECT_EQ(alice_->FetchMessage("6.M1P1Q1.h"), Message("single"));
}

TEST_F(PostOfficeTest, DeliveryLandsInNewOwnerOnlyAndListsInTheOrderReceived) {
  for (int i = 0; i < 12; ++i)
    alice_->SubmitMessage({"alice@example.org", {"bob@example.org"}}, Message(std::to_string(i)));
  // Nothing may stay behind in tmp/: a reader looks in new/ and cur/, so a leftover there would
  // never be seen as mail.
  EXPECT_TRUE(FilesIn(Box("bob@example.org", "tmp")).empty());
  const std::vector<std::string> delivered = FilesIn(Box("bob@example.org", "new"));
  ASSERT_EQ(delivered.size(), 12u);
  for (const std::string& name : delivered) {
    EXPECT_EQ(Mode(Box("bob@example.org", "new") / name), 0600u);
    // The process number in the name keeps two processes that deliver in the same microsecond from
    // choosing the same name.
    EXPECT_NE(name.find("P" + std::to_string(::getpid()) + "Q"), std::string::npos) << name;
  }

  auto bob = MakeMaildirBackend(office_.Folder(), "bob@example.org");
  bob->SignOn("", "");
  const std::vector<MailboxEntry> inbox = bob->ListInbox();
  ASSERT_EQ(inbox.size(), 12u);
  // Entry i must be the message sent as number i, which ties the order of the listing to the order
  // of delivery.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(inbox[i].header.has_value());
    // The line end in the searched text matters: without it, "Subject: 1" would also be found in
    // messages 10 and 11.
    EXPECT_NE(inbox[i].header->find("Subject: " + std::to_string(i) + "\n"), std::string::npos) << i;
    EXPECT_EQ(inbox[i].header->find("body"), std::string::npos) << "the header block ends at the blank line";
    EXPECT_EQ(bob->FetchMessage(inbox[i].id), Message(std::to_string(i)));
  }
}

// Two collectors of one mailbox: each claim is one rename, so that of two claims made from the same listing
// one wins; the loser is told, the message stays readable by its holder and is given back where it was.
TEST_F(PostOfficeTest, OfTwoCollectorsClaimingFromOneListingOneWins) {
  WriteFile(Box("alice@example.org", "new") / "5.M1P1Q1.h", Message("fresh"));
  WriteFile(Box("alice@example.org", "cur") / "6.M1P1Q1.h:2,S", Message("seen"));
  auto other = MakeMaildirBackend(office_.Folder(), "alice@example.org");
  other->SignOn("", "");
  ASSERT_TRUE(alice_->CanClaim());
  // Both listings are taken before the first claim, so each session holds the same view of two
  // unclaimed messages. That reproduces the race without threads.
  const std::vector<MailboxEntry> mine = alice_->ListInbox();
  const std::vector<MailboxEntry> theirs = other->ListInbox();
  ASSERT_EQ(mine.size(), 2u);
  for (const MailboxEntry& entry : mine) {
    ASSERT_TRUE(entry.claim.has_value()) << entry.id;
    // An empty holder means nobody has claimed the message, which differs from a missing claim
    // value.
    EXPECT_EQ(entry.claim->holder, "") << entry.id;
  }

  // The claim passes on what the listing showed. It succeeds while that is still true, so alice
  // takes message 5 and the other session, with the same outdated view, gets false and no
  // exception. Repeating one's own claim succeeds, which allows a retry.
  EXPECT_TRUE(alice_->ClaimMessage(mine[0].id, "aaaa", *mine[0].claim));
  EXPECT_FALSE(other->ClaimMessage(theirs[0].id, "bbbb", *theirs[0].claim)) << "claimed twice";
  EXPECT_TRUE(alice_->ClaimMessage(mine[0].id, "aaaa", *mine[0].claim)) << "a holder's claim again";
  EXPECT_TRUE(other->ClaimMessage(theirs[1].id, "bbbb", *theirs[1].claim));
  // A claimed file leaves new/ as well as cur/, so a collector that looks only there no longer
  // sees it.
  EXPECT_TRUE(FilesIn(Box("alice@example.org", "new")).empty());
  EXPECT_TRUE(FilesIn(Box("alice@example.org", "cur")).empty());

  // Listed afresh, each message names its holder and is still read and deleted under its identity.
  const std::vector<MailboxEntry> claimed = other->ListInbox();
  ASSERT_EQ(claimed.size(), 2u);
  // The identity is unchanged although the file now lies in another folder, and the order still
  // follows the stamp.
  EXPECT_EQ(claimed[0].id, "5.M1P1Q1.h");
  EXPECT_EQ(claimed[0].claim->holder, "aaaa");
  EXPECT_EQ(claimed[1].claim->holder, "bbbb");
  EXPECT_EQ(other->FetchMessage("5.M1P1Q1.h"), Message("fresh"));

  // Taken over from the listing that showed the old holder: once, by one of two.
  auto third = MakeMaildirBackend(office_.Folder(), "alice@example.org");
  third->SignOn("", "");
  // The listing named "aaaa" as holder. The third session replaces it with "cccc", after which the
  // other session's claim, made from the same listing, no longer matches and fails.
  EXPECT_TRUE(third->ClaimMessage(claimed[0].id, "cccc", *claimed[0].claim));
  EXPECT_FALSE(other->ClaimMessage(claimed[0].id, "bbbb", *claimed[0].claim));
  EXPECT_EQ(other->ListInbox()[0].claim->holder, "cccc");

  // Given back: to new/ or cur/ as it came, under its own name; a release by another holder does nothing.
  third->ReleaseMessage("6.M1P1Q1.h", "cccc");
  // Only this call moves message 6, because "bbbb" holds it. It returns to cur/ with its flags
  // :2,S, whereas message 5 returns to new/ without any.
  other->ReleaseMessage("6.M1P1Q1.h", "bbbb");
  third->ReleaseMessage("5.M1P1Q1.h", "cccc");
  EXPECT_EQ(FilesIn(Box("alice@example.org", "new")), std::vector<std::string>{"5.M1P1Q1.h"});
  EXPECT_EQ(FilesIn(Box("alice@example.org", "cur")), std::vector<std::string>{"6.M1P1Q1.h:2,S"});
  EXPECT_TRUE(FilesIn(office_.MailboxPath("alice@example.org") / "swmail-claimed").empty());
  // The claimed folder holds mail too, so it has the same owner-only mode as the other folders.
  EXPECT_EQ(Mode(office_.MailboxPath("alice@example.org") / "swmail-claimed"), 0700u);

  // A claimed message is deleted from the claimed folder; names that are no claim's are no messages.
  EXPECT_TRUE(other->ClaimMessage("5.M1P1Q1.h", "bbbb", *other->ListInbox()[0].claim));
  WriteFile(office_.MailboxPath("alice@example.org") / "swmail-claimed" / "not-a-claim", Message("x"));
  // Two are counted, message 5 in the claimed folder and message 6 in cur/. The stray file is
  // skipped and does not break the listing.
  EXPECT_EQ(alice_->ListInbox().size(), 2u);
  // Alice deletes a message that "bbbb" holds: a claim settles who collects a message but does not
  // block deletion by another session of the same mailbox.
  alice_->DeleteMessage("5.M1P1Q1.h");
  EXPECT_EQ(alice_->ListInbox().size(), 1u);
  // An unacceptable holder name is an error, not the false that stands for a lost race.
  EXPECT_EQ(CatchError([&] { alice_->ClaimMessage("6.M1P1Q1.h", "Not/A/Name", {}); }).Number(),
            kErrMailFailure);
}

TEST_F(PostOfficeTest, HeaderBlockIsReadUpToItsBlankLineOnly) {
  // In the second case 18 bytes of text and 8172 of padding put the first CRLF at offsets 8190 and
  // 8191 and the second at 8192, so the blank line straddles an 8 KiB border. In the third the
  // body contains an LF pair, and the earlier CRLF pair must win.
  const struct {
    const char* what;
    std::string header;
  } cases[] = {
      {"header longer than one read", "Subject: s\nX-Long: " + std::string(20000, 'x') + "\n\n"},
      {"blank line across two reads", "Subject: s\nX-Pad: " + std::string(8192 - 20, 'p') + "\r\n\r\n"},
      {"CRLF before a later LF pair", "Subject: s\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // Each round overwrites the same file, so the inbox holds exactly one message every time.
    const fs::path file = Box("alice@example.org", "new") / "1.M1P1Q1.h";
    WriteFile(file, c.header + "BODY\n\nmore\n");
    const std::vector<MailboxEntry> inbox = alice_->ListInbox();
    ASSERT_EQ(inbox.size(), 1u);
    // Listing and FetchHeader must agree to the byte, the blank line included and nothing of the
    // body.
    EXPECT_EQ(inbox[0].header, c.header) << c.what;
    EXPECT_EQ(alice_->FetchHeader(inbox[0].id), c.header) << c.what;
  }
}

TEST_F(PostOfficeTest, MessagesInCurAndForeignNamesListByTheirStamp) {
  WriteFile(Box("alice@example.org", "cur") / "300.M1P1Q1.h:2,S", Message("third"));
  WriteFile(Box("alice@example.org", "new") / "200.M1P1Q1.h", Message("second"));
  WriteFile(Box("alice@example.org", "new") / "1000.M1P1Q1.h", Message("fourth"));
  WriteFile(Box("alice@example.org", "new") / "99.V1I2M3.other", Message("first"));
  // Neither this hidden file nor the symbolic link below may be listed. The link's stamp of 150
  // would otherwise place it second.
  WriteFile(Box("alice@example.org", "new") / ".hidden", Message("skipped"));
  fs::create_symlink("/etc/passwd", Box("alice@example.org", "new") / "150.M1P1Q1.link");
  std::vector<std::string> ids;
  for (const MailboxEntry& entry : alice_->ListInbox())
    ids.push_back(entry.id);
  // As text 1000 would come first. By stamp it is last, no matter whether a file lies in new/ or
  // cur/ or has a name in another program's style.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"99.V1I2M3.other", "200.M1P1Q1.h", "300.M1P1Q1.h", "1000.M1P1Q1.h"}));

  // The identity lacks the flags, so deletion has to find the file that carries them.
  alice_->DeleteMessage("300.M1P1Q1.h");
  EXPECT_FALSE(fs::exists(Box("alice@example.org", "cur") / "300.M1P1Q1.h:2,S"));
  // Another reader moved a message to cur/ after the listing: it is still found and deleted.
  fs::rename(Box("alice@example.org", "new") / "200.M1P1Q1.h",
             Box("alice@example.org", "cur") / "200.M1P1Q1.h:2,S");
  alice_->DeleteMessage("200.M1P1Q1.h");
  EXPECT_FALSE(fs::exists(Box("alice@example.org", "cur") / "200.M1P1Q1.h:2,S"));
  EXPECT_NO_THROW(alice_->DeleteMessage("200.M1P1Q1.h")) << "already gone counts as deleted";
  // Of the four listed messages, 300 and 200 are gone, which leaves 99 and 1000.
  EXPECT_EQ(alice_->ListInbox().size(), 2u);
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(PostOfficeTest, UnknownRecipientDeliversToNobody) {
  const Error e = CatchError([&] {
    // Bob comes first and exists, so delivering one by one would already have reached him before
    // the unknown name is met. All recipients must be resolved before the first delivery.
    alice_->SubmitMessage({"alice@example.org", {"bob@example.org", "nobody@example.org"}}, Message("x"));
  });
  EXPECT_EQ(e.Number(), kErrMailUnknownRecipient);
  EXPECT_NE(e.Description().find("nobody@example.org"), std::string::npos);
  EXPECT_TRUE(FilesIn(Box("bob@example.org", "new")).empty());
  // A malformed address is reported as such and not as an unknown recipient.
  EXPECT_EQ(CatchError([&] {
              alice_->SubmitMessage({"alice@example.org", {"../alice@example.org"}}, Message("x"));
            }).Number(),
            kErrMailInvalidAddress);
}

TEST_F(PostOfficeTest, SignOnNeedsThePostOfficeAndTheOwnMailbox) {
  const struct {
    fs::path office;
    std::string address;
  } cases[] = {{folder_.Path() / "missing", "alice@example.org"},
               {office_.Folder(), "carol@example.org"},
               {office_.Folder(), "../po@x.org"}};
  // A missing post office, a missing mailbox and an unusable address all show up as a login
  // failure. Making the backend is outside CatchError because it does not throw; the checks wait
  // until SignOn.
  for (const auto& c : cases) {
    auto backend = MakeMaildirBackend(c.office, c.address);
    EXPECT_EQ(CatchError([&] { backend->SignOn("", ""); }).Number(), kErrMailLoginFailure) << c.address;
    // A failed sign-on must not leave a half-open session, so the next call finds none.
    EXPECT_EQ(CatchError([&] { backend->ListInbox(); }).Number(), kErrMailNoSession);
  }
  alice_->SignOff();
  EXPECT_EQ(CatchError([&] { alice_->ListInbox(); }).Number(), kErrMailNoSession);
}

TEST_F(PostOfficeTest, OversizedOrVanishedMessagesAreErrorsOfThatMessage) {
  MaildirOptions small;
  // The "ok" message is 80 bytes long and fits, while the one with 200 x's has 278 and does not.
  small.maxMessageBytes = 100;
  auto bob = MakeMaildirBackend(office_.Folder(), "bob@example.org", small);
  bob->SignOn("", "");
  WriteFile(Box("bob@example.org", "new") / "1.M1P1Q1.h", Message(std::string(200, 'x')));
  WriteFile(Box("bob@example.org", "new") / "2.M1P1Q1.h", Message("ok"));
  const std::vector<MailboxEntry> inbox = bob->ListInbox();
  // The oversized message is still listed. Its size makes fetching it fail, and the message after
  // it remains readable.
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(CatchError([&] { bob->FetchMessage(inbox[0].id); }).Number(), kErrMailInvalidMessage);
  EXPECT_EQ(bob->FetchMessage(inbox[1].id), Message("ok"));
  fs::remove(Box("bob@example.org", "new") / "2.M1P1Q1.h");
  // The file vanished after the listing. Fetching then is an error, unlike deleting, where a
  // missing message counts as done.
  EXPECT_EQ(CatchError([&] { bob->FetchMessage(inbox[1].id); }).Number(), kErrMailInvalidMessage);
  EXPECT_EQ(CatchError([&] { bob->FetchHeader(inbox[1].id); }).Number(), kErrMailInvalidMessage);
}

TEST(MailBackendFactoryTest, ProgramConfigurationChoosesTheBackend) {
  TempFolder folder;
  MaildirPostOffice office(folder.Path());
  office.CreateMailbox("alice@example.org");
  // The keys are written in odd letter case on purpose. The erase and the assignment further down
  // use other spellings, so they reach these entries only if the lookup ignores case.
  MailProgramConfig config{
      "Local Post", "MailDir", {{"postoffice", folder.Path().string()}, {"ADDRESS", "alice@example.org"}}};
  auto backend = MakeMailBackend(config);
  backend->SignOn("", "");
  EXPECT_EQ(backend->OwnAddress(), "alice@example.org");

  MailProgramConfig unknown = config;
  unknown.backend = "carrier-pigeon";
  MailProgramConfig no_office = config;
  no_office.values.erase("PostOffice");
  MailProgramConfig no_address = config;
  no_address.values["Address"] = "";
  // Each copy breaks one thing: the backend name, the post office entry or the address. The error
  // appears when the backend is made, before any sign-on, and names the configured program so the
  // user knows which entry to correct.
  for (const MailProgramConfig* c : {&unknown, &no_office, &no_address}) {
    const Error e = CatchError([&] { MakeMailBackend(*c); });
    EXPECT_EQ(e.Number(), kErrMailLoginFailure);
    EXPECT_NE(e.Description().find("Local Post"), std::string::npos) << e.Description();
  }
}

}  // namespace
}  // namespace swmail
