// Data for the tests to move around: random bytes that do not compress, and text-like bytes that do. The
// same arguments give the same bytes on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "swmail/byte_array.hpp"

namespace swmail::test {

/// `size` bytes of std::mt19937 seeded with `seed`.
inline ByteArray RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  ByteArray bytes(size);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(random());
  return bytes;
}

/// Text-like data that compresses well.
inline ByteArray TextData(std::size_t size) {
  ByteArray data(size);
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<std::uint8_t>("store data, line "[i % 17] + i / 4096 % 3);
  return data;
}

}  // namespace swmail::test
