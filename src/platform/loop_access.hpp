// The Asio context behind an EventLoop, for the platform layer's own objects.
#pragma once

#include <asio/io_context.hpp>

#include "swmail/event_loop.hpp"

namespace swmail::platform {

struct LoopAccess {
  static asio::io_context& Context(EventLoop& loop);
};

}  // namespace swmail::platform
