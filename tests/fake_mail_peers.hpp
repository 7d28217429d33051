// Misbehaving peers on loopback for the network mail tests: a server that never answers, a scripted SMTP
// server, and a proxy that cuts or stalls a connection part way. Each binds port 0 on 127.0.0.1, serves one
// connection on its own thread, and ends within a bounded time (or when destroyed).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/loopback.hpp"

namespace swmail::testing {

/// A listening socket on 127.0.0.1 that never accepts: a client connects and then hears nothing.
using SilentServer = test::LoopbackListener;

/// Accepts one connection on a `SilentServer` socket and hands it to `serve` on a thread of its own.
/// `serve` gets the connection and a function that says whether to stop (the deadline has passed or the
/// peer is being destroyed).
class OneConnectionPeer {
 public:
  using Serve = std::function<void(int fd, const std::function<bool()>& stop)>;
  explicit OneConnectionPeer(Serve serve, std::chrono::seconds limit = std::chrono::seconds(30))
      : deadline_(std::chrono::steady_clock::now() + limit) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      const auto stop = [this] { return stopping_ || std::chrono::steady_clock::now() > deadline_; };
      pollfd wait{listener_.Fd(), POLLIN, 0};
      while (!stop()) {
        if (::poll(&wait, 1, 50) > 0) {
          const int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0)
            return;
          serve(fd, stop);
          ::close(fd);
          return;
        }
      }
    });
  }
  ~OneConnectionPeer() {
    stopping_ = true;
    thread_.join();
  }
  OneConnectionPeer(const OneConnectionPeer&) = delete;
  OneConnectionPeer& operator=(const OneConnectionPeer&) = delete;
  int port() const noexcept { return listener_.Port(); }

  /// Waits up to `limit` for `fd` to become readable; true when it did.
  static bool Readable(int fd, const std::function<bool()>& stop) {
    pollfd wait{fd, POLLIN, 0};
    while (!stop()) {
      if (::poll(&wait, 1, 50) > 0)
        return true;
    }
    return false;
  }

 private:
  SilentServer listener_;
  std::atomic<bool> stopping_{false};
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

/// An SMTP server that offers no STARTTLS and no AUTH and refuses every transaction; it records the lines
/// it received.
class PlainSmtpServer {
 public:
  PlainSmtpServer()
      : peer_([this](int fd, const std::function<bool()>& stop) {
          Say(fd, "220 fake.test ESMTP\r\n");
          std::string pending;
          char buffer[4096];
          while (OneConnectionPeer::Readable(fd, stop)) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
              return;
            pending.append(buffer, static_cast<std::size_t>(got));
            for (auto end = pending.find("\r\n"); end != std::string::npos; end = pending.find("\r\n")) {
              const std::string line = pending.substr(0, end);
              pending.erase(0, end + 2);
              {
                std::lock_guard<std::mutex> lock(mutex_);
                received_ += line + "\n";
              }
              if (line.rfind("EHLO", 0) == 0) {
                Say(fd, "250-fake.test\r\n250 8BITMIME\r\n");
              } else if (line.rfind("QUIT", 0) == 0) {
                Say(fd, "221 bye\r\n");
                return;
              } else {
                Say(fd, "554 no transactions here\r\n");
              }
            }
          }
        }) {}
  int port() const noexcept { return peer_.port(); }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  static void Say(int fd, const std::string& text) {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  std::mutex mutex_;
  std::string received_;
  OneConnectionPeer peer_;
};

/// Forwards one connection to a server on 127.0.0.1 `target` port. After `cut_after` bytes from the client
/// it either closes both sides (`stall` false) or stops forwarding but keeps both open (`stall` true) until
/// it is destroyed, as a server that hangs would.
class CuttingProxy {
 public:
  CuttingProxy(int target, std::size_t cut_after, bool stall)
      : peer_([=](int client, const std::function<bool()>& stop) {
          const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(static_cast<std::uint16_t>(target));
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(server);
            return;
          }
          std::size_t forwarded = 0;
          bool cut = false;
          char buffer[16384];
          pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
          while (!stop()) {
            if (cut) {
              if (!stall)
                break;
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              continue;
            }
            if (::poll(both, 2, 50) <= 0)
              continue;
            if (both[1].revents != 0) {
              const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
              if (got <= 0 || ::send(client, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got)
                break;
            }
            if (both[0].revents != 0) {
              const std::size_t room = cut_after - forwarded;
              const ssize_t got = ::recv(client, buffer, std::min(sizeof buffer, room), 0);
              if (got <= 0 || ::send(server, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got)
                break;
              forwarded += static_cast<std::size_t>(got);
              cut = forwarded >= cut_after;
            }
          }
          ::close(server);
        }) {}
  int port() const noexcept { return peer_.port(); }

 private:
  OneConnectionPeer peer_;
};

}  // namespace swmail::testing
