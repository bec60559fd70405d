#pragma once
// A TCP port on 127.0.0.1 that the test holds without listening: a connection to it is refused at
// once, and nothing else on the machine can take the port while the object lives (a fixed port
// such as 9 may be served by anything). Owned by the test that makes it; one thread.
//
//   qorv::test::RefusingPort nobody;
//   ::setenv("QORV_BRAND_ENDPOINT", nobody.url("http", "/brand").c_str(), 1);

#include <string>

namespace qorv::test {

class RefusingPort {
 public:
  RefusingPort();  // throws std::runtime_error when no port can be had
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  // "<scheme>://127.0.0.1:<port><path>".
  std::string url(const std::string& scheme, const std::string& path = {}) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qorv::test
