// SWMail: the mark of the library's public interface.
//
// The shared library is built with hidden visibility, so only what is marked `SWMAIL_API` (the classes and
// functions of the public headers) is exported from it. Marking a class exports its members, its virtual
// table and its type information, so that exceptions and dynamic casts work across the library's edge.
#pragma once

#define SWMAIL_API __attribute__((visibility("default")))
