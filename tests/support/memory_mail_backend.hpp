// An in-memory mail store for the mail tests, whose backends can be told to fail their n-th call: a torture
// run repeats a job with n = 1, 2, 3 ... until the job gets through without reaching n, so that every call
// the job makes fails once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "swmail/error.hpp"
#include "swmail/mail_backend.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail::test {

/// A backend with an empty inbox that takes every call and does nothing; a test derives from it to make
/// the call it wants fail.
class IdleMailBackend : public MailBackend {
 public:
  explicit IdleMailBackend(std::string address) : address_(std::move(address)) {}
  void SignOn(const std::string&, const std::string&) override {}
  void SignOff() override {}
  std::string OwnAddress() const override { return address_; }
  std::vector<MailboxEntry> ListInbox() override { return {}; }
  std::string FetchHeader(const std::string&) override { return {}; }
  std::string FetchMessage(const std::string&) override { return {}; }
  void DeleteMessage(const std::string&) override {}
  bool ResolveRecipient(const std::string&) override { return true; }
  void SubmitMessage(const MailEnvelope&, const std::string&) override {}

 private:
  std::string address_;
};

/// The mailboxes (address -> messages in the order received) and the failure plan shared by every backend
/// made over the store.
class MemoryMailStore {
 public:
  struct Message {
    std::string id;
    std::string text;
  };
  /// How the failing call fails.
  enum class Failure { kMailError, kOtherError, kOutOfMemory };

  void CreateMailbox(const std::string& address) { mailboxes_[address]; }
  /// Puts a message in `address`'s mailbox, the latest received; returns its identity.
  std::string Deliver(const std::string& address, std::string text) {
    std::string id = "m" + std::to_string(nextId_++);
    mailboxes_.at(address).push_back({id, std::move(text)});
    return id;
  }
  const std::vector<Message>& Mailbox(const std::string& address) const { return mailboxes_.at(address); }
  std::vector<Message>& Mailbox(const std::string& address) { return mailboxes_.at(address); }
  bool HasMailbox(const std::string& address) const { return mailboxes_.count(address) != 0; }

  /// Makes the `n`-th backend call from now on fail before it does anything (0: none fails), in the way
  /// `failure` says, and starts counting the calls afresh.
  void FailCall(std::int64_t n, Failure failure = Failure::kMailError) {
    failAt_ = n;
    failure_ = failure;
    calls_ = 0;
  }
  /// Backend calls made since `FailCall`.
  std::int64_t Calls() const noexcept { return calls_; }
  /// The name of the call that failed last ("" when none has).
  const std::string& FailedCall() const noexcept { return failedCall_; }

  /// Counts one backend call named `what`, failing it when it is the chosen one.
  void Call(const char* what) {
    if (++calls_ != failAt_)
      return;
    failedCall_ = what;
    const std::string text = std::string("injected failure of ") + what;
    switch (failure_) {
      case Failure::kMailError:
        ThrowMailError(kErrMailNetworkFailure, text);
      case Failure::kOtherError:
        throw std::runtime_error(text);
      case Failure::kOutOfMemory:
        throw std::bad_alloc();
    }
  }

 private:
  std::map<std::string, std::vector<Message>> mailboxes_;
  std::uint64_t nextId_ = 1;
  std::int64_t failAt_ = 0;
  std::int64_t calls_ = 0;
  Failure failure_ = Failure::kMailError;
  std::string failedCall_;
};

/// A backend of the mailbox `address` in a `MemoryMailStore`. It lists without headers, so that reading a
/// subject asks for the header on its own.
class MemoryMailBackend : public MailBackend {
 public:
  MemoryMailBackend(std::shared_ptr<MemoryMailStore> store, std::string address)
      : store_(std::move(store)), address_(std::move(address)) {}

  void SignOn(const std::string&, const std::string&) override {
    store_->Call("SignOn");
    if (!store_->HasMailbox(address_))
      ThrowMailError(kErrMailLoginFailure, "no mailbox " + address_);
    signedOn_ = true;
  }
  void SignOff() override {
    store_->Call("SignOff");
    signedOn_ = false;
  }
  std::string OwnAddress() const override {
    store_->Call("OwnAddress");
    return address_;
  }
  std::vector<MailboxEntry> ListInbox() override {
    Use("ListInbox");
    std::vector<MailboxEntry> entries;
    for (const auto& message : store_->Mailbox(address_))
      entries.push_back({message.id, std::nullopt, std::nullopt});
    return entries;
  }
  std::string FetchHeader(const std::string& id) override {
    const std::string& text = Find("FetchHeader", id);
    const auto end = text.find("\n\n");
    return end == std::string::npos ? text : text.substr(0, end + 2);
  }
  std::string FetchMessage(const std::string& id) override { return Find("FetchMessage", id); }
  void DeleteMessage(const std::string& id) override {
    Use("DeleteMessage");
    auto& box = store_->Mailbox(address_);
    box.erase(std::remove_if(box.begin(), box.end(), [&](const auto& m) { return m.id == id; }), box.end());
  }
  bool ResolveRecipient(const std::string& address) override {
    Use("ResolveRecipient");
    return store_->HasMailbox(address);
  }
  void SubmitMessage(const MailEnvelope& envelope, const std::string& message) override {
    Use("SubmitMessage");
    for (const std::string& to : envelope.recipients) {
      if (!store_->HasMailbox(to))
        ThrowMailError(kErrMailUnknownRecipient, to);
    }
    for (const std::string& to : envelope.recipients)
      store_->Deliver(to, message);
  }

 private:
  void Use(const char* what) {
    store_->Call(what);
    if (!signedOn_)
      ThrowMailError(kErrMailNoSession, std::string(what) + " without a sign-on");
  }
  const std::string& Find(const char* what, const std::string& id) {
    Use(what);
    for (const auto& message : store_->Mailbox(address_)) {
      if (message.id == id)
        return message.text;
    }
    ThrowMailError(kErrMailInvalidMessage, "no message " + id);
  }

  std::shared_ptr<MemoryMailStore> store_;
  std::string address_;
  bool signedOn_ = false;
};

/// A factory of backends of `address` over `store`, for `MAPISession` or a `CMailEnvironment`.
inline std::function<std::unique_ptr<MailBackend>()> MemoryBackendFactory(
    std::shared_ptr<MemoryMailStore> store, std::string address) {
  return [store = std::move(store), address = std::move(address)]() -> std::unique_ptr<MailBackend> {
    return std::make_unique<MemoryMailBackend>(store, address);
  };
}

}  // namespace swmail::test
