// Data by mail over real servers on loopback: SendTo through postfix, Retrieve over dovecot's IMAP and POP3.
// What the sender posted is read back with Python's imaplib and email, and data mails sent with Python's
// smtplib (out of order, forwarded) put the receiving side to the test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <random>

#include "fake_mail_peers.hpp"
#include "mail_servers.hpp"
#include "mail_test_support.hpp"
#include "support/test_data.hpp"
#include "swmail/cmail.hpp"
#include "swmail/data_mail.hpp"
#include "swmail/mail_program.hpp"

namespace swmail {
namespace {

using testing::MailServers;
using testing::TempFolder;
namespace fs = std::filesystem;

// The embedded Python scripts spell out the HQ address and password literally, so a change to
// these constants has to be made there as well.
constexpr const char* kStore = "store1@example.test";
constexpr const char* kHq = "hq@example.test";
constexpr const char* kHqPassword = "secret2";

// May be null, so SetUp goes through SWMAIL_REQUIRE_MAIL_SERVERS before anything here dereferences
// it.
MailServers* Servers() {
  return testing::SharedMailServers::Servers();
}

using test::RandomBytes;

// Wraps text in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and reopens it: a'b becomes 'a'\''b'.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class NetworkDataMailTest : public ::testing::Test {
 protected:
  // The servers are shared, so both mailboxes are emptied first: the tests compare absolute
  // message counts. The two HQ programs open the same mailbox over different protocols, which lets
  // a test switch reader without sending to another address.
  void SetUp() override {
    SWMAIL_REQUIRE_MAIL_SERVERS();
    Servers()->EmptyMailbox(kHq);
    Servers()->EmptyMailbox(kStore);
    registry_ = std::make_shared<Registry>(folder_.Path() / "registry.db");
    AddProgram("Store", "imap", "imaps", MailServers::kImaps, kStore, "secret1");
    AddProgram("HQ imap", "imap", "imaps", MailServers::kImaps, kHq, kHqPassword);
    AddProgram("HQ pop3", "pop3", "pop3s", MailServers::kPop3s, kHq, kHqPassword);
  }

  // `store` selects one of the MailServers ports and is not itself a port number; Port()
  // translates it. Mail goes out through the submission port whichever store protocol is chosen.
  void AddProgram(const std::string& name, const std::string& backend, const std::string& scheme, int store,
                  const std::string& user, const std::string& password) {
    const fs::path passwordFile = folder_.Path() / ("password-" + name);
    testing::WriteFile(passwordFile, password + "\n");
    ::chmod(passwordFile.c_str(), 0600);
    MailProgramConfig config{name, backend, {}};
    config.values["StoreUrl"] = scheme + "://localhost:" + std::to_string(Servers()->Port(store));
    config.values["SubmitUrl"] =
        "smtp://localhost:" + std::to_string(Servers()->Port(MailServers::kSubmission));
    config.values["User"] = user;
    config.values["Address"] = user;
    config.values["PasswordFile"] = passwordFile.string();
    config.values["CaFile"] = Servers()->CaFile().string();
    config.values["ConnectTimeout"] = "3";
    config.values["IdleTimeout"] = "10";
    AddMailProgram(*registry_, config);
  }

  // Each call builds a new CMail, but calls with the same program name share a work folder, and
  // all share the registry, the waiter and errors_. The error callback captures this fixture, so
  // the returned object must not outlive the test.
  std::unique_ptr<CMail> Mail(const std::string& program) {
    CMailEnvironment env;
    env.workFolder = folder_.Path() / ("work-" + program);
    env.registry = registry_;
    env.waiter = waiter_;
    auto mail = std::make_unique<CMail>(env);
    mail->SetSettings(
        std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, program)));
    mail->Listeners().OnError = [this](const std::string& text) { errors_.push_back(text); };
    return mail;
  }

  // The default sender matches the one in Retrieve, so a plain Send is picked up by a plain
  // Retrieve. The number becomes part of the subject: 42 is written as ID0042.
  bool Send(CMail& mail, const ByteArray& data, std::int32_t sender = 42) {
    std::string version = "7.5", address = kHq, user, password;
    return mail.SendTo(Variant(data), version, address, user, password, sender);
  }
  // Gives back an empty array while the sender's transfer still lacks parts.
  static ByteArray Retrieve(CMail& mail, std::int32_t sender = 42) {
    std::string user, password;
    return mail.Retrieve(user, password, sender);
  }

  // Runs a Python script with the servers' ports and CA file in its environment; its standard output.
  std::string Python(const std::string& script) {
    // Every call overwrites the same script file, so scripts have to run one after the other.
    const fs::path file = folder_.Path() / "script.py";
    testing::WriteFile(file, script);
    // Standard error is merged into the output, so a failed assert or an exception in Python shows
    // up in the text that the tests compare, and the traceback appears in the failure message.
    const std::string command = "IMAPS_PORT=" + std::to_string(Servers()->Port(MailServers::kImaps)) +
                                " SMTP_PORT=" + std::to_string(Servers()->Port(MailServers::kSmtp)) +
                                " CA_FILE=" + ShellQuote(Servers()->CaFile().string()) + " python3 " +
                                ShellQuote(file.string()) + " 2>&1";
    return testing::RunCommand(command);
  }

  // Runs `sends`, Python lines (indented by four) that send mails through `smtp`, an smtplib connection to
  // the server, with `message(subject, payload)` at hand: a mail from store 8 to HQ, with `payload` as its
  // data-file attachment (none for None). Its standard output ends in "sent" when all went.
  std::string SendWithSmtplib(const std::string& sends) {
    // The lines in `sends` become the body of the `with` block, hence their indentation. The final
    // print stands outside it, so it is reached only if no send raised an exception.
    return Python(R"PY(
import email.message, os, smtplib
def message(subject, payload):
    m = email.message.EmailMessage()
    m['From'], m['To'], m['Subject'] = 'store8@example.test', 'hq@example.test', subject
    m.set_content(' ')
    if payload is not None:
        m.add_attachment(payload, maintype='application', subtype='octet-stream', filename='[SWEv7.5 data file]')
    return m
with smtplib.SMTP('127.0.0.1', int(os.environ['SMTP_PORT']), timeout=20) as smtp:
)PY" + sends + "print('sent')\n");
  }

  // Declared before registry_, and so destroyed after it: the registry's database file lies in
  // this folder.
  TempFolder folder_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<RecordingWaiter> waiter_ = std::make_shared<RecordingWaiter>();
  std::vector<std::string> errors_;
};

TEST_F(NetworkDataMailTest, TransfersComeBackIdenticalOverImapAndPop3) {
  // The mail count is the size divided by the part size of 512000, rounded up: 3145728 bytes fill
  // six parts and leave 73728 for a seventh. One byte over a full part already costs a second
  // mail. The compressed case also expects 7, because random bytes do not shrink.
  const struct {
    std::size_t size;
    bool compress;
    int mails;
    const char* reader;
  } cases[] = {{kDataMailPartBytes, false, 1, "HQ imap"},
               {kDataMailPartBytes + 1, false, 2, "HQ pop3"},
               {3 * 1024 * 1024, true, 7, "HQ imap"},
               {3 * 1024 * 1024, false, 7, "HQ pop3"}};
  auto store = Mail("Store");
  // A new seed per case gives different data each time, so content left from an earlier case could
  // not pass for the current one.
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes to " + c.reader);
    const ByteArray data = RandomBytes(c.size, seed++);
    store->SetCompressDecodeData(c.compress);
    ASSERT_TRUE(Send(*store, data));
    // A server accepts a mail before it delivers it, so a successful send does not mean that the
    // mail is in the mailbox yet.
    ASSERT_TRUE(Servers()->WaitForCount(kHq, c.mails));
    auto hq = Mail(c.reader);
    hq->SetCompressDecodeData(c.compress);
    EXPECT_EQ(Retrieve(*hq), data);
    // POP3 removes deleted messages only when the session ends, so the count is taken after
    // closing. It must reach 0, as the next case waits for an absolute count.
    hq->CloseNetworkConnections();
    EXPECT_EQ(Servers()->MessageCount(kHq), 0);
  }
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}

TEST_F(NetworkDataMailTest, WhatTheSenderPostsReadsBackWithPython) {
  auto store = Mail("Store");
  // Without compression the attachments hold the raw bytes, which Python can compare directly with
  // data.bin.
  store->SetCompressDecodeData(false);
  const ByteArray data = RandomBytes(kDataMailPartBytes + 1000, 7);
  testing::WriteFile(folder_.Path() / "data.bin", std::string(data.begin(), data.end()));
  ASSERT_TRUE(Send(*store, data));
  ASSERT_TRUE(Servers()->WaitForCount(kHq, 2));
  // The parts are keyed by the number in the subject, so their order of arrival does not matter.
  // The 513000 bytes must split into 512000 and 1000, under a single GUID.
  const std::string out = Python(R"PY(
import email, email.policy, imaplib, os, re, ssl
data = open(')PY" + (folder_.Path() / "data.bin").string() +
                                 R"PY(', 'rb').read()
context = ssl.create_default_context(cafile=os.environ['CA_FILE'])
with imaplib.IMAP4_SSL('localhost', int(os.environ['IMAPS_PORT']), ssl_context=context, timeout=20) as imap:
    imap.login('hq@example.test', 'secret2')
    imap.select('INBOX', readonly=True)
    _, found = imap.uid('SEARCH', None, 'ALL')
    parts = {}
    guids = set()
    for uid in found[0].split():
        _, fetched = imap.uid('FETCH', uid, '(BODY.PEEK[])')
        m = email.message_from_bytes(fetched[0][1], policy=email.policy.default)
        match = re.fullmatch(r'SWEv7\.5-ID0042-(\{[0-9A-F-]{36}\})\((\d)/2\)', m['Subject'])
        assert match, m['Subject']
        guids.add(match.group(1))
        assert m.get_body(('plain',)).get_content().strip(' \r\n') == ''
        (attachment,) = list(m.iter_attachments())
        assert attachment.get_content_type() == 'application/octet-stream'
        assert attachment.get_filename() == '[SWEv7.5 data file]'
        parts[int(match.group(2))] = attachment.get_content()
    assert len(guids) == 1 and sorted(parts) == [1, 2]
    assert len(parts[1]) == 512000 and parts[1] + parts[2] == data
print('ok')
)PY");
  EXPECT_EQ(out, "ok\n");
}

// The receiver must order parts by the number in the subject, not by arrival. The forwarded copy
// has the same GUID and bytes as part 1, but the prefix in its subject keeps it from counting as a
// part.
TEST_F(NetworkDataMailTest, MailsSentByAnotherProgramAreJoinedInPartOrder) {
  // Parts 2, 1, 3 of a transfer, a forwarded copy of part 1, and an ordinary message, sent with smtplib.
  const std::string out = SendWithSmtplib(R"PY(
    data = bytes(range(256)) * 4001  # 1024256 bytes: 512000, 512000, 256
    guid = '{0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}'
    for x in (2, 1, 3):
        smtp.send_message(message('SWEv7.5-ID0008-%s(%d/3)' % (guid, x), data[(x - 1) * 512000:x * 512000]))
    smtp.send_message(message('Fwd: SWEv7.5-ID0008-%s(1/3)' % guid, data[:512000]))
    smtp.send_message(message('Weekly figures', None))
)PY");
  ASSERT_EQ(out, "sent\n");
  ASSERT_TRUE(Servers()->WaitForCount(kHq, 5));
  // Rebuilds the script's pattern, the values 0 to 255 repeated 4001 times, independently of the
  // mails.
  ByteArray expected;
  for (int i = 0; i < 4001; ++i)
    for (int b = 0; b < 256; ++b)
      expected.push_back(static_cast<std::uint8_t>(b));
  auto hq = Mail("HQ imap");
  hq->SetCompressDecodeData(false);
  EXPECT_EQ(Retrieve(*hq, 8), expected);
  hq->CloseNetworkConnections();
  EXPECT_EQ(Servers()->MessageCount(kHq), 2);  // the forwarded copy and the ordinary message stay
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}

TEST_F(NetworkDataMailTest, ARefusedOrCutSendFailsAndTheReceiverWaitsForTheRest) {
  // The server refuses the recipient: the first part fails the call.
  auto store = Mail("Store");
  store->SetCompressDecodeData(false);
  std::string version = "7.5", nobody = "nobody@example.test", user, password;
  EXPECT_FALSE(store->SendTo(Variant(RandomBytes(1000, 3)), version, nobody, user, password, 42));
  ASSERT_EQ(errors_.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(errors_[0].rfind("Error sending e-mail - ", 0), 0u) << errors_[0];
  EXPECT_EQ(waiter_->Waits(), std::vector<std::int32_t>{2000});

  // The connection to the server is cut in the middle of the second part: the first one stays sent.
  errors_.clear();
  // The recorder is shared by all CMail objects of the test, so the wait from the refused send
  // would otherwise lead the next list.
  waiter_->Clear();
  // As base64 with line breaks, a 512000-byte part takes about 700000 bytes, so 900000 lets the
  // first part through and runs out within the second.
  testing::CuttingProxy proxy(Servers()->Port(MailServers::kSmtps), 900000, false);
  // The copy keeps Store's account, password file and timeouts; only the name and the submission
  // URL differ. Dereferencing is fine because SetUp registered Store.
  MailProgramConfig cut = *ReadMailProgram(*registry_, "Store");
  cut.name = "Store cut";
  cut.values["SubmitUrl"] = "smtps://localhost:" + std::to_string(proxy.port());
  AddMailProgram(*registry_, cut);
  auto cutStore = Mail("Store cut");
  cutStore->SetCompressDecodeData(false);
  EXPECT_FALSE(Send(*cutStore, RandomBytes(3 * kDataMailPartBytes, 4)));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].rfind("Error sending e-mail - ", 0), 0u) << errors_[0];
  // The 2000 also follows the refused send above, where no part went out; the 3000 before it
  // appears only here, where the sender got past its first part.
  EXPECT_EQ(waiter_->Waits(), (std::vector<std::int32_t>{3000, 2000}));
  ASSERT_TRUE(Servers()->WaitForCount(kHq, 1));
  auto hq = Mail("HQ imap");
  hq->SetCompressDecodeData(false);
  EXPECT_TRUE(Retrieve(*hq).empty());
  const std::vector<DataMailTransfer> pending = hq->ListDataTransfers();
  ASSERT_EQ(pending.size(), 1u);
  // The one mail that arrived is enough to know what is missing, since its subject gives the
  // total: part 1 of 3.
  EXPECT_EQ(pending[0].missing, (std::vector<std::int16_t>{2, 3}));
  EXPECT_TRUE(pending[0].blocksSender);
  EXPECT_NE(pending[0].newestMailTime, -1);
  // The result matches the single mail held for this transfer, and the mailbox is empty
  // afterwards.
  EXPECT_EQ(hq->DropDataTransfer(pending[0].guid), 1);
  hq->CloseNetworkConnections();
  EXPECT_EQ(Servers()->MessageCount(kHq), 0);
}

TEST_F(NetworkDataMailTest, AScanChangesNothingButTheDeliveredTransfer) {
  // An ordinary message, part 1 of 2 of sender 8's transfer, and sender 42's one-part transfer.
  const std::string out = SendWithSmtplib(R"PY(
    smtp.send_message(message('Weekly figures', None))
    smtp.send_message(message('SWEv7.5-ID0008-{88888888-8888-4888-8888-888888888888}(1/2)', b'x' * 512000))
    smtp.send_message(message('SWEv7.5-ID0042-{42424242-4242-4242-8242-424242424242}(1/1)', b'data'))
)PY");
  ASSERT_EQ(out, "sent\n");
  ASSERT_TRUE(Servers()->WaitForCount(kHq, 3));
  auto hq = Mail("HQ imap");
  hq->SetCompressDecodeData(false);
  EXPECT_TRUE(Retrieve(*hq, 8).empty());  // incomplete: waited for
  // Sender 42's complete transfer is listed beside the incomplete one, so asking for sender 8 did
  // not consume it. The ordinary message is not counted.
  EXPECT_EQ(hq->ListDataTransfers().size(), 2u);
  // Sender 8's unfinished transfer does not hold up sender 42.
  EXPECT_EQ(Retrieve(*hq, 42), (ByteArray{'d', 'a', 't', 'a'}));
  hq->CloseNetworkConnections();
  // Read back with imaplib: the two mails left carry no flag at all, \Seen included.
  const std::string flags = Python(R"PY(
import imaplib, os, ssl
context = ssl.create_default_context(cafile=os.environ['CA_FILE'])
with imaplib.IMAP4_SSL('localhost', int(os.environ['IMAPS_PORT']), ssl_context=context, timeout=20) as imap:
    imap.login('hq@example.test', 'secret2')
    imap.select('INBOX', readonly=True)
    _, data = imap.fetch('1:*', '(FLAGS)')
    for line in data:
        print(line.decode())
)PY");
  // Exactly two lines also proves that the delivered mail is gone; had it stayed, a third line
  // would follow.
  EXPECT_EQ(flags, "1 (FLAGS ())\n2 (FLAGS ())\n");
}

}  // namespace
}  // namespace swmail
