#include "typelib/apartment.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "swmail/event_loop.hpp"

namespace swmail::typelib {
namespace {

// Ends the thread's apartment when the thread ends. Made after the thread's loop, it is destroyed before it.
struct ThreadApartment {
  ThreadApartment() : apartment(std::make_shared<Apartment>(EventLoop::ForThisThread())) {}
  ~ThreadApartment() { apartment->End(); }
  std::shared_ptr<Apartment> apartment;
};

}  // namespace

const std::shared_ptr<Apartment>& Apartment::ForThisThread() {
  thread_local ThreadApartment holder;
  return holder.apartment;
}

void Apartment::Add(AutomationObject* object) {
  const std::lock_guard lock(mutex_);
  objects_.push_back(object);
}

void Apartment::Remove(AutomationObject* object) noexcept {
  const std::lock_guard lock(mutex_);
  objects_.erase(std::remove(objects_.begin(), objects_.end(), object), objects_.end());
}

void Apartment::Release(DispatchPtr object) {
  auto* own = dynamic_cast<AutomationObject*>(object.get());
  if (own && own->OnOwnerThread()) {
    Keep(std::move(object));
    return;
  }
  std::unique_lock lock(mutex_);
  if (!alive_) {
    lock.unlock();
    object.reset();  // ended with its thread: only the shell is left, which any thread may free
    return;
  }
  queued_.push_back(std::move(object));
  if (queued_.size() == 1)
    loop_.Post([self = shared_from_this()] { self->DrainQueued(); });
}

void Apartment::Keep(DispatchPtr object) {
  if (depth_ > 0)
    kept_.push_back(std::move(object));
}

void Apartment::DrainQueued() {
  for (DispatchPtr& object : TakeQueued(false))
    Keep(std::move(object));
}

std::vector<DispatchPtr> Apartment::TakeQueued(bool end) {
  std::vector<DispatchPtr> queued;
  const std::lock_guard lock(mutex_);
  queued.swap(queued_);
  if (end)
    alive_ = false;
  return queued;
}

void Apartment::End() noexcept {
  // The main thread ends with the process, which closes everything; the host's own code (an interpreter)
  // may be gone by then, so nothing of it is called.
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)))
    return;
  TakeQueued(false);
  std::vector<DispatchPtr>().swap(kept_);
  // Ending an object drops its sinks, whose hosts may release other objects meanwhile: one at a time, each
  // found afresh. Releases from other threads meanwhile are still queued, and dropped last.
  for (;;) {
    AutomationObject* next = nullptr;
    {
      const std::lock_guard lock(mutex_);
      const auto found = std::find_if(objects_.begin(), objects_.end(),
                                      [](const AutomationObject* object) { return !object->Ended(); });
      if (found == objects_.end())
        break;
      next = *found;
    }
    next->EndWithThread();
  }
  TakeQueued(true);
}

Apartment::Call::Call(bool drains) : apartment_(ForThisThread()), drains_(drains) {
  ++apartment_->depth_;
}

Apartment::Call::~Call() {
  if (--apartment_->depth_ == 0 && drains_) {
    // Dropping one may release others (its sinks' hosts): drop until nothing is kept.
    while (!apartment_->kept_.empty()) {
      std::vector<DispatchPtr> kept;
      kept.swap(apartment_->kept_);
    }
  }
}

}  // namespace swmail::typelib
