// Drives the IMAP and POP3 stores and the SMTP submission against a scripted server over socket pairs: the
// fuzz input is what the server answers. Whatever it says, the client must end each call by its deadline,
// hold no more memory than its bounds allow, never delete a message it has not read whole, never send
// the password in clear when that is not allowed, and never send a message twice.
//
// Input: one byte of choices (the client: IMAP, POP3 or SMTP; plain text allowed; TLS from the first
// byte), then the server's answers, one chunk for each line the client sends (the first is the greeting),
// chunks apart by a line "~". A chunk that begins with the line "#close" is the last of its connection (the
// server closes it after); in one with a line "#flood", what follows that line is sent again and again for
// as long as the client reads. When the chunks run out, the server closes the connection.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mailwire/mail_link.hpp"
#include "mailwire/network_settings.hpp"
#include "mailwire/remote_store.hpp"
#include "mailwire/smtp_wire.hpp"
#include "swmail/error.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define SWMAIL_FUZZ_COUNTS_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SWMAIL_FUZZ_COUNTS_MEMORY 1
#endif
#endif

namespace {

using namespace swmail::mail;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "pw-fuzz-secret";
constexpr long kOperationSeconds = 2;
// Messages of a listing that are read (and, once read whole, deleted).
constexpr std::size_t kMessagesTried = 6;
constexpr int kSubmissions = 2;
// How long one connection of the scripted server lives at most.
constexpr auto kPeerLifetime = std::chrono::seconds(10);

// With MAIL_CLIENTS_FUZZ_TRACE set, what each call answered and what went over each connection go to
// standard error (for writing seeds).
const bool kTrace = std::getenv("MAIL_CLIENTS_FUZZ_TRACE") != nullptr;

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "mail_clients_fuzz: %s\n", what);
  std::abort();
}

// ---------------------------------------------------------------------------------------------------------
// Memory: the peak of the heap while the client runs, counted through the sanitizer's allocation hooks.

std::atomic<long long> heap_now{0};
std::atomic<long long> heap_peak{0};

#ifdef SWMAIL_FUZZ_COUNTS_MEMORY
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);

void OnMalloc(const volatile void*, std::size_t size) {
  const long long now = heap_now.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

void OnFree(const volatile void* pointer) {
  heap_now.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(pointer)));
}

void CountMemory() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  (void)installed;
}
#else
void CountMemory() {}
#endif

// ---------------------------------------------------------------------------------------------------------
// The scripted server

struct Exchange {
  std::string line;    // what the client sent
  std::string answer;  // the chunk sent for it ("" when none was)
};

struct Connection {
  std::vector<Exchange> exchanges;
};

class ScriptedServer {
 public:
  ScriptedServer(std::string_view script, bool smtp) : smtp_(smtp) {
    while (!script.empty()) {
      std::size_t end = script.find("\n~\n");
      const std::size_t crlf = script.find("\n~\r\n");
      std::size_t gap = 3;
      if (crlf < end) {
        end = crlf;
        gap = 4;
      }
      if (end == std::string_view::npos) {
        chunks_.emplace_back(script);
        break;
      }
      chunks_.emplace_back(script.substr(0, end + 1));
      script.remove_prefix(end + gap);
    }
  }
  ~ScriptedServer() { Join(); }

  // One connection: the client's end of a new socket pair; the server answers on the other in a thread.
  int Dial() {
    Join();
    if (next_ >= chunks_.size())
      return -1;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      return -1;
    connections_.emplace_back();
    thread_ =
        std::thread([this, fd = ends[1], connection = &connections_.back()] { Serve(fd, *connection); });
    return ends[0];
  }

  void Join() {
    if (thread_.joinable())
      thread_.join();
  }

  const std::deque<Connection>& Connections() const { return connections_; }

 private:
  // What to send next: the next chunk, its directive taken off.
  struct Turn {
    std::string bytes;
    bool last = false;        // the connection closes after it
    std::string flood_bytes;  // sent again and again after `bytes`
  };
  std::optional<Turn> NextTurn() {
    if (next_ >= chunks_.size())
      return std::nullopt;
    Turn turn;
    std::string_view chunk = chunks_[next_++];
    constexpr std::string_view kClose = "#close";
    if (chunk.substr(0, kClose.size()) == kClose) {
      turn.last = true;
      const std::size_t end = chunk.find('\n');
      chunk.remove_prefix(end == std::string_view::npos ? chunk.size() : end + 1);
    }
    // "#flood" at a line start: what comes before it is sent once, what follows again and again.
    const std::size_t flood = chunk.substr(0, 6) == "#flood" ? 0 : chunk.find("\n#flood");
    if (flood != std::string_view::npos) {
      const std::size_t start = flood == 0 ? 0 : flood + 1;
      const std::size_t body = chunk.find('\n', start);
      turn.bytes = std::string(chunk.substr(0, start));
      turn.flood_bytes = body == std::string_view::npos ? std::string() : std::string(chunk.substr(body + 1));
      return turn;
    }
    turn.bytes = std::string(chunk);
    return turn;
  }

  void Serve(int fd, Connection& connection) {
    const Clock::time_point end = Clock::now() + kPeerLifetime;
    std::string out;
    std::string in;
    std::string flood;
    bool closing = false;  // nothing more is sent on this connection
    bool in_data = false;  // SMTP message data: no answer until its end line
    const auto take = [&](std::string& answer) {
      std::optional<Turn> turn = closing ? std::nullopt : NextTurn();
      if (!turn) {
        closing = true;
        return;
      }
      answer = turn->bytes;
      out += turn->bytes;
      closing = turn->last;
      if (!turn->flood_bytes.empty())
        flood = turn->flood_bytes;
    };
    std::string greeting;
    take(greeting);
    bool shut = false;
    while (Clock::now() < end) {
      if (out.empty() && !flood.empty())
        out = flood;
      if (out.empty() && closing && !shut) {
        ::shutdown(fd, SHUT_WR);
        shut = true;
      }
      pollfd wait{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&wait, 1, 100) < 0)
        break;
      if ((wait.revents & POLLOUT) != 0 && !out.empty()) {
        const ssize_t sent = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN)
          flood.clear(), out.clear();
        if (sent > 0)
          out.erase(0, static_cast<std::size_t>(sent));
      }
      if ((wait.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        continue;
      char buffer[16384];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN))
        break;
      if (got < 0)
        continue;
      in.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t at; (at = in.find('\n')) != std::string::npos;) {
        Exchange exchange{in.substr(0, at > 0 && in[at - 1] == '\r' ? at - 1 : at), {}};
        in.erase(0, at + 1);
        const bool data_line = in_data;
        if (in_data)
          in_data = exchange.line != ".";
        if (!data_line || !in_data) {
          if (flood.empty())
            take(exchange.answer);
          in_data = smtp_ && exchange.line == "DATA" && exchange.answer.rfind("354", 0) == 0;
        }
        connection.exchanges.push_back(std::move(exchange));
      }
    }
    ::close(fd);
  }

  bool smtp_;
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  std::deque<Connection> connections_;  // a deque: the thread of the last keeps its place
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------------------
// The client's calls and the checks

// Runs `call`, which must end by its deadline; a mail error is its answer, anything else a violation.
template <class Call>
bool Timed(Call&& call) {
  const Clock::time_point start = Clock::now();
  bool done = false;
  try {
    call();
    done = true;
  } catch (const swmail::Error& error) {
    if (kTrace)
      std::fprintf(stderr, "call failed: %d %s\n", error.Number(), error.Description().c_str());
  }
  if (Clock::now() - start > std::chrono::seconds(kOperationSeconds + 3))
    Violation("a call outlived its deadline");
  return done;
}

// The UIDs of an IMAP sequence set ("1:3,7"). "*" (the highest UID, whichever it is) or a range of more
// than a million UIDs can name no message that was read.
std::set<std::uint64_t> SetMembers(std::string_view set) {
  std::set<std::uint64_t> members;
  std::size_t at = 0;
  while (at <= set.size()) {
    const std::size_t end = std::min(set.find(',', at), set.size());
    const std::string_view range = set.substr(at, end - at);
    const std::size_t colon = range.find(':');
    const std::optional<std::uint64_t> low = ParseDecimal(range.substr(0, colon), 10);
    const std::optional<std::uint64_t> high =
        colon == std::string_view::npos ? low : ParseDecimal(range.substr(colon + 1), 10);
    if (!low || !high || std::max(*low, *high) - std::min(*low, *high) > 1000000)
      Violation("an IMAP delete names messages that cannot all have been read");
    for (std::uint64_t uid = std::min(*low, *high); uid <= std::max(*low, *high); ++uid)
      members.insert(uid);
    at = end + 1;
  }
  return members;
}

std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

// An IMAP delete names only messages read whole: the UIDs of a \Deleted store and of a UID EXPUNGE.
void CheckImapDeletes(const std::deque<Connection>& connections, const std::set<std::string>& read_uids) {
  for (const Connection& connection : connections) {
    for (const Exchange& exchange : connection.exchanges) {
      const std::string line = Upper(exchange.line);
      std::size_t at = line.find("UID STORE ");
      const bool deleting = at != std::string::npos && line.find("+FLAGS") != std::string::npos &&
                            line.find("\\DELETED") != std::string::npos;
      if (!deleting) {
        at = line.find("UID EXPUNGE ");
        if (at == std::string::npos)
          continue;
        at += 2;
      }
      at += 10;
      const std::string set = line.substr(at, line.find(' ', at) - at);
      for (const std::uint64_t uid : SetMembers(set)) {
        if (read_uids.count(std::to_string(uid)) == 0)
          Violation("an IMAP message was deleted that was not read");
      }
    }
  }
}

// A POP3 DELE names a message that was read whole on the same connection, or that the connection's own
// listing names by the id of one read.
void CheckPop3Deletes(const std::deque<Connection>& connections, const std::set<std::string>& read_ids) {
  for (const Connection& connection : connections) {
    std::set<std::string> retrieved;
    std::optional<std::string> listing;
    for (const Exchange& exchange : connection.exchanges) {
      const std::string line = Upper(exchange.line);
      if (line.rfind("RETR ", 0) == 0)
        retrieved.insert(line.substr(5));
      if (line == "UIDL")
        listing = exchange.answer;
      if (line.rfind("DELE ", 0) != 0)
        continue;
      const std::string number = line.substr(5);
      if (retrieved.count(number) != 0)
        continue;
      bool named = false;
      if (listing) {
        for (const std::string& id : read_ids)
          named = named || listing->find("\n" + number + " " + id + "\r\n") != std::string::npos ||
                  listing->find("\n" + number + " " + id + "\n") != std::string::npos;
      }
      if (!named)
        Violation("a POP3 message was deleted that was not read");
    }
  }
}

void CheckNoPassword(const std::deque<Connection>& connections) {
  const std::string plain = SmtpBase64(std::string(1, '\0') + "fuzz" + std::string(1, '\0') + kPassword);
  for (const Connection& connection : connections) {
    for (const Exchange& exchange : connection.exchanges) {
      for (const std::string& secret : {std::string(kPassword), plain, SmtpBase64(kPassword)}) {
        if (exchange.line.find(secret) != std::string::npos)
          Violation("the password went out in clear");
      }
    }
  }
}

void DriveStore(RemoteStore& store, bool imap, std::set<std::string>& read) {
  if (!Timed([&] { store.SignOn(); }))
    return;
  std::vector<swmail::MailboxEntry> entries;
  if (!Timed([&] { entries = store.List(); }))
    return;
  if (entries.size() > kMaxListedMessages)
    Violation("a listing longer than its bound");
  for (std::size_t i = 0; i < entries.size() && i < kMessagesTried; ++i) {
    const std::string& id = entries[i].id;
    Timed([&] { (void)store.Fetch(id, false); });
    std::string whole;
    if (!Timed([&] { whole = store.Fetch(id, true); }))
      continue;
    read.insert(imap ? id.substr(id.find(':') + 1) : id);
    Timed([&] { store.Delete(id); });
  }
}

int DriveSmtp(const NetworkSettings& settings, const Credentials& credentials) {
  int submitted = 0;
  SmtpSubmitter submitter(settings, credentials);
  for (int i = 0; i < kSubmissions; ++i) {
    ++submitted;
    Timed([&] {
      submitter.Submit({"fuzz@example.test", {"shop@example.test"}},
                       "Subject: fuzz part " + std::to_string(i) + "\n\n.text\n");
    });
  }
  return submitted;
}

void CheckSentOnce(const std::deque<Connection>& connections, int submitted) {
  for (int i = 0; i < submitted; ++i) {
    const std::string subject = "Subject: fuzz part " + std::to_string(i);
    int times = 0;
    for (const Connection& connection : connections) {
      for (const Exchange& exchange : connection.exchanges)
        times += exchange.line == subject ? 1 : 0;
    }
    if (times > 1)
      Violation("a message was sent twice");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  CountMemory();
  const std::uint8_t choices = data[0];
  const int client = (choices & 3) % 3;  // IMAP, POP3, SMTP
  const std::string_view script(reinterpret_cast<const char*>(data) + 1, size - 1);

  NetworkSettings settings;
  settings.program = "fuzz";
  settings.imap = client == 0;
  const bool implicit_tls = (choices & 8) != 0;
  const char* scheme = client == 0 ? (implicit_tls ? "imaps" : "imap") : (implicit_tls ? "pop3s" : "pop3");
  settings.store = {scheme, "fuzz.test", "", implicit_tls};
  settings.submit = {implicit_tls ? "smtps" : "smtp", "fuzz.test", "", implicit_tls};
  settings.mailbox = "INBOX";
  settings.user = "fuzz";
  settings.address = "fuzz@example.test";
  settings.allow_plaintext = (choices & 4) != 0;
  settings.connect_timeout_s = 1;
  settings.idle_timeout_s = 1;
  settings.operation_timeout_s = kOperationSeconds;
  settings.maxMessageBytes = 256 * 1024;
  settings.maxHeaderBytes = 16 * 1024;

  const long long before = heap_now.load();
  heap_peak.store(before);
  std::set<std::string> read;
  int submitted = 0;
  std::deque<Connection> connections;
  {
    ScriptedServer server(script, client == 2);
    int dialled = 0;
    settings.dial = [&](const ServerUrl&) { return ++dialled > 60 ? -1 : server.Dial(); };
    Credentials credentials;
    credentials.user = "fuzz";
    credentials.password = kPassword;
    if (client == 2) {
      submitted = DriveSmtp(settings, credentials);
    } else {
      std::unique_ptr<RemoteStore> store =
          client == 0 ? MakeImapStore(settings, credentials) : MakePop3Store(settings, credentials);
      DriveStore(*store, client == 0, read);
    }
    server.Join();
    connections = server.Connections();
  }
  // What the client may hold: the largest answer it takes (a listing's SEARCH line, room for a million
  // UIDs and as many more arriving, or a message) a few times over (the receive buffer grows by doubling,
  // and the line is copied out of it), and what went over the connections.
  const long long largest_answer =
      std::max<long long>(64 * 1024 + (kMaxListedMessages + 100000ll) * 11, settings.maxMessageBytes);
  const long long bound = 4 * largest_answer + 64 * static_cast<long long>(size);
  if (heap_peak.load() - before > bound)
    Violation("the client held more memory than its bounds allow");

  if (kTrace) {
    for (const Connection& connection : connections) {
      std::fprintf(stderr, "connection\n");
      for (const Exchange& exchange : connection.exchanges)
        std::fprintf(stderr, "  > %s\n    < %.60s\n", exchange.line.c_str(), exchange.answer.c_str());
    }
    std::fprintf(stderr, "heap peak %lld bytes over %lld\n", heap_peak.load() - before, before);
  }
  if (client == 0)
    CheckImapDeletes(connections, read);
  if (client == 1)
    CheckPop3Deletes(connections, read);
  if (client == 2)
    CheckSentOnce(connections, submitted);
  if (!settings.allow_plaintext)
    CheckNoPassword(connections);
  return 0;
}
