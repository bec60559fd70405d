// The crash-reporting glue: report requests anonymised, sampled and handed to the kit.
#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include "anonymizer.h"
#include "crash_reporting/sentry.h"
#include "feature_flags/features.h"
#include "utils/log.h"
#include "utils/string/format.h"
#include "utils/threading/thread_name.h"

namespace qorv::crash_reporting {

namespace {

// The single-precision 0.1, widened: the threshold the sampling roll is compared with.
constexpr double kSampleThreshold = static_cast<double>(0.1f);
const std::string kEmailPlaceholder = "user@example.com";

// Kit strings are copied from the text; a JSON text is printed without indentation.
std::string JsonText(sentry_value_t value) {
  // The kit allocates this text, so it is copied before sentry_free. A null result becomes an
  // empty string.
  char* text = sentry_value_to_json(value);
  std::string copy = text != nullptr ? text : "";
  sentry_free(text);
  return copy;
}

// Without a feature-flag instance, reporting counts as not disabled.
bool SentryDisabledByFlag() {
  auto* flags = qorv::util::feature_flags::features::instance();
  return flags != nullptr && flags->is_enabled("sentry_disabled", false);
}

}  // namespace

sentry::sentry(const sentry_config& config) : impl_(std::make_unique<impl>(config)) {}
sentry::~sentry() = default;

// The configuration is copied whole, while `opted_in` and `release` also get members of their own:
// the setters change those and leave `config` as it was given. The generator starts from the
// configured seed, so equal seeds and ranges give the same series of sampling rolls.
sentry::impl::impl(const sentry_config& cfg)
    : config(std::make_unique<sentry_config>(cfg)),
      max_pending_events(cfg.max_pending_events),
      opted_in(cfg.opted_in),
      generator(cfg.seed),
      distribution(cfg.distribution_lower, cfg.distribution_upper),
      release(cfg.release) {}

// Whatever still waits here was never handed to the kit, so the references are released here.
sentry::impl::~impl() {
  for (auto& pending : pending_events) sentry_value_decref(pending.second);
  for (sentry_value_t crumb : pending_breadcrumbs) sentry_value_decref(crumb);
}

// The numbers match the kit's own levels: simple_event casts the same value straight to
// sentry_level_t.
const char* sentry::impl::level_name(level_t level) {
  switch (level) {
    case -1: return "debug";
    case 0: return "info";
    case 1: return "warning";
    case 2: return "error";
    case 3: return "fatal";
    default: return "unknown";
  }
}

// The order matters. Tags go before user folders, because the "/Users/<name>/" written by
// hide_user_folders would itself look like a tag and lose its "<name>". Credentials are clipped
// first, so the later rules no longer see the rest of such a line.
std::string sentry::impl::anonymize(const std::string& message) {
  std::string text = anonymizer::clip_credentials(message);
  text = anonymizer::hide_machine_name(text);
  text = anonymizer::remove_html_tags(text);
  text = anonymizer::hash_drive_paths(text);
  text = anonymizer::hide_user_folders(text);
  return anonymizer::replace_email_addresses(text, kEmailPlaceholder);
}

// Functions with a leading underscore that touch shared state expect the writer lock to be held;
// the public ones take it.
void sentry::impl::breadcrumb(level_t level, const std::string& category, const std::string& message) {
  qorv::util::writer_lock_guard guard(lock);
  _breadcrumb(level, category, message);
}

void sentry::impl::_breadcrumb(level_t level, const std::string& category, const std::string& message) {
  // From here on only the anonymised text is used, for the log, the observer and the kit alike.
  const std::string text = anonymize(message);
  QORV_LOG_INFO("Registering new breadcrumb (%d - %s): %s\n", level, category.c_str(), text.c_str());
  sentry_value_t crumb = sentry_value_new_breadcrumb("default", text.c_str());
  sentry_value_set_by_key(crumb, "category", sentry_value_new_string(category.c_str()));
  sentry_value_set_by_key(crumb, "level", sentry_value_new_string(level_name(level)));
  // The observer is served before the breadcrumb is passed on, since sentry_add_breadcrumb takes
  // over the reference and may release it at once.
  if (observer) observer(JsonText(crumb).c_str());
  if (initialised) {
    sentry_add_breadcrumb(crumb);
    QORV_LOG_INFO("Breadcrumb added\n");
  } else {
    // The queue now owns the reference, until initialise hands it to the kit or the destructor
    // releases it.
    pending_breadcrumbs.push_back(crumb);
    QORV_LOG_INFO("Breadcrumb pushed to queue (%d)\n", static_cast<int>(pending_breadcrumbs.size()));
  }
}

// The event is built without the lock, as nothing shared is read; _send_with_extra takes the lock
// for the sending.
void sentry::impl::exception_event(level_t level, const std::string& module, const std::string& type,
                                   const std::string& message, const std::string& extra_name,
                                   const json& extra) {
  const std::string text = anonymize(message);
  sentry_value_t exception = sentry_value_new_object();
  sentry_value_set_by_key(exception, "type", sentry_value_new_string(type.c_str()));
  sentry_value_set_by_key(exception, "value", sentry_value_new_string(text.c_str()));
  sentry_value_set_by_key(exception, "module", sentry_value_new_string(module.c_str()));
  sentry_value_t event = sentry_value_new_event();
  sentry_value_set_by_key(event, "exception", exception);
  QORV_LOG_INFO("Sentry exception event %s %s - %s\n", level_name(level), type.c_str(), text.c_str());
  _send_with_extra(level, event, extra_name, extra);
}

void sentry::impl::simple_event(level_t level, const std::string& name, const std::string& message,
                                const std::string& extra_name, const json& extra) {
  const std::string text = anonymize(message);
  sentry_value_t event =
      sentry_value_new_message_event(static_cast<sentry_level_t>(level), "sentry_singleton", text.c_str());
  sentry_value_set_by_key(event, "transaction", sentry_value_new_string(name.c_str()));
  std::string current_release;
  {
    // set_release may replace the text at any moment.
    qorv::util::reader_lock_guard guard(lock);
    // Copied inside a scope of its own, because _send_with_extra takes the same lock as a writer
    // and would wait for this reader guard if it were still held.
    current_release = release;
  }
  sentry_value_set_by_key(event, "release", sentry_value_new_string(current_release.c_str()));
  QORV_LOG_INFO("Sentry simple event %s %s - %s\n", level_name(level), name.c_str(), text.c_str());
  _send_with_extra(level, event, extra_name, extra);
}

void sentry::impl::_send_with_extra(level_t level, sentry_value_t event, const std::string& extra_name,
                                    const json& extra) {
  // One lock spans setting the extra, sending and removing it. Extras live in the kit's global
  // scope, so an event sent by another thread in between would carry this one's extra.
  qorv::util::writer_lock_guard guard(lock);
  // Both a name and a value are needed; the functions in report.cpp pass an empty name and a null
  // value, and so add nothing.
  const bool with_extra = !extra_name.empty() && !extra.is_null();
  if (with_extra) sentry_set_extra(extra_name.c_str(), _to_sentry_value(extra));
  _send_event(level, event);
  if (with_extra) sentry_remove_extra(extra_name.c_str());
}

// Owns `event`: each path queues it, releases it or passes it on to _send_sampled, which does the
// same.
void sentry::impl::_send_event(level_t level, sentry_value_t event) {
  if (!config) {
    sentry_value_decref(event);
    return;
  }
  // Runs for queued events too. Extras set before sentry_init survive it, because sentry_close
  // returns before clearing the scope when the kit was not initialised.
  _append_extra_json();
  if (!initialised) {
    pending_events.emplace_back(level, event);
    // The newest event is kept and the oldest dropped: with a limit of 2, a third event pushes out
    // the first. A limit of 0 drops each event as soon as it is queued.
    if (pending_events.size() > max_pending_events) {
      sentry_value_decref(pending_events.front().second);
      pending_events.pop_front();
    }
    return;
  }
  _send_sampled(level, event);
}

// Level 3 skips the roll. Levels 1 and 2 compare the plain draw with the threshold and level 0 ten
// times the draw, so a draw of 0.05 passes a warning but makes 0.5 for an info event, which is
// dropped. Other levels, debug among them, keep the roll of 1.0 and are dropped.
void sentry::impl::_send_sampled(level_t level, sentry_value_t event) {
  if (level != 3) {
    double roll = 1.0;
    if (level == 0) roll = distribution(generator) * 10;
    else if (level == 1 || level == 2) roll = distribution(generator);
    if (roll > kSampleThreshold) {
      QORV_LOG_INFO("Sentry roll %.3f > %.3f - not sending.\n", roll, kSampleThreshold);
      sentry_value_decref(event);
      return;
    }
  }
  // Added after the roll, so that events sampled out do not pay for a stack trace.
  sentry_event_value_add_stacktrace(event, nullptr, 0);
  if (!opted_in) {
    QORV_LOG_INFO("Sentry not opted in, not sending Sentry event.\n");
    sentry_value_decref(event);
    return;
  }
  if (!initialised) {
    QORV_LOG_WARN("Sentry not initialized, not sending Sentry event.\n");
    sentry_value_decref(event);
    return;
  }
  if (SentryDisabledByFlag()) {
    QORV_LOG_INFO("Sentry disabled through feature flag, not sending Sentry event.\n");
    sentry_value_decref(event);
    return;
  }
  // An observer takes the place of the kit here: it gets the finished event as JSON, and nothing
  // is captured.
  if (observer) {
    observer(JsonText(event).c_str());
    sentry_value_decref(event);
    return;
  }
  sentry_capture_event(event);
}

// Providers run one after another, and the caller holds the writer lock meanwhile, so waits add
// up: three that hang cost about three seconds. A provider that makes a report itself waits for
// that lock and ends as a timeout.
void sentry::impl::_append_extra_json() {
  for (const auto& [name, provider] : extra_json_providers) {
    // The thread owns copies of what it uses: a provider that hangs may outlive this call.
    auto promise = std::make_shared<std::promise<json>>();
    std::future<json> result = promise->get_future();
    std::thread([promise, provider = provider] {
      utils::threading::set_thread_name("Sentry Extra Json Appending");
      // The future of std::async waits in its destructor until the provider returns. That is why
      // it lives in a detached thread and the result travels through a promise: this function can
      // go on after the deadline while the thread still waits.
      std::future<json> task = std::async(std::launch::async, provider);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(1000000000);
      json value;
      if (task.wait_until(deadline) == std::future_status::ready) {
        try {
          // get() rethrows what the provider threw. It is turned into an error object, as an
          // exception leaving this thread would end the process.
          value = task.get();
        } catch (const std::exception& e) {
          value = json{{"error", "exception"}, {"what", e.what()}};
        } catch (...) {
          value = json{{"error", "exception"}, {"what", "unknown"}};
        }
      } else {
        value = json{{"error", "timeout"}};
      }
      promise->set_value(std::move(value));
      // Leaving the scope joins the provider's task.
    }).detach();
    const json value = result.get();
    sentry_set_extra(name.c_str(), _to_sentry_value(value));
    // Invalid UTF-8 is replaced, where a strict dump would throw.
    if (observer) observer(value.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  }
}

// Converts recursively; containers take over the references of the values put into them, so the
// caller owns just the returned one.
sentry_value_t sentry::impl::_to_sentry_value(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      sentry_value_t object = sentry_value_new_object();
      for (auto it = value.begin(); it != value.end(); ++it)
        sentry_value_set_by_key(object, it.key().c_str(), _to_sentry_value(it.value()));
      return object;
    }
    case json::value_t::array: {
      sentry_value_t list = sentry_value_new_list();
      for (const json& item : value) sentry_value_append(list, _to_sentry_value(item));
      return list;
    }
    case json::value_t::string: return sentry_value_new_string(value.get_ref<const std::string&>().c_str());
    case json::value_t::boolean: return sentry_value_new_bool(value.get<bool>() ? 1 : 0);
    case json::value_t::number_integer:
      // Only the low 32 bits are kept: 4294967301 arrives as 5.
      return sentry_value_new_int32(static_cast<int32_t>(static_cast<uint32_t>(value.get<int64_t>())));
    case json::value_t::number_unsigned:
      return sentry_value_new_int32(static_cast<int32_t>(static_cast<uint32_t>(value.get<uint64_t>())));
    case json::value_t::number_float: return sentry_value_new_double(value.get<double>());
    // Null also lands here and becomes the text "unsupported type 'null': null".
    default: {
      const std::string text = std::string("unsupported type '") + value.type_name() + "': " +
                               value.dump(-1, ' ', false, json::error_handler_t::replace);
      return sentry_value_new_string(text.c_str());
    }
  }
}

void sentry::impl::initialise() {
  qorv::util::writer_lock_guard guard(lock);
  // A second call changes nothing, whatever was set in between.
  if (initialised) return;
  sentry_options_t* options = sentry_options_new();
  sentry_options_set_database_path(options, config->database_path.c_str());
  sentry_options_set_dsn(options, config->dsn.c_str());
  sentry_options_set_release(options, release.c_str());
  sentry_options_set_environment(options, config->environment.c_str());
  sentry_options_set_sample_rate(options, config->kit_sample_rate);
  sentry_options_set_max_breadcrumbs(options, config->max_breadcrumbs);
  // Sessions follow the same opt-in as events.
  sentry_options_set_require_user_consent(options, 1);
  sentry_options_set_auto_session_tracking(options, 0);
  // Takes over `options` and deletes it. It has to precede the consent calls, which store the
  // answer in the database folder named by these options.
  sentry_init(options);
  if (opted_in) sentry_user_consent_give();
  else sentry_user_consent_revoke();
  // Started after consent is settled, because the kit writes the session's first record only if
  // consent allows it. The kit's own tracking is switched off above, as it would start the session
  // inside sentry_init, under the consent stored by an earlier run.
  if (config->auto_session_tracking) sentry_start_session();
  // Set before the queues are emptied, since _send_sampled drops events while this is false.
  initialised = true;

  // Breadcrumbs go first, so that the queued events are captured with them attached.
  while (!pending_breadcrumbs.empty()) {
    sentry_add_breadcrumb(pending_breadcrumbs.front());
    pending_breadcrumbs.pop_front();
  }
  while (!pending_events.empty()) {
    auto [level, event] = pending_events.front();
    pending_events.pop_front();
    // Goes past _send_event, so the extra-JSON providers are not run again for queued events.
    // Sampling and opt-in are decided now, by the present settings.
    _send_sampled(level, event);
  }
}

void sentry::impl::set_opted_in(bool value) {
  qorv::util::writer_lock_guard guard(lock);
  opted_in = value;
  // Before initialisation the value is only remembered; initialise passes it on to the kit.
  if (!initialised) return;
  if (value) sentry_user_consent_give();
  else sentry_user_consent_revoke();
}

void sentry::impl::set_release(const std::string& value) {
  qorv::util::writer_lock_guard guard(lock);
  // Simple events take the value held when they are reported; the kit takes the one held when
  // initialise runs.
  release = value;
}

void sentry::impl::add_extra_json_provider(const std::string& name, provider_t provider) {
  qorv::util::writer_lock_guard guard(lock);
  extra_json_providers.emplace_back(name, std::move(provider));
}

void sentry::impl::set_observer(observer_t value) {
  qorv::util::writer_lock_guard guard(lock);
  observer = std::move(value);
}

std::size_t sentry::impl::pending_event_count() {
  qorv::util::writer_lock_guard guard(lock);
  return pending_events.size();
}

std::size_t sentry::impl::pending_breadcrumb_count() {
  qorv::util::writer_lock_guard guard(lock);
  return pending_breadcrumbs.size();
}

}  // namespace qorv::crash_reporting
