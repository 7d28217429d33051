// The library's name for its POSIX file routines, which live in the internal tier of the headers
// (swmail/internal/posix_file.hpp) so that the project's own tool can use them too.
#pragma once

#include "swmail/internal/posix_file.hpp"
