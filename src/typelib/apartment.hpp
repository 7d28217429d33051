// The automation objects of one thread and when they end: an object ends on the thread that made it, never
// inside a call of its own that is still on the stack, and with that thread at the latest.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "swmail/automation.hpp"

namespace swmail {
class EventLoop;
}

namespace swmail::typelib {

/// The objects made on one thread. Releases that come while a call into the automation layer runs on the
/// thread are kept until the outermost such call returns; releases from other threads are queued to the
/// thread's loop. When the thread ends, its objects end with it (their wrapped objects close their sockets
/// and files while the thread's loop is still there); what a host still holds of them refuses every call.
class Apartment : public std::enable_shared_from_this<Apartment> {
 public:
  /// The calling thread's apartment, made on first use (after the thread's loop, so that it ends first).
  static const std::shared_ptr<Apartment>& ForThisThread();

  explicit Apartment(EventLoop& loop) : loop_(loop) {}
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

  void Add(AutomationObject* object);
  void Remove(AutomationObject* object) noexcept;

  /// Drops a reference to one of this apartment's objects, from any thread: on the owner thread at once
  /// unless a call of the layer runs (then when the outermost returns); from another thread queued to the
  /// owner's loop; once the thread has ended, at once (the object has ended already).
  void Release(DispatchPtr object);
  /// Keeps `object` until the outermost call of the layer on this thread returns (owner thread only).
  void Keep(DispatchPtr object);

  /// Ends every object of the apartment; called when its thread ends.
  void End() noexcept;

  /// Counts the calls of the layer running on the owner thread. `drains`: the call is an entry of the
  /// host's (an invoke, a pump of the loop), at whose outermost return what was kept is dropped; events
  /// count as calls but do not drain, since the object that raises one is still at work when it returns.
  class Call {
   public:
    explicit Call(bool drains = true);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    std::shared_ptr<Apartment> apartment_;
    bool drains_;
  };

 private:
  void DrainQueued();
  /// Takes the releases queued from other threads; `end`: and refuses the queue from now on.
  std::vector<DispatchPtr> TakeQueued(bool end);

  EventLoop& loop_;
  std::mutex mutex_;
  bool alive_ = true;                       // under mutex_
  std::vector<DispatchPtr> queued_;         // under mutex_: releases from other threads
  std::vector<AutomationObject*> objects_;  // under mutex_
  int depth_ = 0;                           // owner thread only
  std::vector<DispatchPtr> kept_;           // owner thread only
};

}  // namespace swmail::typelib
