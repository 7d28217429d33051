// Loopback pieces for the network tests: a raw listening socket, and stepping an event loop with a limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "swmail/event_loop.hpp"

namespace swmail::test {

/// A listening socket on 127.0.0.1 with a port chosen by the system, which accepts nothing by itself: a
/// client connects (the kernel completes the handshake) and then hears nothing until the test acts on `Fd`.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0)
        ::close(fd_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::int32_t Port() const noexcept { return port_; }
  int Fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::int32_t port_ = 0;
};

/// Runs `loop` until `done` is true or `limit` has passed; true when `done` came true.
inline bool RunFor(EventLoop& loop, const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return loop.RunUntil(done, EventLoop::Clock::now() + limit);
}

}  // namespace swmail::test
