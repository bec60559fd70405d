#pragma once
// What the router needs of its neighbours besides logging: crash-report events and breadcrumbs,
// the heart-beat feature flag and the processor count. Kept in one place so that the
// rest of the router does not depend on how those services are reached.

#include <cstdint>
#include <exception>
#include <string>

namespace qorv::router::detail {

// The exception's type name, demangled ("std::runtime_error").
std::string exception_type_name(const std::exception& e);
// "<type name>, <what()>".
std::string describe_exception(const std::exception& e);
// The crash-report event of a handler exception; `rate_limited` sends at most one per hour.
void report_handler_exception(const std::string& type_name, const std::string& request_text, const std::string& what,
                              bool rate_limited);
void report_unknown_handler_exception(const std::string& request_text);
void watchdog_breadcrumb(const std::string& request_text);
bool heart_beat_flag_enabled();
uint32_t processor_count();

}  // namespace qorv::router::detail
