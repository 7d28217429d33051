// The fixture of the sync tests: a CSyncServer and a CSyncClient on one loop, recording the errors, the
// progress and the puts each side raises, and serving `source` to gets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/loopback.hpp"
#include "support/test_data.hpp"
#include "swmail/byte_array.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/sync_client.hpp"
#include "swmail/sync_server.hpp"

namespace swmail::test {

inline constexpr const char* kSyncClientId = "STORE-0042";
inline constexpr const char* kSyncServerId = "HEADOFFICE";

/// The server and the client, wired up in SetUp; a test fixture adds its own connection and source
/// handlers after calling SyncPairTest::SetUp, and listens.
class SyncPairTest : public ::testing::Test {
 protected:
  using Progress = std::tuple<std::int32_t, std::int32_t, std::string>;

  void SetUp() override {
    using namespace std::chrono_literals;
    auto& e = server.Listeners();
    e.OnError = [this](const std::string& text) { serverErrors.push_back(text); };
    e.OnSink = [this](ByteArray& data) { sinks.push_back(data); };
    e.OnProgress = [this](std::int32_t a, std::int32_t b, std::string& text) {
      serverProgress.emplace_back(a, b, text);
    };
    client.Listeners().OnError = [this](const std::string& text) { clientErrors.push_back(text); };
    client.Listeners().OnProgress = [this](std::int32_t a, std::int32_t b, std::string& text) {
      clientProgress.emplace_back(a, b, text);
    };
    client.SetIdleTimeout(5s);
    server.SetIdleTimeout(5s);
  }

  /// A put or a get to `host` on port `to` (0: the port the server listens on).
  bool Put(const ByteArray& data, const std::string& host = "127.0.0.1", std::int32_t to = 0) {
    return client.SendTo(data, host, to ? to : port, kSyncClientId, kSyncServerId);
  }
  ByteArray Get(const std::string& host = "127.0.0.1", std::int32_t from = 0) {
    return client.GetFrom(host, from ? from : port, kSyncClientId, kSyncServerId);
  }
  bool Run(const std::function<bool()>& done,
           std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    return RunFor(loop, done, limit);
  }
  bool Listening() { return server.SocketState() == sckListening && server.State() == enSyncState_Listening; }
  /// Ends the connection of a first client, served now, through `end` once `timer` (the test's own, so
  /// that it goes with the test) has run for `busy`. Until then the client must not be answered, as a
  /// server serves one client at a time: its "Receiving..." progress fails the test. `FirstClientGone`
  /// tells whether the end came.
  void EndFirstClientAfter(LoopTimer& timer, std::chrono::milliseconds busy, std::function<void()> end) {
    firstGone_ = false;
    client.Listeners().OnProgress = [this](std::int32_t, std::int32_t, std::string& text) {
      if (text == "Receiving..." && !firstGone_)
        ADD_FAILURE() << "the second client was answered while the first was served";
    };
    timer.Start(busy, [this, end = std::move(end)] {
      firstGone_ = true;
      end();
    });
  }
  bool FirstClientGone() const { return firstGone_; }
  void Clear() {
    serverErrors.clear();
    clientErrors.clear();
    serverProgress.clear();
    clientProgress.clear();
    sinks.clear();
  }

  EventLoop loop;
  CSyncServer server{loop};
  CSyncClient client{loop};
  std::int32_t port = 0;
  ByteArray source;
  std::vector<std::string> serverErrors, clientErrors;
  std::vector<ByteArray> sinks;
  std::vector<Progress> serverProgress, clientProgress;

 private:
  bool firstGone_ = false;
};

}  // namespace swmail::test
