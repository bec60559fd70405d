// The plug-in installer utility's entry: start-up, the one plug-in request, shutdown, exit code.
#include "Pindrel/pindrel.h"

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "qorv_logging/logging_setup.h"
#include "PlugInInstallLib/PlugInInstallLib.h"
#include "concurrent/dp_queue.h"
#include "filesystem/data_folder.h"
#include "filesystem/path.h"
#include "pipeline/pipeline_configuration.h"
#include "qorv_logging/controller.h"
#include "qorv_logging/logging_settings.h"
#include "router/endpoint_updater_proxy.h"
#include "router/router.h"
#include "updates/updates_endpoint.h"
#include "qorv_util/feature_flags_loader.h"
#include "qorv_util/paths.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"
#include "winapi/command_line.h"
#include "winapi/first_use.h"
#include "winapi/named_pipe.h"

namespace pindrel {

namespace {

namespace ff = qorv::util::feature_flags;
using qorv::logging::Controller;

constexpr int32_t LOG_LEVEL_INFO = 2;

const char* const ROUTER_NAME = "plugin_installer";
const char* const LOG_COMPONENT = "plugin_installer";
const char* const FLAG_LIST_FILE = "qorv_features.cfg";

// The product's data folder, opened once, first: whatever another user made at its name is moved
// aside unread before the flag cache in it is read, and the pipeline works in the same folder.
// Null when no private folder can be had (then no flag is read from it).
std::shared_ptr<const qorv::filesystem::folder_handle> open_data_folder() {
  std::error_code ec;
  return qorv::filesystem::open_data_folder(qorv::filesystem::path(qorv::paths::get_program_data_folder()), ec);
}

// The background queue starts once the logging controller exists (neither the flags nor logging use
// it): a line logged before then goes to the console whatever the flags say.
void start_flags_and_logging(const qorv::filesystem::folder_handle* data_folder) {
  ff::features::create();
  ff::list_loader::load(FLAG_LIST_FILE);
  if (data_folder != nullptr) {
    const std::string cache = qorv::paths::get_features_cache_path();
    ff::json_loader::load(*data_folder, qorv::filesystem::path(cache).filename().string(), cache);
  }

  qorv::logging::LoggingSettings settings(LOG_COMPONENT, qorv::paths::get_application_name(), qorv::logging::get_logging_sink_mask(), "",
                                          "", {}, LOG_LEVEL_INFO, qorv::logging::DEFAULT_LOG_PATTERN);
  std::vector<qorv::logging::LogFilter> filters;
  qorv::logging::add_logging_filters(filters);
  settings.AddFilters(filters);
  Controller::create(qorv::logging::LoggingType::Local, qorv::logging::LoggingSettings(settings));

  QORV_LOG_INFO("Initializing background queue");
  qorv::concurrent::dpInit();
}

// Starts the router with the updater proxy. The updates endpoint only lends its routes and is never
// registered; its release stops its pipeline and joins the workers of its downloader and queue, so
// it runs on the thread returned, beside the router's start and the request, which the caller
// joins before the router stops.
std::jthread start_router(const std::shared_ptr<const qorv::filesystem::folder_handle>& data_folder) {
  auto* router = qorv::router::router::create(std::string(ROUTER_NAME));
  std::jthread release;
  {
    auto proxy = qorv::router::create_updater_proxy(qorv::paths::get_updater_service_name());
    auto updates = qorv::updates::create_updates_endpoint(nullptr, [&](qorv::pipeline::pipeline_configuration& c) {
      if (data_folder && c.data_folder == qorv::paths::get_program_data_folder()) c.opened_data_folder = data_folder;
    });
    proxy->set_local_endpoint(updates);
    try {
      release = std::jthread([updates = std::move(updates)]() mutable { updates.reset(); });
    } catch (const std::system_error&) {
      // No thread to be had: the endpoint went with the thread's function, here.
    }
    qorv::router::register_endpoint(proxy);
  }
  router->start();
  return release;
}

int32_t run_request(const std::wstring& command_line, const startup_options& options) {
  QORV_LOG_INFO("Command line parameters = %ls\n", command_line.c_str());
  const std::wstring hand_over = make_hand_over_text(command_line);
  QORV_LOG_INFO("Running plugin install function...\n");
  int32_t result = RESULT_EXCEPTION;
  try {
    result = options.request ? options.request(hand_over) : InstallPlugIns(hand_over);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("The C++ exception has been occurred during plugin installation: %s\n", e.what());
  } catch (...) {
    QORV_LOG_ERROR("An unexpected exception has been occurred during plugin installation\n");
  }
  return result;
}

void stop_router() {
  if (auto* router = qorv::router::router::instance()) router->stop();
  qorv::router::router::destroy();
}

// The flags, the background queue and logging go in this order, the closing line with the result
// between the queue and the logging controller.
void stop_flags_and_logging(int32_t result) {
  ff::features::destroy();
  QORV_LOG_INFO("Shutting down background queue");
  qorv::concurrent::dpShutdown(true);
  QORV_LOG_INFO("Finished executing plugin install function: %d\n", result);
  Controller::destroy();
}

}  // namespace

std::wstring make_hand_over_text(const std::wstring& command_line) {
  return std::wstring(L"/") + L"priv-admin" + command_line;
}

std::string updater_service_absence() {
  const std::string name = qorv::paths::get_updater_service_name();
  // Whether a server has made the pipe: the platform's wait answers at once when none has.
  if (WaitNamedPipeA(("\\\\.\\pipe\\" + name).c_str(), 1)) return {};
  return "the updater service is not running (nothing serves \\\\.\\pipe\\" + name +
         "): each status note of this run waits for it and is dropped, 1 s for a progress note, 5 s for a result";
}

int exit_status(int32_t result) { return result >= 0 && result <= 255 ? result : 255; }

std::wstring command_line_from_arguments(int argc, const char* const* argv) {
  std::wstring line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += L' ';
    line += qorv::winapi::quote_argument(utils::string::to_wstring(argv[i]));
  }
  return line;
}

int32_t run_process(const std::wstring& command_line, const startup_options& options) {
  // The registry's and the crypto library's first use come in the updates endpoint's construction;
  // made ready beside the queue, flags, logging, lock and router, they are off the run's path.
  std::jthread first_use;
  try {
    first_use = std::jthread(qorv::winapi::prepare_first_use);
  } catch (const std::system_error&) {
    // No thread to be had: the first registry read and decryption make them ready themselves.
  }
  const auto data_folder = open_data_folder();
  start_flags_and_logging(data_folder.get());

  if (!acquire_unique_process_lock(unique_process_lock_name(), options.lock_attempt_seconds, options.lock_attempts)) {
    QORV_LOG_ERROR("Previous instance could not finish within supplied timeout, cannot proceed\n");
    // What was started is shut down here, so that no queue worker is left running into the
    // process's static destruction.
    stop_flags_and_logging(RESULT_LOCK_NOT_OBTAINED);
    return RESULT_LOCK_NOT_OBTAINED;
  }

  std::jthread release;
  try {
    release = start_router(data_folder);
  } catch (const std::exception& e) {
    // A part the run needs could not be made (its download back end, say): a clear line and the
    // run's usual shutdown, not an abort.
    QORV_LOG_ERROR("The router could not be started: %s\n", e.what());
    stop_router();
    stop_flags_and_logging(RESULT_EXCEPTION);
    return RESULT_EXCEPTION;
  }
  const int32_t result = run_request(command_line, options);
  if (release.joinable()) release.join();
  stop_router();
  stop_flags_and_logging(result);
  return result;
}

}  // namespace pindrel

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR command_line, int) {
  return pindrel::run_process(command_line != nullptr ? std::wstring(command_line) : std::wstring(),
                              pindrel::startup_options{});
}
