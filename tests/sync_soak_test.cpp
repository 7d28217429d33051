// A bounded soak of the sync transport: a server on its own thread and loop, about 300 puts and gets of
// random sizes up to 4 MiB from a client on the test's thread, with misbehaving raw clients injected between
// them. Prints the exchanges completed, the arrays lost or altered and the longest time the server was not
// listening.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "support/loopback.hpp"
#include "support/sync_peer.hpp"
#include "swmail/shared_utilities.hpp"
#include "swmail/socket_control.hpp"
#include "swmail/sync_client.hpp"
#include "swmail/sync_server.hpp"
#include "sync/sync_frame.hpp"

namespace swmail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kClientId = "STORE-SOAK";
constexpr const char* kServerId = "HQ-SOAK";
constexpr int kExchanges = 300;
constexpr std::size_t kMaxSize = 4u << 20;
constexpr auto kServerIdle = 400ms;

// The server side: its own thread, loop and records, shared with the test's thread under a lock.
class ServerThread {
 public:
  ServerThread() {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return port_ != 0 || failed_; });
  }
  ~ServerThread() {
    stop_ = true;
    thread_.join();
  }

  std::int32_t Port() const { return port_; }
  void SetSource(ByteArray data) {
    std::lock_guard lock(mutex_);
    source_ = std::move(data);
  }
  std::optional<ByteArray> TakeSink() {
    std::lock_guard lock(mutex_);
    if (sinks_.empty())
      return std::nullopt;
    ByteArray data = std::move(sinks_.front());
    sinks_.pop_front();
    return data;
  }
  bool WaitListening(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return listening_; });
  }
  Clock::duration LongestDeaf() const {
    std::lock_guard lock(mutex_);
    return longestDeaf_;
  }
  std::size_t Errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  void Run() {
    EventLoop loop;
    CSyncServer server(loop);
    server.SetIdleTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kServerIdle));
    auto& e = server.Listeners();
    e.OnConnectRequest = [](bool& accept) { accept = true; };
    e.OnSink = [this](ByteArray& data) {
      std::lock_guard lock(mutex_);
      sinks_.push_back(std::move(data));
    };
    e.OnSource = [this](ByteArray& data) {
      std::lock_guard lock(mutex_);
      data = source_;
    };
    e.OnError = [this](const std::string&) {
      std::lock_guard lock(mutex_);
      ++errors_;
    };
    server.StartListening(0, kClientId, kServerId);
    {
      std::lock_guard lock(mutex_);
      port_ = server.LocalPort();
      failed_ = server.State() != enSyncState_Listening;
      listening_ = !failed_;
    }
    changed_.notify_all();
    Clock::time_point deafSince{};
    while (!stop_) {
      loop.RunOneUntil(Clock::now() + 20ms);
      // States change only inside handlers, so looking after each one catches every change.
      const bool now = server.SocketState() == sckListening;
      std::lock_guard lock(mutex_);
      if (now == listening_)
        continue;
      listening_ = now;
      if (!now) {
        deafSince = Clock::now();
      } else {
        longestDeaf_ = std::max(longestDeaf_, Clock::now() - deafSince);
        changed_.notify_all();
      }
    }
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int32_t port_ = 0;
  bool failed_ = false;
  bool listening_ = false;
  ByteArray source_;
  std::deque<ByteArray> sinks_;
  Clock::duration longestDeaf_{};
  std::size_t errors_ = 0;
};

ByteArray RandomData(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0, 1);
  const double u = unit(rng);
  ByteArray data(static_cast<std::size_t>(u * u * kMaxSize));
  // Runs of random bytes and repeated ones, so that compression has something to do on both.
  std::size_t i = 0;
  while (i < data.size()) {
    const std::size_t run = std::min<std::size_t>(data.size() - i, 1 + rng() % 4096);
    const bool repeat = rng() % 2 == 0;
    const auto value = static_cast<std::uint8_t>(rng());
    for (std::size_t k = 0; k < run; ++k)
      data[i + k] = repeat ? value : static_cast<std::uint8_t>(rng());
    i += run;
  }
  return data;
}

// One misbehaving raw client; returns once the server has ended its connection (or it ended its own).
void Misbehave(EventLoop& loop, std::int32_t port, int kind, std::mt19937_64& rng) {
  test::RawPeer raw(loop);
  raw.socket.Connect("127.0.0.1", port);
  auto until = [&](const std::function<bool()>& done) { return test::RunFor(loop, done); };
  if (!until([&] { return raw.connected || raw.Ended(); }) || raw.Ended())
    return;
  auto handshake = [&] {
    raw.socket.SendData(test::Frame("CLG", StringChecksum(kServerId)));
    return until([&] { return raw.received.size() >= 11 || raw.Ended(); }) && !raw.Ended();
  };
  switch (kind) {
    case 0:  // silent: the server drops it after its idle timeout
      break;
    case 1: {  // garbage instead of a challenge
      ByteArray junk(1 + rng() % 200);
      for (auto& b : junk)
        b = static_cast<std::uint8_t>(rng());
      raw.socket.SendData(junk);
      break;
    }
    case 2: {  // cut off in the middle of a put
      if (!handshake())
        return;
      ByteArray put = test::Frame("PUT", ByteArray(5000, 0x55));
      put.resize(1 + rng() % (put.size() - 1));
      raw.socket.SendData(put);
      until([&] { return raw.completes > 0 || raw.Ended(); });
      raw.socket.Close();
      return;
    }
    default: {  // a put announcing far more than it sends, then silence
      if (!handshake())
        return;
      ByteArray header{'P', 'U', 'T', 0x7F, 0xFF, 0xFF, 0xFF};
      header.resize(header.size() + 65536, 0xAA);
      raw.socket.SendData(header);
      break;
    }
  }
  until([&] { return raw.Ended(); });
}

TEST(SyncSoakTest, ManyExchangesWithMisbehavingClientsBetween) {
  ServerThread server;
  ASSERT_NE(server.Port(), 0);
  EventLoop loop;
  CSyncClient client(loop);
  client.SetIdleTimeout(10s);
  std::vector<std::string> clientErrors;
  client.Listeners().OnError = [&](const std::string& text) { clientErrors.push_back(text); };

  std::mt19937_64 rng(20261222);
  int completed = 0, lostOrAltered = 0, retries = 0, injected = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kExchanges; ++i) {
    if (i % 12 == 6) {
      Misbehave(loop, server.Port(), injected++ % 4, rng);
    }
    ASSERT_TRUE(server.WaitListening(10s)) << "server deaf before exchange " << i;
    const ByteArray data = RandomData(rng);
    const bool put = rng() % 2 == 0;
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 20) << "exchange " << i << " never got through";
      clientErrors.clear();
      bool ok;
      if (put) {
        ok = client.SendTo(data, "127.0.0.1", server.Port(), kClientId, kServerId);
      } else {
        server.SetSource(data);
        const ByteArray got = client.GetFrom("127.0.0.1", server.Port(), kClientId, kServerId);
        ok = client.LastOutcome() == SyncOutcome::Ok;
        if (ok && got != data)
          ++lostOrAltered;
      }
      if (ok)
        break;
      // The server may still be finishing the previous connection: wait for it to listen, then retry.
      ASSERT_EQ(client.LastOutcome(), SyncOutcome::ConnectFailed)
          << (clientErrors.empty() ? "" : clientErrors[0]);
      ++retries;
      ASSERT_TRUE(server.WaitListening(10s));
    }
    if (put) {
      // The server hands the data to its host before it closes the connection, which ended the put.
      const std::optional<ByteArray> got = server.TakeSink();
      if (!got || *got != data)
        ++lostOrAltered;
    }
    ++completed;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double deafMs = std::chrono::duration<double, std::milli>(server.LongestDeaf()).count();
  std::printf(
      "soak: %d exchanges completed in %.1f s, %d arrays lost or altered, %d misbehaving clients, "
      "%d retries, %zu server reports, longest time not listening %.1f ms (idle timeout %lld ms)\n",
      completed, seconds, lostOrAltered, injected, retries, server.Errors(), deafMs,
      static_cast<long long>(kServerIdle.count()));
  EXPECT_EQ(completed, kExchanges);
  EXPECT_EQ(lostOrAltered, 0);
  EXPECT_FALSE(server.TakeSink().has_value());
}

}  // namespace
}  // namespace swmail
