/*
 * Holds one connection to a mail server, plain or over TLS, and reads lines and counted bytes from
 * it with a bound on the waiting. Open connects and, for implicit TLS, runs the handshake; Fill
 * then adds received bytes to buffer_, from which ReadLine and ReadBytes take, and Send writes
 * directly. The socket is non-blocking, so these loops try first and call Wait when nothing can
 * move. Two limits apply: one for the current step and operation_end_, set by StartOperation, for
 * the whole operation. BufferSource offers the same two reads over bytes in memory.
 */
#include "mailwire/mail_link.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/tls_policy.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail::mail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTimedOut = "timed out";  // said in every timeout's text
constexpr std::size_t kReadChunk = 64 * 1024;

std::string Seconds(long seconds) {
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

std::string SystemText(int error) {
  return std::generic_category().message(error);
}

std::string BareHost(const std::string& host) {
  // The brackets of an IPv6 host belong to the URL; the name lookup and the certificate check want
  // "::1", not "[::1]".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::string DefaultPort(const std::string& scheme) {
  if (scheme == "imap")
    return "143";
  if (scheme == "imaps")
    return "993";
  if (scheme == "pop3")
    return "110";
  if (scheme == "pop3s")
    return "995";
  if (scheme == "smtps")
    return "465";
  // Every scheme not named above gets the mail submission port.
  return "587";
}

// The end ('\n') of the line that starts `bytes`, searched for from `from` on (the bytes before it hold
// none); npos while there is none yet. A line longer than `limit` is an error as soon as that is known.
std::size_t LineEnd(std::string_view bytes, std::size_t from, std::size_t limit) {
  const std::size_t end = bytes.find('\n', from);
  const std::size_t length = end == std::string_view::npos ? bytes.size() : end;
  // A final '\r' is not counted even before its '\n' has come, since it may be half of a CRLF:
  // with a limit of 5, "hello\r" is still within it.
  const std::size_t content = length > 0 && bytes[length - 1] == '\r' ? length - 1 : length;
  if (content > limit) {
    ThrowMailError(kErrMailFailure, "the server sent a line longer than " + std::to_string(limit) + " bytes");
  }
  return end;
}

// The line of `bytes` that ends at `end`, without its line end (CRLF or LF).
std::string LineBefore(std::string_view bytes, std::size_t end) {
  const std::size_t content = end > 0 && bytes[end - 1] == '\r' ? end - 1 : end;
  return std::string(bytes.substr(0, content));
}

// A socket BIO that sends with MSG_NOSIGNAL: a server that closes while we write is an error of that write,
// never a SIGPIPE for the whole process.
int SocketWrite(BIO* bio, const char* data, int size) {
  // A retry flag left from an earlier call would make SSL_get_error report a real failure as a
  // wish to wait.
  BIO_clear_retry_flags(bio);
  const ssize_t sent =
      ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  // The flag makes SSL_get_error answer WANT_WRITE, on which the callers wait and try again
  // instead of giving up.
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int SocketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t got =
      ::recv(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<std::size_t>(size), 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_read(bio);
  return static_cast<int>(got);
}

const BIO_METHOD* QuietSocketMethod() {
  // Built once, on first use, and kept for the life of the process. It can be null if OpenSSL
  // could not make it, which Handshake checks.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "swmail socket");
    const BIO_METHOD* plain = BIO_s_socket();
    if (made != nullptr) {
      BIO_meth_set_write(made, SocketWrite);
      BIO_meth_set_read(made, SocketRead);
      // Control, creation and destruction are those of the standard socket BIO, so BIO_set_fd and
      // BIO_get_fd work on this one too.
      BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(plain));
      BIO_meth_set_create(made, BIO_meth_get_create(plain));
      BIO_meth_set_destroy(made, BIO_meth_get_destroy(plain));
    }
    return made;
  }();
  return method;
}

}  // namespace

std::string BufferSource::ReadLine(std::size_t limit) {
  const std::size_t end = LineEnd(bytes_, 0, limit);
  if (end == std::string_view::npos)
    ThrowMailError(kErrMailNetworkFailure, "the server's answer ended in the middle of a line");
  std::string line = LineBefore(bytes_, end);
  // One more than `end`, to pass over the '\n' itself.
  bytes_.remove_prefix(end + 1);
  return line;
}

void BufferSource::ReadBytes(std::size_t count, std::string& into) {
  // Checked before anything is appended, so a short answer leaves `into` as it was.
  if (count > bytes_.size())
    ThrowMailError(kErrMailNetworkFailure, "the server's answer ended before its announced length");
  into.append(bytes_.data(), count);
  bytes_.remove_prefix(count);
}

// Members are destroyed in reverse order, so the session goes before the context it was made from.
struct MailLink::Tls {
  struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
  };
  platform::SslCtxPtr ctx;
  std::unique_ptr<SSL, SslFree> ssl;
};

// Only starts the clock of the first operation; the connection itself is made by Open.
MailLink::MailLink(const NetworkSettings& settings, const ServerUrl& server)
    : settings_(settings), server_(server), name_(server.Base()) {
  StartOperation();
}

MailLink::~MailLink() {
  Close();
}

// Gives the next operation its full time. expired_ is left alone, so RefuseAfterTimeOut still
// knows of a time-out in an earlier operation.
void MailLink::StartOperation() {
  operation_end_ = Clock::now() + std::chrono::seconds(settings_.operation_timeout_s);
  answers_ = 0;
  timed_out_ = false;
}

void MailLink::RefuseAfterTimeOut() {
  if (expired_.empty())
    return;
  timed_out_ = true;
  Fail(name_ + " is not asked again in this call, since it " + kTimedOut + " before (" + expired_ + ")");
}

void MailLink::TimeOut(const std::string& detail) {
  // Both fields are set before Fail throws, so whoever catches the error can already see that it
  // was a time-out.
  timed_out_ = true;
  expired_ = detail;
  Fail(detail);
}

void MailLink::CheckDeadline(const char* doing) {
  // Wait checks the time only when there is nothing to read. A server that keeps sending slowly or
  // without end is stopped by this check, made on every pass of the reading loops.
  if (Clock::now() < operation_end_)
    return;
  OperationTimeOut(doing);
}

void MailLink::OperationTimeOut(const char* doing) {
  TimeOut(std::string(doing) + " " + name_ + ": " + kTimedOut + " (the operation took longer than " +
          Seconds(settings_.operation_timeout_s) + ")");
}

void MailLink::Send(std::string_view bytes) {
  // Set before writing: if the write fails halfway, the server may have seen part of the command,
  // and the link still counts as owing an answer.
  owed_ = true;
  Write(bytes);
}

void MailLink::Answered() noexcept {
  owed_ = false;
  ++answers_;
}

void MailLink::Fail(const std::string& detail) const {
  ThrowMailError(kErrMailNetworkFailure, detail);
}

void MailLink::Close() noexcept {
  // The order matters: the close notify needs both the session and the open socket, then the
  // session is freed, and the descriptor is closed last. A second call finds nothing left to
  // release.
  if (tls_ && tls_->ssl && fd_ >= 0)
    (void)SSL_shutdown(tls_->ssl.get());  // a courtesy: the socket does not block long on a close notify
  tls_.reset();
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  start_ = 0;
  searched_ = 0;
  owed_ = false;
}

void MailLink::Wait(Want want, Clock::time_point until, long allowed_s, const char* doing) {
  // Tells which limit to name in the error. If the step may last until second 60 but the operation
  // ends at 45, the wait stops at 45 and the text speaks of the operation.
  const bool operation_ends_first = operation_end_ <= until;
  const Clock::time_point end = std::min(until, operation_end_);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      if (operation_ends_first)
        OperationTimeOut(doing);
      TimeOut(std::string(doing) + " " + name_ + ": " + kTimedOut + " (nothing happened for " +
              Seconds(allowed_s) + ")");
    }
    pollfd wait{fd_, static_cast<short>(want == Want::kRead ? POLLIN : POLLOUT), 0};
    // One poll lasts at most an hour, which keeps the value within an int; the loop goes on if
    // time is left.
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 1000 * 60 * 60)));
    // An error or a hang-up also counts as ready; the caller's next call on the socket then
    // reports it.
    if (ready > 0)
      return;
    // After a signal the loop goes round and works out the remaining time afresh.
    if (ready < 0 && errno != EINTR)
      Fail(std::string(doing) + " " + name_ + ": " + SystemText(errno));
  }
}

void MailLink::Open() {
  Close();
  if (settings_.dial) {
    fd_ = settings_.dial(server_);
    // A dialled socket must be made non-blocking as well, or a read could hang past every limit.
    if (fd_ < 0 || ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) {
      Close();
      Fail("cannot connect to " + name_);
    }
    Opened();
    return;
  }
  // One deadline for all addresses together. It is set before the name lookup, so time spent there
  // is taken from the connecting.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(settings_.connect_timeout_s);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string host = BareHost(server_.host);
  const std::string port = server_.port.empty() ? DefaultPort(server_.scheme) : server_.port;
  const int resolved = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (resolved != 0)
    Fail("cannot find " + name_ + ": " + ::gai_strerror(resolved));
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
  std::string problem = "no address";
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    fd_ = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                   address->ai_protocol);
    if (fd_ < 0) {
      problem = SystemText(errno);
      continue;
    }
    // EINPROGRESS is the usual result on a non-blocking socket: the connection is under way, and
    // Wait sees it finish.
    if (::connect(fd_, address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS) {
      // Read before Close, which may change errno.
      problem = SystemText(errno);
      Close();
      continue;
    }
    try {
      // A time-out ends the whole attempt, with no try at the next address, because the deadline
      // is shared.
      Wait(Want::kWrite, until, settings_.connect_timeout_s, "connecting to");
    } catch (const Error&) {
      Close();
      throw;
    }
    // The socket becomes writable when connecting fails, too; only SO_ERROR tells success from
    // failure.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      problem = SystemText(error != 0 ? error : errno);
      Close();
      continue;
    }
    // Commands are short and each waits for its answer, so they should leave at once; if the
    // option cannot be set, the link still works.
    const int on = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Opened();
    return;
  }
  Fail("cannot connect to " + name_ + ": " + problem);
}

void MailLink::Opened() {
  if (server_.implicit_tls)
    StartTls();
  // Comes after the handshake, since StartTls clears owed_ when it is done.
  owed_ = true;  // the greeting
}

void MailLink::StartTls() {
  // A connection whose handshake broke off cannot go on in plain text or TLS, so every failure
  // closes it.
  try {
    owed_ = true;
    Handshake();
    owed_ = false;
  } catch (...) {
    Close();
    throw;
  }
}

void MailLink::Handshake() {
  // Kept in a local until the handshake has succeeded; tls_ is never set to a session that is only
  // half made.
  auto tls = std::make_unique<Tls>();
  tls->ctx = platform::NewClientContext(TLS1_2_VERSION);
  if (!tls->ctx)
    Fail("no secure connection (" + platform::OpenSslReason("") + ")");
  const std::string unread = platform::LoadCas(tls->ctx.get(), settings_.ca_file);
  if (!unread.empty()) {
    Fail("no secure connection (the certificate authorities" +
         (settings_.ca_file.empty() ? std::string() : " of " + settings_.ca_file) +
         " cannot be read: " + unread + ")");
  }
  tls->ssl.reset(SSL_new(tls->ctx.get()));
  BIO* bio = QuietSocketMethod() != nullptr ? BIO_new(QuietSocketMethod()) : nullptr;
  if (!tls->ssl || bio == nullptr) {
    BIO_free(bio);
    Fail("no secure connection (" + platform::OpenSslReason("") + ")");
  }
  // The descriptor stays the link's own. If the BIO closed it too, Close would close it a second
  // time, perhaps hitting a number already reused.
  BIO_set_fd(bio, fd_, BIO_NOCLOSE);
  // The session now owns the BIO, used for both directions, so it is not freed here any more.
  SSL_set_bio(tls->ssl.get(), bio, bio);
  // The certificate must name the host of the URL.
  const std::string host = BareHost(server_.host);
  if (!platform::ExpectPeerName(tls->ssl.get(), host, true))
    Fail("no secure connection (the host name " + host + " cannot be checked)");
  // Whatever came in plain text before the handshake must not be taken as coming through TLS.
  buffer_.clear();
  start_ = 0;
  searched_ = 0;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(settings_.connect_timeout_s);
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry could be taken for a
    // failure of this call.
    ERR_clear_error();
    const int done = SSL_connect(tls->ssl.get());
    if (done == 1)
      break;
    const int why = SSL_get_error(tls->ssl.get(), done);
    if (why == SSL_ERROR_WANT_READ) {
      Wait(Want::kRead, until, settings_.connect_timeout_s, "securing the connection to");
    } else if (why == SSL_ERROR_WANT_WRITE) {
      Wait(Want::kWrite, until, settings_.connect_timeout_s, "securing the connection to");
    } else {
      const platform::HandshakeFailure failure = platform::DescribeHandshakeFailure(
          tls->ssl.get(), 0,
          why == SSL_ERROR_SYSCALL ? "the server closed the connection" : "handshake failed");
      Fail("no secure connection to " + name_ + " (" +
           (failure.certificateRefused ? "certificate verify failed: " : "") + failure.reason + ")");
    }
  }
  tls_ = std::move(tls);
}

void MailLink::Fill(const char* doing) {
  if (fd_ < 0)
    Fail(std::string(doing) + " " + name_ + ": the connection is closed");
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > kReadChunk && start_ * 2 > buffer_.size()) {
    // Moves the unread bytes to the front only when more than 64 KiB and over half the buffer is
    // used up. With 150000 of 200000 bytes read, 50000 are moved; with 80000 read, nothing is.
    // searched_ counts from start_ and so stays right.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buffer_.size();
  // The buffer grows first and is cut to what really came. Every way out must cut it, including
  // the throwing ones, or the padding would be taken for bytes from the server.
  buffer_.resize(old + kReadChunk);
  for (;;) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(settings_.idle_timeout_s);
    if (tls_) {
      ERR_clear_error();
      const int got = SSL_read(tls_->ssl.get(), buffer_.data() + old, static_cast<int>(kReadChunk));
      if (got > 0) {
        buffer_.resize(old + static_cast<std::size_t>(got));
        return;
      }
      const int why = SSL_get_error(tls_->ssl.get(), got);
      // A TLS read may have to write first, for the protocol's own messages, so either direction
      // can be waited for.
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        try {
          Wait(why == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite, until, settings_.idle_timeout_s,
               doing);
        } catch (...) {
          buffer_.resize(old);
          throw;
        }
        continue;
      }
      buffer_.resize(old);
      Fail(std::string(doing) + " " + name_ + ": the server closed the connection" +
           (why == SSL_ERROR_ZERO_RETURN || why == SSL_ERROR_SYSCALL
                ? ""
                : " (" + platform::OpenSslReason("") + ")"));
    }
    const ssize_t got = ::recv(fd_, buffer_.data() + old, kReadChunk, 0);
    if (got > 0) {
      buffer_.resize(old + static_cast<std::size_t>(got));
      return;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      try {
        Wait(Want::kRead, until, settings_.idle_timeout_s, doing);
      } catch (...) {
        buffer_.resize(old);
        throw;
      }
      continue;
    }
    buffer_.resize(old);
    Fail(std::string(doing) + " " + name_ + ": " +
         (got == 0 ? std::string("the server closed the connection") : SystemText(errno)));
  }
}

std::string MailLink::ReadLine(std::size_t limit) {
  for (;;) {
    CheckDeadline("reading the answer of");
    // Made anew on each pass, because Fill may move or reallocate the buffer.
    const std::string_view pending = std::string_view(buffer_).substr(start_);
    const std::size_t end = LineEnd(pending, searched_, limit);
    if (end != std::string_view::npos) {
      std::string line = LineBefore(pending, end);
      start_ += end + 1;
      searched_ = 0;
      return line;
    }
    // These bytes hold no '\n', so the next pass searches only what Fill adds; a long line in many
    // small parts is not scanned from its start each time.
    searched_ = pending.size();
    Fill("reading the answer of");
  }
}

void MailLink::ReadBytes(std::size_t count, std::string& into) {
  while (count > 0) {
    CheckDeadline("reading the answer of");
    if (start_ == buffer_.size())
      Fill("reading the answer of");
    // Takes what is buffered before asking for more: of 100000 wanted with 30000 at hand, those go
    // first and Fill is called for the rest. Bytes beyond `count` stay for the next ReadLine.
    const std::size_t take = std::min(count, buffer_.size() - start_);
    into.append(buffer_, start_, take);
    start_ += take;
    // searched_ counts from start_, which has just moved, so the old value would make ReadLine
    // skip bytes.
    searched_ = 0;
    count -= take;
  }
}

void MailLink::Write(std::string_view bytes) {
  if (fd_ < 0)
    Fail("writing to " + name_ + ": the connection is closed");
  while (!bytes.empty()) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(settings_.idle_timeout_s);
    // At most 1 MiB at a time, which fits the int that SSL_write takes.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (tls_) {
      ERR_clear_error();
      const int sent = SSL_write(tls_->ssl.get(), bytes.data(), chunk);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      const int why = SSL_get_error(tls_->ssl.get(), sent);
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        Wait(why == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite, until, settings_.idle_timeout_s,
             "sending to");
        // OpenSSL wants a write that could not finish repeated with the same data; `bytes` is
        // unchanged here, so the next pass offers the same chunk.
        continue;
      }
      Fail("sending to " + name_ + ": the connection broke");
    }
    const ssize_t sent = ::send(fd_, bytes.data(), static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      Wait(Want::kWrite, until, settings_.idle_timeout_s, "sending to");
      continue;
    }
    Fail("sending to " + name_ + ": " + SystemText(errno));
  }
}

std::optional<std::uint64_t> ParseDecimal(std::string_view digits, std::size_t max_digits) {
  // Nineteen digits are the most that cannot overflow: 9999999999999999999 is below the 64-bit
  // maximum of 18446744073709551615, while twenty digits may not fit.
  if (digits.empty() || digits.size() > std::min<std::size_t>(max_digits, 19))
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::nullopt;
    // "123" goes 1, 12, 123. Leading zeros are accepted here, so a caller that forbids them must
    // check first, as ParseImapNumber does.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace swmail::mail
