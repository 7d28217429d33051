// CSyncServer and CSyncClient end to end on loopback, on one loop, with scripted raw peers for the cases a
// well-behaved peer never produces.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <optional>
#include <random>
#include <tuple>

#include "support/loopback.hpp"
#include "support/sync_pair.hpp"
#include "support/sync_peer.hpp"
#include "swmail/compress.hpp"
#include "swmail/shared_utilities.hpp"
#include "swmail/socket_control.hpp"
#include "swmail/sync_client.hpp"
#include "swmail/sync_server.hpp"
#include "swmail/zip_mem.hpp"
#include "sync/sync_common.hpp"

namespace swmail {
namespace {

using namespace std::chrono_literals;
using test::Frame;
using test::RawPeer;
using Progress = std::tuple<std::int32_t, std::int32_t, std::string>;

constexpr const char* kClientId = test::kSyncClientId;
constexpr const char* kServerId = test::kSyncServerId;
using test::TextData;

ByteArray Compressed(ByteArray data) {
  CompressBytes(data, enZipMemType_Zip);
  return data;
}

// A listener that closes each connection the moment it exists, from inside the client's own loop: the client
// then learns of its connection and of the close in one pass of the loop, as from a server that declines.
class ClosingListener {
 public:
  std::int32_t Port() const noexcept { return listener_.Port(); }
  int Closed() const noexcept { return closed_; }

  // Comes back on `loop` until a connection waits (for a few seconds at most), then takes and closes it.
  void CloseNextConnection(EventLoop& loop) { Poll(loop, EventLoop::Clock::now() + 5s); }

 private:
  void Poll(EventLoop& loop, EventLoop::Clock::time_point until) {
    loop.Post([this, &loop, until] {
      pollfd waiting{listener_.Fd(), POLLIN, 0};
      if (::poll(&waiting, 1, 0) == 1) {
        const int connection = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          ::close(connection);
          ++closed_;
        }
      } else if (EventLoop::Clock::now() < until) {
        Poll(loop, until);
      }
    });
  }

  test::LoopbackListener listener_;
  int closed_ = 0;
};

class SyncTest : public test::SyncPairTest {
 protected:
  void SetUp() override {
    SyncPairTest::SetUp();
    auto& e = server.Listeners();
    e.OnSource = [this](ByteArray& data) {
      EXPECT_TRUE(data.empty());
      data = source;
    };
    e.OnConnectRequest = [this](bool& accept) {
      ++requests;
      requestPeers.push_back(server.RemoteHostIP());
      accept = acceptConnections;
    };
    server.StartListening(0, kClientId, kServerId);
    ASSERT_EQ(server.SocketState(), sckListening);
    port = server.LocalPort();
  }

  // A raw client that has connected and been accepted.
  std::unique_ptr<RawPeer> RawClient() {
    auto raw = std::make_unique<RawPeer>(loop);
    const std::size_t before = server.ConnectionCount();
    raw->socket.Connect("127.0.0.1", port);
    EXPECT_TRUE(Run([&] { return raw->connected && server.ConnectionCount() > before; }));
    return raw;
  }
  // A raw server on its own port answering each arrival with `reply(received so far)`.
  std::unique_ptr<RawPeer> RawServer(std::function<ByteArray(const ByteArray&)> reply) {
    auto raw = std::make_unique<RawPeer>(loop);
    RawPeer* p = raw.get();
    p->onData = [p, reply] {
      ByteArray answer = reply(p->received);
      if (!answer.empty())
        p->socket.SendData(answer);
    };
    raw->socket.Listen();
    return raw;
  }

  bool acceptConnections = true;
  int requests = 0;
  std::vector<std::string> requestPeers;
};

// The owner's side of frame reading: an arrival the receiver does not accept closes the connection and
// raises 8010 from the socket; one that runs past the frame closes it silently. Either way the reader keeps
// nothing of it.
TEST(ReadFrameTest, RejectedArrivalsCloseTheConnection) {
  ByteArray overrun = Frame("GET");
  overrun.push_back(1);
  const struct {
    const char* name;
    ByteArray arrival;
    bool raises;
  } cases[] = {
      {"first arrival shorter than a header", ByteArray{'G', 'E', 'T', 0, 0}, true},
      {"unknown command", Frame("FOO"), true},
      {"bytes past an empty frame", overrun, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    SocketControl server(loop), client(loop);
    server.SetName("ctlWinsock");
    FrameReader reader;
    bool read = false;
    std::optional<Error> raised;
    SocketControl::Listener sl;
    sl.ConnectionRequest = [&](std::int32_t id) {
      server.Close();
      server.Accept(id);
    };
    sl.DataArrival = [&](std::int32_t) {
      read = true;
      try {
        EXPECT_FALSE(sync::ReadFrame(server, reader, enSyncState_Authenticated));
      } catch (const Error& e) {
        raised = e;
      }
    };
    server.SetListener(sl);
    SocketControl::Listener cl;
    cl.Connect = [&] { client.SendData(c.arrival); };
    client.SetListener(cl);
    server.SetBindAddress("127.0.0.1");
    server.SetLocalPort(0);
    server.Listen();
    client.Connect("127.0.0.1", server.LocalPort());
    ASSERT_TRUE(loop.RunUntil([&] { return read; }, EventLoop::Clock::now() + 5s));
    EXPECT_EQ(server.State(), sckClosed);
    EXPECT_FALSE(reader.FrameUnderWay());
    ASSERT_EQ(raised.has_value(), c.raises);
    if (raised) {
      EXPECT_EQ(raised->Number(), kErrUnrecognized);
      EXPECT_EQ(raised->Source(), "ctlWinsock");
      EXPECT_EQ(raised->Description(), "Unrecognized data received");
    }
  }
}

TEST_F(SyncTest, PutArrivesWholeWithTheProgressOfBothSides) {
  const ByteArray data = TextData(3 << 20);
  const auto sent = static_cast<std::int32_t>(Compressed(data).size());
  ASSERT_TRUE(Put(data));
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::Ok);
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0], data);
  EXPECT_TRUE(Listening());
  EXPECT_EQ(requestPeers, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(serverErrors.empty());
  EXPECT_TRUE(clientErrors.empty());

  EXPECT_EQ(serverProgress,
            (std::vector<Progress>{
                {4, 4, "Receiving..."}, {sent, sent, "Receiving..."}, {sent, sent, "Decompressing..."}}));
  ASSERT_GE(clientProgress.size(), 4u);
  EXPECT_EQ(std::vector<Progress>(clientProgress.begin(), clientProgress.begin() + 3),
            (std::vector<Progress>{{4, 4, "Receiving..."}, {0, 0, "Compressing..."}, {0, 0, "Sending..."}}));
  EXPECT_EQ(clientProgress.back(), Progress(sent + 7, sent + 7, std::to_string(sent) + " bytes sent "));
  for (std::size_t i = 3; i + 1 < clientProgress.size(); ++i) {
    const auto& [done, total, text] = clientProgress[i];
    EXPECT_EQ(text, "Sending...");
    EXPECT_EQ(total, sent + 7);
    EXPECT_LT(done, total);
  }
}

TEST_F(SyncTest, GetReturnsTheSourceAndCountsTheCompressedLength) {
  source = TextData(200000);
  const auto n = static_cast<std::int32_t>(Compressed(source).size());
  ASSERT_NE(static_cast<std::size_t>(n), source.size());
  EXPECT_EQ(Get(), source);
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::Ok);
  EXPECT_EQ(client.State(), enSyncState_Idle);
  EXPECT_TRUE(Run([&] { return Listening(); }));  // listens again once the client has closed
  EXPECT_EQ(clientProgress, (std::vector<Progress>{{4, 4, "Receiving..."},
                                                   {n, n, "Receiving..."},
                                                   {n, n, "Decompressing..."},
                                                   {n, n, std::to_string(n) + " bytes received "}}));
  ASSERT_GE(serverProgress.size(), 5u);
  EXPECT_EQ(
      std::vector<Progress>(serverProgress.begin(), serverProgress.begin() + 4),
      (std::vector<Progress>{
          {4, 4, "Receiving..."}, {0, 0, "Receiving..."}, {0, 0, "Compressing..."}, {0, 0, "Sending..."}}));
  EXPECT_EQ(serverProgress.back(), Progress(n + 7, n + 7, std::to_string(n) + " bytes sent "));
  EXPECT_TRUE(serverErrors.empty());
  EXPECT_TRUE(clientErrors.empty());
}

TEST_F(SyncTest, EmptyDataTravelsBothWaysAndRepeatedCallsWork) {
  ASSERT_TRUE(Put({}));
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_TRUE(sinks[0].empty());
  EXPECT_EQ(clientProgress.back(), Progress(7, 7, "0 bytes sent "));

  Clear();
  EXPECT_TRUE(Get().empty());
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::Ok);
  EXPECT_EQ(clientProgress.back(), Progress(0, 0, "0 bytes received "));
  EXPECT_EQ(serverProgress.back(), Progress(7, 7, "0 bytes sent "));

  // Two puts in a row on one client: the second closes what the first left before connecting.
  Clear();
  ASSERT_TRUE(Run([&] { return Listening(); }));
  EXPECT_TRUE(Put({1, 2, 3}));
  EXPECT_TRUE(Put(TextData(1000)));
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_EQ(sinks[1], TextData(1000));
  EXPECT_TRUE(serverErrors.empty());
  EXPECT_TRUE(clientErrors.empty());
}

TEST_F(SyncTest, EachPutArrivesExactlyWhateverThePutsBeforeIt) {
  // A put is decoded into the memory the previous put left behind: its bytes must be exactly its own, also
  // after a longer or damaged put, a get, a host that took the array away, and one that left other bytes in
  // it.
  bool takeAway = false;
  server.Listeners().OnSink = [&](ByteArray& data) {
    sinks.push_back(data);
    if (takeAway)
      ByteArray taken = std::move(data);
    else
      data.assign(100, 0xEE);
  };
  const std::vector<ByteArray> puts = {test::RandomBytes(1 << 20, 1), TextData(700000), {},
                                       test::RandomBytes(3 << 20, 2), {1, 2, 3},        TextData(900000)};
  for (std::size_t i = 0; i < puts.size(); ++i) {
    SCOPED_TRACE(i);
    takeAway = i == 3;
    ASSERT_TRUE(Put(puts[i]));
    ASSERT_EQ(sinks.size(), i + 1);
    EXPECT_EQ(sinks[i], puts[i]);
    if (i == 1) {
      source = TextData(50000);
      EXPECT_EQ(Get(), source);
    }
  }

  // A damaged payload after a good one delivers nothing, and the next good one arrives whole.
  ByteArray damaged = Compressed(TextData(800000));
  damaged.back() ^= 0x40;
  sinks.clear();
  auto raw = RawClient();
  raw->socket.SendData(Frame("CLG", StringChecksum(kServerId)));
  ASSERT_TRUE(Run([&] { return raw->received.size() == 11; }));
  raw->socket.SendData(Frame("PUT", damaged));
  EXPECT_TRUE(Run([&] { return raw->closes == 1; }, 2s));
  EXPECT_TRUE(sinks.empty());
  ASSERT_TRUE(Run([&] { return Listening(); }, 2s));
  ASSERT_TRUE(Put(TextData(600000)));
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0], TextData(600000));
}

TEST_F(SyncTest, RefusedIdentitiesAndUnreachableServers) {
  struct Case {
    const char* what;
    std::string clientId, serverId;
    bool closedPort;
    SyncOutcome outcome;
    std::vector<std::string> clientErrors;
  };
  const std::vector<Case> cases = {
      // The server does not know this server identifier: it closes without a word.
      {"other server id", kClientId, "ELSEWHERE", false, SyncOutcome::HandshakeFailed, {}},
      // The server answers with the checksum of another client identifier.
      {"other client id",
       "STORE-0043",
       kServerId,
       false,
       SyncOutcome::HandshakeFailed,
       {"Error on data arrival - HandShake failure"}},
      {"nobody listening", kClientId, kServerId, true, SyncOutcome::ConnectFailed, {"Connection refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool put : {true, false}) {
      Clear();
      const std::int32_t target = c.closedPort ? 1 : port;
      if (put) {
        EXPECT_FALSE(client.SendTo({1, 2, 3}, "127.0.0.1", target, c.clientId, c.serverId));
      } else {
        EXPECT_TRUE(client.GetFrom("127.0.0.1", target, c.clientId, c.serverId).empty());
      }
      EXPECT_EQ(client.LastOutcome(), c.outcome);
      EXPECT_EQ(clientErrors, c.clientErrors);
      EXPECT_TRUE(sinks.empty());
      EXPECT_TRUE(Run([&] { return Listening(); }));
      EXPECT_TRUE(serverErrors.empty());  // a rejected challenge is not reported
    }
  }
  EXPECT_TRUE(Put({9}));  // and the server still serves a good client
}

TEST_F(SyncTest, ClientSurvivesMisbehavingServers) {
  const std::int32_t wrongCheck = StringChecksum("SOMEONE-ELSE");
  const std::int32_t goodCheck = StringChecksum(kClientId);
  struct Case {
    const char* what;
    std::function<ByteArray(const ByteArray&)> reply;
    bool get;
    std::string error;
    SyncOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"wrong RSP", [&](const ByteArray&) { return Frame("RSP", wrongCheck); }, false,
       "Error on data arrival - HandShake failure", SyncOutcome::HandshakeFailed},
      {"garbage", [](const ByteArray&) { return ByteArray{'H', 'T', 'T', 'P', '/', '1', '.', '1'}; }, true,
       "Error on data arrival - Unrecognized data received", SyncOutcome::Failed},
      {"silent", [](const ByteArray&) { return ByteArray(); }, false,
       "Error sending data - The peer timed out: nothing happened on the connection for 0.8 s",
       SyncOutcome::TimedOut},
      {"silent after RSP",
       [&](const ByteArray& in) { return in.size() == 11 ? Frame("RSP", goodCheck) : ByteArray(); }, true,
       "Error retrieving data - The peer timed out: nothing happened on the connection for 0.8 s",
       SyncOutcome::TimedOut},
      {"RET that does not decompress",
       [&](const ByteArray& in) {
         return in.size() == 11 ? Frame("RSP", goodCheck)
                                : Frame("RET", ByteArray{0xEE, 1, 2, 3, 4, 5, 6, 7});
       },
       true, "Error on data arrival - Structure error in zip file", SyncOutcome::Failed},
  };
  client.SetIdleTimeout(800ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    auto raw = RawServer(c.reply);
    const auto start = EventLoop::Clock::now();
    if (c.get) {
      EXPECT_TRUE(client.GetFrom("127.0.0.1", raw->socket.LocalPort(), kClientId, kServerId).empty());
    } else {
      EXPECT_FALSE(client.SendTo({1, 2, 3}, "127.0.0.1", raw->socket.LocalPort(), kClientId, kServerId));
    }
    EXPECT_EQ(client.LastOutcome(), c.outcome);
    EXPECT_EQ(clientErrors, std::vector<std::string>{c.error});
    if (c.outcome != SyncOutcome::TimedOut) {
      EXPECT_LT(EventLoop::Clock::now() - start, 800ms);  // ended by the failure, not the deadline
    }
    // The client has closed its end in every case.
    EXPECT_TRUE(Run([&] { return raw->closes == 1; }));
  }
}

TEST_F(SyncTest, ServerListensAgainAfterMisbehavingClients) {
  server.SetIdleTimeout(300ms);
  const ByteArray clg = Frame("CLG", StringChecksum(kServerId));
  ByteArray clgAndMore = clg;
  clgAndMore.push_back(0);
  struct Case {
    const char* what;
    ByteArray bytes;
    std::string error;  // the server's report, "" for none
  };
  const std::vector<Case> cases = {
      {"PUT before CLG", Frame("PUT", ByteArray{1, 2}), "Error on data arrival - Unrecognized data received"},
      {"short arrival", ByteArray{'C', 'L', 'G'}, "Error on data arrival - Unrecognized data received"},
      {"lower-case command", Frame("clg", 5), "Error on data arrival - Unrecognized data received"},
      {"frame runs past its length", clgAndMore, ""},
      {"wrong server id", Frame("CLG", StringChecksum("ELSEWHERE")), ""},
      {"cut off mid-frame", ByteArray{'C', 'L', 'G', 0, 0, 0, 4, 1}, ""},
      {"silent", ByteArray(), "Error on idle connection - The peer timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    auto raw = RawClient();
    if (!c.bytes.empty())
      raw->socket.SendData(c.bytes);
    if (std::string(c.what) == "cut off mid-frame") {
      ASSERT_TRUE(Run([&] { return raw->completes == 1; }));
      raw->socket.Close();
    }
    EXPECT_TRUE(Run([&] { return raw->closes == 1 || raw->socket.State() == sckClosed; }, 2s));
    EXPECT_TRUE(Run([&] { return Listening(); }, 2s));
    if (c.error.empty()) {
      EXPECT_TRUE(serverErrors.empty());
    } else {
      ASSERT_EQ(serverErrors.size(), 1u);
      EXPECT_EQ(serverErrors[0].substr(0, c.error.size()), c.error);
    }
    EXPECT_TRUE(Put({7, 7}));  // the next good client is served
    ASSERT_EQ(sinks.size(), 1u);
    EXPECT_EQ(sinks[0], (ByteArray{7, 7}));
  }
}

TEST_F(SyncTest, OneClientAtATimeAndDeclinedConnectionsClosedAtOnce) {
  // A client that connects while another is served waits its turn; it is served once the first has gone.
  auto first = RawClient();
  first->socket.SendData(Frame("CLG", StringChecksum(kServerId)));
  ASSERT_TRUE(Run([&] { return first->received.size() == 11; }));
  LoopTimer later(loop);
  EndFirstClientAfter(later, 300ms, [&] { first->socket.Close(); });
  EXPECT_TRUE(Put({1}));
  EXPECT_TRUE(FirstClientGone());
  ASSERT_EQ(sinks.size(), 1u);
  client.Listeners().OnProgress = nullptr;

  acceptConnections = false;
  Clear();
  const int before = requests;
  const auto start = EventLoop::Clock::now();
  EXPECT_FALSE(Put({2}));
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::HandshakeFailed);
  EXPECT_LT(EventLoop::Clock::now() - start, 2s);  // not left hanging until the idle timeout
  EXPECT_EQ(requests, before + 1);
  EXPECT_TRUE(sinks.empty());
  EXPECT_TRUE(Listening());
  EXPECT_TRUE(serverErrors.empty());
}

TEST_F(SyncTest, ConnectionWithoutChallengeIsDroppedAtTheHandshakeDeadline) {
  server.SetHandshakeTimeout(300ms);
  // A silent connection never holds the exchange: the client behind it is served at once, and the silent
  // one is dropped at the handshake deadline.
  auto silent = RawClient();
  const auto start = EventLoop::Clock::now();
  EXPECT_TRUE(Put({4, 2}));
  EXPECT_LT(EventLoop::Clock::now() - start, 250ms);
  EXPECT_TRUE(Run([&] { return silent->closes == 1; }));
  EXPECT_GE(EventLoop::Clock::now() - start, 250ms);
  ASSERT_EQ(serverErrors.size(), 1u);
  EXPECT_EQ(serverErrors[0], "Error on idle connection - The peer sent no challenge within 0.3 s");
  ASSERT_EQ(sinks.size(), 1u);

  // Once the challenge is accepted only the idle timeout counts.
  Clear();
  auto known = RawClient();
  known->socket.SendData(Frame("CLG", StringChecksum(kServerId)));
  ASSERT_TRUE(Run([&] { return known->received.size() == 11; }));
  Run([] { return false; }, 600ms);
  EXPECT_EQ(known->closes, 0);
  EXPECT_TRUE(serverErrors.empty());
  EXPECT_THROW(server.SetHandshakeTimeout(0ms), Error);
}

TEST_F(SyncTest, AConnectionClosedAtOnceIsARefusedHandshakeEvenWhenBothArriveTogether) {
  ClosingListener declining;
  for (int i = 0; i < 5; ++i) {
    declining.CloseNextConnection(loop);
    EXPECT_FALSE(client.SendTo({1}, "127.0.0.1", declining.Port(), kClientId, kServerId));
    EXPECT_EQ(client.LastOutcome(), SyncOutcome::HandshakeFailed) << "put " << i;
    declining.CloseNextConnection(loop);
    EXPECT_TRUE(client.GetFrom("127.0.0.1", declining.Port(), kClientId, kServerId).empty());
    EXPECT_EQ(client.LastOutcome(), SyncOutcome::HandshakeFailed) << "get " << i;
  }
  EXPECT_EQ(declining.Closed(), 10);
}

TEST_F(SyncTest, AFrameWhileTheReplyIsGoingOutIsAnOverrun) {
  // A client that sends GET after GET without waiting for the reply would have the server queue a copy of
  // the source for each: the second GET, arriving while the first reply is still going out, ends it.
  source.resize(16 << 20);
  std::mt19937 random(7);
  for (auto& b : source)
    b = static_cast<std::uint8_t>(random());
  auto raw = RawClient();
  raw->socket.SendData(Frame("CLG", StringChecksum(kServerId)));
  ASSERT_TRUE(Run([&] { return raw->received.size() == 11; }));
  raw->socket.SendData(Frame("GET"));
  bool again = false;
  raw->onData = [&] {
    if (!again && raw->received.size() > 11) {
      again = true;
      raw->socket.SendData(Frame("GET"));
    }
  };
  ASSERT_TRUE(Run([&] { return raw->closes == 1; }));
  EXPECT_LT(raw->received.size(), 11 + source.size());
  EXPECT_TRUE(Run([&] { return Listening(); }));
  // The next client is served as usual.
  source = {1, 2, 3};
  EXPECT_EQ(Get(), source);
}

TEST_F(SyncTest, StartListeningAgainDropsTheConnectionAndTakesTheNewIdentities) {
  auto raw = RawClient();
  server.StartListening(0, "STORE-7", "HQ-7");
  EXPECT_TRUE(Listening());
  EXPECT_TRUE(Run([&] { return raw->closes == 1; }));
  const std::int32_t newPort = server.LocalPort();
  EXPECT_FALSE(client.SendTo({1}, "127.0.0.1", newPort, kClientId, kServerId));
  EXPECT_TRUE(Run([&] { return Listening(); }));
  EXPECT_TRUE(client.SendTo({5}, "127.0.0.1", newPort, "STORE-7", "HQ-7"));
  ASSERT_EQ(sinks.size(), 1u);

  server.StopListening();
  EXPECT_EQ(server.State(), enSyncState_Idle);
  EXPECT_EQ(server.SocketState(), sckClosed);
  EXPECT_FALSE(client.SendTo({5}, "127.0.0.1", newPort, "STORE-7", "HQ-7"));
}

TEST_F(SyncTest, StartListeningWithAnInvalidIdentityChangesNothing) {
  // Either identifier invalid (not UTF-8): the call is reported and the listener goes on as it was, with
  // both of its identities.
  for (const auto& [clientId, serverId] : {std::pair<std::string, std::string>{"STORE-7", "HQ-\xFF"},
                                           std::pair<std::string, std::string>{"STORE-\xC0", "HQ-7"}}) {
    Clear();
    server.StartListening(0, clientId, serverId);
    ASSERT_EQ(serverErrors.size(), 1u);
    EXPECT_EQ(serverErrors[0].rfind("Error starting listening - ", 0), 0u) << serverErrors[0];
    EXPECT_TRUE(Listening());
    EXPECT_EQ(server.LocalPort(), port);
    EXPECT_TRUE(Put({3})) << (clientErrors.empty() ? "" : clientErrors[0]);
    ASSERT_EQ(sinks.size(), 1u);
  }
}

TEST_F(SyncTest, FailedPutIsReportedAndTheConnectionDropped) {
  // A handshaken raw client sends a payload that does not decompress.
  auto raw = RawClient();
  raw->socket.SendData(Frame("CLG", StringChecksum(kServerId)));
  ASSERT_TRUE(Run([&] { return raw->received.size() == 11; }));
  raw->socket.SendData(Frame("PUT", ByteArray{0xEE, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(Run([&] { return raw->closes == 1; }, 2s));
  EXPECT_TRUE(Listening());
  ASSERT_EQ(serverErrors.size(), 1u);
  EXPECT_EQ(serverErrors[0].rfind("Error on data arrival - ", 0), 0u);
  EXPECT_TRUE(sinks.empty());
  EXPECT_TRUE(Put({3}));
}

// A put's payload is decompressed while it arrives, yet the host gets the whole array only once the whole
// frame is in, and a payload that turns out damaged at its very end delivers nothing.
TEST_F(SyncTest, PutArrivingInPiecesIsDeliveredWholeAfterItsLastPiece) {
  const ByteArray data = TextData(600000);
  const ByteArray good = Compressed(data);
  ByteArray badChecksum = good;
  badChecksum.back() ^= 0x40;
  const ByteArray cut(good.begin(), good.end() - 20);
  struct Case {
    const char* what;
    ByteArray payload;
    std::string error;  // "" for a delivered put
  };
  const std::vector<Case> cases = {
      {"good", good, ""},
      {"wrong checksum", badChecksum, "Error on data arrival - Crc error"},
      {"frame cut inside the payload", cut, "Error on data arrival - Unexpected end of zip file"},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    sinks.clear();
    auto raw = RawClient();
    raw->socket.SendData(Frame("CLG", StringChecksum(kServerId)));
    ASSERT_TRUE(Run([&] { return raw->received.size() == 11; }));
    const ByteArray frame = Frame("PUT", c.payload);
    // Five pieces, the first holding at least the whole header (as a new frame must).
    const std::size_t step = std::max<std::size_t>(frame.size() / 5 + 1, kFrameHeaderSize);
    for (std::size_t at = 0; at < frame.size(); at += step) {
      raw->socket.SendData(
          ByteArray(frame.begin() + static_cast<std::ptrdiff_t>(at),
                    frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + step))));
      const int completes = raw->completes;
      ASSERT_TRUE(Run([&] { return raw->completes > completes; }));
      if (at + step < frame.size()) {
        Run([] { return false; }, 30ms);  // let the server take the piece
        EXPECT_TRUE(sinks.empty());
        EXPECT_TRUE(serverErrors.empty());
      }
    }
    EXPECT_TRUE(Run([&] { return raw->closes == 1; }, 2s));
    EXPECT_TRUE(Run([&] { return Listening(); }, 2s));
    if (c.error.empty()) {
      ASSERT_EQ(sinks.size(), 1u);
      EXPECT_EQ(sinks[0], c.payload.empty() ? ByteArray() : data);
      EXPECT_TRUE(serverErrors.empty());
    } else {
      EXPECT_TRUE(sinks.empty());
      EXPECT_EQ(serverErrors, std::vector<std::string>{c.error});
    }
  }
}

TEST_F(SyncTest, PutWhoseSinkFailsIsAFailureForTheClient) {
  server.Listeners().OnSink = [](ByteArray&) { throw Error(75, "host", "No space left on device"); };
  EXPECT_FALSE(Put(TextData(70000)));
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::NotTaken);
  EXPECT_EQ(clientErrors, std::vector<std::string>{"Error sending data - The server did not take the data: "
                                                   "it reset the connection"});
  EXPECT_EQ(serverErrors, std::vector<std::string>{"Error on data arrival - No space left on device"});
  // The server serves on, and a put it takes is a success again.
  server.Listeners().OnSink = [this](ByteArray& data) { sinks.push_back(data); };
  EXPECT_TRUE(Put({1, 2}));
  EXPECT_EQ(sinks.size(), 1u);
}

TEST_F(SyncTest, PutFollowedAtOnceByTheClientsCloseIsDeliveredOnce) {
  const ByteArray data = TextData(50000);
  auto raw = RawClient();
  raw->socket.SendData(Frame("CLG", StringChecksum(kServerId)));
  ASSERT_TRUE(Run([&] { return raw->received.size() == 11; }));
  raw->socket.SendData(Frame("PUT", Compressed(data)));
  raw->onData = nullptr;
  // Close as soon as the frame is out; the server may see the close while it handles the frame.
  SocketControl::Listener l;
  l.SendComplete = [&] { raw->socket.Close(); };
  raw->socket.SetListener(l);
  ASSERT_TRUE(Run([&] { return sinks.size() == 1 && Listening(); }));
  loop.PumpOnce();
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0], data);
  EXPECT_TRUE(serverErrors.empty());
}

TEST_F(SyncTest, DecompressionOfReceivedDataIsCapped) {
  CompressOptions small;
  small.maxOutputSize = 1000;
  server.SetCompression(small);
  EXPECT_TRUE(Put(TextData(1000)));
  ASSERT_EQ(sinks.size(), 1u);
  // Over the cap: the server reports it and resets the connection, so the client knows it was not taken.
  EXPECT_FALSE(Put(TextData(1001)));
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::NotTaken);
  EXPECT_EQ(clientErrors, std::vector<std::string>{"Error sending data - The server did not take the data: "
                                                   "it reset the connection"});
  EXPECT_EQ(sinks.size(), 1u);
  EXPECT_EQ(serverErrors, std::vector<std::string>{"Error on data arrival - Out of memory"});
  EXPECT_TRUE(Listening());
  clientErrors.clear();

  client.SetCompression(small);
  source = TextData(1001);
  EXPECT_TRUE(Get().empty());
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::Failed);
  EXPECT_EQ(clientErrors, std::vector<std::string>{"Error on data arrival - Out of memory"});
}

TEST_F(SyncTest, ReplyFollowedAtOnceByTheServersCloseIsKept) {
  // A raw server answers the GET and closes as soon as the reply is out, so the client may see the reply
  // and the close in one pass of the loop. Repeated, because the two may also come in separate passes.
  const std::int32_t goodCheck = StringChecksum(kClientId);
  const ByteArray data = TextData(3000);
  const ByteArray ret = Frame("RET", Compressed(data));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Clear();
    RawPeer* peer = nullptr;
    auto raw = RawServer([&](const ByteArray& in) {
      if (in.size() == 11)
        return Frame("RSP", goodCheck);
      if (in.size() == 18)
        peer->onSendComplete = [peer] { peer->socket.Close(); };
      return in.size() == 18 ? ret : ByteArray();
    });
    peer = raw.get();
    EXPECT_EQ(client.GetFrom("127.0.0.1", raw->socket.LocalPort(), kClientId, kServerId), data);
    EXPECT_EQ(client.LastOutcome(), SyncOutcome::Ok);
    EXPECT_EQ(client.State(), enSyncState_Idle);
    EXPECT_TRUE(clientErrors.empty());
    ASSERT_FALSE(clientProgress.empty());
    const auto n = static_cast<std::int32_t>(ret.size()) - 7;
    EXPECT_EQ(clientProgress.back(), Progress(n, n, std::to_string(n) + " bytes received "));
  }
}

TEST_F(SyncTest, BytesPastACompletePutDropTheConnectionAndTheDataArrivesOnce) {
  // While the server decompresses a complete PUT, the client sends a second copy of the frame's payload: it
  // runs past the frame, so it is an overrun and must not be taken for another PUT.
  const ByteArray data = TextData(20000);
  const ByteArray packed = Compressed(data);
  auto raw = RawClient();
  raw->socket.SendData(Frame("CLG", StringChecksum(kServerId)));
  ASSERT_TRUE(Run([&] { return raw->received.size() == 11; }));
  bool sentMore = false;
  server.Listeners().OnProgress = [&](std::int32_t a, std::int32_t b, std::string& text) {
    serverProgress.emplace_back(a, b, text);
    if (text == "Decompressing..." && !sentMore) {
      sentMore = true;
      raw->socket.SendData(packed);
    }
  };
  raw->socket.SendData(Frame("PUT", packed));
  EXPECT_TRUE(Run([&] { return raw->closes == 1; }));
  EXPECT_TRUE(Run([&] { return Listening(); }));
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0], data);
  EXPECT_TRUE(serverErrors.empty());
  server.Listeners().OnProgress = nullptr;
  EXPECT_TRUE(Put({4, 5}));
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_EQ(sinks[1], (ByteArray{4, 5}));
}

TEST_F(SyncTest, HostMayRestartOrStopTheServerWhileAGetIsHandled) {
  struct Case {
    const char* what;
    bool inSource;  // else in the "Compressing..." progress event
    bool stop;      // StopListening, else StartListening again
  };
  const std::vector<Case> cases = {
      {"StartListening in OnSource", true, false},
      {"StopListening in OnSource", true, true},
      {"StartListening on Compressing...", false, false},
      {"StopListening on Compressing...", false, true},
  };
  source = TextData(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    bool acted = false;
    auto act = [&] {
      if (acted)
        return;
      acted = true;
      if (c.stop)
        server.StopListening();
      else
        server.StartListening(port, kClientId, kServerId);
    };
    auto& e = server.Listeners();
    e.OnSource = [&](ByteArray& data) {
      data = source;
      if (c.inSource)
        act();
    };
    e.OnProgress = [&](std::int32_t, std::int32_t, std::string& text) {
      if (!c.inSource && text == "Compressing...")
        act();
    };
    EXPECT_TRUE(Get().empty());  // the server dropped the connection instead of answering
    EXPECT_TRUE(acted);
    EXPECT_TRUE(serverErrors.empty());
    if (c.stop) {
      EXPECT_EQ(server.State(), enSyncState_Idle);
      EXPECT_EQ(server.SocketState(), sckClosed);
      server.StartListening(port, kClientId, kServerId);
    }
    ASSERT_TRUE(Listening());
    acted = true;
    EXPECT_EQ(Get(), source);  // the next client is served
    EXPECT_TRUE(Run([&] { return Listening(); }));
  }
}

TEST_F(SyncTest, TheLongestIdleTimeoutsWork) {
  // The deadlines saturate instead of overflowing into the past (which ended every wait at once).
  client.SetIdleTimeout(std::chrono::milliseconds::max());
  server.SetIdleTimeout(std::chrono::milliseconds::max());
  source = TextData(5000);
  EXPECT_TRUE(Put({1, 2}));
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::Ok);
  ASSERT_TRUE(Run([&] { return Listening(); }));
  EXPECT_EQ(Get(), source);
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::Ok);
  EXPECT_FALSE(client.SendTo({1}, "127.0.0.1", 1, kClientId, kServerId));
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::ConnectFailed);
  EXPECT_EQ(clientErrors, std::vector<std::string>{"Connection refused"});
  EXPECT_TRUE(serverErrors.empty());
}

TEST(SyncDeadlineTest, DeadlinesSaturate) {
  using Clock = EventLoop::Clock;
  using std::chrono::milliseconds;
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(sync::DeadlineAfter(now, milliseconds(1500)), now + milliseconds(1500));
  EXPECT_EQ(sync::DeadlineAfter(now, milliseconds::max()), Clock::time_point::max());
  EXPECT_EQ(sync::DeadlineAfter(Clock::time_point::max() - milliseconds(1), milliseconds(2)),
            Clock::time_point::max());
  EXPECT_EQ(sync::ClockDuration(milliseconds(7)), milliseconds(7));
  EXPECT_EQ(sync::ClockDuration(milliseconds::max()), Clock::duration::max());
}

}  // namespace
}  // namespace swmail
