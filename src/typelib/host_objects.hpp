// Host-side objects reached through dispatch: a host's own settings object and combo box, seen by the mail
// layer as its `HostSettings` and `ComboBox`.
#pragma once

#include <memory>

#include "swmail/automation.hpp"
#include "swmail/host.hpp"

namespace swmail::typelib {

/// `HostSettings` over a host's dispatch object (its `EmailSettings` member); null for a null object.
std::shared_ptr<HostSettings> HostSettingsOver(const DispatchPtr& object);
/// `ComboBox` over a host's dispatch object (its `AddItem`, `Text` and `Enabled` members).
std::unique_ptr<ComboBox> ComboBoxOver(const DispatchPtr& object);

}  // namespace swmail::typelib
