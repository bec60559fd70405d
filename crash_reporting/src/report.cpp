// The report functions through which other subsystems reach the crash reporter.
#include "crash_reporting/report.h"

#include <cstdio>
#include <vector>

namespace qorv::crash_reporting {

namespace {

// A null result means that no reporter exists; each report function below then returns without
// effect, so callers need no check of their own.
sentry::impl* Reporter() {
  sentry* reporter = sentry::instance();
  return reporter != nullptr ? &reporter->get_impl() : nullptr;
}

}  // namespace

// Measures first, then writes. Each pass works on its own va_copy, because vsnprintf uses up the
// list it is given; the caller still owns `arguments` and ends it. A null format gives an empty
// text, a formatting failure a fixed message.
std::string format_message(const char* format, va_list arguments) {
  if (format == nullptr) return std::string();
  va_list measure;
  va_copy(measure, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return "Error occurred during format string!";
  if (length == 0) return std::string();
  // The measured length leaves out the terminating zero: "%d" with 42 measures 2 and needs 3
  // bytes. The returned string takes only the 2.
  std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
  va_list write;
  va_copy(write, arguments);
  std::vsnprintf(buffer.data(), buffer.size(), format, write);
  va_end(write);
  return std::string(buffer.data(), static_cast<size_t>(length));
}

void breadcrumb(level_t level, const char* category, const char* format, ...) {
  sentry::impl* reporter = Reporter();
  // Tested before the arguments are touched, so a call without a reporter costs no formatting.
  if (reporter == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  const std::string message = format_message(format, arguments);
  va_end(arguments);
  reporter->breadcrumb(level, category != nullptr ? category : "", message);
}

void exception_event(level_t level, const char* module, const char* type, const char* format, ...) {
  sentry::impl* reporter = Reporter();
  if (reporter == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  const std::string message = format_message(format, arguments);
  va_end(arguments);
  reporter->exception_event(level, module != nullptr ? module : "", type != nullptr ? type : "",
                            message, std::string(), nlohmann::json());
}

void simple_event(level_t level, const char* name, const char* format, ...) {
  // Only saves the work of starting the list; simple_event_v tests again, as it can also be called
  // directly with a list of the caller's own.
  if (Reporter() == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  simple_event_v(level, name, format, arguments);
  va_end(arguments);
}

void simple_event_v(level_t level, const char* name, const char* format, va_list arguments) {
  sentry::impl* reporter = Reporter();
  if (reporter == nullptr) return;
  const std::string message = format_message(format, arguments);
  reporter->simple_event(level, name != nullptr ? name : "", message, std::string(), nlohmann::json());
}

// For finished text: it is not read as a format, so a percent sign in it stays as it is.
void simple_event_text(level_t level, const char* name, const std::string& text) {
  sentry::impl* reporter = Reporter();
  if (reporter == nullptr) return;
  reporter->simple_event(level, name != nullptr ? name : "", text, std::string(), nlohmann::json());
}

}  // namespace qorv::crash_reporting
