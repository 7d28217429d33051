// Torture runs of the mail layer over an in-memory store whose backend fails its n-th call: a whole job (sign
// on, list, read, send, delete, sign off) runs again for n = 1, 2, 3 ... until it gets through, so that each
// call the job makes fails once, as a mail error, as another error and as running out of memory. Every
// failure must come out as a clean mail error of the controls (or, for CMail, as False with a reason), and
// the store must hold exactly what the steps that succeeded left there: nothing lost, nothing twice.
#include <gtest/gtest.h>

#include <set>

#include "mail_test_support.hpp"
#include "support/memory_mail_backend.hpp"
#include "swmail/cmail.hpp"
#include "swmail/mail_controls.hpp"
#include "swmail/mail_program.hpp"
#include "swmail/platform_version.hpp"
#include "swmail/waiter.hpp"

namespace swmail {
namespace {

namespace fs = std::filesystem;
using test::MemoryMailStore;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;
using Failure = MemoryMailStore::Failure;

constexpr const char* kStore = "store@example.test";
constexpr const char* kHq = "hq@example.test";
constexpr int kMostCalls = 200;  // a job makes far fewer calls; more means the loop would never end
const Failure kFailures[] = {Failure::kMailError, Failure::kOtherError, Failure::kOutOfMemory};

const char* Name(Failure failure) {
  switch (failure) {
    case Failure::kMailError:
      return "mail error";
    case Failure::kOtherError:
      return "other error";
    case Failure::kOutOfMemory:
      return "out of memory";
  }
  return "?";
}

// A message (1 or 2) from the head office with one attachment, "prices<n>.csv" holding "<n>;4.20\n".
std::string Incoming(int n) {
  static const char* const kCsvBase64[] = {"", "MTs0LjIwCg==", "Mjs0LjIwCg=="};
  const std::string k = std::to_string(n);
  return "From: hq@example.test\nTo: store@example.test\nSubject: Prices " + k +
         "\nDate: Mon, 21 Dec 2026 10:0" + k + ":00 +0000\nMessage-ID: <" + k +
         "@example.test>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
         "--b\nContent-Type: text/plain; charset=utf-8\n\nNew prices " +
         k + "\n--b\nContent-Type: text/csv\nContent-Disposition: attachment; filename=\"prices" + k +
         ".csv\"\nContent-Transfer-Encoding: base64\n\n" + kCsvBase64[n] + "\n--b--\n";
}

// The store before each run: two messages for the store, none for the head office.
std::shared_ptr<MemoryMailStore> FreshStore() {
  auto store = std::make_shared<MemoryMailStore>();
  store->CreateMailbox(kStore);
  store->CreateMailbox(kHq);
  store->Deliver(kStore, Incoming(1));
  store->Deliver(kStore, Incoming(2));
  return store;
}

// What a job got done before it ended.
struct JobResult {
  bool sent = false;
  bool deleted = false;
  std::optional<Error> failure;  // the error that ended it
};

// The job: sign on, list, read both messages with their attachments, send one with an attachment, delete the
// first message, sign off. It ends at the first failure.
JobResult RunJob(const std::shared_ptr<MemoryMailStore>& store, const fs::path& work, const fs::path& sales) {
  JobResult result;
  try {
    MAPISession session(test::MemoryBackendFactory(store, kStore));
    session.SignOn();
    MAPIMessages m(work);
    m.SetSessionID(session.SessionID());
    m.Fetch();
    EXPECT_EQ(m.MsgCount(), 2);
    for (int i = 0; i < 2; ++i) {
      m.SetMsgIndex(i);
      const std::string n = std::to_string(i + 1);
      EXPECT_EQ(m.MsgSubject(), "Prices " + n);
      EXPECT_EQ(m.MsgNoteText(), "New prices " + n);
      EXPECT_EQ(m.AttachmentCount(), 1);
      EXPECT_EQ(m.AttachmentName(), "prices" + n + ".csv");
      EXPECT_EQ(ReadFile(m.AttachmentPathName()), n + ";4.20\n");
    }
    m.Compose();
    m.SetMsgSubject("Sales");
    m.SetMsgNoteText("Today's sales");
    m.SetAttachmentIndex(0);
    m.SetAttachmentName("sales.csv");
    m.SetAttachmentPathName(sales.string());
    m.SetRecipIndex(0);
    m.SetRecipType(1);
    m.SetRecipAddress(kHq);
    m.ResolveName();
    m.Send(false);
    result.sent = true;
    m.SetMsgIndex(0);
    m.Delete(0);
    result.deleted = true;
    session.SignOff();
  } catch (const Error& e) {
    result.failure = e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a mail error: " << e.what();
  }
  return result;
}

// Attachment files the controls left in `work`.
std::size_t FilesIn(const fs::path& work) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(work, ec); !ec && it != fs::directory_iterator(); ++it)
    ++n;
  return n;
}

TEST(MailControlsTorture, EveryBackendCallOfAJobFailsOnceAndEachFailureIsCleanWithNothingLost) {
  TempFolder folder;
  const fs::path sales = folder.Path() / "sales.csv";
  WriteFile(sales, "till 1;100.00\n");
  const fs::path work = folder.Path() / "work";
  std::set<std::string> failed;
  for (const Failure failure : kFailures) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, kMostCalls) << "the job never got through";
      SCOPED_TRACE(std::string(Name(failure)) + " at call " + std::to_string(n));
      const auto store = FreshStore();
      store->FailCall(n, failure);
      const JobResult job = RunJob(store, work, sales);
      const bool reached = store->Calls() >= n;
      EXPECT_EQ(job.failure.has_value(), reached) << "failed call: " << store->FailedCall();
      if (job.failure) {
        failed.insert(store->FailedCall());
        EXPECT_TRUE(IsMailErrorNumber(job.failure->Number())) << job.failure->Number();
        EXPECT_FALSE(job.failure->Description().empty());
        EXPECT_FALSE(job.failure->Source().empty());
      }
      // The store holds what the steps that got through left, and the controls left no files behind.
      const auto& inbox = store->Mailbox(kStore);
      ASSERT_EQ(inbox.size(), job.deleted ? 1u : 2u);
      EXPECT_EQ(inbox.back().text, Incoming(2));
      EXPECT_EQ(inbox.front().text, Incoming(job.deleted ? 2 : 1));
      const auto& sent = store->Mailbox(kHq);
      ASSERT_EQ(sent.size(), job.sent ? 1u : 0u);
      if (job.sent) {
        EXPECT_NE(sent[0].text.find("Subject: Sales"), std::string::npos);
      }
      EXPECT_EQ(FilesIn(work), 0u);
      // And the layer works again at once: a new session lists what is there.
      store->FailCall(0);
      MAPISession session(test::MemoryBackendFactory(store, kStore));
      session.SignOn();
      MAPIMessages m(work);
      m.SetSessionID(session.SessionID());
      m.Fetch();
      EXPECT_EQ(m.MsgCount(), static_cast<std::int32_t>(inbox.size()));
      session.SignOff();
      if (!reached)
        break;
    }
  }
  EXPECT_EQ(failed,
            (std::set<std::string>{"SignOn", "ListInbox", "FetchHeader", "FetchMessage", "ResolveRecipient",
                                   "SubmitMessage", "DeleteMessage", "SignOff", "OwnAddress"}));
}

// A CMail of the mailbox `address` in `store`, working in `work`, whose failures are collected in `errors`.
std::unique_ptr<CMail> MemoryMail(const std::shared_ptr<MemoryMailStore>& store, const std::string& address,
                                  const std::shared_ptr<Registry>& registry, const fs::path& work,
                                  std::vector<std::string>& errors) {
  CMailEnvironment env;
  env.workFolder = work;
  env.registry = registry;
  env.waiter = std::make_shared<RecordingWaiter>();
  env.platformVersion = std::make_shared<FixedPlatformVersion>(10, 0);
  env.backendFactory = [store, address](const MailProgramConfig&) {
    return std::make_unique<test::MemoryMailBackend>(store, address);
  };
  auto mail = std::make_unique<CMail>(std::move(env));
  mail->SetSettings(
      std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, "Memory")));
  mail->Listeners().OnError = [&errors](const std::string& text) { errors.push_back(text); };
  return mail;
}

class CMailTorture : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(sales_, "till 1;100.00\n");
    AddMailProgram(*registry_, {"Memory", "memory", {}});
  }

  // A work folder of its own for each run.
  fs::path Work(const char* who, Failure failure, int n) {
    return folder_.Path() /
           (std::string(who) + "-" + std::to_string(static_cast<int>(failure)) + "-" + std::to_string(n));
  }

  TempFolder folder_;
  fs::path sales_ = folder_.Path() / "sales.csv";
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>(folder_.Path() / "registry.db");
};

TEST_F(CMailTorture, ADirectMessageIsSentOnceOrReportedAsNotSent) {
  for (const Failure failure : kFailures) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, kMostCalls) << "the message never got through";
      SCOPED_TRACE(std::string(Name(failure)) + " at call " + std::to_string(n));
      const auto store = FreshStore();
      std::vector<std::string> errors;
      auto mail = MemoryMail(store, kStore, registry_, Work("direct", failure, n), errors);
      store->FailCall(n, failure);
      std::string body = "Today's sales", error;
      const bool sent =
          mail->SendMAPIMessageDirect(kHq, "Sales", body, BoundedArray<std::string>(0, {"sales.csv"}),
                                      BoundedArray<std::string>(0, {sales_.string()}), error);
      const bool reached = store->Calls() >= n;
      // A recipient that cannot be resolved goes out as a plain internet address, so that failure is
      // recovered from; any other ends the send.
      const bool recovered = reached && store->FailedCall() == "ResolveRecipient";
      EXPECT_EQ(sent, !reached || recovered) << "failed call: " << store->FailedCall();
      EXPECT_EQ(store->Mailbox(kHq).size(), sent ? 1u : 0u);
      if (!sent) {
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(errors.empty());
      }
      if (!reached)
        break;
    }
  }
}

// Three parts' worth of data that does not compress.
ByteArray TransferData() {
  ByteArray data(1200000);
  std::uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return data;
}

TEST_F(CMailTorture, ADataTransferIsPostedWholeOrReportedAsNotSent) {
  const ByteArray data = TransferData();
  for (const Failure failure : kFailures) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, kMostCalls) << "the transfer never got through";
      SCOPED_TRACE(std::string(Name(failure)) + " at call " + std::to_string(n));
      const auto store = FreshStore();
      std::vector<std::string> errors;
      auto mail = MemoryMail(store, kStore, registry_, Work("send", failure, n), errors);
      store->FailCall(n, failure);
      std::string version = "7.5", to = kHq, user, password;
      const bool sent = mail->SendTo(Variant(data), version, to, user, password, 42);
      const bool reached = store->Calls() >= n;
      const bool recovered = reached && store->FailedCall() == "ResolveRecipient";
      EXPECT_EQ(sent, !reached || recovered) << "failed call: " << store->FailedCall();
      if (sent) {
        EXPECT_EQ(store->Mailbox(kHq).size(), 3u);
      } else {
        EXPECT_LT(store->Mailbox(kHq).size(), 3u);
        EXPECT_FALSE(errors.empty());
      }
      if (!reached)
        break;
    }
  }
}

TEST_F(CMailTorture, ADataTransferIsCollectedExactlyOnceWhateverCallFails) {
  // A failed collection is collected by the next call; one that got through is never delivered again.
  const ByteArray data = TransferData();
  for (const Failure failure : kFailures) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, kMostCalls) << "the collection never got through";
      SCOPED_TRACE(std::string(Name(failure)) + " at call " + std::to_string(n));
      const auto store = FreshStore();
      std::vector<std::string> errors;
      {
        auto sender = MemoryMail(store, kStore, registry_, Work("sender", failure, n), errors);
        std::string version = "7.5", to = kHq, user, password;
        ASSERT_TRUE(sender->SendTo(Variant(data), version, to, user, password, 42));
      }
      ASSERT_EQ(store->Mailbox(kHq).size(), 3u);
      const fs::path work = Work("collector", failure, n);
      std::string user, password;
      store->FailCall(n, failure);
      const ByteArray first = MemoryMail(store, kHq, registry_, work, errors)->Retrieve(user, password, 42);
      const bool reached = store->Calls() >= n;
      store->FailCall(0);
      const ByteArray second = MemoryMail(store, kHq, registry_, work, errors)->Retrieve(user, password, 42);
      EXPECT_TRUE((first == data && second.empty()) || (first.empty() && second == data))
          << "first " << first.size() << " bytes, then " << second.size()
          << "; failed call: " << store->FailedCall();
      EXPECT_EQ(store->Mailbox(kHq).size(), 0u) << "every mail of the transfer is gone";
      if (!reached)
        break;
    }
  }
}

}  // namespace
}  // namespace swmail
