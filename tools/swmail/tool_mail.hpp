// The CMail through which the swmail tool does its mail jobs, as the host application would hold it.
#pragma once

#include <memory>

#include "command.hpp"
#include "swmail/cmail.hpp"

namespace swmail::tool {

/// A CMail over the registry and work folder of the global options, with settings that name the e-mail
/// program chosen for the host (`programs use`), if any: without one the session signs on to the machine's
/// default, and the choice is left unset (naming the default here would pin it for good). Status texts go
/// to standard output as lines. `waits` sets the fixed waits.
std::unique_ptr<CMail> MakeToolMail(const GlobalOptions& global, const MailWaits& waits = {});

}  // namespace swmail::tool
