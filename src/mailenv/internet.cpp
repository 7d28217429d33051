/*
 * Asks a probe for the connection state and returns its flags as a 16-bit mode.
 */
#include "swmail/internet.hpp"

#include "swmail/error.hpp"

namespace swmail {

bool QueryConnectedState(ConnectivityProbe& probe, std::int16_t& mode) {
  std::uint32_t flags = 0;
  const bool connected = probe.GetConnectedState(flags);
  // Thrown before mode is written, so the caller's value stays as it was.
  if (flags > 32767)
    ThrowOverflow();
  mode = static_cast<std::int16_t>(flags);
  return connected;
}

bool IsConnectedToInternet(ConnectivityProbe& probe, std::int16_t& mode) {
  return QueryConnectedState(probe, mode);
}

Variant LoadPhoneEntries(const void* /*control*/) noexcept {
  return Empty{};
}

}  // namespace swmail
