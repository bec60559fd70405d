// A proxy auto-config script, which automatic detection may fetch from whoever answers for WPAD:
// libpacparser runs it for a fixed URL in a child process; it answers, is refused as a bad script
// or is given up after its deadline, and an answer the proxy list can carry lists only addresses
// found in that answer.

#include <string>

#include "fuzz_check.h"
#include "winapi/winhttp_proxy.h"

namespace {

// The proxy list's entries, "socks=" taken off.
bool entries_in(const std::string& list, const std::string& answer) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = list.find(';', start);
    std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (entry.rfind("socks=", 0) == 0) entry.erase(0, 6);
    if (!entry.empty() && answer.find(entry) == std::string::npos) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string script(reinterpret_cast<const char*>(data), size);
  std::string answer;
  const DWORD error = qorv::winapi::detail::script_answer(script, "http://www.example.com/a", "www.example.com", answer);
  QORV_FUZZ_CHECK(error == ERROR_SUCCESS || error == ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT ||
                  error == 12002 /* ERROR_WINHTTP_TIMEOUT */);
  if (error != ERROR_SUCCESS) return 0;
  std::string proxies;
  if (qorv::winapi::detail::script_proxies(answer, proxies)) QORV_FUZZ_CHECK(entries_in(proxies, answer));
  return 0;
}
