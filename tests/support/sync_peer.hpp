// Raw peers for the sync tests: frames built by hand, and a bare socket driven by the test that records
// what arrives and how the connection ended.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "swmail/byte_array.hpp"
#include "swmail/socket_control.hpp"
#include "swmail/variant.hpp"
#include "sync/sync_frame.hpp"

namespace swmail::test {

/// The bytes of one frame; a frame that cannot be built fails the test.
inline ByteArray Frame(const char* command, const Variant& payload = Empty{}) {
  ByteArray frame;
  EXPECT_TRUE(BuildFrame(command, payload, frame)) << command;
  return frame;
}

/// A raw TCP peer on `loop`: connect or listen with `socket`; a connection request is accepted.
struct RawPeer {
  explicit RawPeer(EventLoop& loop) : socket(loop) {
    SocketControl::Listener l;
    l.ConnectionRequest = [this](std::int32_t id) {
      socket.Close();
      socket.Accept(id);
    };
    l.Connect = [this] { connected = true; };
    l.DataArrival = [this](std::int32_t) {
      ByteArray chunk;
      socket.GetData(chunk);
      received.insert(received.end(), chunk.begin(), chunk.end());
      if (onData)
        onData();
    };
    l.Close = [this] { ++closes; };
    l.Error = [this](std::int16_t, const std::string&, std::int32_t, const std::string&, const std::string&,
                     std::int32_t, bool& cancelDisplay) {
      cancelDisplay = true;
      ++errors;
    };
    l.SendComplete = [this] {
      ++completes;
      if (onSendComplete)
        onSendComplete();
    };
    socket.SetListener(l);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  /// True once the other side closed the connection or it broke.
  bool Ended() const noexcept { return closes > 0 || errors > 0; }

  SocketControl socket;
  ByteArray received;
  bool connected = false;
  int closes = 0, completes = 0, errors = 0;
  std::function<void()> onData, onSendComplete;
};

}  // namespace swmail::test
