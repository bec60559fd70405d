// The exception every refused queue operation throws.
#include "concurrent/concurrent_exception.h"

#include "concurrent/logger.h"

namespace qorv::concurrent {

ConcurrentException::ConcurrentException(std::string message) : message_(std::move(message)) {
  logMessage(loggerSink(), static_cast<int>(LogLevel::Debug), "ConcurrentException: %s\n", message_.c_str());
}

}  // namespace qorv::concurrent
