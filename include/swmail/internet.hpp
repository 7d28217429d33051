// SWMail: whether the machine is on-line, and the phone-entry member that does nothing.
//
// Both run on the caller's thread and catch nothing.
#pragma once

#include <cstdint>

#include "swmail/connectivity.hpp"
#include "swmail/export.hpp"
#include "swmail/variant.hpp"

namespace swmail {

/// Asks `probe` for the connection state: stores the flag bits it reports in `mode` (the value passed in
/// is never read) and returns true when the machine has a connection. Flags above 32767 do not fit `mode`:
/// `Error` 6 (overflow), `mode` unchanged.
SWMAIL_API bool QueryConnectedState(ConnectivityProbe& probe, std::int16_t& mode);

/// The host's on-line question: `QueryConnectedState` unchanged.
SWMAIL_API bool IsConnectedToInternet(ConnectivityProbe& probe, std::int16_t& mode);

/// Returns Empty; reads nothing, changes nothing, and never touches `control` (which may be null).
SWMAIL_API Variant LoadPhoneEntries(const void* control) noexcept;

}  // namespace swmail
