// The installer library's logging set-up for an installer host, and its feature flags.
#include "installer/installer_logging.h"

#include <vector>

#include "constants/feature_flags.h"
#include "filesystem/path.h"
#include "installer/process_data_folder.h"
#include "qorv_logging/controller.h"
#include "qorv_logging/logging_settings.h"
#include "qorv_logging/logging_setup.h"
#include "qorv_util/feature_flags_loader.h"
#include "qorv_util/paths.h"

namespace qorv::installer {
namespace {

namespace ff = qorv::util::feature_flags;
using qorv::logging::Controller;
using qorv::logging::LoggingFlags;
using qorv::logging::LoggingSettings;

const char* const kComponent = "installer";
const char* const kLogName = "vazududeruzaz_installer";
const char* const kFlagListFile = "qorv_features.cfg";
constexpr int32_t kLevelInfo = 2;

LoggingSettings make_settings(LoggingFlags mask, const std::string& log_file) {
  LoggingSettings settings(kComponent, paths::get_application_name(), mask, log_file, "", {}, kLevelInfo,
                           qorv::logging::DEFAULT_LOG_PATTERN);
  std::vector<qorv::logging::LogFilter> filters;
  qorv::logging::add_logging_filters(filters);
  settings.AddFilters(filters);
  return settings;
}

}  // namespace

void load_feature_flags() {
  ff::features::create();
  ff::list_loader::load(kFlagListFile);
  // The cache lies in the data folder: read through the folder the process holds (whatever another
  // user made at its name moved aside first), never by its path; without one no flag is read.
  if (const auto data = process_data_folder()) {
    const std::string cache = paths::get_features_cache_path();
    ff::json_loader::load(*data, qorv::filesystem::path(cache).filename().string(), cache);
  }
}

void ensure_feature_flags() {
  if (ff::features::instance() == nullptr) load_feature_flags();
}

std::string setup_installer_logging(const std::string& folder) {
  load_feature_flags();

  if (!folder.empty()) {
    const std::string log_file =
        (qorv::filesystem::path(folder) / qorv::logging::make_log_file_name(kLogName)).string();
    Controller::create(qorv::logging::LoggingType::Local, make_settings(LoggingFlags::File, log_file));
    if (auto controller = Controller::instance().lock()) controller->EnableUserLogging();
    return folder;
  }

  if (!ff::features::instance()->is_enabled(constants::feature_flags::logging_enabled, false)) return {};
  Controller::destroy();
  const LoggingSettings settings = make_settings(qorv::logging::get_logging_sink_mask(), "");
  Controller::create(qorv::logging::LoggingType::Local, LoggingSettings(settings));
  if (!Controller::instance().lock()) return {};
  return qorv::filesystem::path(settings.logFilePath()).parent_path().string();
}

}  // namespace qorv::installer
