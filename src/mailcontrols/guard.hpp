// The one way out of a mail control: every failure leaves as a mail error carrying the control's name.
#pragma once

#include <new>
#include <stdexcept>
#include <utility>

#include "swmail/error.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail::mail {

/// Runs `body`; a mail error leaves with `source` as its source, any other failure as error `fallback` (with
/// the failure's description as detail).
template <class Body>
decltype(auto) Guarded(const char* source, std::int32_t fallback, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const Error& e) {
    if (IsMailErrorNumber(e.Number()))
      throw Error(e.Number(), source, e.Description());
    ThrowMailError(fallback, e.Description(), source);
  } catch (const std::bad_alloc&) {
    ThrowMailError(kErrMailFailure, "out of memory", source);
  } catch (const std::exception& e) {
    ThrowMailError(fallback, e.what(), source);
  }
}

}  // namespace swmail::mail
