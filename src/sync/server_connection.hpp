// One connection of the sync server: its socket, its deadline timer, the frame being received and where it
// stands (a handshake not yet identified, an identified client waiting for an exchange, or an exchange).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "swmail/event_loop.hpp"
#include "swmail/socket_control.hpp"
#include "swmail/sync_state.hpp"
#include "sync/sync_common.hpp"
#include "sync/sync_frame.hpp"

namespace swmail::sync {

struct ServerConnection {
  using Clock = EventLoop::Clock;
  enum class Stage { Handshake, Queued, Exchange };

  ServerConnection(EventLoop& loop, std::uint64_t connectionId)
      : id(connectionId), socket(loop), timer(loop) {}
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  void Touch() noexcept { lastActivity = Clock::now(); }
  /// Time spent in the queue: so far while queued, else in all.
  Clock::duration Waited() const noexcept {
    return stage == Stage::Queued ? Clock::now() - queuedAt : waited;
  }

  const std::uint64_t id;
  SocketControl socket;
  LoopTimer timer;  // the nearest deadline
  FrameReader reader;
  std::unique_ptr<PayloadUnpacker> unpacking;  // a put's payload, decompressed as it arrives
  std::shared_ptr<ByteSink> streamSink;        // where it goes, when the host streams puts

  Stage stage = Stage::Handshake;
  std::int32_t state = enSyncState_Listening;  // the frames this connection may send next are judged by it
  std::int32_t bytesSent = 0;
  bool frameInHand = false;    // a complete frame is being handled (its events raised, the loop run once)
  bool replyGoingOut = false;  // a "RET" is queued and not all handed to the system yet
  bool storing = false;        // a put is being stored elsewhere; the client is answered when that ends
  bool heard = false;          // any byte has come from the peer
  bool exchanged = false;      // its put was stored or its get answered in full
  bool ended = false;
  bool awaitingProxy = false;  // from a trusted balancer: its PROXY header comes first
  bool declined = false;       // the host declined it (once its PROXY header told who it is)
  ByteArray proxyBytes;        // the header so far
  std::string failure;         // why it is ending, when a handler failed

  std::string address;
  std::int32_t port = 0;
  bool secure = false;
  std::chrono::system_clock::time_point arrived;
  Clock::time_point acceptedAt{};
  Clock::time_point lastActivity{};
  Clock::time_point queuedAt{};
  Clock::time_point exchangeAt{};
  Clock::duration waited{};
};

}  // namespace swmail::sync
