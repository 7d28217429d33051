// SWMail: byte arrays and arrays with bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace swmail {

/// The unit of every payload: bytes indexed from 0. An empty vector stands for an array with no elements.
using ByteArray = std::vector<std::uint8_t>;

/// A one-dimensional array that knows its lower bound and may have no elements allocated at all (never
/// sized, or erased). Used where an array's bounds matter to the caller; payloads use `ByteArray`.
template <class T>
class BoundedArray {
 public:
  /// An array with nothing allocated.
  BoundedArray() = default;
  /// An array whose first element has index `lower`.
  BoundedArray(std::int32_t lower, std::vector<T> elements) : lower_(lower), elements_(std::move(elements)) {}

  bool IsAllocated() const noexcept { return lower_.has_value(); }
  /// Drops every element; the array is then unallocated.
  void Erase() noexcept {
    lower_.reset();
    elements_.clear();
  }
  /// The lower bound; the array must be allocated.
  std::int32_t LowerBound() const { return lower_.value(); }
  /// The upper bound (lower bound + size - 1); the array must be allocated.
  std::int32_t UpperBound() const {
    return static_cast<std::int32_t>(lower_.value() + static_cast<std::int64_t>(elements_.size()) - 1);
  }
  const std::vector<T>& Elements() const noexcept { return elements_; }
  std::vector<T>& Elements() noexcept { return elements_; }

 private:
  std::optional<std::int32_t> lower_;
  std::vector<T> elements_;
};

}  // namespace swmail
