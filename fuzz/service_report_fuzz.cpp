// A service program's status report, as the service control manager stand-in reads it from the
// program's status file. Whatever the bytes, a report is accepted only with a known state; an
// accepted report written back reads back the same, and only the first line counts.

#include <windows.h>

#include <string>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto report = qorv::winapi::parse_service_report(text);
  const auto first_line = qorv::winapi::parse_service_report(text.substr(0, text.find('\n')));
  QORV_FUZZ_CHECK(report.has_value() == first_line.has_value());
  if (!report) return 0;
  QORV_FUZZ_CHECK(report->state >= SERVICE_STOPPED && report->state <= SERVICE_PAUSED);
  const std::string written = qorv::winapi::format_service_report(*report);
  const auto again = qorv::winapi::parse_service_report(written + "\n" + std::string(text));
  QORV_FUZZ_CHECK(again.has_value());
  QORV_FUZZ_CHECK(again->state == report->state && again->check_point == report->check_point &&
                  again->wait_hint == report->wait_hint && again->win32_exit_code == report->win32_exit_code &&
                  again->service_exit_code == report->service_exit_code);
  QORV_FUZZ_CHECK(qorv::winapi::format_service_report(*again) == written);
  return 0;
}
