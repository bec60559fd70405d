#pragma once

#include <exception>
#include <string>

namespace qorv::concurrent {

// Every refusal of a queue operation. Constructing one from a message writes a Debug line through
// the library log; copies write nothing.
class ConcurrentException : public std::exception {
 public:
  explicit ConcurrentException(std::string message);
  ConcurrentException(const ConcurrentException&) = default;
  ConcurrentException& operator=(const ConcurrentException&) = default;

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace qorv::concurrent
