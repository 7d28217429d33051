// Raising an event through its listener slot: the one way the library calls its host's handlers.
#pragma once

#include <utility>

namespace swmail {

/// Calls the handler in `slot` with `args`, if one is set. The slot is copied first, so a handler may
/// replace or clear its own slot (or destroy the object holding it) while it runs.
template <class Slot, class... Args>
void RaiseEvent(const Slot& slot, Args&&... args) {
  Slot handler = slot;
  if (handler)
    handler(std::forward<Args>(args)...);
}

}  // namespace swmail
