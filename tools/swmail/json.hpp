// Machine-readable output of the tool: JSON texts for the --json forms of its commands, with the library's
// own JSON text helpers (swmail/text.hpp), so that the tool and the library write JSON alike.
#pragma once

#include "swmail/text.hpp"

namespace swmail::tool {

using swmail::IsValidUtf8;
using swmail::JsonBool;
using swmail::JsonString;

}  // namespace swmail::tool
