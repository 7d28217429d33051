/*
 * Sleeps the calling thread, returning at once for zero or less; DefaultWaiter shares one static
 * instance.
 */
#include "swmail/waiter.hpp"

#include <chrono>
#include <thread>

namespace swmail {

void SystemWaiter::Sleep(std::int32_t milliseconds) {
  if (milliseconds > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

Waiter& DefaultWaiter() {
  static SystemWaiter waiter;
  return waiter;
}

}  // namespace swmail
