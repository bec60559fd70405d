// The local logging implementation: the default logger built with the sinks the switches ask for.
#include "qorv_logging/controller_impl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "filesystem/native_path.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "qorv_logging/debugger_output_sink.h"
#include "qorv_logging/filtered_log_sink.h"
#include "qorv_logging/logging_helper.h"
#include "qorv_logging/memory_ring_sink.h"
#include "utils/log.h"

namespace qorv::logging {

// Rebuilds the default spdlog logger when a logging switch changes, and archives, saves or removes
// what was logged. The two switches and the configured flags meet in _SetupLogging, which gathers
// file, console and ring sinks, swaps the new logger in and carries the ring's records over. Calls
// that change a switch take lock_ as writers, queries and file work take it as readers;
// _SetupLogging and the helpers with Locked in their names expect it to be held already.
// Initialize has to run once before the switches mean anything.
const std::vector<std::string> COMPONENT_LOGGER_NAMES = {"router", "provider_applications"};
const char* const DEFAULT_LOGGER_NAME = "ControllerImplLogger";

namespace {

namespace fs = qorv::filesystem;
using RingSink = MemoryRingSink;

// A value outside the enumeration falls to info together with Info, so the result is a usable
// level in either case.
spdlog::level::level_enum ToSpdlogLevel(Threshold threshold) {
  switch (threshold) {
    case Threshold::Warning: return spdlog::level::warn;
    case Threshold::Error: return spdlog::level::err;
    case Threshold::Info:
    default: return spdlog::level::info;
  }
}

// Looks in spdlog's registry first because stdout_color_mt registers what it makes and throws when
// the name is already taken, which a second _SetupLogging would otherwise run into.
std::shared_ptr<spdlog::logger> NamedLogger(const std::string& name) {
  std::shared_ptr<spdlog::logger> logger = spdlog::get(name);
  if (!logger) logger = spdlog::stdout_color_mt(name, spdlog::color_mode::automatic);
  return logger;
}

// Looks at the logger's direct sinks and not inside a wrapping sink, which is enough because
// _CreateInMemorySink adds the ring unwrapped. Gives nullptr when there is none.
std::shared_ptr<RingSink> FindRing(const spdlog::logger& logger) {
  for (const auto& sink : logger.sinks()) {
    if (auto ring = std::dynamic_pointer_cast<RingSink>(sink)) return ring;
  }
  return nullptr;
}

void SetEveryLevel(spdlog::level::level_enum level) {
  // Sets the registry's default and every registered logger (the default logger among them).
  spdlog::set_level(level);
}

}  // namespace

ControllerImpl::ControllerImpl(const LoggingSettings& settings_, Threshold threshold,
                               FileRotation rotation)
    : settings(settings_), consoleThreshold(threshold), rotation_(rotation) {}

ControllerImpl::~ControllerImpl() { Shutdown(); }

// The saved state is read first because _SetupLogging picks its sinks by userLoggingEnabled.
// In-memory logging starts off here; a configured InMemory flag still brings the ring.
void ControllerImpl::Initialize() {
  utils::threading::WriterLockGuard guard(lock_);
  userLoggingEnabled = _GetSavedState();
  inMemoryLoggingEnabled = false;
  _SetupLogging();
  if (!Has(LoggingFlags::Enabled) && userLoggingEnabled) _StartUserLogging();
}

// The presence of the state file is what counts as "user logging was on"; its contents are left to
// _GetSavedStateInner. An empty path or a missing file gives false.
bool ControllerImpl::_GetSavedState() {
  try {
    if (settings.stateFilePath().empty()) return false;
    // Whatever stands at the name counts (the agent's read refuses what is no regular file); the
    // check follows no link, on the way or at the name.
    std::error_code ec;
    const fs::file_type type = fs::type_no_follow(fs::path(settings.stateFilePath()), ec);
    if (ec || type == fs::file_type::not_found) return false;
    // Gives no result back: contents it merely reports as unusable still leave user logging on,
    // whereas an exception, such as a JSON parse error, turns it off for this run.
    _GetSavedStateInner();
    return true;
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Error message: '%s'", e.what());
    return false;
  }
}

// A repeated call skips the rebuild and the save but still runs _StartUserLogging, unless the
// Enabled flag already has logging on by configuration.
void ControllerImpl::EnableUserLogging() {
  utils::threading::WriterLockGuard guard(lock_);
  if (!userLoggingEnabled) {
    // Set before _SetupLogging, which reads it to decide on the file sink.
    userLoggingEnabled = true;
    _SetupLogging();
    _SaveState();
  }
  if (!Has(LoggingFlags::Enabled)) {
    _StartUserLogging();
    QORV_LOG_INFO("Logging enabled by user");
  }
}

void ControllerImpl::DisableUserLogging() {
  utils::threading::WriterLockGuard guard(lock_);
  if (!userLoggingEnabled) return;
  userLoggingEnabled = false;
  if (!Has(LoggingFlags::Enabled)) {
    // Logged before the rebuild, while the file sink that user logging asked for is still
    // attached; afterwards the line might reach no sink at all.
    QORV_LOG_INFO("Logging disabled by user");
    _SetupLogging();
  }
}

void ControllerImpl::EnableInMemoryLogging() {
  utils::threading::WriterLockGuard guard(lock_);
  if (inMemoryLoggingEnabled) return;
  QORV_LOG_INFO("In-memory logging has been turned on");
  inMemoryLoggingEnabled = true;
  _SetupLogging();
}

void ControllerImpl::DisableInMemoryLogging() {
  utils::threading::WriterLockGuard guard(lock_);
  if (!inMemoryLoggingEnabled) return;
  inMemoryLoggingEnabled = false;
  // The configured flag outlives the switch: the ring stays, so there is nothing to rebuild and
  // its records are left alone.
  if (Has(LoggingFlags::InMemory)) {
    QORV_LOG_INFO("In-memory logging remains on due to configuration setting");
    return;
  }
  QORV_LOG_INFO("In-memory logging has been turned off");
  _SetupLogging();
}

bool ControllerImpl::IsUserLoggingEnabled() {
  utils::threading::ReaderLockGuard guard(lock_);
  return userLoggingEnabled;
}

bool ControllerImpl::IsInMemoryLoggingEnabled() {
  utils::threading::ReaderLockGuard guard(lock_);
  // Reports what is in effect rather than the switch alone, by the same test _SetupLogging uses to
  // add the ring.
  return inMemoryLoggingEnabled || Has(LoggingFlags::InMemory);
}

bool ControllerImpl::IsLoggingEnabled() {
  utils::threading::ReaderLockGuard guard(lock_);
  return Has(LoggingFlags::Enabled);
}

// The caller holds lock_. Without a component name there is no folder of our own, so archiving and
// removal then touch just the extra paths.
std::vector<fs::path> ControllerImpl::_GetLogFoldersLocked() const {
  if (settings.componentName().empty()) return {};
  return {fs::path(settings.logFilePath()).parent_path()};
}

std::vector<fs::path> ControllerImpl::GetLogFolders() {
  utils::threading::ReaderLockGuard guard(lock_);
  return _GetLogFoldersLocked();
}

std::vector<std::string> ControllerImpl::_LogPathsLocked(const std::vector<std::string>& extraPaths) {
  std::vector<std::string> paths;
  for (const fs::path& folder : _GetLogFoldersLocked()) paths.push_back(folder.string());
  paths.insert(paths.end(), extraPaths.begin(), extraPaths.end());
  return paths;
}

// Works only after user logging has been switched off, and returns true once the archive is
// written. The logs are removed after a successful archive, unless KeepFiles is set; a failed one
// leaves them for another attempt. An exception from the removal also gives false, although the
// archive then exists.
bool ControllerImpl::SaveUserLogs(const std::string& archivePath,
                                  const std::vector<std::string>& extraPaths) {
  utils::threading::ReaderLockGuard guard(lock_);
  try {
    if (userLoggingEnabled || archivePath.empty()) return false;
    // Records still buffered by the file sink belong in the archive too.
    _FlushDefaultLogger();
    const std::vector<std::string> paths = _LogPathsLocked(extraPaths);
    const bool ok = LoggingHelper::ArchiveLogs(paths, archivePath);
    // The removal runs under this hold: taking the reader lock again could wait behind a writer.
    if (ok && !Has(LoggingFlags::KeepFiles)) _RemoveLogsLocked(extraPaths, archivePath);
    return ok;
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Controller::SaveUserLogs(): failed to save logs. Error: '%s'", e.what());
    return false;
  }
}

// A reader lock is enough, as files go but no member changes. Unlike SaveUserLogs, this lets an
// exception from ClearFolder through to the caller.
void ControllerImpl::RemoveLogs(const std::vector<std::string>& extraPaths) {
  utils::threading::ReaderLockGuard guard(lock_);
  _RemoveLogsLocked(extraPaths);
}

// ClearFolder compares whole paths, so just the current log file is spared: with a.log open, the
// rotated a.1.log beside it is removed.
void ControllerImpl::_RemoveLogsLocked(const std::vector<std::string>& extraPaths, const std::string& alsoKeep) {
  // The file the file sink holds open stays: removed, it would swallow every later record (the
  // platform refuses to delete an open log file anyway).
  std::vector<fs::path> keep;
  // The same condition under which _SetupLogging creates the file sink; the two have to change
  // together, or an open file could be deleted.
  if (userLoggingEnabled || (Has(LoggingFlags::File) && Has(LoggingFlags::Enabled)))
    keep.emplace_back(settings.logFilePath());
  if (!alsoKeep.empty()) keep.emplace_back(alsoKeep);
  for (const std::string& path : _LogPathsLocked(extraPaths)) LoggingHelper::ClearFolder(path, keep);
}

bool ControllerImpl::SaveInMemoryLogs(const std::string& path) {
  utils::threading::ReaderLockGuard guard(lock_);
  if (!inMemoryLoggingEnabled && !Has(LoggingFlags::InMemory)) {
    QORV_LOG_ERROR("Controller::SaveInMemoryLogs(): failed to save logs - in-memory logging is not enabled");
    return false;
  }
  if (path.empty()) {
    QORV_LOG_ERROR("Controller::SaveInMemoryLogs(): failed to save logs - empty file path provided");
    return false;
  }
  // The ring is reached through the default logger and not through a member, because each rebuild
  // brings a new one.
  std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  if (!logger) return false;
  std::shared_ptr<RingSink> ring = FindRing(*logger);
  if (!ring) {
    QORV_LOG_ERROR("Controller::SaveInMemoryLogs(): In-memory logging is enabled but no ringbuffer sink found");
    return false;
  }
  std::error_code ec;
  // Gives the common case a clear message. An error from the check itself is passed over, as the
  // exclusive open below decides anyway.
  if (fs::exists(fs::path(path), ec)) {
    QORV_LOG_ERROR("Controller::SaveInMemoryLogs(): file already exists at '%s'", path.c_str());
    return false;
  }
  // Made exclusively: an entry that appeared at the name since, a link included, fails it.
  fs::c_stream file = fs::open_file(fs::path(path), "wbx");
  if (!file) {
    QORV_LOG_ERROR("Controller::SaveInMemoryLogs(): failed to save logs to '%s'. Error: '%s'",
                   path.c_str(), std::strerror(errno));
    return false;
  }
  for (const std::string& record : ring->last_formatted()) {
    const size_t wrote = std::fwrite(record.data(), 1, record.size(), file.get());
    // fwrite comes back short only on an error, so 64 of 120 bytes means a failed save and not a
    // reason to go on with the rest.
    if (wrote < record.size()) {
      QORV_LOG_ERROR("Controller::SaveInMemoryLogs(): failed to write log entry. Expected %zu bytes, wrote %zu. Error: '%s'",
                     record.size(), wrote, std::strerror(errno));
      return false;
    }
  }
  // A failed close loses buffered records: that is a failed save too.
  if (!file.close()) {
    QORV_LOG_ERROR("Controller::SaveInMemoryLogs(): failed to save logs to '%s'. Error: '%s'",
                   path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Opens the loggers themselves to trace; what gets written is then up to the level set on each
// sink.
void ControllerImpl::_StartUserLogging() { SetEveryLevel(spdlog::level::trace); }

void ControllerImpl::_FlushDefaultLogger() {
  if (std::shared_ptr<spdlog::logger> logger = spdlog::default_logger()) logger->flush();
}

// The order matters: levels go off so that no new records come in, the flush writes out what is
// buffered while the default logger is still there, and only then are the logger and spdlog's
// registry let go.
void ControllerImpl::Shutdown() {
  SetEveryLevel(spdlog::level::off);
  _FlushDefaultLogger();
  utils::log::set_default_logger(nullptr);
  spdlog::shutdown();
}

// Builds a complete new default logger before putting it in place, while the component loggers
// stay registered and have their sink lists refilled. The caller holds lock_ as a writer. Any
// change of a switch that affects the sinks has to come through here.
void ControllerImpl::_SetupLogging() {
  auto logger = std::make_shared<spdlog::logger>(DEFAULT_LOGGER_NAME);
  logger->set_level(spdlog::level::info);
  // With off as the threshold no record causes a flush by its level; the settings further down may
  // lower it.
  logger->flush_on(spdlog::level::off);

  LoggerList named;
  for (const std::string& name : COMPONENT_LOGGER_NAMES) {
    std::shared_ptr<spdlog::logger> component = NamedLogger(name);
    // Drops the sinks of the previous setup, and for a logger just made by NamedLogger the stdout
    // sink it came with, which would print lines twice.
    component->sinks().clear();
    named.push_back(std::move(component));
  }

  const bool enabled = Has(LoggingFlags::Enabled);
  // User logging brings the file even without the File flag, whereas configured logging needs File
  // and Enabled together.
  if (userLoggingEnabled || (Has(LoggingFlags::File) && enabled)) _CreateLogFileSinks(*logger, named);
  // The Console flag is required here in both cases: user logging by itself does not open the
  // console.
  if ((userLoggingEnabled || enabled) && Has(LoggingFlags::Console)) _CreateConsoleSinks(*logger, named);
  // The ring depends on neither Enabled nor user logging, so records can be kept in memory with
  // the rest of logging off.
  if (inMemoryLoggingEnabled || Has(LoggingFlags::InMemory)) _CreateInMemorySink(*logger);

  // Bounds the loss in a crash to about a second of lesser records, while errors are flushed at
  // once.
  if (Has(LoggingFlags::PeriodicFlush)) {
    spdlog::flush_every(std::chrono::seconds(1));
    logger->flush_on(spdlog::level::err);
  }
  // Comes last so that an explicit level wins: with Warning set, the err chosen for PeriodicFlush
  // becomes warn.
  if (std::optional<Threshold> level = settings.flushLevel()) logger->flush_on(ToSpdlogLevel(*level));

  // Fetched before the swap, since afterwards the old logger and the records in its ring could no
  // longer be reached.
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
  // Returns once no log call is inside the previous logger any more, so none of its records
  // reaches its ring after the copy below.
  utils::log::set_default_logger(logger);
  if (previous) {
    previous->flush();
    std::shared_ptr<RingSink> old_ring = FindRing(*previous);
    std::shared_ptr<RingSink> new_ring = FindRing(*logger);
    // Without this copy, switching user logging on would empty the in-memory log. The raw records
    // keep their original time and level, and the new ring formats them. If the new logger has no
    // ring, the old records go with the old logger.
    if (old_ring && new_ring && old_ring != new_ring) {
      for (const spdlog::details::log_msg_buffer& record : old_ring->last_raw()) new_ring->log(record);
    }
  }

  // Reaches the loggers registered at this moment, so it has to follow the swap for the new sinks
  // to get the pattern.
  spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>(
      settings.pattern(), spdlog::pattern_time_type::local, std::string("\r\n")));
  // Replaces the info level set at the start. One sink or the Enabled flag is enough for trace: a
  // ring alone, with Enabled off, still receives records. With neither, off spares the work of
  // building them.
  SetEveryLevel(!logger->sinks().empty() || enabled ? spdlog::level::trace : spdlog::level::off);

  QORV_LOG_INFO("Logging to: %s", settings.logFilePath().c_str());
}

// Adds one file sink, shared by the default and the component loggers. On a failure it reports the
// error and returns without a sink, so the console and the ring still work.
void ControllerImpl::_CreateLogFileSinks(spdlog::logger& logger, const LoggerList& named) {
  const fs::path file(settings.logFilePath());
  const fs::path folder = file.parent_path();
  // The default folder has a fixed name in the temporary folder, where anyone may make it first or
  // plant a link in it: the file is opened only in a folder that nobody but this process's user
  // (or root) may change, anything else at the folder's name is moved aside, and a link at the
  // file's name, dangling or not, goes itself.
  std::error_code ec;
  fs::create_directories_no_follow(folder.parent_path(),
                                   fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec,
                                   ec);
  bool made = false;
  std::string aside;
  // A non-empty aside is the new name of a folder that was moved out of the way; made is not
  // needed here.
  fs::folder_handle opened = fs::take_private_folder(folder, ".untrusted-", made, aside, ec);
  if (!aside.empty())
    QORV_LOG_WARN("The log directory %s was not this process's own: moved aside as %s", folder.string().c_str(),
                  aside.c_str());
  const std::string name = file.filename().string();
  if (opened && opened.info(name, ec).type == fs::file_type::symlink)
    opened.remove_file(name, ec);
  if (!opened || ec) {
    QORV_LOG_ERROR("Error creating log directory: %s (%s)", folder.string().c_str(), fs::error_text(ec).c_str());
    return;
  }

  std::shared_ptr<spdlog::sinks::sink> sink;
  try {
    // The sink opens and rotates its files by path: it gets them through the private folder's
    // descriptor, held open as long as the sink lives, so only that folder's entries are reached.
    auto held = std::make_shared<fs::folder_handle>(std::move(opened));
    // The deleter owns a reference to the folder: the sink is deleted, and its file closed, before
    // the descriptor can go. The final false means no rotation on opening, so a restart appends to
    // the existing log.
    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> rotating(
        new spdlog::sinks::rotating_file_sink_mt(fs::path_through(held->get(), name), rotation_.maxFileSize,
                                                 rotation_.maxFiles, false),
        [held](spdlog::sinks::rotating_file_sink_mt* done) { delete done; });
    rotating->set_level(spdlog::level::trace);
    rotating->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        settings.pattern(), spdlog::pattern_time_type::local, std::string("\r\n")));
    sink = rotating;
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Error creating file sink: %s", e.what());
    return;
  }
  // The wrapper takes the file sink's place in the lists, so records of the component loggers pass
  // the filters too.
  if (!settings.filters().empty()) {
    sink = std::make_shared<FilteredLogSink>(sink, settings.filters(), settings.pattern());
    sink->set_level(spdlog::level::trace);
  }
  logger.sinks().push_back(sink);
  // The same sink object and not a second one on the same path: two rotating sinks would each
  // count sizes and rename files on their own.
  for (const auto& component : named) component->sinks().push_back(sink);
}

// The default logger writes to standard error and the component loggers to standard output; both
// share the debugger sink.
void ControllerImpl::_CreateConsoleSinks(spdlog::logger& logger, const LoggerList& named) {
  auto out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
  out->set_level(spdlog::level::warn);
  auto err = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
  // With Enabled set, debug and above are shown. With user logging alone the constructor's
  // threshold applies: at Error, a warning goes to the file but not to standard error.
  err->set_level(Has(LoggingFlags::Enabled) ? spdlog::level::debug : ToSpdlogLevel(consoleThreshold));
  auto debugger = std::make_shared<DebuggerOutputSink>();
  debugger->set_level(spdlog::level::debug);

  logger.sinks().push_back(err);
  logger.sinks().push_back(debugger);
  for (const auto& component : named) {
    component->sinks().push_back(out);
    component->sinks().push_back(debugger);
  }
}

// Trace records are left out so that they do not push more useful ones from the limited space. The
// component loggers do not feed the ring.
void ControllerImpl::_CreateInMemorySink(spdlog::logger& logger) {
  auto ring = std::make_shared<RingSink>(static_cast<size_t>(settings.inMemoryCapacity()));
  ring->set_level(spdlog::level::debug);
  logger.sinks().push_back(ring);
}

}  // namespace qorv::logging
