#pragma once
// Proxy discovery of the platform library, for the downloader: the proxies for a URL under the
// interactive user's Windows proxy settings, also when the process runs as a service (then the
// active session's user is impersonated on a thread of the call's own, which ends with the call).
// No state; never throws. The steps are those of the util library's variant
// (qorv_util/proxy_discovery.h) with this library's log texts and fallbacks.

#include <winhttp.h>

#include <string>
#include <vector>

#include "qorv_util/proxy_discovery.h"

namespace qorv::platform {

struct IEProxyConfig {
  std::string autoconfig_url;
  bool auto_detect = false;
  std::string proxy;
  std::string proxy_bypass;
};

struct ProxyInfo {
  std::string proxy;
  std::string proxy_bypass;
};

// One proxy for the URL in `address` ("host:port"); the other texts stay empty, `valid` is 1.
struct ProxyEntry {
  std::string address;
  std::string username;
  std::string password;
  std::uint8_t valid = 0;
};

// The proxies for `url`, best first; empty for a direct connection.
std::vector<ProxyEntry> retrieveProxyConfigurations(const std::string& url);

// Steps.
bool isCurrentProcessNonInteractive();  // the process runs in session 0
IEProxyConfig readCurrentUserIEProxyConfiguration(bool fallback);
IEProxyConfig readDefaultIEProxyConfiguration();
std::vector<ProxyEntry> convertProxyConfigToProxyList(const IEProxyConfig& config, const std::string& url);
bool queryProxyConfiguration(HINTERNET session, WINHTTP_AUTOPROXY_OPTIONS& options, const std::string& url,
                             ProxyInfo& info);

// A WinHTTP session for proxy queries with this library's log texts; closed on destruction.
class WinHInternet : public qorv::util::proxy_settings::WinHInternet {
 public:
  WinHInternet();
};

}  // namespace qorv::platform
