// CSyncServer with several exchanges at once: identified clients take the exchanges, the rest wait in
// turn, connections that say nothing never keep anyone out, and every event describes the connection that
// raised it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <thread>

#include "support/sync_pair.hpp"
#include "support/sync_peer.hpp"
#include "swmail/compress.hpp"
#include "swmail/error.hpp"
#include "swmail/shared_utilities.hpp"
#include "swmail/zip_mem.hpp"

namespace swmail {
namespace {

using namespace std::chrono_literals;
using test::Frame;
using test::RawPeer;

constexpr const char* kClientId = test::kSyncClientId;
constexpr const char* kServerId = test::kSyncServerId;
constexpr std::size_t kRsp = 11;  // the bytes of an "RSP" frame

class SyncExchangesTest : public test::SyncPairTest {
 protected:
  void SetUp() override {
    SyncPairTest::SetUp();
    auto& e = server.Listeners();
    e.OnConnectRequest = [this](bool& accept) {
      ++requests;
      accept = true;
    };
    e.OnConnectionEnded = [this](const std::string& outcome) {
      ended.push_back(outcome);
      const auto info = server.Connection();
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(server.RemotePort(), info->port);
      endedPorts.push_back(info->port);
    };
  }
  void Listen() {
    server.StartListening(0, kClientId, kServerId);
    ASSERT_EQ(server.SocketState(), sckListening);
    port = server.LocalPort();
  }
  std::unique_ptr<RawPeer> Connected() {
    auto raw = std::make_unique<RawPeer>(loop);
    const int before = requests;
    raw->socket.Connect("127.0.0.1", port);
    EXPECT_TRUE(Run([&] { return raw->connected && requests > before; }));
    return raw;
  }
  std::unique_ptr<RawPeer> Identified() {
    auto raw = Connected();
    raw->socket.SendData(Frame("CLG", StringChecksum(kServerId)));
    return raw;
  }
  // Runs the loop for `time` whatever happens.
  void Idle(std::chrono::milliseconds time) {
    Run([] { return false; }, time);
  }

  int requests = 0;
  std::vector<std::string> ended;
  std::vector<std::int32_t> endedPorts;
};

ByteArray Compressed(ByteArray data) {
  CompressBytes(data, enZipMemType_Zip);
  return data;
}

TEST_F(SyncExchangesTest, ExchangesSideBySideUpToMaxConnectionsAndTheRestInTurn) {
  server.SetMaxConnections(3);
  std::map<std::int32_t, ByteArray> sunkByPort;
  server.Listeners().OnSink = [&](ByteArray& data) {
    ASSERT_TRUE(server.Connection().has_value());
    EXPECT_EQ(server.Connection()->port, server.RemotePort());
    EXPECT_EQ(server.State(), enSyncState_Authenticated);
    sunkByPort[server.RemotePort()] = data;
  };
  Listen();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 5; ++i)
    peers.push_back(Identified());
  // Three are answered, the fourth and fifth wait for their "RSP".
  ASSERT_TRUE(Run([&] {
    return peers[0]->received.size() == kRsp && peers[1]->received.size() == kRsp &&
           peers[2]->received.size() == kRsp;
  }));
  Idle(200ms);
  EXPECT_TRUE(peers[3]->received.empty());
  EXPECT_TRUE(peers[4]->received.empty());

  // The three puts go in halves, interleaved: each arrives whole and as its own.
  std::vector<ByteArray> data, frames;
  for (int i = 0; i < 3; ++i) {
    data.push_back(test::RandomBytes(300000 + i * 1000, i + 1));
    frames.push_back(Frame("PUT", Compressed(data.back())));
  }
  for (int half = 0; half < 2; ++half) {
    for (int i = 0; i < 3; ++i) {
      const ByteArray& f = frames[i];
      const auto middle = f.begin() + static_cast<std::ptrdiff_t>(f.size() / 2);
      peers[i]->socket.SendData(half == 0 ? ByteArray(f.begin(), middle) : ByteArray(middle, f.end()));
    }
    ASSERT_TRUE(Run([&] {
      return peers[0]->completes >= half + 2 && peers[1]->completes >= half + 2 &&
             peers[2]->completes >= half + 2;
    }));
  }
  ASSERT_TRUE(Run([&] { return peers[0]->closes + peers[1]->closes + peers[2]->closes == 3; }));
  ASSERT_EQ(sunkByPort.size(), 3u);
  std::multiset<ByteArray> want(data.begin(), data.end()), got;
  for (auto& [p, bytes] : sunkByPort)
    got.insert(bytes);
  EXPECT_EQ(got, want);
  EXPECT_EQ(ended, (std::vector<std::string>{"", "", ""}));
  for (std::int32_t p : endedPorts)
    EXPECT_EQ(sunkByPort.count(p), 1u);

  // The waiting clients are let in, in the order they came.
  ASSERT_TRUE(Run([&] { return peers[3]->received.size() == kRsp && peers[4]->received.size() == kRsp; }));
  EXPECT_TRUE(serverErrors.empty());
}

TEST_F(SyncExchangesTest, TheDefaultIsOneExchangeAtATimeInTheOrderTheClientsIdentified) {
  EXPECT_EQ(server.MaxConnections(), 1u);
  Listen();
  auto first = Identified();
  ASSERT_TRUE(Run([&] { return first->received.size() == kRsp; }));
  auto second = Identified();
  Idle(50ms);
  auto third = Identified();
  Idle(200ms);
  EXPECT_TRUE(second->received.empty());
  EXPECT_TRUE(third->received.empty());
  first->socket.Close();
  ASSERT_TRUE(Run([&] { return second->received.size() == kRsp; }));
  Idle(100ms);
  EXPECT_TRUE(third->received.empty());
  second->socket.SendData(Frame("PUT", Compressed({1, 2, 3})));
  ASSERT_TRUE(Run([&] { return third->received.size() == kRsp; }));
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0], (ByteArray{1, 2, 3}));
  ASSERT_GE(ended.size(), 2u);
  EXPECT_EQ(ended[0], "closed by the client after the handshake");
  EXPECT_EQ(ended[1], "");
}

TEST_F(SyncExchangesTest, SilentConnectionsNeverKeepAnIdentifiedClientOut) {
  server.SetHandshakeTimeout(10s);
  server.SetMaxHandshakes(8, 8);
  Listen();
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 20; ++i)
    silent.push_back(Connected());
  EXPECT_LE(server.ConnectionCount(), 8u);
  // Each newcomer took the place of the oldest silent one.
  const auto start = EventLoop::Clock::now();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(Put({static_cast<std::uint8_t>(i)})) << i;
  EXPECT_LT(EventLoop::Clock::now() - start, 2s);
  EXPECT_EQ(sinks.size(), 5u);
  std::size_t dropped = 0;
  for (const auto& outcome : ended)
    dropped += outcome == "dropped for a newer connection" ? 1 : 0;
  EXPECT_GE(dropped, 12u);
  EXPECT_THROW(server.SetMaxHandshakes(0, 1), Error);
  EXPECT_THROW(server.SetMaxConnections(0), Error);
}

TEST_F(SyncExchangesTest, OnePeerAddressCannotTakeEveryHandshakePlace) {
  // The per-address bound is met first: a flood from one address only displaces its own connections.
  server.SetHandshakeTimeout(10s);
  server.SetMaxHandshakes(16, 4);
  Listen();
  std::vector<std::unique_ptr<RawPeer>> flood;
  for (int i = 0; i < 12; ++i)
    flood.push_back(Connected());
  EXPECT_EQ(server.ConnectionCount(), 4u);
}

TEST_F(SyncExchangesTest, AnExchangeHasADeadlineOfItsOwnHoweverActiveItsClient) {
  server.SetMaxExchangeTime(400ms);
  Listen();
  auto drip = Identified();
  ASSERT_TRUE(Run([&] { return drip->received.size() == kRsp; }));
  // A put announcing 2^31-1 bytes, then a byte every 50 ms: never idle, never done.
  drip->socket.SendData(ByteArray{'P', 'U', 'T', 0x7F, 0xFF, 0xFF, 0xFF, 0x28});
  LoopTimer tick(loop);
  std::function<void()> again = [&] {
    if (drip->Ended() || drip->socket.State() != sckConnected)
      return;
    drip->socket.SendData(ByteArray{0});
    tick.Start(50ms, again);
  };
  tick.Start(50ms, again);
  const auto start = EventLoop::Clock::now();
  ASSERT_TRUE(Run([&] { return drip->Ended(); }, 3s));
  EXPECT_GE(EventLoop::Clock::now() - start, 300ms);
  EXPECT_TRUE(drip->socket.PeerReset());  // told that nothing was taken
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], "exchange deadline");
  ASSERT_EQ(serverErrors.size(), 1u);
  EXPECT_EQ(serverErrors[0], "Error on idle connection - The exchange took longer than its limit of 0.4 s");
  // The exchange is free again.
  EXPECT_TRUE(Put({9}));
  EXPECT_THROW(server.SetMaxExchangeTime(-1ms), Error);
}

TEST_F(SyncExchangesTest, AFullQueueResetsTheNewcomerAndAClientGivingUpIsSaidSo) {
  server.SetMaxQueued(1);
  server.SetIdleTimeout(400ms);
  Listen();
  // The exchange is held by a client that keeps its put going.
  auto holder = Identified();
  ASSERT_TRUE(Run([&] { return holder->received.size() == kRsp; }));
  holder->socket.SendData(ByteArray{'P', 'U', 'T', 0x00, 0x10, 0x00, 0x00, 0x28});
  LoopTimer tick(loop);
  std::function<void()> keepGoing = [&] {
    holder->socket.SendData(ByteArray{0});
    tick.Start(100ms, keepGoing);
  };
  tick.Start(100ms, keepGoing);
  auto waiting = Identified();
  Idle(100ms);
  auto refused = Identified();
  ASSERT_TRUE(Run([&] { return refused->Ended(); }));
  EXPECT_TRUE(refused->socket.PeerReset());
  waiting->socket.Close();
  ASSERT_TRUE(Run([&] { return ended.size() == 2; }));
  EXPECT_EQ(ended, (std::vector<std::string>{"queue full", "gave up in the queue"}));
  // A queued client is dropped once it has waited for the idle timeout.
  auto patient = Identified();
  ASSERT_TRUE(Run([&] { return patient->Ended(); }, 2s));
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended.back(), "queue timeout");
  EXPECT_FALSE(holder->Ended());
  tick.Cancel();
}

TEST_F(SyncExchangesTest, ADeferredStoreAnswersTheClientOnlyOnceItIsDone) {
  std::vector<std::thread> workers;
  std::string failWith;
  int stored = 0;
  server.Listeners().OnSinkDeferred = [&](ByteArray&& data, std::function<void(const std::string&)> done) {
    workers.emplace_back([&, data = std::move(data), done = std::move(done)] {
      std::this_thread::sleep_for(200ms);
      loop.Post([&, size = data.size(), done] {
        stored += size > 0 ? 1 : 0;
        done(failWith);
      });
    });
  };
  Listen();
  const auto start = EventLoop::Clock::now();
  EXPECT_TRUE(Put(test::RandomBytes(100000, 3)));
  EXPECT_GE(EventLoop::Clock::now() - start, 180ms);
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(ended, std::vector<std::string>{""});

  failWith = "the disk is full";
  EXPECT_FALSE(Put({1, 2}));
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::NotTaken);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1], "store failed");
  EXPECT_EQ(serverErrors, std::vector<std::string>{"Error on data arrival - the disk is full"});
  for (auto& w : workers)
    w.join();
}

TEST_F(SyncExchangesTest, ADeferredStoreFinishingAfterTheServerIsGoneDoesNothing) {
  std::function<void(const std::string&)> later;
  auto gone = std::make_unique<CSyncServer>(loop);
  gone->Listeners().OnConnectRequest = [](bool& accept) { accept = true; };
  gone->Listeners().OnSinkDeferred = [&](ByteArray&&, std::function<void(const std::string&)> done) {
    later = std::move(done);
  };
  gone->StartListening(0, kClientId, kServerId);
  const std::int32_t at = gone->LocalPort();
  client.SetIdleTimeout(300ms);
  EXPECT_FALSE(client.SendTo({1}, "127.0.0.1", at, kClientId, kServerId));
  ASSERT_TRUE(later);
  gone.reset();
  later("");  // nothing to answer any more
}

TEST_F(SyncExchangesTest, ABusyServerRefusesOrTimesOutBeforeTheRequestWentOut) {
  // The exchange held, the queue of one taken: a client that comes now is reset after its challenge (a
  // refusal, said as such), and one that waits in the queue past its own timeout times out; neither sent
  // its request, so the one that timed out may try again as it was.
  server.SetMaxQueued(1);
  Listen();
  auto holder = Identified();
  ASSERT_TRUE(Run([&] { return holder->received.size() == kRsp; }));
  auto waiting = Identified();
  Idle(100ms);
  EXPECT_FALSE(Put({1}));
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::HandshakeFailed);
  EXPECT_FALSE(client.RequestSent());
  ASSERT_FALSE(clientErrors.empty());
  EXPECT_NE(clientErrors.back().find("reset the connection instead of answering the challenge"),
            std::string::npos)
      << clientErrors.back();
  waiting->socket.Close();
  client.SetIdleTimeout(300ms);
  EXPECT_FALSE(Put({2}));
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::TimedOut);
  EXPECT_FALSE(client.RequestSent());
  // Once the exchange is free the same client gets through; its request went out.
  holder->socket.Close();
  EXPECT_TRUE(Put({3}));
  EXPECT_TRUE(client.RequestSent());
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0], ByteArray{3});
}

TEST_F(SyncExchangesTest, APackedSourceServesOneCompressedCopyToEveryGet) {
  const ByteArray content = test::TextData(200000);
  auto packed = std::make_shared<ByteArray>(content);
  CompressBytes(*packed, enZipMemType_Zip);
  int asked = 0;
  server.Listeners().OnSource = [](ByteArray&) { ADD_FAILURE() << "OnSource raised beside OnSourcePacked"; };
  server.Listeners().OnSourcePacked = [&](std::shared_ptr<const ByteArray>& reply) {
    ++asked;
    reply = packed;
  };
  Listen();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Get(), content) << i;
  EXPECT_EQ(asked, 3);
  // The shared copy is left as it was, and the progress is that of any get.
  ByteArray again = content;
  CompressBytes(again, enZipMemType_Zip);
  EXPECT_EQ(*packed, again);
  EXPECT_TRUE(std::find_if(serverProgress.begin(), serverProgress.end(), [](const Progress& p) {
                return std::get<2>(p) == "Compressing...";
              }) != serverProgress.end());
  // Left null: an empty reply.
  packed.reset();
  EXPECT_TRUE(Get().empty());
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::Ok);
}

// A sink that records what it was given, in the pieces it came in.
struct RecordingSink final : ByteSink {
  void Write(std::span<const std::uint8_t> bytes) override {
    if (failWrites)
      throw Error(75, "test", "the disk is full");
    ++writes;
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  ByteArray bytes_;
  int writes = 0;
  bool failWrites = false;
};

// A large put goes as several frames made side by side; the server decodes them side by side and delivers
// the data whole, into a streamed sink as into an array, whether the client held it or read it by position.
TEST_F(SyncExchangesTest, ALargePutOfSeveralFramesArrivesWhole) {
  std::vector<std::shared_ptr<RecordingSink>> streamed;
  Listen();
  const ByteArray big = test::TextData((13 << 20) + 4321);
  std::atomic<int> reads{0};
  const CSyncClient::ReadAt read = [&](std::uint64_t offset, std::span<std::uint8_t> into) {
    ++reads;
    std::copy_n(big.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
  };
  const auto sendFrom = [&] {
    return client.SendFrom(big.size(), read, "127.0.0.1", port, test::kSyncClientId, test::kSyncServerId);
  };
  EXPECT_TRUE(Put(big));
  EXPECT_TRUE(sendFrom());
  EXPECT_GT(reads.load(), 2);  // by pieces
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_TRUE(sinks[0] == big);
  EXPECT_TRUE(sinks[1] == big);

  auto& e = server.Listeners();
  e.OnSinkStream = [&](std::shared_ptr<ByteSink>& sink) {
    streamed.push_back(std::make_shared<RecordingSink>());
    sink = streamed.back();
  };
  e.OnSinkStreamEnd = [&](std::shared_ptr<ByteSink>&, bool complete,
                          std::function<void(const std::string&)> done) {
    EXPECT_TRUE(complete);
    loop.Post([done] { done(""); });
  };
  EXPECT_TRUE(sendFrom());
  ASSERT_EQ(streamed.size(), 1u);
  EXPECT_TRUE(streamed[0]->bytes_ == big);
  EXPECT_TRUE(serverErrors.empty());
  EXPECT_TRUE(clientErrors.empty());

  // A reader that fails fails the put, and nothing is stored.
  const CSyncClient::ReadAt failing = [](std::uint64_t offset, std::span<std::uint8_t>) {
    if (offset > 0)
      throw Error(kErrPathAccess, "test", "the file shrank");
  };
  EXPECT_FALSE(
      client.SendFrom(big.size(), failing, "127.0.0.1", port, test::kSyncClientId, test::kSyncServerId));
  ASSERT_FALSE(clientErrors.empty());
  EXPECT_NE(clientErrors.back().find("the file shrank"), std::string::npos);
  EXPECT_EQ(streamed.size(), 1u);
}

TEST_F(SyncExchangesTest, AStreamedPutIsWrittenAsItIsDecodedAndDroppedWhenItFails) {
  std::vector<std::shared_ptr<RecordingSink>> opened;
  std::vector<std::pair<std::shared_ptr<RecordingSink>, bool>> endings;
  bool failWrites = false;
  auto& e = server.Listeners();
  e.OnSink = [](ByteArray&) { ADD_FAILURE() << "OnSink raised beside OnSinkStream"; };
  e.OnSinkStream = [&](std::shared_ptr<ByteSink>& sink) {
    auto s = std::make_shared<RecordingSink>();
    s->failWrites = failWrites;
    opened.push_back(s);
    sink = s;
  };
  e.OnSinkStreamEnd = [&](std::shared_ptr<ByteSink>& sink, bool complete,
                          std::function<void(const std::string&)> done) {
    endings.emplace_back(std::static_pointer_cast<RecordingSink>(sink), complete);
    if (complete)
      loop.Post([done] { done(""); });
  };
  Listen();
  // A put of several MiB comes in many writes, and only once complete is it handed on to be stored.
  const ByteArray big = test::RandomBytes(3 << 20, 5);
  EXPECT_TRUE(Put(big));
  ASSERT_EQ(endings.size(), 1u);
  EXPECT_TRUE(endings[0].second);
  EXPECT_EQ(endings[0].first->bytes_, big);
  EXPECT_GT(endings[0].first->writes, 1);
  EXPECT_TRUE(Put({}));  // an empty put is a complete, empty stream
  ASSERT_EQ(endings.size(), 2u);
  EXPECT_TRUE(endings[1].second);
  EXPECT_TRUE(endings[1].first->bytes_.empty());

  // Damaged at its very end, cut off half-way, or refused by the sink: handed back as not complete.
  ByteArray damaged = Frame("PUT", [&] {
    ByteArray packed = big;
    CompressBytes(packed, enZipMemType_Zip);
    packed.back() ^= 0x40;
    return packed;
  }());
  auto raw = Identified();
  ASSERT_TRUE(Run([&] { return raw->received.size() == kRsp; }));
  raw->socket.SendData(damaged);
  ASSERT_TRUE(Run([&] { return raw->Ended(); }));
  ASSERT_EQ(endings.size(), 3u);
  EXPECT_FALSE(endings[2].second);

  auto cut = Identified();
  ASSERT_TRUE(Run([&] { return cut->received.size() == kRsp; }));
  cut->socket.SendData(ByteArray(damaged.begin(), damaged.begin() + 100000));
  ASSERT_TRUE(Run([&] { return cut->completes == 2; }));
  cut->socket.Close();
  ASSERT_TRUE(Run([&] { return endings.size() == 4; }));
  EXPECT_FALSE(endings[3].second);
  EXPECT_EQ(ended.back(), "closed by the client during the put");

  failWrites = true;
  EXPECT_FALSE(Put(big));
  EXPECT_EQ(client.LastOutcome(), SyncOutcome::NotTaken);
  ASSERT_EQ(endings.size(), 5u);
  EXPECT_FALSE(endings[4].second);
  EXPECT_EQ(ended.back(), "store failed");
  EXPECT_EQ(opened.size(), endings.size());  // every sink given is handed back once
}

TEST_F(SyncExchangesTest, ABalancersProxyHeaderGivesTheStoresAddressAndOnlyFromTheBalancer) {
  std::vector<std::string> asked;
  bool accept = true;
  server.Listeners().OnConnectRequest = [&](bool& ok) {
    ++requests;
    asked.push_back(server.RemoteHostIP() + ":" + std::to_string(server.RemotePort()));
    ok = accept;
  };
  std::vector<std::string> sunkFrom;
  server.Listeners().OnSink = [&](ByteArray& data) {
    sinks.push_back(data);
    sunkFrom.push_back(server.RemoteHostIP() + ":" + std::to_string(server.RemotePort()));
  };
  server.SetProxyFrom([](const std::string& address) { return address == "127.0.0.1"; });
  Listen();
  const auto header = [](const std::string& text) { return ByteArray(text.begin(), text.end()); };
  const ByteArray clg = Frame("CLG", StringChecksum(kServerId));
  // The header and the challenge in one arrival, then the put.
  auto store = std::make_unique<RawPeer>(loop);
  store->socket.Connect("127.0.0.1", port);
  ASSERT_TRUE(Run([&] { return store->connected; }));
  ByteArray first = header("PROXY TCP4 192.0.2.7 10.0.0.1 50312 7500\r\n");
  first.insert(first.end(), clg.begin(), clg.end());
  store->socket.SendData(first);
  ASSERT_TRUE(Run([&] { return store->received.size() == kRsp; }));
  ByteArray packed = {4, 5, 6};
  CompressBytes(packed, enZipMemType_Zip);
  store->socket.SendData(Frame("PUT", packed));
  ASSERT_TRUE(Run([&] { return store->closes == 1; }));
  EXPECT_EQ(asked, std::vector<std::string>{"192.0.2.7:50312"});
  EXPECT_EQ(sunkFrom, std::vector<std::string>{"192.0.2.7:50312"});
  ASSERT_EQ(endedPorts.size(), 1u);
  EXPECT_EQ(endedPorts[0], 50312);

  // Declined by the address the header gives: closed at once, as any declined connection.
  accept = false;
  ended.clear();
  auto declined = std::make_unique<RawPeer>(loop);
  declined->socket.Connect("127.0.0.1", port);
  ASSERT_TRUE(Run([&] { return declined->connected; }));
  declined->socket.SendData(header("PROXY TCP4 203.0.113.9 10.0.0.1 1234 7500\r\n"));
  ASSERT_TRUE(Run([&] { return declined->Ended(); }));
  EXPECT_EQ(asked.back(), "203.0.113.9:1234");
  // A malformed header drops the connection.
  accept = true;
  auto malformed = std::make_unique<RawPeer>(loop);
  malformed->socket.Connect("127.0.0.1", port);
  ASSERT_TRUE(Run([&] { return malformed->connected; }));
  malformed->socket.SendData(header("PROXY TCP4 nowhere\r\n"));
  ASSERT_TRUE(Run([&] { return malformed->Ended(); }));
  EXPECT_EQ(ended, std::vector<std::string>{"bad proxy header"});

  // From a peer that is no balancer, a PROXY header is a frame the server refuses.
  server.SetProxyFrom([](const std::string&) { return false; });
  auto forged = Connected();
  forged->socket.SendData(header("PROXY TCP4 10.9.9.9 10.0.0.1 1 7500\r\n"));
  ASSERT_TRUE(Run([&] { return forged->Ended(); }));
  EXPECT_EQ(serverErrors.back(), "Error on data arrival - Unrecognized data received");
  EXPECT_EQ(sinks.size(), 1u);
}

}  // namespace
}  // namespace swmail
