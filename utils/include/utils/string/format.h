#pragma once
// printf-style formatting into a std::string, the code base's one formatter.

#include <cstdarg>
#include <string>

namespace utils::string {

// Formats like the C runtime's printf. Wide arguments (%ls, %lc) are written as UTF-8 whatever the
// process locale is. Returns an empty string when the format cannot be rendered.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args);

}  // namespace utils::string
