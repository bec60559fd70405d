// What the router needs of its neighbours besides logging.
#include "router_reports.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "constants/feature_flags.h"
#include "crash_reporting/report.h"
#include "qorv_util/feature_flags_loader.h"
#include "qorv_util/platform_win.h"
#include "utils/log.h"

namespace qorv::constants::feature_flags {

// One more flag name, kept beside the header's in this source; nothing reads it.
[[maybe_unused]] const std::string purple_screen = "purple_screen";

}  // namespace qorv::constants::feature_flags

namespace qorv::router::detail {
namespace {

// Seconds of the system clock at the last rate-limited event; 0 before the first.
std::atomic<int64_t> last_limited_event{0};

// Whole seconds of the system clock, the unit in which the rate limit's window is measured.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The reference names a base class, but typeid on a polymorphic object reads its dynamic type, so
// a std::runtime_error passed here is still named as itself.
std::string exception_type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer that the caller owns, hence std::free as the deleter.
  // If demangling fails, the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

std::string describe_exception(const std::exception& e) { return exception_type_name(e) + ", " + e.what(); }

void report_handler_exception(const std::string& type_name, const std::string& request_text, const std::string& what,
                              bool rate_limited) {
  // All rate-limited calls share one slot, whatever their type or request, so one exception
  // silences a different one for the hour. Calls without the limit neither read nor move the slot.
  if (rate_limited) {
    const int64_t now = now_seconds();
    int64_t last = last_limited_event.load();
    do {
      // With the last event at 10000, a call at 13600 is dropped and one at 13601 goes on. A
      // failed exchange reloads last, so a thread that lost the race to a fresh time finds a
      // difference near 0 and returns without sending.
      if (now - last <= 3600) return;
    } while (!last_limited_event.compare_exchange_weak(last, now));
  }
  crash_reporting::exception_event(2, "router message handler", type_name.c_str(),
                                   "message handler for %s raised an exception: %s", request_text.c_str(),
                                   what.c_str());
}

void report_unknown_handler_exception(const std::string& request_text) {
  crash_reporting::exception_event(2, "router message handler", "unknown",
                                   "message handler for %s raised an unknown exception", request_text.c_str());
}

// The watchdog's on_alarm calls this with its lock held, so time spent here delays track and
// untrack.
void watchdog_breadcrumb(const std::string& request_text) {
  crash_reporting::breadcrumb(1, "router_watchdog", "Request %s has not completed in a long time",
                              request_text.c_str());
}

bool heart_beat_flag_enabled() {
  const auto* flags = util::feature_flags::features::instance();
  return flags != nullptr && flags->is_enabled(constants::feature_flags::endpoint_heart_beat_enabled, false);
}

uint32_t processor_count() { return util::platform::processor_count(); }

}  // namespace qorv::router::detail
