// What a call under test raised.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>

#include "swmail/error.hpp"

namespace swmail::test {

/// The number of the `Error` that `call` raises; 0 when it raises nothing. Any other exception leaves as it
/// came, failing the test.
inline std::int32_t ErrorNumberOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.Number();
  }
  return 0;
}

/// The `Error` that `call` raises; fails the test when it raises nothing or something else.
inline Error CatchError(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an Error: " << e.what();
    return Error(0, "", e.what());
  }
  ADD_FAILURE() << "no error was raised";
  return Error(0, "", "");
}

}  // namespace swmail::test
