// One connection to a mail server (IMAP, POP3 or SMTP): TCP, TLS from the first byte or after the
// protocol's STARTTLS, and reads of lines and counted bytes, all under deadlines.
//
// Deadlines: reaching the server and each TLS handshake must finish within the connect timeout; after that
// the server may stay silent (send nothing, or take nothing we send) for at most the idle timeout at a time;
// and every operation (from `StartOperation` on) ends by the operation timeout, however slowly the server
// trickles, and however fast it sends (the deadline is checked on every pass of a read, not only when a
// read would wait). Each failure is mail error 32014 (`TimedOut` tells a timeout); a line longer than its
// limit is 32001. Nothing we send is ever kept for an error text.
//
// A call of the link's user (a listing and the reads and deletes that follow it) ends at its first
// time-out: a server that is slow once is slow for every message, so the store operations after it fail at
// once (`RefuseAfterTimeOut`) until `StartCall` begins the next call.
//
// The link also keeps the protocol's step: whether an answer is still owed (a command was sent, or the
// server's greeting is awaited, and its answer not yet read whole). A failure while one is owed leaves the
// connection in an unknown state, so it cannot be used for another command.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mailwire/network_settings.hpp"
#include "swmail/error.hpp"

namespace swmail::mail {

/// Where the protocol readers take server answers from: a live link, or a buffer (tests, fuzzing).
class AnswerSource {
 public:
  virtual ~AnswerSource() = default;
  /// The next line without its line end (CRLF or a lone LF). A line longer than `limit` bytes is error
  /// 32001; the end of the stream before a line end is 32014.
  virtual std::string ReadLine(std::size_t limit) = 0;
  /// Appends exactly `count` bytes to `into`; the end of the stream before them is 32014.
  virtual void ReadBytes(std::size_t count, std::string& into) = 0;
};

/// Answers held in memory.
class BufferSource final : public AnswerSource {
 public:
  explicit BufferSource(std::string_view bytes) : bytes_(bytes) {}
  std::string ReadLine(std::size_t limit) override;
  void ReadBytes(std::size_t count, std::string& into) override;
  bool AtEnd() const noexcept { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

class MailLink final : public AnswerSource {
 public:
  /// A link to `server` with the timeouts and the CA file of `settings`; nothing is opened yet.
  MailLink(const NetworkSettings& settings, const ServerUrl& server);
  ~MailLink() override;
  MailLink(const MailLink&) = delete;
  MailLink& operator=(const MailLink&) = delete;

  /// Starts the clock of one operation: every wait from now on ends by the operation timeout. The count of
  /// answers and the timeout mark start afresh.
  void StartOperation();
  /// Starts a call of the link's user: a time-out of the call before no longer refuses operations.
  void StartCall() noexcept { expired_.clear(); }
  /// Error 32014 at once when an operation of this call timed out already (see the top of this file).
  void RefuseAfterTimeOut();
  /// Connects (trying each address of the host) and, for an implicit-TLS URL, completes the TLS handshake;
  /// the server's greeting is then owed.
  void Open();
  /// Completes a TLS handshake on the open connection (after the protocol's STARTTLS was accepted); nothing
  /// is owed afterwards.
  void StartTls();
  void Close() noexcept;
  bool IsOpen() const noexcept { return fd_ >= 0; }

  std::string ReadLine(std::size_t limit) override;
  void ReadBytes(std::size_t count, std::string& into) override;
  /// Sends all of `bytes`.
  void Write(std::string_view bytes);
  /// Sends the command `bytes`: its answer is owed from now on.
  void Send(std::string_view bytes);
  /// The answer owed has been read whole: the link is in step again, and one more answer was taken.
  void Answered() noexcept;
  /// True while an answer is owed.
  bool Owed() const noexcept { return owed_; }
  /// Answers taken since `StartOperation`.
  int Answers() const noexcept { return answers_; }
  /// True when the last failure was a deadline that passed.
  bool TimedOut() const noexcept { return timed_out_; }
  /// Bytes of answers received but not yet read (a server that answers before it is asked shows here).
  std::size_t Pending() const noexcept { return buffer_.size() - start_; }

  /// "scheme://host[:port]" of the server, for error texts.
  const std::string& Name() const noexcept { return name_; }

 private:
  struct Tls;
  enum class Want { kRead, kWrite };
  // Waits until the socket is ready for `want`, at most until `until` (`allowed_s` after the wait began)
  // and the operation's deadline.
  void Wait(Want want, std::chrono::steady_clock::time_point until, long allowed_s, const char* doing);
  // The connection is made: TLS for an implicit-TLS URL, then the greeting is owed.
  void Opened();
  void Fill(const char* doing);
  // A time-out once the operation's deadline has passed, whatever is still buffered.
  void CheckDeadline(const char* doing);
  [[noreturn]] void OperationTimeOut(const char* doing);
  void Handshake();
  [[noreturn]] void Fail(const std::string& detail) const;
  [[noreturn]] void TimeOut(const std::string& detail);

  const NetworkSettings& settings_;
  const ServerUrl& server_;
  std::string name_;
  int fd_ = -1;
  std::unique_ptr<Tls> tls_;
  std::string buffer_;
  std::size_t start_ = 0;
  // Bytes after `start_` already searched for a line end and found without one.
  std::size_t searched_ = 0;
  std::chrono::steady_clock::time_point operation_end_;
  bool owed_ = false;
  int answers_ = 0;
  bool timed_out_ = false;
  // The description of this call's time-out; empty while there was none.
  std::string expired_;
};

/// The number a server wrote as `digits`: 1 to `max_digits` (at most 19) decimal digits and nothing else;
/// nothing for any other text.
std::optional<std::uint64_t> ParseDecimal(std::string_view digits, std::size_t max_digits);

/// Opens `link` afresh for a sign-on: starts the operation's deadlines and runs `connect`; a failure closes
/// the link, so that nothing half-opened stays behind, and is passed on.
inline void SignOnFresh(MailLink& link, const std::function<void()>& connect) {
  link.StartCall();
  link.StartOperation();
  try {
    connect();
  } catch (...) {
    link.Close();
    throw;
  }
}

/// Runs `job` as one operation of a mail store on the connection `link` keeps (opened by `connect` first
/// when there is none). A kept connection that the server has closed meanwhile (a network failure, not a
/// timeout, before any answer) is replaced once; a failure while an answer is owed closes the link, so that
/// the next operation starts afresh rather than on a connection in an unknown state. After a time-out of
/// this call it fails at once.
template <class Result>
Result RunOnKeptLink(MailLink& link, const std::function<void()>& connect,
                     const std::function<Result()>& job) {
  link.RefuseAfterTimeOut();
  link.StartOperation();
  const bool reused = link.IsOpen();
  try {
    if (!reused)
      connect();
    return job();
  } catch (const Error& error) {
    const bool gone =
        reused && link.Answers() == 0 && error.Number() == kErrMailNetworkFailure && !link.TimedOut();
    if (link.Owed())
      link.Close();
    if (!gone)
      throw;
  }
  try {
    connect();
    return job();
  } catch (...) {
    if (link.Owed())
      link.Close();
    throw;
  }
}

}  // namespace swmail::mail
