// The TCP sync inside TLS: CSyncServer and CSyncClient on loopback, with certificates made for the run by
// tests/make_test_certs.sh (the openssl command).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <tuple>

#include "support/loopback.hpp"
#include "support/sync_pair.hpp"
#include "support/temp_folder.hpp"
#include "swmail/shared_utilities.hpp"
#include "swmail/socket_control.hpp"
#include "swmail/sync_client.hpp"
#include "swmail/sync_server.hpp"
#include "swmail/tls.hpp"
#include "sync/sync_frame.hpp"

namespace swmail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Progress = std::tuple<std::int32_t, std::int32_t, std::string>;

constexpr const char* kClientId = test::kSyncClientId;
constexpr const char* kServerId = test::kSyncServerId;
using test::TextData;

ByteArray RandomData(std::size_t size) {
  return test::RandomBytes(size, 7);
}

bool Contains(const std::vector<std::string>& texts, const std::string& part) {
  for (const auto& t : texts)
    if (t.find(part) != std::string::npos)
      return true;
  return false;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& t : texts)
    all += "[" + t + "] ";
  return all;
}

class SyncTlsTest : public test::SyncPairTest {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<test::TempFolder>();
    certs_ = folder_->Path();
    const std::string command =
        std::string("bash ") + SWMAIL_TEST_SOURCE_DIR + "/make_test_certs.sh " + certs_.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() { folder_.reset(); }
  static std::string Cert(const std::string& name) { return (certs_ / (name + ".pem")).string(); }
  static std::string Key(const std::string& name) { return (certs_ / (name + ".key")).string(); }
  static std::string Pin(const std::string& name) { return CertificateFingerprint(Cert(name)); }

  static TlsServerSettings ServerTls(const std::string& name = "server") {
    TlsServerSettings tls;
    tls.certificateChainFile = Cert(name);
    tls.privateKeyFile = Key(name);
    return tls;
  }
  static TlsClientSettings ByCa(const std::string& ca = "ca") {
    TlsClientSettings tls;
    tls.caFile = Cert(ca);
    return tls;
  }
  static TlsClientSettings ByPin(const std::string& name) {
    TlsClientSettings tls;
    tls.pin = Pin(name);
    return tls;
  }

  void SetUp() override {
    SyncPairTest::SetUp();
    auto& e = server.Listeners();
    e.OnSource = [this](ByteArray& data) { data = source; };
    e.OnConnectRequest = [this](bool& accept) {
      peers.push_back(server.RemoteHostIP());
      accept = true;
    };
  }

  // Listens with `tls`; the port the client is to use (the TLS one when it has one of its own).
  void Listen(std::optional<TlsServerSettings> tls) {
    server.SetTls(std::move(tls));
    server.StartListening(0, kClientId, kServerId);
    ASSERT_EQ(server.SocketState(), sckListening) << Joined(serverErrors);
    port = server.LocalPort();
  }
  // A put through a clear client, to show that the server still serves.
  void ExpectServing(std::int32_t to, bool tls) {
    CSyncClient other(loop);
    if (tls)
      other.SetTls(ByCa());
    const std::size_t before = sinks.size();
    EXPECT_TRUE(other.SendTo(TextData(1000), "127.0.0.1", to, kClientId, kServerId));
    ASSERT_EQ(sinks.size(), before + 1);
    EXPECT_EQ(sinks.back(), TextData(1000));
  }

  static std::unique_ptr<test::TempFolder> folder_;
  static fs::path certs_;
  std::vector<std::string> peers;
};

std::unique_ptr<test::TempFolder> SyncTlsTest::folder_;
fs::path SyncTlsTest::certs_;

// One server, clear on its main port and TLS on a port of its own: the same put and the same get give the
// same data and the very same events on both sides, whichever port they come through.
TEST_F(SyncTlsTest, InsideTlsTheExchangeIsTheSameAsInClear) {
  TlsServerSettings tls = ServerTls();
  tls.port = 0;
  Listen(tls);
  const std::int32_t tlsPort = server.TlsLocalPort();
  ASSERT_GT(tlsPort, 0);
  ASSERT_NE(tlsPort, port);
  // Incompressible, so that the put goes out in several pieces.
  const ByteArray data = RandomData(3 << 20);
  source = TextData(2 << 20);

  struct Exchange {
    std::vector<Progress> client, server;
    std::vector<ByteArray> sinks;
    ByteArray got;
  };
  auto exchange = [&](std::int32_t to, std::optional<TlsClientSettings> clientTls) {
    Clear();
    client.SetTls(std::move(clientTls));
    Exchange run;
    EXPECT_TRUE(Put(data, "127.0.0.1", to)) << Joined(clientErrors);
    EXPECT_TRUE(Run([&] { return Listening(); }));
    run.got = Get("127.0.0.1", to);
    EXPECT_EQ(client.LastOutcome(), SyncOutcome::Ok) << Joined(clientErrors);
    EXPECT_TRUE(Run([&] { return Listening(); }));
    EXPECT_TRUE(serverErrors.empty()) << Joined(serverErrors);
    EXPECT_TRUE(clientErrors.empty()) << Joined(clientErrors);
    run.client = clientProgress;
    run.server = serverProgress;
    run.sinks = sinks;
    return run;
  };
  const Exchange clear = exchange(port, std::nullopt);
  const Exchange byCa = exchange(tlsPort, ByCa());
  const Exchange byPin = exchange(tlsPort, ByPin("server"));
  for (const Exchange* run : {&clear, &byCa, &byPin}) {
    ASSERT_EQ(run->sinks.size(), 1u);
    EXPECT_EQ(run->sinks[0], data);
    EXPECT_EQ(run->got, source);
  }
  EXPECT_EQ(byCa.client, clear.client);
  EXPECT_EQ(byCa.server, clear.server);
  EXPECT_EQ(byPin.client, clear.client);
  EXPECT_EQ(byPin.server, clear.server);
  EXPECT_GT(std::count_if(clear.client.begin(), clear.client.end(),
                          [](const Progress& p) { return std::get<2>(p) == "Sending..."; }),
            2);
  EXPECT_EQ(peers.size(), 6u);
  for (const auto& peer : peers)
    EXPECT_EQ(peer, "127.0.0.1");
}

// A server that cannot be verified is refused before anything of the exchange travels, with the reason;
// the server, which sees the refusal as a failed handshake, goes on listening and serving.
TEST_F(SyncTlsTest, UnverifiedServersAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    const char* serverCert;
    TlsClientSettings clientTls;
    const char* host;
    const char* reason;
  };
  TlsClientSettings otherPin;
  otherPin.pin = Pin("self");
  TlsClientSettings system;  // neither CA file nor pin: the system's CAs, which know nothing of ours
  TlsClientSettings caAndWrongPin = ByCa();
  caAndWrongPin.pin = Pin("self");
  const Case cases[] = {
      {"wrong pin", "server", otherPin, "127.0.0.1", "not the pinned one"},
      {"CA and a wrong pin", "server", caAndWrongPin, "localhost", "not the pinned one"},
      {"unknown CA", "server", ByCa("other-ca"), "localhost", "unable to get local issuer certificate"},
      {"system CAs only", "server", system, "localhost", "unable to get local issuer certificate"},
      {"wrong host name", "elsewhere", ByCa(), "localhost", "hostname mismatch"},
      {"wrong address", "elsewhere", ByCa(), "127.0.0.1", "IP address mismatch"},
      {"expired", "expired", ByCa(), "localhost", "certificate has expired"},
      {"self-signed, by CA", "self", ByCa(), "localhost", "self-signed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    Listen(ServerTls(c.serverCert));
    client.SetTls(c.clientTls);
    EXPECT_FALSE(Put(TextData(1000), c.host));
    EXPECT_EQ(client.LastOutcome(), SyncOutcome::TlsFailed);
    EXPECT_TRUE(Contains(clientErrors, std::string("TLS: the server's certificate ")) &&
                Contains(clientErrors, c.reason))
        << Joined(clientErrors);
    EXPECT_TRUE(Get(c.host).empty());
    EXPECT_EQ(client.LastOutcome(), SyncOutcome::TlsFailed);
    EXPECT_TRUE(sinks.empty());
    EXPECT_TRUE(Run([&] { return serverErrors.size() >= 2; })) << "the server saw the failed handshakes";
    // By name the client may come from ::1: Debian's hosts file gives localhost both loopback addresses.
    const bool byName = std::string(c.host) == "localhost";
    EXPECT_TRUE(Contains(serverErrors, "TLS: the handshake with 127.0.0.1 failed") ||
                (byName && Contains(serverErrors, "TLS: the handshake with ::1 failed")))
        << Joined(serverErrors);
    EXPECT_TRUE(Listening());
  }
  // A pinned certificate is the identity itself: it is accepted whatever signed it.
  Clear();
  Listen(ServerTls("self"));
  client.SetTls(ByPin("self"));
  EXPECT_TRUE(Put(TextData(1000), "127.0.0.1")) << Joined(clientErrors);
  EXPECT_EQ(sinks.size(), 1u);
}

// Each side of a mismatched pair fails at once, and the server listens again after each.
TEST_F(SyncTlsTest, ClearAndTlsPeersOnTheWrongPortFailCleanly) {
  TlsServerSettings tls = ServerTls();
  tls.port = 0;
  Listen(tls);
  const std::int32_t tlsPort = server.TlsLocalPort();

  // A clear client on the TLS port: its challenge is no TLS handshake; the server drops it.
  client.SetTls(std::nullopt);
  EXPECT_FALSE(Put(TextData(1000), "127.0.0.1", tlsPort));
  EXPECT_NE(client.LastOutcome(), SyncOutcome::Ok);
  EXPECT_NE(client.LastOutcome(), SyncOutcome::TimedOut);
  EXPECT_TRUE(Run([&] { return !serverErrors.empty(); }));
  EXPECT_TRUE(Contains(serverErrors, "TLS: the handshake with 127.0.0.1 failed")) << Joined(serverErrors);
  EXPECT_TRUE(Listening());
  ExpectServing(tlsPort, true);
  ExpectServing(port, false);

  // A TLS client on the clear port: its handshake is no frame; the server drops it and the client says so.
  Clear();
  client.SetTls(ByCa());
  EXPECT_FALSE(Put(TextData(1000), "127.0.0.1", port));
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::TlsFailed);
  EXPECT_TRUE(Contains(clientErrors, "TLS: the peer closed the connection during the handshake"))
      << Joined(clientErrors);
  EXPECT_TRUE(Run([&] { return Listening(); }));
  EXPECT_TRUE(sinks.empty());
  ExpectServing(port, false);
  ExpectServing(tlsPort, true);
}

// A raw TLS client that has connected, challenged and been answered: the server is busy with it.
std::unique_ptr<SocketControl> BusyServerWith(EventLoop& loop, std::int32_t port,
                                              const TlsClientSettings& tls, ByteArray& answer) {
  auto first = std::make_unique<SocketControl>(loop);
  first->SetTlsClient(tls);
  SocketControl* raw = first.get();
  SocketControl::Listener l;
  l.DataArrival = [raw, &answer](std::int32_t) {
    ByteArray chunk;
    raw->GetData(chunk);
    answer.insert(answer.end(), chunk.begin(), chunk.end());
  };
  l.Connect = [raw] {
    ByteArray challenge;
    BuildFrame("CLG", StringChecksum(kServerId), challenge);
    raw->SendData(challenge);
  };
  first->SetListener(l);
  first->Connect("localhost", port);
  return first;
}

// A TLS client that connects while another is served finishes its handshake, waits its turn and is served
// once the first has gone, as a clear one waits in the system's queue; stopping the server lets it go at
// once.
TEST_F(SyncTlsTest, OneClientAtATimeTheNextOneWaitsItsTurn) {
  Listen(ServerTls());
  ByteArray answer;
  auto first = BusyServerWith(loop, port, ByCa(), answer);
  ASSERT_TRUE(Run([&] { return answer.size() == 11; }));  // "RSP" and the checksum: the first is served

  LoopTimer later(loop);
  EndFirstClientAfter(later, 300ms, [&] { first->Close(); });
  client.SetTls(ByCa());
  EXPECT_TRUE(Put(TextData(1000), "localhost")) << Joined(clientErrors) << Joined(serverErrors);
  EXPECT_TRUE(FirstClientGone());
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(peers.size(), 2u);
  client.Listeners().OnProgress = nullptr;

  answer.clear();
  first = BusyServerWith(loop, port, ByCa(), answer);
  ASSERT_TRUE(Run([&] { return answer.size() == 11; }));
  later.Start(300ms, [&] { server.StopListening(); });
  const auto start = EventLoop::Clock::now();
  EXPECT_FALSE(Put(TextData(1000), "localhost"));
  EXPECT_NE(client.LastOutcome(), SyncOutcome::TimedOut);
  EXPECT_LT(EventLoop::Clock::now() - start, 3s);
  EXPECT_EQ(sinks.size(), 1u);
  EXPECT_EQ(server.SocketState(), sckClosed);
}

// A server that requires a client certificate, by CA or by pin, takes the clients that have the right one
// and refuses the others with the reason.
TEST_F(SyncTlsTest, ClientCertificatesRequiredByCaOrByPin) {
  TlsClientSettings withCert = ByCa();
  withCert.certificateFile = Cert("client");
  withCert.privateKeyFile = Key("client");
  TlsClientSettings withOtherCert = ByCa();
  withOtherCert.certificateFile = Cert("self");
  withOtherCert.privateKeyFile = Key("self");

  TlsServerSettings byCa = ServerTls();
  byCa.clientCaFile = Cert("ca");
  TlsServerSettings byPin = ServerTls();
  byPin.clientPin = Pin("client");
  struct Case {
    const char* what;
    TlsServerSettings serverTls;
    TlsClientSettings clientTls;
    const char* serverReason;  // null: accepted
  };
  const Case cases[] = {
      {"CA, certificate", byCa, withCert, nullptr},
      {"CA, none", byCa, ByCa(), "peer did not return a certificate"},
      {"CA, another", byCa, withOtherCert, "the client's certificate was refused"},
      {"pin, certificate", byPin, withCert, nullptr},
      {"pin, none", byPin, ByCa(), "peer did not return a certificate"},
      {"pin, another", byPin, withOtherCert, "not the pinned one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    Listen(c.serverTls);
    client.SetTls(c.clientTls);
    const bool sent = Put(TextData(1000), "localhost");
    if (!c.serverReason) {
      EXPECT_TRUE(sent) << Joined(clientErrors);
      EXPECT_EQ(sinks.size(), 1u);
      continue;
    }
    EXPECT_FALSE(sent);
    EXPECT_EQ(client.LastOutcome(), SyncOutcome::TlsFailed);
    EXPECT_TRUE(sinks.empty());
    // The client learns of it from the server's alert.
    EXPECT_TRUE(Contains(clientErrors, "TLS: ")) << Joined(clientErrors);
    EXPECT_TRUE(Run([&] { return !serverErrors.empty(); }));
    EXPECT_TRUE(Contains(serverErrors, c.serverReason)) << Joined(serverErrors);
    EXPECT_TRUE(Listening());
  }
}

// A peer that opens a connection to the TLS port and says nothing is dropped after the idle timeout; it
// holds up no one meanwhile.
TEST_F(SyncTlsTest, SilentPeerOnTheTlsPortIsDroppedAndHoldsUpNoOne) {
  server.SetHandshakeTimeout(300ms);
  Listen(ServerTls());
  struct Silent {
    explicit Silent(EventLoop& loop, std::int32_t port) : socket(loop) {
      SocketControl::Listener l;
      l.Connect = [this] { connected = true; };
      l.Close = [this] { closed = true; };
      socket.SetListener(l);
      socket.Connect("127.0.0.1", port);
    }
    SocketControl socket;
    bool connected = false, closed = false;
  };
  Silent first(loop, port);
  ASSERT_TRUE(Run([&] { return first.connected; }));
  EXPECT_TRUE(Run([&] { return first.closed; }, 3s));
  EXPECT_TRUE(Contains(serverErrors, "TLS: the handshake with 127.0.0.1 failed: it took too long"))
      << Joined(serverErrors);
  EXPECT_TRUE(Listening());

  // As many as the server takes at once, and one more: each newcomer takes the place of the oldest.
  serverErrors.clear();
  server.SetHandshakeTimeout(10s);
  server.SetMaxHandshakes(SocketControl::kMaxTlsHandshakes, SocketControl::kMaxTlsHandshakes);
  server.StartListening(port, kClientId, kServerId);
  std::vector<std::unique_ptr<Silent>> crowd;
  for (std::size_t i = 0; i < SocketControl::kMaxTlsHandshakes + 1; ++i) {
    crowd.push_back(std::make_unique<Silent>(loop, port));
    ASSERT_TRUE(Run([&] { return crowd.back()->connected; }));
  }
  EXPECT_TRUE(Run([&] { return crowd[0]->closed; }, 3s));
  EXPECT_TRUE(Contains(serverErrors, "failed: newer connections needed its place")) << Joined(serverErrors);
  client.SetTls(ByCa());
  EXPECT_TRUE(Put(TextData(5000), "localhost")) << Joined(clientErrors);
  EXPECT_EQ(sinks.size(), 1u);
}

// The files are read when listening starts: a server goes on listening after each connection when they
// have gone meanwhile (a certificate being renewed), and takes up the new ones when started again.
TEST_F(SyncTlsTest, FilesAreReadWhenListeningStarts) {
  const fs::path cert = certs_ / "renewed.pem", key = certs_ / "renewed.key";
  fs::copy_file(Cert("server"), cert, fs::copy_options::overwrite_existing);
  fs::copy_file(Key("server"), key, fs::copy_options::overwrite_existing);
  TlsServerSettings tls;
  tls.certificateChainFile = cert.string();
  tls.privateKeyFile = key.string();
  Listen(tls);
  client.SetTls(ByPin("server"));
  EXPECT_TRUE(Put(TextData(100))) << Joined(clientErrors);
  fs::remove(cert);
  fs::remove(key);
  EXPECT_TRUE(Put(TextData(100))) << Joined(clientErrors) << Joined(serverErrors);
  EXPECT_TRUE(Run([&] { return Listening(); }));

  fs::copy_file(Cert("self"), cert);
  fs::copy_file(Key("self"), key);
  server.StartListening(port, kClientId, kServerId);
  EXPECT_FALSE(Put(TextData(100)));
  EXPECT_TRUE(Contains(clientErrors, "not the pinned one")) << Joined(clientErrors);
  client.SetTls(ByPin("self"));
  EXPECT_TRUE(Put(TextData(100))) << Joined(clientErrors);
  EXPECT_EQ(sinks.size(), 3u);
}

// Settings that cannot be used are refused when listening or connecting, naming the file and the reason.
TEST_F(SyncTlsTest, UnusableSettingsAreRefusedWithTheReason) {
  const fs::path open = certs_ / "open.key";
  fs::copy_file(Key("server"), open, fs::copy_options::overwrite_existing);
  ::chmod(open.c_str(), 0644);

  TlsServerSettings openKey = ServerTls();
  openKey.privateKeyFile = open.string();
  TlsServerSettings otherKey = ServerTls();
  otherKey.privateKeyFile = Key("client");
  TlsServerSettings missing = ServerTls();
  missing.certificateChainFile = (certs_ / "missing.pem").string();
  TlsServerSettings notPem = ServerTls();
  notPem.certificateChainFile = Key("server");
  TlsServerSettings badPin = ServerTls();
  badPin.clientPin = "AB:CD";
  const std::pair<TlsServerSettings, const char*> servers[] = {
      {openKey, "readable by its owner only"},
      {otherKey, "does not belong to the certificate"},
      {missing, "missing.pem: No such file or directory"},
      {notPem, "Cannot use the certificate file"},
      {badPin, "Invalid SHA-256 pin 'AB:CD'"},
  };
  for (const auto& [tls, reason] : servers) {
    SCOPED_TRACE(reason);
    Clear();
    server.SetTls(tls);
    server.StartListening(0, kClientId, kServerId);
    EXPECT_EQ(server.SocketState(), sckClosed);
    EXPECT_EQ(server.State(), enSyncState_Idle);
    ASSERT_EQ(serverErrors.size(), 1u);
    EXPECT_EQ(serverErrors[0].rfind("Error starting listening - ", 0), 0u) << serverErrors[0];
    EXPECT_NE(serverErrors[0].find(reason), std::string::npos) << serverErrors[0];
  }

  Listen(ServerTls());
  TlsClientSettings clientOpenKey = ByCa();
  clientOpenKey.certificateFile = Cert("server");
  clientOpenKey.privateKeyFile = open.string();
  TlsClientSettings certWithoutKey = ByCa();
  certWithoutKey.certificateFile = Cert("client");
  TlsClientSettings missingCa = ByCa("missing");
  const std::pair<TlsClientSettings, const char*> clients[] = {
      {clientOpenKey, "readable by its owner only"},
      {certWithoutKey, "needs both its file and its key"},
      {missingCa, "missing.pem"},
  };
  for (const auto& [tls, reason] : clients) {
    SCOPED_TRACE(reason);
    Clear();
    client.SetTls(tls);
    EXPECT_FALSE(Put(TextData(10), "localhost"));
    EXPECT_EQ(client.LastOutcome(), SyncOutcome::Failed);
    ASSERT_EQ(clientErrors.size(), 1u);
    EXPECT_EQ(clientErrors[0].rfind("Error sending data - ", 0), 0u) << clientErrors[0];
    EXPECT_NE(clientErrors[0].find(reason), std::string::npos) << clientErrors[0];
  }
  EXPECT_TRUE(Listening());
  EXPECT_EQ(peers.size(), 0u);
}

TEST(TlsPinTest, PinsAreSha256InEitherCaseWithOrWithoutColons) {
  const std::string hex = "07a8a6fef04368227f37f29b2efb23a31dfd749829522fae830a9951c0c922e3";
  std::string colons;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i)
      colons += ':';
    colons.append(hex, i, 2);
  }
  std::string upper = colons;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto bytes = ParsePin(hex);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0x07);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[31]), 0xe3);
  EXPECT_EQ(ParsePin(colons), bytes);
  EXPECT_EQ(ParsePin(upper), bytes);
  for (const std::string& bad : {std::string(), hex.substr(2), hex + "00", "x" + hex.substr(1), colons + ":",
                                 colons.substr(0, 4) + ":" + colons.substr(4), hex.substr(0, 63) + ":"})
    EXPECT_FALSE(ParsePin(bad)) << bad;
}

// A TLS session that the server ends right after the challenge is no refusal of our identity as a clear
// close is (a busy server may have dropped it): a connection failure whose text names TLS.
TEST_F(SyncTlsTest, ASessionEndedAfterTheChallengeIsAConnectionFailureNamingTls) {
  server.SetTls(ServerTls());
  server.StartListening(0, kClientId, "ANOTHER-HQ");
  port = server.LocalPort();
  client.SetTls(ByCa());
  EXPECT_FALSE(Put(TextData(100), "localhost"));
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::ConnectFailed);
  EXPECT_FALSE(client.RequestSent());
  EXPECT_TRUE(Contains(clientErrors, "TLS: the server ended the TLS session without answering the challenge"))
      << Joined(clientErrors);
  EXPECT_TRUE(sinks.empty());
}

}  // namespace
}  // namespace swmail
