#pragma once
// The report functions through which other subsystems reach the crash reporter. Each formats its
// printf-style message and forwards it; when no reporter exists they return at once, without
// reading the format. None throws on a reporting failure.

#include <cstdarg>
#include <string>

#include "crash_reporting/sentry.h"

namespace qorv::crash_reporting {

void breadcrumb(level_t level, const char* category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void exception_event(level_t level, const char* module, const char* type, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void simple_event(level_t level, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void simple_event_v(level_t level, const char* name, const char* format, va_list arguments);
// For a message built at run time: the text is reported as it is, never read as a format.
void simple_event_text(level_t level, const char* name, const std::string& text);

// vsnprintf into a string; "Error occurred during format string!" when formatting fails.
std::string format_message(const char* format, va_list arguments);

}  // namespace qorv::crash_reporting
