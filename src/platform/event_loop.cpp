/*
 * Wraps an Asio context as an event loop and builds one-shot timers and signal watches on it.
 * Callbacks run inside PumpOnce, RunOneUntil or RunUntil, on the thread that calls them. Timers
 * and watches keep their state in a shared Impl to which the queued handlers hold weak pointers,
 * so a handler that fires after its owner has gone does nothing.
 */
#include "swmail/event_loop.hpp"

#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "platform/loop_access.hpp"

namespace swmail {

struct EventLoop::Impl {
  asio::io_context context;

  // A context that ran out of work stops itself; it must be restarted before it runs again.
  void Ready() {
    if (context.stopped())
      context.restart();
  }
};

asio::io_context& platform::LoopAccess::Context(EventLoop& loop) {
  return loop.impl_->context;
}

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() = default;

EventLoop& EventLoop::ForThisThread() {
  thread_local EventLoop loop;
  return loop;
}

std::size_t EventLoop::PumpOnce() {
  impl_->Ready();
  return impl_->context.poll();
}

// False means that no handler ran: the deadline passed or the loop had no work left.
bool EventLoop::RunOneUntil(Clock::time_point deadline) {
  impl_->Ready();
  return impl_->context.run_one_until(deadline) > 0;
}

bool EventLoop::RunUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  for (;;) {
    if (done())
      return true;
    if (Clock::now() >= deadline)
      return false;
    // With no work left this ends before the deadline; `done` is asked once more, as its answer
    // may have changed meanwhile.
    if (!RunOneUntil(deadline))
      return done();
  }
}

void EventLoop::Post(std::function<void()> fn) {
  asio::post(impl_->context, std::move(fn));
}

// ---------------------------------------------------------------------------------------------------------

struct LoopTimer::Impl {
  explicit Impl(asio::io_context& context) : timer(context) {}
  asio::steady_timer timer;
  std::uint64_t generation = 0;  // bumped by every Start and Cancel; a stale expiry is ignored
  bool pending = false;
};

LoopTimer::LoopTimer(EventLoop& loop) : impl_(std::make_shared<Impl>(platform::LoopAccess::Context(loop))) {}

LoopTimer::~LoopTimer() {
  Cancel();
}

void LoopTimer::Start(EventLoop::Clock::duration after, std::function<void()> fn) {
  const std::uint64_t generation = ++impl_->generation;
  impl_->pending = true;
  // Setting a new expiry cancels the earlier wait, but its handler still runs. After two Starts
  // from 0 that handler carries 1 while the generation is 2, so it returns without calling its
  // `fn`.
  impl_->timer.expires_after(after);
  impl_->timer.async_wait(
      [weak = std::weak_ptr<Impl>(impl_), generation, fn = std::move(fn)](const asio::error_code&) {
        auto impl = weak.lock();
        if (!impl || impl->generation != generation)
          return;
        // Cleared before the call so that `fn` may Start the timer again and leave it pending.
        impl->pending = false;
        fn();
      });
}

void LoopTimer::Cancel() {
  // An expiry already queued can no longer be cancelled; the new generation makes it harmless.
  ++impl_->generation;
  impl_->pending = false;
  impl_->timer.cancel();
}

bool LoopTimer::Pending() const noexcept {
  return impl_->pending;
}

// ---------------------------------------------------------------------------------------------------------

struct SignalWatch::Impl {
  explicit Impl(asio::io_context& context) : signals(context) {}
  asio::signal_set signals;
  std::function<void(int)> fn;
  bool alive = true;

  void Arm(const std::shared_ptr<Impl>& self) {
    signals.async_wait([weak = std::weak_ptr<Impl>(self)](const asio::error_code& ec, int signo) {
      auto impl = weak.lock();
      if (!impl || !impl->alive || ec)
        return;
      // Armed again before the callback, so the watch goes on even if the callback throws.
      impl->Arm(impl);
      auto fn = impl->fn;
      fn(signo);
    });
  }
};

SignalWatch::SignalWatch(std::initializer_list<int> signals, std::function<void(int)> fn, EventLoop& loop)
    : impl_(std::make_shared<Impl>(platform::LoopAccess::Context(loop))) {
  impl_->fn = std::move(fn);
  for (int signo : signals)
    impl_->signals.add(signo);
  impl_->Arm(impl_);
}

SignalWatch::~SignalWatch() {
  // A callback may destroy its own watch while the running handler still holds Impl; this flag
  // turns away the wait armed just before.
  impl_->alive = false;
  asio::error_code ignored;
  impl_->signals.clear(ignored);
  impl_->signals.cancel(ignored);
}

}  // namespace swmail
