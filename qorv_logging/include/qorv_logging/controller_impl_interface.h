#pragma once
// What the logging controller asks of its implementation: the local controller or its agent
// variant. Operations are listed in the order the implementations override them.

#include <string>
#include <vector>

#include "filesystem/path.h"

namespace qorv::logging {

class ControllerImplInterface {
 public:
  virtual ~ControllerImplInterface() = default;
  virtual void EnableUserLogging() = 0;
  virtual void DisableUserLogging() = 0;
  virtual void EnableInMemoryLogging() = 0;
  virtual void DisableInMemoryLogging() = 0;
  virtual void Initialize() = 0;
  virtual bool SaveUserLogs(const std::string& archivePath, const std::vector<std::string>& extraPaths) = 0;
  virtual bool SaveInMemoryLogs(const std::string& path) = 0;
  virtual bool IsUserLoggingEnabled() = 0;
  virtual bool IsInMemoryLoggingEnabled() = 0;
  virtual bool IsLoggingEnabled() = 0;
  virtual std::vector<qorv::filesystem::path> GetLogFolders() = 0;
  virtual bool _GetSavedState() = 0;
  virtual void _GetSavedStateInner() = 0;
  virtual void _SaveState() = 0;
  virtual void _StartUserLogging() = 0;
  virtual void Shutdown() = 0;
  virtual void RemoveLogs(const std::vector<std::string>& extraPaths) = 0;
};

}  // namespace qorv::logging
