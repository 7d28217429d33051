// Deleting several messages one by one, for stores that have no way of deleting them together.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace swmail::mail {

/// Calls `remove` for each of `ids`, each even when one before it failed, and throws the first failure at
/// the end: one message that cannot be deleted keeps no other in the store.
template <class Remove>
void DeleteEach(const std::vector<std::string>& ids, Remove&& remove) {
  std::exception_ptr first;
  for (const std::string& id : ids) {
    try {
      remove(id);
    } catch (...) {
      if (!first)
        first = std::current_exception();
    }
  }
  if (first)
    std::rethrow_exception(first);
}

}  // namespace swmail::mail
