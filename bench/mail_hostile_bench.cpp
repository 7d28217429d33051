// The mail clients against servers that send without end, over socket pairs: how long one long line takes
// to read (per byte, a 48 MiB line against a 1 MiB one: the line-end search goes on where it stopped, so
// the ratio stays near 1), how soon endless SMTP reply lines after the message data are cut off by a
// 1-second operation deadline, and how soon a listing of a mailbox that says it holds 4294967295 messages
// fails. Prints "ratio ..." lines.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bench_util.hpp"
#include "mailwire/mail_link.hpp"
#include "mailwire/network_settings.hpp"
#include "mailwire/remote_store.hpp"
#include "swmail/error.hpp"

namespace {

using namespace swmail::mail;
using Clock = std::chrono::steady_clock;
using swmail::bench::kMiB;

// A server on the other end of a socket pair: sends `start` once, then `again` over and over while the
// client reads (at most 30 s), and takes whatever the client sends.
class Flooder {
 public:
  Flooder(std::string start, std::string again) : start_(std::move(start)), again_(std::move(again)) {}
  ~Flooder() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  int Dial() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      return -1;
    thread_ = std::thread([this, fd = ends[1]] { Serve(fd); });
    return ends[0];
  }

 private:
  void Serve(int fd) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    std::string out = start_;
    std::size_t at = 0;
    while (!stop_ && Clock::now() < end) {
      if (at == out.size()) {
        if (again_.empty())
          break;
        out = again_;
        at = 0;
      }
      pollfd wait{fd, POLLIN | POLLOUT, 0};
      if (::poll(&wait, 1, 100) < 0)
        break;
      if ((wait.revents & POLLIN) != 0) {
        char sink[4096];
        if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0)
          break;
      }
      if ((wait.revents & POLLOUT) != 0) {
        const ssize_t sent = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN)
          break;
        at += sent > 0 ? static_cast<std::size_t>(sent) : 0;
      }
    }
    ::close(fd);
  }

  std::string start_;
  std::string again_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

NetworkSettings Settings(const char* scheme, Flooder& server) {
  NetworkSettings settings;
  settings.program = "bench";
  settings.imap = std::string(scheme) == "imap";
  settings.store = {scheme, "bench.test", "", false};
  settings.submit = {"smtp", "bench.test", "", false};
  settings.mailbox = "INBOX";
  settings.allow_plaintext = true;
  settings.connect_timeout_s = 1;
  settings.idle_timeout_s = 1;
  settings.operation_timeout_s = 1;
  settings.dial = [&server](const ServerUrl&) { return server.Dial(); };
  return settings;
}

// Seconds to read one line of `size` bytes from a link.
double LongLineSeconds(std::size_t size) {
  Flooder server(std::string(size, 'x') + "\r\n", "");
  NetworkSettings settings = Settings("imap", server);
  settings.operation_timeout_s = 60;
  MailLink link(settings, settings.store);
  link.StartOperation();
  link.Open();
  const Clock::time_point start = Clock::now();
  if (link.ReadLine(size).size() != size)
    std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds until `call` ends with a mail error, or -1 when it does not fail.
double SecondsToFail(const std::function<void()>& call, std::string& text) {
  const Clock::time_point start = Clock::now();
  try {
    call();
    return -1;
  } catch (const swmail::Error& error) {
    text = error.Description();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long MaxRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  std::string text;
  {
    std::string lines;
    for (int i = 0; i < 20000; ++i)
      lines += "250-line " + std::to_string(i) + " of a reply that goes on and on\r\n";
    Flooder server("220 bench\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n", lines);
    const NetworkSettings settings = Settings("smtp", server);
    Credentials credentials;
    const long before = MaxRssKiB();
    const double seconds = SecondsToFail(
        [&] {
          SubmitBySmtp(settings, credentials, {"a@example.test", {"b@example.test"}}, "Subject: s\n\nx\n");
        },
        text);
    std::printf("endless reply lines: cut off after %.2f s (%s), peak memory up by %ld KiB\n", seconds,
                text.c_str(), MaxRssKiB() - before);
    std::printf("ratio endless reply lines cut-off / operation deadline: %.2f (target <= 1.5)\n", seconds);
  }
  {
    Flooder server(
        "* OK [CAPABILITY IMAP4rev1] bench\r\nA1 OK in\r\n"
        "* 4294967295 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nA2 OK done\r\n"
        "* 4294967295 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nA3 OK done\r\n* SEARCH",
        " 4294967295 4294967295 4294967295 4294967295 4294967295 4294967295");
    const NetworkSettings settings = Settings("imap", server);
    Credentials credentials;
    credentials.user = "bench";
    credentials.password = "pw";
    const std::unique_ptr<RemoteStore> store = MakeImapStore(settings, credentials);
    const long before = MaxRssKiB();
    const double seconds = SecondsToFail(
        [&] {
          store->SignOn();
          store->List();
        },
        text);
    std::printf("lying EXISTS: listing failed after %.4f s (%s), peak memory up by %ld KiB\n", seconds,
                text.c_str(), MaxRssKiB() - before);
    std::printf("ratio lying EXISTS cut-off / operation deadline: %.3f (target <= 0.5)\n", seconds);
  }
  // Last: the long lines raise the peak memory that the cases above report.
  const double small = LongLineSeconds(kMiB);
  const double large = LongLineSeconds(48 * kMiB);
  std::printf("one line: 1 MiB in %.4f s, 48 MiB in %.4f s\n", small, large);
  std::printf("ratio long line per byte, 48 MiB against 1 MiB: %.2f (target <= 1.5)\n", large / 48 / small);
  return 0;
}
