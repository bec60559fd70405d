// A service program's status report, as the service control manager stand-in reads it from the
// program's status file. Whatever the bytes, a report is accepted only with a known state; an
// accepted report written back reads back the same, and only the first line counts. Judged against
// a reading of its own too: the first line (a carriage return at its end dropped) is three to five
// decimal numbers of 32 bits apart by spaces or tabs, the first a known state, and the report holds
// them in order, the missing ones 0.

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"

namespace {

// The numbers of the report's line, or none when it is not one.
std::optional<std::vector<std::uint32_t>> numbers_of(std::string_view text) {
  std::string line(text.substr(0, text.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  for (char& c : line)
    if (c == '\t') c = ' ';
  std::vector<std::uint32_t> numbers;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    const std::string token = line.substr(at, end - at);
    at = end;
    if (token.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const std::string digits = token.substr(std::min(token.find_first_not_of('0'), token.size()));
    if (digits.size() > 10 || (digits.size() == 10 && digits > "4294967295")) return std::nullopt;
    numbers.push_back(digits.empty() ? 0 : static_cast<std::uint32_t>(std::stoull(digits)));
  }
  if (numbers.size() < 3 || numbers.size() > 5 || numbers[0] < SERVICE_STOPPED || numbers[0] > SERVICE_PAUSED) return std::nullopt;
  numbers.resize(5, 0);
  return numbers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto report = qorv::winapi::parse_service_report(text);
  const auto first_line = qorv::winapi::parse_service_report(text.substr(0, text.find('\n')));
  QORV_FUZZ_CHECK(report.has_value() == first_line.has_value());
  const auto numbers = numbers_of(text);
  QORV_FUZZ_CHECK(report.has_value() == numbers.has_value());
  if (!report) return 0;
  QORV_FUZZ_CHECK(report->state == (*numbers)[0] && report->check_point == (*numbers)[1] &&
                  report->wait_hint == (*numbers)[2] && report->win32_exit_code == (*numbers)[3] &&
                  report->service_exit_code == (*numbers)[4]);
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
