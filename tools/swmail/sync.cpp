// swmail serve / put / get / checksum: the TCP sync jobs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "address_rule.hpp"
#include "command.hpp"
#include "config_file.hpp"
#include "file_io.hpp"
#include "json.hpp"
#include "progress_display.hpp"
#include "serve_parts.hpp"
#include "swmail/error.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/internal/posix_file.hpp"
#include "swmail/shared_utilities.hpp"
#include "swmail/sync_client.hpp"
#include "swmail/sync_server.hpp"
#include "swmail/tls.hpp"
#include "usage.hpp"

namespace swmail::tool {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExitHelp =
    "Exit status: 0 success, 1 transport or other failure, 2 bad command line, 3 handshake refused\n"
    "(other identifiers, or the server declined the connection), 4 the peer timed out, 5 a local file\n"
    "could not be read or written.";

// --- small parts -----------------------------------------------------------------------------------------

struct HostPort {
  std::string host;
  std::int32_t port = 0;
};

// "host:port", "1.2.3.4:port" or "[v6 address]:port".
HostPort ParseHostPort(const std::string& text) {
  HostPort result;
  std::string portText;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw ToolExit{kExitUsage, "expected [ADDRESS]:PORT, got " + text};
    result.host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
      throw ToolExit{kExitUsage, "expected HOST:PORT, got " + text};
    result.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  try {
    std::size_t used = 0;
    const int port = std::stoi(portText, &used);
    if (used != portText.size() || port < 1 || port > 65535)
      throw std::out_of_range("port");
    result.port = port;
  } catch (const std::exception&) {
    throw ToolExit{kExitUsage, "invalid port in " + text};
  }
  return result;
}

// The canonical text of a numeric address (so that "::ffff:127.0.0.1" style variants compare equal), or the
// text unchanged when it is no numeric address.
std::string CanonicalAddress(const std::string& text) {
  unsigned char raw[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), raw) == 1 && inet_ntop(AF_INET, raw, out, sizeof out))
    return out;
  if (inet_pton(AF_INET6, text.c_str(), raw) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, raw) && inet_ntop(AF_INET, raw + 12, out, sizeof out))
      return out;
    if (inet_ntop(AF_INET6, raw, out, sizeof out))
      return out;
  }
  return text;
}

std::chrono::milliseconds ToMillis(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.5));
}

int ExitCodeFor(SyncOutcome outcome) {
  switch (outcome) {
    case SyncOutcome::Ok:
      return kExitOk;
    case SyncOutcome::HandshakeFailed:
      return kExitHandshake;
    case SyncOutcome::TimedOut:
      return kExitTimeout;
    default:
      return kExitFailure;
  }
}

// Shows the progress events and status lines on standard error: a bar redrawn in place on a terminal,
// plain lines otherwise (one per stage and at most one per tenth of a transfer). Quiet, it shows nothing.
class ProgressView final : public ProgressDisplay {
 public:
  explicit ProgressView(bool quiet) : out_(stderr), terminal_(isatty(STDERR_FILENO) == 1), quiet_(quiet) {}

  // One status line, under a bar that was being drawn.
  void Line(const std::string& text) override {
    if (quiet_)
      return;
    Break();
    std::fprintf(out_, "%s\n", text.c_str());
  }

  void Show(std::int32_t done, std::int32_t total, const std::string& text) override {
    if (quiet_)
      return;
    const bool final = text.size() > 1 && text.back() == ' ';  // "<n> bytes sent " / "<n> bytes received "
    if (terminal_) {
      constexpr int kWidth = 30;
      const double part = total > 0 ? static_cast<double>(done) / total : (final ? 1.0 : 0.0);
      const int filled = static_cast<int>(part * kWidth);
      std::fprintf(out_, "\r%-24s [%s%s] %3d%%", Trimmed(text).c_str(), std::string(filled, '#').c_str(),
                   std::string(kWidth - filled, '.').c_str(), static_cast<int>(part * 100));
      if (final)
        std::fputc('\n', out_);
      open_ = !final;
    } else {
      const int tenth = total > 0 ? static_cast<int>(static_cast<std::int64_t>(done) * 10 / total) : -1;
      if (text == "Sending..." && text == lastText_ && tenth == lastTenth_)
        return;
      std::fprintf(out_, "%s %d/%d\n", Trimmed(text).c_str(), done, total);
      lastText_ = text;
      lastTenth_ = tenth;
    }
    std::fflush(out_);
  }

  // Ends a bar drawn in place, so that the next text starts on a line of its own.
  void Break() override {
    if (open_)
      std::fputc('\n', out_);
    open_ = false;
    lastText_.clear();
  }

 private:
  std::FILE* out_;
  bool terminal_;
  bool quiet_;
  bool open_ = false;  // a bar is drawn on the current line
  std::string lastText_;
  int lastTenth_ = -1;
};

// Runs one of the serve job's file steps inside a server event: the library's trap reports a swmail::Error
// with its description, so a tool failure travels as one.
template <class Body>
void AsLibraryError(Body&& body) {
  try {
    body();
  } catch (const ToolExit& e) {
    throw swmail::Error(swmail::kErrPathAccess, "swmail serve", e.message);
  }
}

struct IdentityOptions {
  std::string clientId;
  std::string serverId;
  std::string idsFile;  // --ids-file: where the identifiers come from when not on the command line
  double timeout = 60;
  std::int32_t workers = kWorkersPerCore;
};

// Options of the client jobs (put, get) beyond the identities.
struct ClientOptions {
  int retries = 0;
  double maxTime = 0;  // 0: no limit
};

// --timeout: from a millisecond up to a sane maximum (beyond it the deadline arithmetic would overflow).
constexpr double kMinTimeout = 0.001;
constexpr double kMaxTimeout = 1e6;

CLI::Validator TimeoutSeconds(bool zeroAllowed = false) {
  return CLI::Validator(
      [zeroAllowed](std::string& text) -> std::string {
        double seconds = 0;
        if (!CLI::detail::lexical_cast(text, seconds))
          return "must be a number of seconds, got " + text;
        if (zeroAllowed && seconds == 0)
          return std::string();
        if (!(seconds >= kMinTimeout && seconds <= kMaxTimeout))
          return std::string(zeroAllowed ? "must be 0 or " : "must be ") +
                 "a number of seconds from 0.001 to 1000000, got " + text;
        return std::string();
      },
      "SECONDS");
}

// --retry: a bounded count, so that the backoff below stays within a day.
constexpr int kMaxRetries = 100;

void AddClientOptions(CLI::App& cmd, ClientOptions& o) {
  cmd.add_option("--retry", o.retries,
                 "Times to try again, after a growing pause, when the connection is refused, the server is "
                 "busy (it dropped the connection, or kept it waiting past --timeout, before taking the "
                 "request) or it reset a put")
      ->check(CLI::Range(0, kMaxRetries))
      ->capture_default_str();
  cmd.add_option("--max-time", o.maxTime, "Seconds one exchange may take in all (0: no limit)")
      ->check(TimeoutSeconds(true))
      ->capture_default_str();
}

void AddIdentityOptions(CLI::App& cmd, IdentityOptions& o) {
  cmd.add_option("--client-id", o.clientId,
                 "Identifier of the client side of the pair (or from --ids-file, or env SWMAIL_CLIENT_ID)")
      ->check(Utf8Text());
  cmd.add_option("--server-id", o.serverId,
                 "Identifier of the server side of the pair (or from --ids-file, or env SWMAIL_SERVER_ID)")
      ->check(Utf8Text());
  cmd.add_option("--ids-file", o.idsFile,
                 "Owner-only file with the lines client-id=C and server-id=S, keeping the identifiers out "
                 "of the process list");
  cmd.add_option("--timeout", o.timeout, "Seconds without activity before a connection is given up")
      ->check(TimeoutSeconds())
      ->capture_default_str();
}

// One identifier of the file's "name=value" lines (spaces around the name and the value do not count; blank
// lines and lines starting with '#' aside).
void ReadIdsFile(IdentityOptions& o) {
  constexpr std::size_t kLimit = 64 * 1024;  // two short lines; anything larger is not such a file
  const posix::UniqueFd fd(::open(o.idsFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid())
    throw ToolExit{kExitIo, "cannot open '" + o.idsFile + "': " + std::strerror(errno)};
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    throw ToolExit{kExitIo, "'" + o.idsFile + "' is not a regular file"};
  if ((info.st_mode & 077) != 0)
    throw ToolExit{kExitUsage, "'" + o.idsFile + "' can be read by others; make it owner-only (chmod 600)"};
  std::string text(kLimit + 1, '\0');
  std::size_t got = 0;
  if (const int error = posix::ReadFull(fd.Get(), std::span(text), got); error != 0)
    throw ToolExit{kExitIo, "cannot read '" + o.idsFile + "': " + std::strerror(error)};
  if (got > kLimit)
    throw ToolExit{kExitUsage, "'" + o.idsFile + "' is too large for an identifiers file"};
  text.resize(got);
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty() || line[0] == '#')
      continue;
    const auto equals = line.find('=');
    const std::string name = Trimmed(line.substr(0, equals));
    std::string* target = name == "client-id" ? &o.clientId : name == "server-id" ? &o.serverId : nullptr;
    if (equals == std::string::npos || target == nullptr) {
      throw ToolExit{kExitUsage,
                     o.idsFile + ":" + std::to_string(number) + ": expected client-id=... or server-id=..."};
    }
    if (target->empty())
      *target = Trimmed(line.substr(equals + 1));
  }
}

// The identifiers: from the command line, else the --ids-file, else the environment; checked like the
// command line's.
void ResolveIdentity(IdentityOptions& o) {
  if (!o.idsFile.empty() && (o.clientId.empty() || o.serverId.empty()))
    ReadIdsFile(o);
  for (auto [value, variable, option] : {std::tuple{&o.clientId, "SWMAIL_CLIENT_ID", "--client-id"},
                                         std::tuple{&o.serverId, "SWMAIL_SERVER_ID", "--server-id"}}) {
    if (value->empty()) {
      if (const char* env = std::getenv(variable))
        *value = env;
    }
    if (value->empty()) {
      throw ToolExit{kExitUsage, std::string("no identifier for ") + option + ": give " + option +
                                     ", --ids-file or " + variable};
    }
    if (!IsValidUtf8(*value))
      throw ToolExit{kExitUsage, std::string("the identifier for ") + option + " is not valid UTF-8 text"};
  }
}

// --- TLS options -----------------------------------------------------------------------------------------

// A pin on the command line must be one (a typo would otherwise only show at the first connection).
CLI::Validator PinText() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return ParsePin(text) ? std::string()
                              : "must be a SHA-256 fingerprint: 64 hexadecimal digits, colons allowed";
      },
      "SHA256");
}

struct ServerTlsOptions {
  std::string cert;
  std::string key;
  int port = -1;
  std::string clientCa;
  std::string clientPin;
};

void AddServerTlsOptions(CLI::App& cmd, ServerTlsOptions& o) {
  auto* cert = cmd.add_option("--tls-cert", o.cert, "Serve with TLS: the certificate chain (PEM)");
  auto* key = cmd.add_option("--tls-key", o.key, "The private key of --tls-cert (PEM, owner-only)");
  cert->needs(key);
  key->needs(cert);
  cmd.add_option("--tls-port", o.port, "Port for TLS, --port staying clear (0: chosen by the system)")
      ->check(CLI::Range(0, 65535))
      ->needs(cert);
  auto* ca = cmd.add_option("--tls-client-ca", o.clientCa,
                            "Require a client certificate issued by a CA in this file (PEM)");
  auto* pin = cmd.add_option("--tls-client-pin", o.clientPin,
                             "Require the client certificate with this SHA-256 fingerprint")
                  ->check(PinText());
  ca->needs(cert)->excludes(pin);
  pin->needs(cert);
}

std::optional<TlsServerSettings> ServerTls(const ServerTlsOptions& o) {
  if (o.cert.empty())
    return std::nullopt;
  TlsServerSettings tls;
  tls.certificateChainFile = o.cert;
  tls.privateKeyFile = o.key;
  tls.clientCaFile = o.clientCa;
  tls.clientPin = o.clientPin;
  if (o.port >= 0)
    tls.port = o.port;
  return tls;
}

struct ClientTlsOptions {
  bool on = false;
  std::string ca;
  std::string pin;
  std::string cert;
  std::string key;
};

void AddClientTlsOptions(CLI::App& cmd, ClientTlsOptions& o) {
  auto* on = cmd.add_flag("--tls", o.on, "Connect with TLS (verified by the system's CAs unless told)");
  auto* ca = cmd.add_option("--tls-ca", o.ca, "Verify the server by the CAs in this file and its host name");
  auto* pin = cmd.add_option("--tls-pin", o.pin, "Verify the server by its certificate's SHA-256 fingerprint")
                  ->check(PinText());
  auto* cert = cmd.add_option("--tls-cert", o.cert, "Present this client certificate (PEM)");
  auto* key = cmd.add_option("--tls-key", o.key, "The private key of --tls-cert (PEM, owner-only)");
  ca->needs(on)->excludes(pin);
  pin->needs(on);
  cert->needs(on)->needs(key);
  key->needs(on)->needs(cert);
}

std::optional<TlsClientSettings> ClientTls(const ClientTlsOptions& o) {
  if (!o.on)
    return std::nullopt;
  TlsClientSettings tls;
  tls.caFile = o.ca;
  tls.pin = o.pin;
  tls.certificateFile = o.cert;
  tls.privateKeyFile = o.key;
  return tls;
}

CompressOptions CompressionOf(const IdentityOptions& o) {
  CompressOptions options;
  options.workers = o.workers;
  return options;
}

// --- serve -----------------------------------------------------------------------------------------------

struct ServeOptions {
  IdentityOptions id;
  double handshakeTimeout = 5;
  int port = 0;
  std::string out;
  std::string source;
  std::string bind;
  std::vector<std::string> allow;
  std::vector<std::string> proxyFrom;
  ServerTlsOptions tls;
  int maxConnections = 64;
  int maxQueued = 1024;
  int maxHandshakes = 1024;
  int maxHandshakesPerPeer = 256;
  double maxTime = 3600;
  std::string mode = "0600";
  bool reusePort = false;
};

// Threads that store received puts, so that writing and flushing never holds up the other exchanges.
constexpr unsigned kStoreThreads = 16;

// --mode: an octal permission mode, such as 0640.
mode_t ParseMode(const std::string& text) {
  std::size_t used = 0;
  unsigned long mode = 0;
  try {
    mode = std::stoul(text, &used, 8);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || mode > 0777)
    throw ToolExit{kExitUsage, "--mode must be an octal mode from 0 to 0777, got " + text};
  return static_cast<mode_t>(mode);
}

// The descriptors the server may hold (see CSyncServer), with a margin for the listeners and the files
// being stored; the soft limit is raised to it where the hard one allows.
void EnsureDescriptors(const ServeOptions& o) {
  const rlim_t wanted = static_cast<rlim_t>(o.maxConnections) + static_cast<rlim_t>(o.maxQueued) +
                        2 * static_cast<rlim_t>(o.maxHandshakes) + 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
    return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    std::fprintf(stderr,
                 "swmail serve: only %llu file descriptors are allowed, fewer than the %llu that "
                 "--max-connections, --max-queued and --max-handshakes may take; lower them or raise the "
                 "limit\n",
                 static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(wanted));
  }
}

void RunServe(const ServeOptions& o, bool quiet) {
  std::error_code ec;
  if (!fs::is_directory(o.out, ec))
    throw ToolExit{kExitIo, "not a folder: " + o.out};
  // A get could never be answered: refused now rather than failing every client later.
  if (!o.source.empty()) {
    const posix::UniqueFd source(::open(o.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.Valid())
      throw ToolExit{kExitIo, "cannot read the --source file '" + o.source + "': " + std::strerror(errno)};
  }
  const mode_t mode = ParseMode(o.mode);
  std::vector<AddressRule> allowed, balancers;
  for (const auto& a : o.allow)
    allowed.push_back(*AddressRule::Parse(a));  // checked when the command line was read
  for (const auto& a : o.proxyFrom)
    balancers.push_back(*AddressRule::Parse(a));
  EnsureDescriptors(o);

  EventLoop& loop = EventLoop::ForThisThread();
  CSyncServer server(loop);
  server.SetIdleTimeout(ToMillis(o.id.timeout));
  server.SetHandshakeTimeout(ToMillis(o.handshakeTimeout));
  server.SetMaxConnections(static_cast<std::size_t>(o.maxConnections));
  server.SetMaxQueued(static_cast<std::size_t>(o.maxQueued));
  server.SetMaxHandshakes(static_cast<std::size_t>(o.maxHandshakes),
                          static_cast<std::size_t>(o.maxHandshakesPerPeer));
  server.SetMaxExchangeTime(ToMillis(o.maxTime));
  server.SetBindAddress(o.bind);
  server.SetReusePort(o.reusePort);
  if (!balancers.empty()) {
    server.SetProxyFrom([&balancers](const std::string& address) {
      const std::string peer = CanonicalAddress(address);
      return std::any_of(balancers.begin(), balancers.end(),
                         [&](const AddressRule& r) { return r.Matches(peer); });
    });
  }
  server.SetTls(ServerTls(o.tls));
  server.SetCompression(CompressionOf(o.id));
  ProgressView progress(quiet);
  const auto logLine = [&progress](const std::string& line) {
    progress.Break();
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  ConnectionLog log(loop, logLine);
  StoreWorkers stores(loop, kStoreThreads);
  auto& e = server.Listeners();
  e.OnError = [&](const std::string& text) { log.Failure(text); };
  e.OnConnectRequest = [&](bool& accept) {
    const std::string peer = CanonicalAddress(server.RemoteHostIP());
    accept = allowed.empty() || std::any_of(allowed.begin(), allowed.end(),
                                            [&](const AddressRule& r) { return r.Matches(peer); });
    if (!accept) {
      progress.Line("refused connection from " + peer);
      log.Declined(peer, server.RemotePort(), "not in --allow");
    }
  };
  e.OnConnectionEnded = [&](const std::string& outcome) {
    if (auto info = server.Connection()) {
      info->address = CanonicalAddress(info->address);
      log.Ended(*info, outcome);
    }
  };
  // A put goes into its file as it is decoded; the file is flushed and named by a worker, and the client
  // is answered once that is done.
  e.OnSinkStream = [&](std::shared_ptr<ByteSink>& sink) {
    AsLibraryError([&] { sink = std::make_shared<StagedFile>(o.out, mode); });
  };
  e.OnSinkStreamEnd = [&](std::shared_ptr<ByteSink>& sink, bool complete,
                          std::function<void(const std::string&)> done) {
    auto file = std::static_pointer_cast<StagedFile>(sink);
    if (!complete)
      return;  // dropped with the last reference
    const std::uint64_t id = server.Connection() ? server.Connection()->id : 0;
    auto target = std::make_shared<fs::path>();
    stores.Run(
        [file, target] {
          *target = file->Commit();
          return std::string();
        },
        [&, id, file, target, done](const std::string& failure) {
          if (failure.empty()) {
            progress.Line("stored " + target->string() + " (" + std::to_string(file->Size()) + " bytes)");
            log.Exchanged(id, "put", file->Size());
          }
          done(failure);
        });
  };
  // Every get of an unchanged source is answered with the same compressed bytes.
  PackedSource source(o.source, CompressionOf(o.id));
  e.OnSourcePacked = [&](std::shared_ptr<const ByteArray>& packed) {
    std::size_t size = 0;
    if (!o.source.empty()) {
      AsLibraryError([&] {
        const PackedSource::Packed now = source.Get();
        if (now.fresh)
          progress.Line("compressed " + o.source + " (" + std::to_string(now.size) + " bytes)");
        packed = now.bytes;
        size = now.size;
      });
    }
    if (const auto info = server.Connection())
      log.Exchanged(info->id, "get", size);
  };
  // The progress of one exchange at a time can be followed; of many at once it would be a jumble.
  if (o.maxConnections == 1) {
    e.OnProgress = [&](std::int32_t done, std::int32_t total, std::string& text) {
      progress.Show(done, total, text);
    };
  }

  server.StartListening(o.port, o.id.clientId, o.id.serverId);
  if (server.State() != enSyncState_Listening)
    throw ToolExit{kExitFailure, "cannot listen on port " + std::to_string(o.port) +
                                     (o.bind.empty() ? std::string() : " of " + o.bind)};
  const bool tlsApart = server.TlsLocalPort() >= 0;
  // A port the system chose is said also when quiet: only now is it known.
  const auto sayPort = [&](const std::string& line, bool chosen) {
    if (chosen)
      std::fprintf(stderr, "%s\n", line.c_str());
    else
      progress.Line(line);
  };
  sayPort("listening on port " + std::to_string(server.LocalPort()) +
              (server.Tls() && !tlsApart ? " with TLS" : ""),
          o.port == 0);
  if (tlsApart)
    sayPort("listening with TLS on port " + std::to_string(server.TlsLocalPort()), o.tls.port == 0);

  bool stop = false;
  SignalWatch signals(
      {SIGINT, SIGTERM}, [&](int) { stop = true; }, loop);
  while (!stop)
    loop.RunOneUntil(EventLoop::Clock::now() + std::chrono::hours(1));
  // Puts being stored are finished and answered before the connections are dropped.
  constexpr auto kStoreGrace = std::chrono::seconds(60);
  loop.RunUntil([&] { return stores.Pending() == 0; }, EventLoop::Clock::now() + kStoreGrace);
  server.StopListening();
  progress.Line("stopped");
}

// --- put / get -------------------------------------------------------------------------------------------

// `lastError` keeps the latest failure text the client reported, for the closing message.
void WireClient(CSyncClient& client, ProgressDisplay& progress, const IdentityOptions& o,
                const ClientOptions& c, const ClientTlsOptions& tls, std::string& lastError) {
  client.SetIdleTimeout(ToMillis(o.timeout));
  client.SetMaxTime(ToMillis(c.maxTime));
  client.SetTls(ClientTls(tls));
  client.SetCompression(CompressionOf(o));
  client.Listeners().OnError = [&progress, &lastError](const std::string& text) {
    progress.Break();
    lastError = text;
    std::fprintf(stderr, "swmail: %s\n", text.c_str());
  };
  client.Listeners().OnProgress = [&progress](std::int32_t done, std::int32_t total, std::string& text) {
    progress.Show(done, total, text);
  };
}

// Whether a failed exchange is worth another try: the connection was refused or dropped before the
// challenge was answered (the server busy or not up yet), the server's answer did not come in time (as in
// a busy server's queue) before anything of the request went out, or a put was not taken whole. Nothing of
// such an exchange took effect on the server.
bool Retriable(const CSyncClient& client) {
  const SyncOutcome outcome = client.LastOutcome();
  return outcome == SyncOutcome::ConnectFailed || outcome == SyncOutcome::NotTaken ||
         (outcome == SyncOutcome::TimedOut && !client.RequestSent());
}

// Runs `attempt` (one exchange; true on success) up to 1 + `retries` times while it fails in a retriable
// way, pausing between tries for a time that doubles from 0.25 s up to 8 s, each pause shortened at random
// by up to half so that clients refused together do not come back together.
template <class Attempt>
void WithRetries(const CSyncClient& client, int retries, Attempt&& attempt) {
  std::mt19937 random(std::random_device{}());
  std::chrono::milliseconds pause(250);
  for (int tried = 0;; ++tried) {
    if (attempt() || tried >= retries || !Retriable(client))
      return;
    const auto wait = pause - std::chrono::milliseconds(
                                  std::uniform_int_distribution<std::int64_t>(0, pause.count() / 2)(random));
    std::fprintf(stderr, "swmail: trying again in %.2f s (%d of %d)\n",
                 static_cast<double>(wait.count()) / 1000, tried + 1, retries);
    std::this_thread::sleep_for(wait);
    pause = std::min(pause * 2, std::chrono::milliseconds(8000));
  }
}

// The closing message of a failed exchange: the server it was with, and what the failure most likely means.
std::string FailureMessage(SyncOutcome outcome, const std::string& where, const std::string& lastError) {
  switch (outcome) {
    case SyncOutcome::ConnectFailed:
      if (lastError.find(std::strerror(ECONNREFUSED)) != std::string::npos)
        return "cannot connect to " + where + ": no server is listening there";
      return "cannot connect to " + where + (lastError.empty() ? "" : ": " + lastError);
    case SyncOutcome::HandshakeFailed:
      if (lastError.find("instead of answering the challenge") != std::string::npos)
        return "handshake with " + where + " refused: the server declined the connection or is too busy";
      return "handshake with " + where + " refused: check both sides' identifiers";
    case SyncOutcome::TimedOut:
      return "timed out waiting for " + where +
             " (--timeout, --max-time): the server may be serving another client; try --retry or a longer "
             "--timeout";
    case SyncOutcome::NotTaken:
      return where + " did not take the data (it closed or reset the connection)";
    case SyncOutcome::TlsFailed:
      return "TLS with " + where + " could not be set up";
    default:
      return "the exchange with " + where + " failed";
  }
}

void Finish(const CSyncClient& client, const std::string& where, const std::string& lastError) {
  const SyncOutcome outcome = client.LastOutcome();
  if (outcome != SyncOutcome::Ok)
    throw ToolExit{ExitCodeFor(outcome), FailureMessage(outcome, where, lastError)};
}

struct PutOptions {
  IdentityOptions id;
  ClientOptions client;
  ClientTlsOptions tls;
  std::string file;
  std::string to;
};

// The data of a put. A regular file is read where it lies, piece by piece by the compression workers, so
// that it is never copied whole into fresh memory; standard input and anything else are read whole first.
class PutInput {
 public:
  explicit PutInput(const std::string& path) : path_(path) {
    if (path != kStdStream) {
      file_ = posix::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat info {};
      if (file_.Valid() && ::fstat(file_.Get(), &info) == 0 && S_ISREG(info.st_mode)) {
        size_ = static_cast<std::uint64_t>(info.st_size);
        return;
      }
      file_.Close();
    }
    whole_ = ReadWholeFile(path);  // fails as any read of the file does
    size_ = whole_.size();
  }

  std::uint64_t Size() const noexcept { return size_; }

  bool Put(CSyncClient& client, const HostPort& target, const IdentityOptions& id) const {
    if (!file_.Valid())
      return client.SendTo(whole_, target.host, target.port, id.clientId, id.serverId);
    return client.SendFrom(
        size_, [this](std::uint64_t offset, std::span<std::uint8_t> into) { ReadAt(offset, into); },
        target.host, target.port, id.clientId, id.serverId);
  }

 private:
  // Called from several threads at once: pread keeps no position of its own.
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> into) const {
    while (!into.empty()) {
      const ssize_t got = ::pread(file_.Get(), into.data(), into.size(), static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0) {
        throw swmail::Error(
            kErrPathAccess, "swmail put",
            "cannot read '" + path_ +
                "': " + (got < 0 ? std::string(std::strerror(errno)) : "it became shorter while it was put"));
      }
      into = into.subspan(static_cast<std::size_t>(got));
      offset += static_cast<std::uint64_t>(got);
    }
  }

  std::string path_;
  posix::UniqueFd file_;
  ByteArray whole_;
  std::uint64_t size_ = 0;
};

void RunPut(const PutOptions& o, bool quiet) {
  const HostPort target = ParseHostPort(o.to);
  const PutInput input(o.file);
  PutProgress progress(quiet, static_cast<std::int64_t>(input.Size()));
  CSyncClient client;
  std::string lastError;
  WireClient(client, progress, o.id, o.client, o.tls, lastError);
  bool sent = false;
  WithRetries(client, o.client.retries, [&] {
    sent = input.Put(client, target, o.id);
    return sent;
  });
  Finish(client, o.to, lastError);
  if (!sent)
    throw ToolExit{kExitFailure, FailureMessage(SyncOutcome::Failed, o.to, lastError)};
  progress.Line("put " + std::to_string(input.Size()) + " bytes to " + o.to);
}

struct GetOptions {
  IdentityOptions id;
  ClientOptions client;
  ClientTlsOptions tls;
  std::string from;
  std::string output;
};

void RunGet(const GetOptions& o, bool quiet) {
  const HostPort target = ParseHostPort(o.from);
  ProgressView progress(quiet);
  // The output is made ready first: a target that cannot be written is refused before the data is fetched.
  AtomicOutput output(o.output);
  CSyncClient client;
  std::string lastError;
  WireClient(client, progress, o.id, o.client, o.tls, lastError);
  ByteArray data;
  WithRetries(client, o.client.retries, [&] {
    data = client.GetFrom(target.host, target.port, o.id.clientId, o.id.serverId);
    return client.LastOutcome() == SyncOutcome::Ok;
  });
  Finish(client, o.from, lastError);
  output.Write(data);
  output.Commit();
  progress.Line("got " + std::to_string(data.size()) + " bytes from " + o.from);
}

// --- registration ----------------------------------------------------------------------------------------

const CommandRegistrar kRegisterSync(20, [](CLI::App& app, GlobalOptions& global) {
  auto serve = std::make_shared<ServeOptions>();
  CLI::App* s = app.add_subcommand("serve", "Serve puts and gets of sync clients until interrupted");
  s->add_option("--port", serve->port, "TCP port to listen on (0: chosen by the system, printed)")
      ->required()
      ->check(CLI::Range(0, 65535));
  AddIdentityOptions(*s, serve->id);
  s->add_option("--handshake-timeout", serve->handshakeTimeout,
                "Seconds a new connection may take to identify itself before it is dropped")
      ->check(TimeoutSeconds())
      ->capture_default_str();
  AddThreadsOption(*s, serve->id.workers);
  s->add_option("--out", serve->out, "Folder for received data: one new file per put")->required();
  s->add_option("--source", serve->source,
                "File whose content answers each get (compressed once per change; none: empty)");
  s->add_option("--bind", serve->bind, "Numeric address to listen on (default: all interfaces)");
  const CLI::Validator addressRule(
      [](std::string& text) {
        return AddressRule::Parse(text) ? std::string()
                                        : "'" + text + "' is neither a numeric address nor a network";
      },
      "ADDR[/PREFIX]");
  s->add_option("--allow", serve->allow,
                "Peer address or network (ADDR/PREFIX) to accept (repeatable; default: any)")
      ->check(addressRule);
  s->add_option("--proxy-from", serve->proxyFrom,
                "Load balancer (ADDR[/PREFIX], repeatable) whose connections start with a PROXY protocol "
                "header (v1 or v2) giving the store's address, which --allow and the log then see")
      ->check(addressRule);
  s->add_option("--max-connections", serve->maxConnections, "Exchanges served at once")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  s->add_option("--max-queued", serve->maxQueued,
                "Identified clients that may wait for an exchange (beyond: reset, to try again)")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  s->add_option("--max-handshakes", serve->maxHandshakes,
                "Connections not yet identified held at once (beyond: the oldest silent one is dropped)")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  s->add_option("--max-handshakes-per-peer", serve->maxHandshakesPerPeer, "Of those, from one peer address")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  s->add_option("--max-time", serve->maxTime, "Seconds one exchange may take in all (0: no limit)")
      ->check(TimeoutSeconds(true))
      ->capture_default_str();
  s->add_option("--mode", serve->mode, "Permissions of the received files, in octal")->capture_default_str();
  s->add_flag("--reuse-port", serve->reusePort,
              "Let several serve processes listen on the same port, the system sharing the connections");
  AddServerTlsOptions(*s, serve->tls);
  AddConfigFileOption(app, *s);
  s->footer(kExitHelp);
  s->callback([serve, &global] {
    ResolveIdentity(serve->id);
    RunServe(*serve, global.Quiet());
  });

  auto put = std::make_shared<PutOptions>();
  CLI::App* p = app.add_subcommand("put", "Put a file to a sync server");
  p->add_option("FILE", put->file, "File to send, - for standard input")->required();
  p->add_option("--to", put->to, "HOST:PORT of the server")->required();
  AddIdentityOptions(*p, put->id);
  AddClientOptions(*p, put->client);
  AddClientTlsOptions(*p, put->tls);
  AddThreadsOption(*p, put->id.workers);
  p->footer(kExitHelp);
  p->callback([put, &global] {
    ResolveIdentity(put->id);
    RunPut(*put, global.Quiet());
  });

  auto get = std::make_shared<GetOptions>();
  CLI::App* g = app.add_subcommand("get", "Get the data of a sync server into a file");
  g->add_option("--from", get->from, "HOST:PORT of the server")->required();
  g->add_option("-o,--output", get->output, "File to write (atomically), - for standard output")->required();
  AddIdentityOptions(*g, get->id);
  AddClientOptions(*g, get->client);
  AddClientTlsOptions(*g, get->tls);
  g->footer(kExitHelp);
  g->callback([get, &global] {
    ResolveIdentity(get->id);
    RunGet(*get, global.Quiet());
  });

  auto text = std::make_shared<std::string>();
  CLI::App* c =
      app.add_subcommand("checksum", "Print the identity checksum of an identifier (signed decimal)");
  c->add_option("TEXT", *text, "The identifier")->required()->check(Utf8Text());
  auto json = std::make_shared<bool>(false);
  c->add_flag("--json", *json, "Print a JSON object {text, checksum}");
  c->callback([text, json] {
    const std::int32_t checksum = StringChecksum(*text);  // before any output: a bad text prints nothing
    if (*json)
      std::cout << "{\"text\":" << JsonString(*text) << ",\"checksum\":" << checksum << "}\n";
    else
      std::printf("%d\n", checksum);
  });
});

}  // namespace
}  // namespace swmail::tool
