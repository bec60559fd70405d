// A proxy auto-config script's answer ("PROXY a:1; DIRECT; SOCKS b:2") as the script's author
// wrote it, turned into the proxy list WinHttpGetProxyForUrl reports: every proxy listed is a
// non-empty address taken from the answer, an answer that starts with DIRECT lists none, and the
// list written back in the answer's form gives the same list.

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "winapi/winhttp_proxy.h"

namespace {

using qorv::winapi::detail::script_proxies;

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = list.find(';', start);
    out.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Whether the answer's first entry that is not blank is DIRECT.
bool starts_direct(const std::string& answer) {
  for (const auto& entry : split(answer)) {
    size_t b = 0;
    while (b < entry.size() && blank(entry[b])) ++b;
    if (b == entry.size()) continue;
    size_t e = b;
    while (e < entry.size() && !blank(entry[e])) ++e;
    std::string kind = entry.substr(b, e - b);
    for (auto& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return kind == "DIRECT";
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  std::string proxies;
  const bool taken = script_proxies(answer, proxies);
  if (starts_direct(answer)) QORV_FUZZ_CHECK(taken && proxies.empty());
  if (!taken || proxies.empty()) return 0;

  std::string again;  // the list in the answer's form
  for (const auto& entry : split(proxies)) {
    QORV_FUZZ_CHECK(!entry.empty());
    const bool socks = entry.rfind("socks=", 0) == 0;
    const std::string address = socks ? entry.substr(6) : entry;
    QORV_FUZZ_CHECK(!address.empty());
    QORV_FUZZ_CHECK(answer.find(address) != std::string::npos);
    // One entry of the list whatever reads it: no separator, scheme or blank inside.
    for (const char c : address) {
      QORV_FUZZ_CHECK(c != ';' && c != ',' && c != '=' && !blank(c));
      QORV_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
    again += (socks ? "SOCKS " : "PROXY ") + address + "; ";
  }
  again += "DIRECT";
  std::string twice;
  QORV_FUZZ_CHECK(script_proxies(again, twice));
  QORV_FUZZ_CHECK(twice == proxies);
  return 0;
}
