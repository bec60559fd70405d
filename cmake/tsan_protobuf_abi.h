// Forced into every C++ source of the ThreadSanitizer build. The system's protobuf library is
// built without the sanitizer, but its map field header adds two members to MapFieldBase when it
// sees __SANITIZE_THREAD__: instrumented code and the library would then disagree on where the
// map's repeated field lives, and any reflective access to a map field (the JSON printer's)
// reads the wrong word and crashes. The header is read once here with the library's own layout.
#pragma once

#include <cstddef>  // the standard library still configures itself for the sanitizer

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
