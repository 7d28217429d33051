// The session and message controls over the local post office, used the way the mail object uses them.
#include "swmail/mail_controls.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <numeric>
#include <random>

#include "mail_test_support.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/maildir.hpp"

namespace swmail {
namespace {

namespace fs = std::filesystem;
using testing::BinaryBytes;
using testing::CatchError;
using testing::ReadFile;
using testing::RunCommand;
using testing::TempFolder;
using testing::WriteFile;

// One e-mail program's pair of controls, signed on.
struct Client {
  // The factory captures the folder and address by value because the session keeps it and calls it
  // after this constructor has ended, as when a test signs on a second time. The message control
  // finds its session by number, so the number is passed on only after SignOn has assigned one.
  Client(const fs::path& office, const std::string& address, const fs::path& work)
      : session([office, address] {
          return MakeMailBackend(
              {"Local", "maildir", {{"PostOffice", office.string()}, {"Address", address}}});
        }),
        messages(work) {
    session.SetDownLoadMail(false);
    session.SetLogonUI(false);
    session.SignOn();
    messages.SetSessionID(session.SessionID());
  }
  // Declared before the message control, so the session outlives it when the client is destroyed.
  MAPISession session;
  MAPIMessages messages;
};

// Two signed-on clients share one post office, each with a work folder of its own. Members are
// built in the order they are declared, so the post office and its mailboxes exist before the
// clients sign on, and the clients are gone before the temporary folder object is destroyed.
class MailControlsTest : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so both clients are already signed on; the two files are
  // the sources for attachments.
  void SetUp() override {
    WriteFile(folder_.Path() / "notes.txt", "plain text\n");
    WriteFile(folder_.Path() / "data.bin", BinaryBytes());
  }

  fs::path Inbox(const std::string& address) { return office_.MailboxPath(address) / "new"; }
  // Counts every entry directly in the folder, files and folders alike, and throws if the folder
  // does not exist. The tests use it for delivered mails and for the folders the controls make.
  std::size_t CountIn(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  // Regular files in `folder` and its folders.
  std::size_t FilesUnder(const fs::path& folder) {
    // A work folder may not have been created yet, and iterating over a missing folder would
    // throw. A missing folder therefore counts as holding no files.
    if (!fs::exists(folder))
      return 0;
    return static_cast<std::size_t>(
        std::count_if(fs::recursive_directory_iterator(folder), fs::recursive_directory_iterator(),
                      [](const fs::directory_entry& e) { return e.is_regular_file(); }));
  }

  // Composes and sends as the data transport does: one recipient, attachments at index 0, 1 ...
  void SendMail(MAPIMessages& m, const std::string& to, const std::string& subject, const std::string& note,
                const std::vector<std::pair<std::string, fs::path>>& attachments = {}) {
    m.Compose();
    m.SetAddressResolveUI(false);
    m.SetMsgSubject(subject);
    m.SetMsgNoteText(note);
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      m.SetAttachmentPosition(static_cast<std::int32_t>(i));
      // Setting the index to the present count opens a new attachment; a higher one is refused.
      // The attachments must therefore be added in the order 0, 1 and so on.
      m.SetAttachmentIndex(static_cast<std::int32_t>(i));
      m.SetAttachmentType(0);
      // The name may be empty; the mail then carries the file name of the path.
      m.SetAttachmentName(attachments[i].first);
      m.SetAttachmentPathName(attachments[i].second.string());
    }
    m.SetRecipIndex(0);
    m.SetRecipType(1);
    m.SetRecipAddress(to);
    // Raises for an address without a mailbox, so Send is not reached in that case.
    m.ResolveName();
    m.Send(false);
  }

  TempFolder folder_;
  MaildirPostOffice office_{folder_.Path() / "po"};
  // A member initialised only for its side effect. It must stay after office_, which it uses, and
  // before the clients, because signing on to a missing mailbox fails as a login failure.
  bool mailboxes_ = [this] {
    for (const char* address : {"alice@example.org", "bob@example.org", "carol@example.org"}) {
      office_.CreateMailbox(address);
    }
    return true;
  }();
  Client alice_{office_.Folder(), "alice@example.org", folder_.Path() / "work-alice"};
  Client bob_{office_.Folder(), "bob@example.org", folder_.Path() / "work-bob"};
};

TEST_F(MailControlsTest, SendAndReadSubjectBodyAndTwoAttachments) {
  const std::string subject = "Übertragung – テスト ✓";
  SendMail(alice_.messages, "bob@example.org", subject, "Hallo Bob,\nanbei zwei Dateien.\n",
           {{"notes.txt", folder_.Path() / "notes.txt"}, {"Daten ä.bin", folder_.Path() / "data.bin"}});
  EXPECT_EQ(alice_.messages.MsgIndex(), -1);
  EXPECT_EQ(alice_.messages.MsgSubject(), "") << "the compose buffer is emptied by Send";

  MAPIMessages& m = bob_.messages;
  m.SetFetchSorted(true);
  m.Fetch();
  ASSERT_EQ(m.MsgCount(), 1);
  m.SetMsgIndex(0);
  EXPECT_EQ(m.MsgSubject(), subject);
  EXPECT_EQ(m.MsgNoteText(), "Hallo Bob,\nanbei zwei Dateien.\n");
  ASSERT_EQ(m.AttachmentCount(), 2);
  const std::string expected[][2] = {{"notes.txt", "plain text\n"}, {"Daten ä.bin", BinaryBytes()}};
  for (int i = 0; i < 2; ++i) {
    m.SetAttachmentIndex(i);
    EXPECT_EQ(m.AttachmentName(), expected[i][0]);
    const fs::path file = m.AttachmentPathName();
    // Files lie two levels below the work folder: a folder belonging to the control, then the
    // file. Comparing rfind from position 0 with 0 is a test for a prefix.
    EXPECT_EQ(file.parent_path().parent_path(), folder_.Path() / "work-bob");
    EXPECT_EQ(file.parent_path().filename().string().rfind("swmail-attachments-", 0), 0u) << file;
    EXPECT_EQ(file.filename().string().rfind("swmail-attachment-", 0), 0u) << file;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The file holds mail contents, so only its owner may read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(file), expected[i][1]);
    EXPECT_EQ(m.AttachmentPathName(), file.string()) << "asking again gives the same file";
  }
  // With two attachments the valid indexes are 0 and 1. Setting 2 is still accepted, since it
  // equals the count, and the error comes when the attachment is read.
  m.SetAttachmentIndex(2);
  EXPECT_EQ(CatchError([&] { m.AttachmentPathName(); }).Number(), kErrMailInvalidIndex);
}

TEST_F(MailControlsTest, AnOutgoingAttachmentMayBeASymbolicLinkToAFile) {
  // The host's own files may be links (say an export folder linking to the day's file). A link that leads
  // nowhere, or to a folder, is refused like any missing file, and nothing is sent.
  const fs::path exported = folder_.Path() / "export";
  fs::create_directories(exported);
  fs::create_symlink(folder_.Path() / "data.bin", exported / "today.bin");
  fs::create_symlink(folder_.Path() / "gone.bin", exported / "dangling.bin");
  fs::create_symlink(folder_.Path(), exported / "folder.bin");
  // The empty name is filled from the link's own name, today.bin, and not from data.bin, the file
  // it leads to.
  SendMail(alice_.messages, "bob@example.org", "linked", "today's data", {{"", exported / "today.bin"}});
  bob_.messages.Fetch();
  ASSERT_EQ(bob_.messages.MsgCount(), 1);
  EXPECT_EQ(bob_.messages.AttachmentName(), "today.bin");
  EXPECT_EQ(ReadFile(bob_.messages.AttachmentPathName()), BinaryBytes());

  for (const char* link : {"dangling.bin", "folder.bin"}) {
    const Error e = CatchError([&] {
      SendMail(alice_.messages, "bob@example.org", link, "x", {{link, exported / link}});
    });
    EXPECT_EQ(e.Number(), kErrMailAttachmentNotFound) << link;
  }
  // The one mail is the first, successful send; the two refused ones must not leave a partly
  // written mail behind.
  EXPECT_EQ(CountIn(Inbox("bob@example.org")), 1u);
}

TEST_F(MailControlsTest, FullSizeDataPartComesBackByteForByte) {
  std::string part(512000, '\0');
  // The fixed seed gives the same bytes in each run, so a failure can be repeated. Random bytes
  // include zeros, line ends and values above 127, which a faulty transfer encoding would damage.
  std::mt19937 random(12345);
  for (char& c : part)
    c = static_cast<char>(random());
  WriteFile(folder_.Path() / "SWEData.swe", part);
  SendMail(alice_.messages, "bob@example.org", "data part", " ",
           {{"SWEData.swe", folder_.Path() / "SWEData.swe"}});
  bob_.messages.Fetch();
  ASSERT_EQ(bob_.messages.MsgCount(), 1);
  EXPECT_EQ(bob_.messages.MsgNoteText(), " ");
  EXPECT_EQ(ReadFile(bob_.messages.AttachmentPathName()), part);
}

TEST_F(MailControlsTest, InboxListsInTheOrderReceivedAndDeleteZeroKeepsTheListInStep) {
  for (int i = 0; i < 5; ++i)
    SendMail(alice_.messages, "bob@example.org", "mail " + std::to_string(i), " ");
  MAPIMessages& m = bob_.messages;
  m.Fetch();
  ASSERT_EQ(m.MsgCount(), 5);
  for (int i = 0; i < 5; ++i) {
    m.SetMsgIndex(i);
    EXPECT_EQ(m.MsgSubject(), "mail " + std::to_string(i));
    EXPECT_EQ(m.AttachmentCount(), 0);
    EXPECT_EQ(m.AttachmentPathName(), "") << "no attachment, no file";
  }

  // Deleting index 1 of five moves mail 2 into its place, and the current index stays 1.
  m.SetMsgIndex(1);
  m.Delete(0);
  EXPECT_EQ(m.MsgCount(), 4);
  EXPECT_EQ(m.MsgIndex(), 1);
  EXPECT_EQ(m.MsgSubject(), "mail 2") << "the next message takes the index";
  EXPECT_EQ(CountIn(Inbox("bob@example.org")), 4u);
  // Four mails are left: 0, 2, 3 and 4. Index 3 is the last one, so after its removal the current
  // index has to drop to 2, which is mail 3.
  m.SetMsgIndex(3);
  m.Delete(0);
  EXPECT_EQ(m.MsgIndex(), 2);
  EXPECT_EQ(m.MsgSubject(), "mail 3");
  // Highest index first, as the data transport deletes a transfer.
  for (int i = m.MsgCount() - 1; i >= 0; --i) {
    m.SetMsgIndex(i);
    m.Delete(0);
  }
  EXPECT_EQ(m.MsgCount(), 0);
  EXPECT_EQ(m.MsgIndex(), -1);
  EXPECT_EQ(CountIn(Inbox("bob@example.org")), 0u);
  m.Fetch();
  EXPECT_EQ(m.MsgCount(), 0);
}

// The mail object removes a transfer's mails together; the rest of the list stays in step.
TEST_F(MailControlsTest, DeleteMsgsRemovesTheMessagesNamedTogetherAndKeepsTheRestInOrder) {
  // The expected current index is what deleting one at a time from the highest down would leave.
  // For 1 and 3 that is 1, the lowest index removed. For 4, 3 and 4 it would be 3, but only three
  // messages remain, so it becomes 2; the repeated 4 counts once. An empty list of indexes changes
  // nothing.
  struct Case {
    std::vector<std::int32_t> indexes;
    std::vector<std::string> left;  // subjects
    std::int32_t current;
  };
  MAPIMessages& m = bob_.messages;
  for (const Case& c : std::vector<Case>{{{1, 3}, {"mail 0", "mail 2", "mail 4"}, 1},
                                         {{4, 3, 4}, {"mail 0", "mail 1", "mail 2"}, 2},
                                         {{0, 1, 2, 3, 4}, {}, -1},
                                         {{}, {"mail 0", "mail 1", "mail 2", "mail 3", "mail 4"}, 4}}) {
    SCOPED_TRACE(c.indexes.size());
    for (int i = 0; i < 5; ++i)
      SendMail(alice_.messages, "bob@example.org", "mail " + std::to_string(i), " ");
    m.Fetch();
    ASSERT_EQ(m.MsgCount(), 5);
    // Starting on the last message makes each case show whether the current index was moved, or
    // left at 4 by the empty list.
    m.SetMsgIndex(4);
    m.DeleteMsgs(c.indexes);
    EXPECT_EQ(m.MsgIndex(), c.current);
    std::vector<std::string> left;
    for (std::int32_t i = 0; i < m.MsgCount(); ++i) {
      m.SetMsgIndex(i);
      left.push_back(m.MsgSubject());
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(CountIn(Inbox("bob@example.org")), c.left.size());
    // Listing the mailbox again shows that the messages were removed from the store too, and not
    // just from the list in memory.
    m.Fetch();
    EXPECT_EQ(m.MsgCount(), static_cast<std::int32_t>(c.left.size()));
    // Empties the mailbox so that the next case again starts with exactly five mails.
    std::vector<std::int32_t> all(c.left.size());
    std::iota(all.begin(), all.end(), 0);
    m.DeleteMsgs(all);
  }
  // An index outside the list deletes nothing.
  SendMail(alice_.messages, "bob@example.org", "kept", " ");
  m.Fetch();
  for (const std::int32_t wrong : {-1, 1}) {
    // Index 0 is valid and comes first, yet it must survive: all indexes have to be checked before
    // the first message is removed.
    const Error error = CatchError([&] { m.DeleteMsgs({0, wrong}); });
    EXPECT_EQ(error.Number(), kErrMailInvalidIndex);
  }
  EXPECT_EQ(m.MsgCount(), 1);
  EXPECT_EQ(CountIn(Inbox("bob@example.org")), 1u);
}

TEST_F(MailControlsTest, UnknownRecipientAndTheSmtpFallback) {
  MAPIMessages& m = alice_.messages;
  m.Compose();
  m.SetMsgSubject("to nobody");
  m.SetRecipIndex(0);
  m.SetRecipType(1);
  m.SetRecipAddress("nobody@example.org");
  const Error resolve = CatchError([&] { m.ResolveName(); });
  EXPECT_EQ(resolve.Number(), kErrMailUnknownRecipient);
  EXPECT_EQ(resolve.Source(), "MAPIMessages");
  // What the mail object does when resolving fails: send to "SMTP:" and the address anyway.
  m.SetRecipAddress("SMTP:nobody@example.org");
  m.SetRecipDisplayName("nobody@example.org");
  // Send looks up the recipient again, so skipping ResolveName does not get a mail past an unknown
  // address.
  EXPECT_EQ(CatchError([&] { m.Send(false); }).Number(), kErrMailUnknownRecipient);
  for (const char* box : {"alice@example.org", "bob@example.org", "carol@example.org"}) {
    EXPECT_EQ(CountIn(Inbox(box)), 0u) << box;
  }
  // The failed delivery must not create a mailbox for the unknown address.
  EXPECT_FALSE(fs::exists(office_.Folder() / "nobody@example.org"));
}

TEST_F(MailControlsTest, SmtpPrefixedAddressIsThePlainAddress) {
  MAPIMessages& m = alice_.messages;
  m.Compose();
  m.SetMsgSubject("prefixed");
  m.SetRecipAddress("SMTP:bob@example.org");
  m.ResolveName();
  // Resolving leaves the address as it was given, prefix included, and puts the plain form into
  // the display name.
  EXPECT_EQ(m.RecipAddress(), "SMTP:bob@example.org");
  EXPECT_EQ(m.RecipDisplayName(), "bob@example.org");
  m.Send(false);
  // Unresolved, with the address only in the display name, and to a copy and a blind copy.
  m.Compose();
  m.SetMsgSubject("by display name");
  // No address is set for this recipient, so Send has to take it from the display name.
  m.SetRecipDisplayName("SMTP:bob@example.org");
  m.SetRecipIndex(1);
  m.SetRecipType(2);
  m.SetRecipAddress("smtp:Carol@Example.org");
  m.SetRecipIndex(2);
  m.SetRecipType(3);
  m.SetRecipAddress("alice@example.org");
  m.Send(false);
  // Bob has the mail from the first part and this one; the other two mailboxes received only the
  // second mail, as copy and blind copy.
  EXPECT_EQ(CountIn(Inbox("bob@example.org")), 2u);
  EXPECT_EQ(CountIn(Inbox("carol@example.org")), 1u);
  EXPECT_EQ(CountIn(Inbox("alice@example.org")), 1u);
  alice_.messages.Fetch();
  EXPECT_EQ(alice_.messages.MsgSubject(), "by display name");
}

TEST_F(MailControlsTest, MalformedMessageIsAnErrorForItselfAndTheNextStillReads) {
  SendMail(alice_.messages, "bob@example.org", "good 1", " ", {{"notes.txt", folder_.Path() / "notes.txt"}});
  const std::string head = "From: x@example.org\nSubject: broken\nMIME-Version: 1.0\n";
  // Three kinds of damage: bytes that are no mail at all, a multipart mail cut off before its
  // closing boundary, and one that names no boundary. The first needs its length of 24 given,
  // since a plain C string would end at the first zero byte.
  const std::string broken[] = {
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR garbage", 24),
      head +
          "Content-Type: multipart/mixed; boundary=\"B\"\n\n--B\n\nbody\n--B\nContent-Type: "
          "application/octet-stream\nContent-Transfer-Encoding: base64\n\nAAECAwQF",
      head + "Content-Type: multipart/mixed\n\n--B\n\nbody\n--B--\n",
  };
  // Delivered after the good mail and before the next one, by the stamps of their names.
  for (int i = 0; i < 3; ++i) {
    // The leading number is a time in seconds far ahead of the present clock, which sorts these
    // after the mail just sent. The digit after M then orders the three among themselves.
    WriteFile(Inbox("bob@example.org") / ("4000000000.M" + std::to_string(i) + "P1Q1.test"), broken[i]);
  }
  // A good mail stamped after them.
  WriteFile(Inbox("bob@example.org") / "4000000001.M0P1Q1.test",
            "From: alice@example.org\nSubject: good 2\nMIME-Version: 1.0\nContent-Type: multipart/mixed; "
            "boundary=\"Z\"\n\n--Z\n\nhi\n--Z\nContent-Type: application/octet-stream; "
            "name=\"late.txt\"\n\nlate bytes\n"
            "--Z--\n");
  MAPIMessages& m = bob_.messages;
  m.Fetch();
  ASSERT_EQ(m.MsgCount(), 5);
  m.SetMsgIndex(0);
  EXPECT_EQ(m.MsgSubject(), "good 1");
  for (int i = 1; i <= 3; ++i) {
    m.SetMsgIndex(i);
    // Both reads share one check because the damage may show at the subject or only when the parts
    // are needed.
    const Error e = CatchError([&] {
      m.MsgSubject();
      m.AttachmentPathName();
    });
    EXPECT_EQ(e.Number(), kErrMailInvalidMessage) << i << ": " << e.Description();
    EXPECT_EQ(e.Source(), "MAPIMessages");
  }
  m.SetMsgIndex(4);
  EXPECT_EQ(m.MsgSubject(), "good 2");
  EXPECT_EQ(m.AttachmentCount(), 1);
  EXPECT_EQ(ReadFile(m.AttachmentPathName()), "late bytes");
  m.SetMsgIndex(2);
  m.Delete(0);  // a malformed message can still be removed
  EXPECT_EQ(m.MsgCount(), 4);
}

TEST_F(MailControlsTest, AttachmentNamesFromTheMailNeverChooseTheFile) {
  std::string text =
      "From: eve@example.org\nSubject: hostile\nMIME-Version: 1.0\nContent-Type: multipart/mixed; "
      "boundary=\"B\"\n\n--B\n\nbody\n";
  const char* names[] = {"../../x", "/etc/passwd", "a/b"};
  for (const char* name : names) {
    text += std::string(
                "--B\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"") +
            name + "\"\n\nfrom " + name + "\n";
  }
  text += "--B--\n";
  WriteFile(Inbox("bob@example.org") / "1.M1P1Q1.test", text);
  MAPIMessages& m = bob_.messages;
  m.Fetch();
  ASSERT_EQ(m.AttachmentCount(), 3);
  const fs::path work = folder_.Path() / "work-bob";
  // Only the last part of a path is kept as the name to show: ../../x becomes x, and a/b becomes
  // b.
  const char* shown[] = {"x", "passwd", "b"};
  for (int i = 0; i < 3; ++i) {
    m.SetAttachmentIndex(i);
    EXPECT_EQ(m.AttachmentName(), shown[i]);
    const fs::path file = m.AttachmentPathName();
    EXPECT_EQ(file.parent_path().parent_path(), work);
    EXPECT_EQ(file.filename().string().rfind("swmail-attachment-", 0), 0u) << file;
    // Each body repeats the name it was sent with, so this also proves that the files are not
    // mixed up between attachments.
    EXPECT_EQ(ReadFile(file), std::string("from ") + names[i]);
  }
  EXPECT_FALSE(fs::exists(folder_.Path() / "x"));
  EXPECT_FALSE(fs::exists(work / "b"));
  EXPECT_FALSE(fs::exists(work / "a"));
  EXPECT_EQ(FilesUnder(work), 3u);
  // The files go with the next listing and with the control.
  m.Fetch();
  EXPECT_EQ(FilesUnder(work), 0u);
  m.AttachmentPathName();
  {
    // A second control on the same work folder gets a folder of its own there. The block ends its
    // life early, which must remove its file and leave the first control's file alone.
    MAPIMessages other(work);
    other.SetSessionID(bob_.session.SessionID());
    other.Fetch();
    other.AttachmentPathName();
    EXPECT_EQ(FilesUnder(work), 2u);
  }
  EXPECT_EQ(FilesUnder(work), 1u);
  EXPECT_EQ(CountIn(work), 1u) << "the folder of the control that ended went with it";
}

TEST_F(MailControlsTest, FilesOfAKilledControlGoWithTheNextControl) {
  SendMail(alice_.messages, "bob@example.org", "data", " ", {{"data.bin", folder_.Path() / "data.bin"}});
  const fs::path work = folder_.Path() / "work-bob";
  bob_.messages.Fetch();
  const fs::path mine = bob_.messages.AttachmentPathName();  // a live control's file, which must stay
  // The child gets a copy of the signed-on session through fork, so its own control can list and
  // write a file without signing on again.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MAPIMessages doomed(work);
    doomed.SetSessionID(bob_.session.SessionID());
    doomed.Fetch();
    // The child dies by SIGKILL only if it did get a file, and by SIGTERM otherwise, so the parent
    // can tell a valid run from a failed one. SIGKILL runs no destructors, which is what leaves
    // the folder behind.
    const bool written = !doomed.AttachmentPathName().empty();
    ::kill(::getpid(), written ? SIGKILL : SIGTERM);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(FilesUnder(work), 2u) << "the killed control left its file";
  EXPECT_EQ(CountIn(work), 2u);

  // Constructing the control is enough to clear the abandoned folder; no listing is needed. Of the
  // two folders, the one belonging to the live control must remain.
  MAPIMessages next(work);
  EXPECT_EQ(FilesUnder(work), 1u);
  EXPECT_EQ(CountIn(work), 1u);
  EXPECT_EQ(ReadFile(mine), BinaryBytes()) << "a folder still held is left alone";
}

TEST_F(MailControlsTest, BytesAndHeadersWithoutFiles) {
  MAPIMessages& m = alice_.messages;
  const std::string binary = BinaryBytes();
  const ByteArray part(binary.begin(), binary.end());
  m.Compose();
  m.SetMsgSubject("in memory");
  m.SetAttachmentIndex(0);
  m.SetAttachmentName("part.bin");
  m.SetAttachmentBytes(part);
  EXPECT_EQ(ByteArray(m.AttachmentBytes().begin(), m.AttachmentBytes().end()), part);
  m.SetMsgHeader("X-SWMail-Tag", "v1 first");
  // Header names are matched without regard to case, so this is the same header as above. Name,
  // colon, blank and value come to 87 characters, and reading must give the value back unbroken.
  m.SetMsgHeader("x-swmail-tag", std::string("v1 ") + std::string(70, 'a'));  // replaces; long: folded
  // Blanks around a value are not kept; the receiver reads just the word.
  m.SetMsgHeader("X-Other", "  spaced  ");
  EXPECT_EQ(m.MsgHeader("X-SWMAIL-TAG"), "v1 " + std::string(70, 'a'));
  m.SetAttachmentIndex(1);
  m.SetAttachmentBytes({});  // an empty attachment without a name
  m.SetRecipAddress("bob@example.org");
  m.Send(false);

  MAPIMessages& r = bob_.messages;
  r.Fetch();
  ASSERT_EQ(r.MsgCount(), 1);
  EXPECT_EQ(r.MsgHeader("x-swmail-tag"), "v1 " + std::string(70, 'a')) << "unfolded";
  EXPECT_EQ(r.MsgHeader("X-Other"), "spaced");
  EXPECT_EQ(r.MsgHeader("X-Missing"), "");
  ASSERT_EQ(r.AttachmentCount(), 2);
  EXPECT_EQ(r.AttachmentName(), "part.bin");
  const auto bytes = r.AttachmentBytes();
  EXPECT_EQ(ByteArray(bytes.begin(), bytes.end()), part);
  // Drops the message contents held in memory. The list stays, so the next request reads the mail
  // from the store again.
  r.ReleaseBody();  // read again when asked
  EXPECT_EQ(ByteArray(r.AttachmentBytes().begin(), r.AttachmentBytes().end()), part);
  EXPECT_EQ(ReadFile(r.AttachmentPathName()), BinaryBytes());
  EXPECT_EQ(ByteArray(r.AttachmentBytes().begin(), r.AttachmentBytes().end()), part)
      << "the bytes also after they went into a file";
  r.SetAttachmentIndex(1);
  EXPECT_EQ(r.AttachmentName(), "attachment");
  EXPECT_TRUE(r.AttachmentBytes().empty());
  r.SetAttachmentIndex(2);
  EXPECT_EQ(CatchError([&] { r.AttachmentBytes(); }).Number(), kErrMailInvalidIndex);
  EXPECT_EQ(FilesUnder(folder_.Path() / "work-alice"), 0u);
  // Reading bytes writes no file; the single one comes from the one request for a path above.
  EXPECT_EQ(FilesUnder(folder_.Path() / "work-bob"), 1u) << "only the file asked for by path";

  // A header folded over lines in the store, and one listed past a long header.
  WriteFile(Inbox("bob@example.org") / "4000000000.M0P1Q1.test",
            "From: x@example.org\nSubject: folded\nX-SWMail-Tag: v1\n\t0123\n 4567 \nMIME-Version: "
            "1.0\n\nbody\n");
  r.Fetch();
  // The stamp in the file name puts this mail after the one sent above, hence index 1.
  r.SetMsgIndex(1);
  // Unfolding removes the line breaks but keeps the tab or blank that begins each further line;
  // the blank at the very end is trimmed.
  EXPECT_EQ(r.MsgHeader("X-SWMail-Tag"), "v1	0123 4567");
  EXPECT_EQ(CatchError([&] { r.SetMsgHeader("X-A", "b"); }).Number(), kErrMailReadOnlyMessage);
}

TEST_F(MailControlsTest, ExtraHeadersMustBeOneHeaderLineOfOurOwn) {
  MAPIMessages& m = alice_.messages;
  m.Compose();
  // Refused names are empty, hold a blank, a colon or a non-ASCII letter, or belong to headers the
  // message writes itself, in whatever case. Refused values hold a line break, which would begin
  // another header, or a non-ASCII letter, or are too long.
  const std::pair<const char*, std::string> refused[] = {
      {"", "v"},
      {"X Tag", "v"},
      {"X-Tag:", "v"},
      {"Subject", "v"},
      {"content-type", "text/html"},
      {"MIME-Version", "2"},
      {"X-\xC3\xA4", "v"},
      {"X-Tag", "a\r\nBcc: eve@x"},
      {"X-Tag", "a\nb"},
      {"X-Tag", "\xC3\xA4"},
      {"X-Tag", std::string(901, 'a')},
  };
  for (const auto& [name, value] : refused) {
    const Error e = CatchError([&] { m.SetMsgHeader(name, value); });
    EXPECT_EQ(e.Number(), kErrMailFailure) << name << ": " << value;
    EXPECT_EQ(e.Source(), "MAPIMessages");
  }
  // A refused header must leave nothing behind in the message being composed.
  EXPECT_EQ(m.MsgHeader("X-Tag"), "");
}

TEST_F(MailControlsTest, SessionRules) {
  const Error twice = CatchError([&] { alice_.session.SignOn(); });
  EXPECT_EQ(twice.Number(), kErrMailSessionExists);
  EXPECT_EQ(twice.Source(), "MAPISession");

  const std::int32_t old_id = alice_.session.SessionID();
  alice_.session.SignOff();
  EXPECT_EQ(alice_.session.SessionID(), 0);
  // Signing off without a session is an error, not a silent success.
  EXPECT_EQ(CatchError([&] { alice_.session.SignOff(); }).Number(), kErrMailNoSession);
  // The message control still holds the old number, which no longer leads to a session.
  EXPECT_EQ(CatchError([&] { alice_.messages.Fetch(); }).Number(), kErrMailNoSession)
      << "stale session number";
  alice_.session.SignOn();
  // Numbers are not reused here: a control left with the old one must not end up on the new
  // session, so it has to be given the new number.
  EXPECT_NE(alice_.session.SessionID(), old_id);
  alice_.messages.SetSessionID(alice_.session.SessionID());
  EXPECT_NO_THROW(alice_.messages.Fetch());

  MAPIMessages unbound(folder_.Path() / "work-x");
  EXPECT_EQ(CatchError([&] { unbound.Fetch(); }).Number(), kErrMailNoSession);

  // A program whose mailbox is missing: refused, and the password is in no text.
  MAPISession refused([&] {
    return MakeMailBackend(
        {"Lost", "maildir", {{"PostOffice", office_.Folder().string()}, {"Address", "zed@example.org"}}});
  });
  refused.SetUserName("zed");
  refused.SetPassword("s3cret-pw");
  const Error login = CatchError([&] { refused.SignOn(); });
  EXPECT_EQ(login.Number(), kErrMailLoginFailure);
  EXPECT_EQ(login.Source(), "MAPISession");
  EXPECT_EQ(login.Description().find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(refused.SessionID(), 0);
  // An exception of a foreign type from the factory must also arrive as a login failure, with its
  // text kept in the description.
  MAPISession broken_factory(
      []() -> std::unique_ptr<MailBackend> { throw std::runtime_error("registry is gone"); });
  const Error factory = CatchError([&] { broken_factory.SignOn(); });
  EXPECT_EQ(factory.Number(), kErrMailLoginFailure);
  EXPECT_NE(factory.Description().find("registry is gone"), std::string::npos);
}

TEST_F(MailControlsTest, ComposeBufferRules) {
  MAPIMessages& m = alice_.messages;
  SendMail(bob_.messages, "alice@example.org", "read me", " ");
  m.Fetch();
  ASSERT_EQ(m.MsgIndex(), 0);
  // The cases run in order on one control, and later ones rely on the state earlier ones leave.
  // The first four act on the fetched message; the recipient case then starts a new mail, and the
  // rest work on that buffer. Reordering them can change which error comes first.
  const struct {
    const char* what;
    std::function<void()> action;
    std::int32_t number;
  } cases[] = {
      {"subject of a read message", [&] { m.SetMsgSubject("x"); }, kErrMailReadOnlyMessage},
      {"send a read message", [&] { m.Send(false); }, kErrMailReadOnlyMessage},
      {"message index past the list", [&] { m.SetMsgIndex(1); }, kErrMailInvalidIndex},
      {"message index below -1", [&] { m.SetMsgIndex(-2); }, kErrMailInvalidIndex},
      {"recipient index past the count",
       [&] {
         m.Compose();
         // The new mail has no recipients yet, so only index 0 is open; 1 would leave a gap.
         m.SetRecipIndex(1);
       },
       kErrMailInvalidIndex},
      {"attachment index past the count", [&] { m.SetAttachmentIndex(1); }, kErrMailInvalidIndex},
      {"originator as recipient type", [&] { m.SetRecipType(0); }, kErrMailBadRecipType},
      {"send without recipients", [&] { m.Send(false); }, kErrMailNoRecipients},
      {"bad address",
       [&] {
         m.SetRecipAddress("../../etc/passwd");
         m.ResolveName();
       },
       kErrMailInvalidAddress},
      {"missing attachment file",
       [&] {
         // Replaces the bad address from the case before; otherwise Send could fail for the
         // recipient and not for the missing file.
         m.SetRecipAddress("bob@example.org");
         m.SetAttachmentPathName((folder_.Path() / "no-such-file").string());
         m.Send(false);
       },
       kErrMailAttachmentNotFound},
      {"send with a dialog", [&] { m.Send(true); }, kErrMailNotSupported},
      {"embedded object attachment", [&] { m.SetAttachmentType(1); }, kErrMailNotSupported},
      {"delete a recipient", [&] { m.Delete(1); }, kErrMailNotSupported},
  };
  for (const auto& c : cases) {
    const Error e = CatchError(c.action);
    EXPECT_EQ(e.Number(), c.number) << c.what << ": " << e.Description();
    EXPECT_EQ(e.Source(), "MAPIMessages") << c.what;
    if (c.number == kErrMailNotSupported) {
      EXPECT_EQ(e.Description(), "Not supported") << c.what;
    }
  }
  EXPECT_EQ(CountIn(Inbox("bob@example.org")), 0u);
}

TEST_F(MailControlsTest, OutgoingMessageIsStandardMimeForPythonsEmailPackage) {
  SendMail(alice_.messages, "bob@example.org", "Grüße – ✓ test", "Body line\n",
           {{"notes.txt", folder_.Path() / "notes.txt"}, {"Daten ä.bin", folder_.Path() / "data.bin"}});
  // The mailbox holds this one mail, so the first entry is the one to check.
  const fs::path file = fs::directory_iterator(Inbox("bob@example.org"))->path();
  const fs::path script = folder_.Path() / "check.py";
  // Prints one fact per line for an exact comparison. Line ends in the body are shown as bars and
  // attachments as hexadecimal digits, so the contents cannot break up the lines. Defects are
  // counted over the message and its parts.
  WriteFile(script, R"(import sys, email, email.policy
msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
print('subject=' + msg['subject'])
print('from=' + str(msg['from']))
print('to=' + str(msg['to']))
print('has_date=' + str(msg['date'] is not None and msg['date'].datetime is not None))
print('has_id=' + str(bool(msg['message-id'])))
defects = list(msg.defects)
for part in msg.walk():
    defects += part.defects
print('defects=' + str(len(defects)))
print('body=' + msg.get_body(('plain',)).get_content().replace('\n', '|'))
for part in msg.iter_attachments():
    print('attachment=' + part.get_filename() + '=' + part['content-transfer-encoding'] + '=' + part.get_payload(decode=True).hex())
)");
  // Error output is merged in, so a failing script shows its message in the comparison below.
  const std::string output = RunCommand("python3 '" + script.string() + "' '" + file.string() + "' 2>&1");
  auto hex = [](const std::string& bytes) {
    std::string out;
    // The bytes are taken as unsigned because a negative char would index outside the digits: 0xC3
    // gives digits 12 and 3, so c3, the same lower-case form that Python prints.
    for (unsigned char c : bytes) {
      static const char digits[] = "0123456789abcdef";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  const std::string expected =
      "subject=Grüße – ✓ test\nfrom=alice@example.org\nto=bob@example.org\n"
      "has_date=True\nhas_id=True\ndefects=0\nbody=Body line|\n"
      "attachment=notes.txt=base64=" +
      hex("plain text\n") +
      "\n"
      "attachment=Daten ä.bin=base64=" +
      hex(BinaryBytes()) + "\n";
  EXPECT_EQ(output, expected);
}

}  // namespace
}  // namespace swmail
