// The process-wide owner of the logging implementation.
#include "qorv_logging/controller.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "qorv_logging/controller_impl.h"
#include "qorv_logging/controller_impl_agent.h"

namespace qorv::logging {

namespace {
// Builds one of two logging implementations from the requested type and passes the public calls on
// to it unchanged. Construction picks the implementation, runs its Initialize and then stores the
// handler; destruction releases the implementation first and the handler second. The agent variant
// gets a user logging period of 86400 seconds, a state save interval of 600 and the callback for
// the period's end.
constexpr uint64_t kUserLoggingPeriodSeconds = 86400;
constexpr uint64_t kStateSaveIntervalSeconds = 600;
}  // namespace

// Controller's destructor releases its handler after impl_, so the implementation has already
// flushed and dropped its logger by then.
DefaultLoggerHandler::~DefaultLoggerHandler() { spdlog::shutdown(); }

Controller::Controller(const LoggingType& type, const LoggingSettings& settings,
                       std::function<void()> onUserLoggingPeriodEnd,
                       std::shared_ptr<LoggerHandler> handler) {
  switch (type) {
    case LoggingType::Agent:
      impl_ = std::make_unique<ControllerImplAgent>(settings, kUserLoggingPeriodSeconds,
                                                    kStateSaveIntervalSeconds,
                                                    std::move(onUserLoggingPeriodEnd));
      break;
    case LoggingType::Local:
      impl_ = std::make_unique<ControllerImpl>(settings, Threshold::Error);
      break;
    default:
      throw std::runtime_error("Unknown logging type.");
  }
  // Kept apart from construction because it calls hooks that ControllerImplAgent overrides, and a
  // base class constructor would not reach those overrides.
  impl_->Initialize();
  // A handler given by the caller takes the default one's place, and with it the closing
  // spdlog::shutdown.
  handler_ = handler ? std::move(handler) : std::make_shared<DefaultLoggerHandler>();
}

Controller::~Controller() {
  impl_.reset();
  handler_.reset();
}

void Controller::EnableUserLogging() { impl_->EnableUserLogging(); }
void Controller::DisableUserLogging() { impl_->DisableUserLogging(); }
void Controller::EnableInMemoryLogging() { impl_->EnableInMemoryLogging(); }
void Controller::DisableInMemoryLogging() { impl_->DisableInMemoryLogging(); }
bool Controller::SaveInMemoryLogs(const std::string& path) { return impl_->SaveInMemoryLogs(path); }
bool Controller::SaveUserLogs(const std::string& archivePath, const std::vector<std::string>& extraPaths) {
  return impl_->SaveUserLogs(archivePath, extraPaths);
}
void Controller::RemoveLogs(const std::vector<std::string>& extraPaths) { impl_->RemoveLogs(extraPaths); }
bool Controller::IsUserLoggingEnabled() { return impl_->IsUserLoggingEnabled(); }
bool Controller::IsInMemoryLoggingEnabled() { return impl_->IsInMemoryLoggingEnabled(); }
bool Controller::IsLoggingEnabled() { return impl_->IsLoggingEnabled(); }
std::vector<qorv::filesystem::path> Controller::GetLogFolders() { return impl_->GetLogFolders(); }

}  // namespace qorv::logging
