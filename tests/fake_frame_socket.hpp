// An in-memory socket for the frame routines: records what is sent and hands out scripted arrivals.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "swmail/sync_frame.hpp"

namespace swmail::testing {

class FakeFrameSocket : public FrameSocket {
 public:
  void SendData(const ByteArray& data) override { sent.push_back(data); }
  void GetData(ByteArray& data) override {
    data = pending;
    pending.clear();
  }
  std::int16_t State() const override { return state; }
  void Close() override {
    state = 0;
    ++closes;
  }
  std::string Name() const override { return "ctlWinsock"; }

  /// Makes `bytes` the next arrival and returns its size, as the arrival notification would report it.
  std::int32_t Arrive(const ByteArray& bytes) {
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    return static_cast<std::int32_t>(pending.size());
  }

  std::vector<ByteArray> sent;
  ByteArray pending;
  std::int16_t state = 7;
  int closes = 0;
};

}  // namespace swmail::testing
