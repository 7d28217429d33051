// SWMail: the thread's event loop, and timers and signal watches that run on it.
//
// Every object of the library runs on the thread of one `EventLoop`: socket notifications, timer and signal
// callbacks and the events raised from them run only while that loop is run, synchronously on its thread.
// A handler is never called from inside the call that started its operation. Nothing is locked: an
// `EventLoop` and the objects on it belong to one thread.
//
// The loop may be run from inside one of its own handlers (a nested pass), as the blocking sync client does
// when it is called from an event handler.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>

#include "swmail/export.hpp"

namespace swmail {

namespace platform {
struct LoopAccess;
}

class SWMAIL_API EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// The loop of the calling thread, created on first use and destroyed when the thread ends. Objects
  /// created without an explicit loop use it.
  static EventLoop& ForThisThread();

  /// Runs every handler that is ready now (and those that become ready while doing so) and returns without
  /// waiting. Returns the number of handlers run.
  std::size_t PumpOnce();

  /// Waits for the next handler and runs it, or returns at `deadline`. Returns true when a handler ran;
  /// false at the deadline or at once when nothing is pending at all (no operation could ever complete).
  bool RunOneUntil(Clock::time_point deadline);

  /// Runs the loop until `done()` is true or `deadline` has passed; `done` is tested before each wait.
  /// Returns the last value of `done()`. Returns early when nothing is pending any more.
  bool RunUntil(const std::function<bool()>& done, Clock::time_point deadline);

  /// Queues `fn` to run from the loop (never inside this call).
  void Post(std::function<void()> fn);

 private:
  friend struct platform::LoopAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A one-shot timer on a loop. The callback runs from the loop; it may restart, cancel or destroy the timer.
/// Destroying the timer cancels it.
class SWMAIL_API LoopTimer {
 public:
  explicit LoopTimer(EventLoop& loop = EventLoop::ForThisThread());
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  /// Arms the timer to call `fn` once `after` has passed; replaces any pending call.
  void Start(EventLoop::Clock::duration after, std::function<void()> fn);
  /// Drops the pending call, if any.
  void Cancel();
  bool Pending() const noexcept;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

/// Watches process signals (SIGINT, SIGTERM ...) while alive; the callback runs from the loop with the
/// signal number, once per delivery. Destroying the watch restores the previous handling.
class SWMAIL_API SignalWatch {
 public:
  SignalWatch(std::initializer_list<int> signals, std::function<void(int)> fn,
              EventLoop& loop = EventLoop::ForThisThread());
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace swmail
