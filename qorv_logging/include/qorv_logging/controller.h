#pragma once
// The process-wide owner of the logging implementation. Created once through SharedSingleton
// (a second creation throws "Singleton instance already created.") by the start-up or the
// installer library's logging set-up, and destroyed last at shutdown. Holds no lock of its own;
// the implementation guards its state.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorv_logging/controller_impl_interface.h"
#include "qorv_logging/logging_settings.h"
#include "utils/object_oriented/shared_singleton.h"

namespace qorv::logging {

enum class LoggingType : int { Agent = 0, Local = 1 };

class LoggerHandler {
 public:
  virtual ~LoggerHandler() = default;
};

// Shuts spdlog's registry down when the last reference goes.
class DefaultLoggerHandler : public LoggerHandler {
 public:
  ~DefaultLoggerHandler() override;
};

class Controller : public utils::object_oriented::SharedSingleton<Controller> {
 public:
  // Throws std::runtime_error("Unknown logging type.") for a type other than Agent and Local.
  Controller(const LoggingType& type, const LoggingSettings& settings,
             std::function<void()> onUserLoggingPeriodEnd = {},
             std::shared_ptr<LoggerHandler> handler = {});
  ~Controller() override;

  void EnableUserLogging();
  void DisableUserLogging();
  void EnableInMemoryLogging();
  void DisableInMemoryLogging();
  bool SaveInMemoryLogs(const std::string& path);
  bool SaveUserLogs(const std::string& archivePath, const std::vector<std::string>& extraPaths);
  void RemoveLogs(const std::vector<std::string>& extraPaths);
  bool IsUserLoggingEnabled();
  bool IsInMemoryLoggingEnabled();
  bool IsLoggingEnabled();
  std::vector<qorv::filesystem::path> GetLogFolders();

 private:
  std::unique_ptr<ControllerImplInterface> impl_;
  std::shared_ptr<LoggerHandler> handler_;
};

}  // namespace qorv::logging
