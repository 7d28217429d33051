// A sync server on its own thread and loop, as the other installation would run it, for the sync
// benchmarks: it takes every connection, counts what it receives and hands out a source when given one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "swmail/sync_server.hpp"
#include "swmail/tls.hpp"

namespace swmail::bench {

constexpr const char* kClientId = "STORE-BENCH";
constexpr const char* kServerId = "HQ-BENCH";

class SyncServerThread {
 public:
  /// Listens in clear on a free port; with `tls`, also with TLS on another. Gets are answered with
  /// `*source` (when given).
  explicit SyncServerThread(const ByteArray* source, std::optional<TlsServerSettings> tls = std::nullopt)
      : source_(source), tls_(std::move(tls)) {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return started_; });
  }
  ~SyncServerThread() {
    stop_ = true;
    thread_.join();
  }
  SyncServerThread(const SyncServerThread&) = delete;
  SyncServerThread& operator=(const SyncServerThread&) = delete;

  std::int32_t Port() const { return clearPort_; }
  std::int32_t TlsPort() const { return tlsPort_; }
  /// Bytes of all puts received so far, and the size of the last one.
  std::size_t Received() const { return received_; }
  std::size_t LastSinkSize() const { return lastSink_; }

 private:
  void Run() {
    using namespace std::chrono_literals;
    EventLoop loop;
    CSyncServer server(loop);
    server.Listeners().OnConnectRequest = [](bool& accept) { accept = true; };
    server.Listeners().OnSink = [this](ByteArray& data) {
      lastSink_ = data.size();
      received_ += data.size();
    };
    if (source_ != nullptr)
      server.Listeners().OnSource = [this](ByteArray& data) { data = *source_; };
    server.Listeners().OnError = [](const std::string& text) {
      std::fprintf(stderr, "server: %s\n", text.c_str());
    };
    if (tls_)
      server.SetTls(*tls_);
    server.StartListening(0, kClientId, kServerId);
    {
      std::lock_guard lock(mutex_);
      clearPort_ = server.LocalPort();
      if (tls_)
        tlsPort_ = server.TlsLocalPort();
      started_ = true;
    }
    ready_.notify_all();
    while (!stop_)
      loop.RunOneUntil(EventLoop::Clock::now() + 20ms);
  }

  const ByteArray* source_;
  std::optional<TlsServerSettings> tls_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::int32_t clearPort_ = 0, tlsPort_ = 0;
  std::atomic<std::size_t> received_{0}, lastSink_{0};
};

}  // namespace swmail::bench
