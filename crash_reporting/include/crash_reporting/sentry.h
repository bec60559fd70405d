#pragma once
// The crash-reporting glue: turns the program's report requests (breadcrumbs, simple events,
// exception events) into values of the crash-report kit and hands them to it. Texts are
// anonymised first; events get the providers' extra JSON blocks, are sampled by level and are
// sent only when the user opted in, the kit is initialised and "sentry_disabled" is off.
//
// `sentry` is a process-wide singleton owning one `impl`. Other code reports through the free
// functions of report.h. Public operations of `impl` may be called from any thread; they are
// serialised by its lock, which is not re-entrant: a provider or the observer must not report.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash_reporting/sentry_kit.h"
#include "utils/threading/util_rw_lock.h"
#include "utils/object_oriented/util_singleton.h"

namespace qorv::crash_reporting {

using level_t = int;  // -1 debug, 0 info, 1 warning, 2 error, 3 fatal

// How the kit is set up; none of it is built into the program.
struct sentry_config {
  std::string database_path;  // folder of the envelopes
  std::string dsn;
  std::string release;
  std::string environment;
  std::size_t max_pending_events = 32;
  std::size_t max_breadcrumbs = 100;
  bool opted_in = false;
  bool auto_session_tracking = true;
  double kit_sample_rate = 1.0;       // the kit's own share of events kept
  double distribution_lower = 0.0;    // bounds of the sampling roll
  double distribution_upper = 1.0;
  std::uint32_t seed = std::random_device{}();
};

class sentry : public qorv::util::singleton<sentry> {
 public:
  class impl;

  explicit sentry(const sentry_config& config);
  ~sentry() override;

  impl& get_impl() { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
};

class sentry::impl {
 public:
  using json = nlohmann::json;
  using provider_t = std::function<json()>;
  using observer_t = std::function<void(const char*)>;

  explicit impl(const sentry_config& config);
  ~impl();

  void breadcrumb(level_t level, const std::string& category, const std::string& message);
  void exception_event(level_t level, const std::string& module, const std::string& type,
                       const std::string& message, const std::string& extra_name, const json& extra);
  void simple_event(level_t level, const std::string& name, const std::string& message,
                    const std::string& extra_name, const json& extra);

  // Starts the kit with the configuration and replays what was queued before.
  void initialise();
  void set_opted_in(bool opted_in);
  void set_release(const std::string& release);
  void add_extra_json_provider(const std::string& name, provider_t provider);
  void set_observer(observer_t observer);

  std::size_t pending_event_count();
  std::size_t pending_breadcrumb_count();

  // The six anonymising rules, in linear time whatever the length of the message.
  static std::string anonymize(const std::string& message);
  static const char* level_name(level_t level);

 private:
  void _breadcrumb(level_t level, const std::string& category, const std::string& message);
  void _send_event(level_t level, sentry_value_t event);
  void _send_sampled(level_t level, sentry_value_t event);
  void _append_extra_json();
  void _send_with_extra(level_t level, sentry_value_t event, const std::string& extra_name, const json& extra);
  static sentry_value_t _to_sentry_value(const json& value);

  std::unique_ptr<sentry_config> config;
  qorv::util::rw_lock lock;
  bool initialised = false;
  std::deque<std::pair<level_t, sentry_value_t>> pending_events;
  std::deque<sentry_value_t> pending_breadcrumbs;
  std::size_t max_pending_events;
  bool opted_in;
  std::vector<std::pair<std::string, provider_t>> extra_json_providers;
  std::mt19937 generator;
  std::uniform_real_distribution<double> distribution;
  observer_t observer;
  std::string release;
};

}  // namespace qorv::crash_reporting
