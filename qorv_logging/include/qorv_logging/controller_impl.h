#pragma once
// The local logging implementation: builds spdlog's default logger "ControllerImplLogger" with
// the sinks that the sink mask and two run-time switches (user logging, in-memory logging) call
// for, and builds it anew whenever a switch changes. Every log line of the process goes through
// that default logger.
//
// Created and owned by the Controller; Initialize runs once right after construction. Any thread
// may call the operations: the object's reader-writer lock guards the switches and what the
// variants add (writer lock for Initialize and the Enable/Disable operations, reader lock for the
// rest).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "qorv_logging/controller_impl_interface.h"
#include "qorv_logging/logging_settings.h"
#include "utils/threading/rw_lock.h"

namespace qorv::logging {

// spdlog loggers of these names share the file, console and debugger sinks of the default logger.
extern const std::vector<std::string> COMPONENT_LOGGER_NAMES;
extern const char* const DEFAULT_LOGGER_NAME;

// Limits of the rotating log file; tests inject small ones.
struct FileRotation {
  std::size_t maxFileSize = 10485760;  // 10 MiB
  std::size_t maxFiles = 3;            // rotated files kept besides the current one
};

// Not copyable: its RWLock brings NonCopyable with it.
class ControllerImpl : public ControllerImplInterface {
 public:
  ControllerImpl(const LoggingSettings& settings, Threshold consoleThreshold,
                 FileRotation rotation = FileRotation());
  ~ControllerImpl() override;

  void EnableUserLogging() override;
  void DisableUserLogging() override;
  void EnableInMemoryLogging() override;
  void DisableInMemoryLogging() override;
  void Initialize() override;
  bool SaveUserLogs(const std::string& archivePath, const std::vector<std::string>& extraPaths) override;
  bool SaveInMemoryLogs(const std::string& path) override;
  bool IsUserLoggingEnabled() override;
  bool IsInMemoryLoggingEnabled() override;
  bool IsLoggingEnabled() override;
  std::vector<qorv::filesystem::path> GetLogFolders() override;
  bool _GetSavedState() override;
  void _GetSavedStateInner() override {}
  void _SaveState() override {}
  void _StartUserLogging() override;
  void Shutdown() override;
  void RemoveLogs(const std::vector<std::string>& extraPaths) override;

 protected:
  // Rebuilds the default logger; the writer lock is held.
  void _SetupLogging();
  void _FlushDefaultLogger();
  bool Has(LoggingFlags flag) const { return HasFlag(settings.sinkMask(), flag); }
  // The object's lock, for what a variant adds to the operations; a scoped local, never stored.
  utils::threading::ReaderLockGuard _ReaderLock() const { return utils::threading::ReaderLockGuard(lock_); }
  utils::threading::WriterLockGuard _WriterLock() { return utils::threading::WriterLockGuard(lock_); }

  const LoggingSettings settings;
  bool userLoggingEnabled = false;  // guarded by lock_
  bool inMemoryLoggingEnabled = false;  // guarded by lock_
  const Threshold consoleThreshold;

 private:
  using LoggerList = std::vector<std::shared_ptr<spdlog::logger>>;
  void _CreateLogFileSinks(spdlog::logger& logger, const LoggerList& named);
  void _CreateConsoleSinks(spdlog::logger& logger, const LoggerList& named);
  void _CreateInMemorySink(spdlog::logger& logger);
  std::vector<std::string> _LogPathsLocked(const std::vector<std::string>& extraPaths);
  // `alsoKeep`: a file in one of the folders that must survive the clearing (a fresh archive).
  void _RemoveLogsLocked(const std::vector<std::string>& extraPaths, const std::string& alsoKeep = std::string());
  std::vector<qorv::filesystem::path> _GetLogFoldersLocked() const;

  mutable utils::threading::RWLock lock_;
  const FileRotation rotation_;
};

}  // namespace qorv::logging
