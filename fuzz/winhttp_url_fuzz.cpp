// URLs and proxy settings from the registry, a proxy script or a server's redirect: cracking a
// URL answers parts that lie inside the URL it was given, and the proxies chosen for a URL come
// from the proxy list.

#include <string>

#include "fuzz_check.h"
#include "winapi/winhttp_proxy.h"
#include "winhttp.h"

namespace {

std::wstring widen_bytes(const std::string& bytes) {
  // Each byte one unit: cheap, and covers every ASCII form the parsers look at.
  return std::wstring(bytes.begin(), bytes.end());
}

bool inside_url(const wchar_t* part, DWORD length, const std::wstring& url) {
  if (part == nullptr) return length == 0;
  const wchar_t* begin = url.c_str();
  return part >= begin && part + length <= begin + url.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::InputCutter input(data, size);
  const std::wstring proxy_list = widen_bytes(input.piece());
  const std::wstring bypass_list = widen_bytes(input.piece());
  const std::wstring url = widen_bytes(input.rest());

  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUserNameLength = static_cast<DWORD>(-1);
  parts.dwPasswordLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    QORV_FUZZ_CHECK(inside_url(parts.lpszScheme, parts.dwSchemeLength, url));
    QORV_FUZZ_CHECK(inside_url(parts.lpszHostName, parts.dwHostNameLength, url));
    QORV_FUZZ_CHECK(inside_url(parts.lpszUserName, parts.dwUserNameLength, url));
    QORV_FUZZ_CHECK(inside_url(parts.lpszPassword, parts.dwPasswordLength, url));
    QORV_FUZZ_CHECK(inside_url(parts.lpszUrlPath, parts.dwUrlPathLength, url));
    QORV_FUZZ_CHECK(inside_url(parts.lpszExtraInfo, parts.dwExtraInfoLength, url));
  }

  for (const auto& proxy : qorv::winapi::proxies_for_url(proxy_list, bypass_list, url)) {
    QORV_FUZZ_CHECK(!proxy.empty());
    QORV_FUZZ_CHECK(proxy_list.find(proxy) != std::wstring::npos);
  }
  return 0;
}
