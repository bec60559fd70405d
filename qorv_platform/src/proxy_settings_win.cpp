// Proxy discovery of the platform library, for the downloader.
#include "qorv_platform/proxy_settings_win.h"

#include <windows.h>

#include <thread>

#include "qorv_platform/interactive_user_win.h"
#include "utils/log.h"

namespace qorv::platform {

namespace ps = qorv::util::proxy_settings;

namespace {

// Finds the proxies for a URL by reading the Internet Explorer settings and passing them to the
// shared proxy_settings code, with this library's log texts. An interactive process reads its own
// user's settings directly. A process in session 0 does so on a short-lived thread that
// impersonates the active user, and uses the machine-wide settings when there is no user to act as
// or the user's settings cannot be read. An empty list is a valid answer.
const ps::discovery_texts kTexts = {
    "Proxy Settings: WinHttpOpen error: 0x%08lX", "Proxy Settings: WinHttpSetTimeouts error: 0x%08lX",
    "Proxy Settings: WinHttpGetProxyForUrl error: 0x%08lX", "Proxy Settings: Could not detect proxy",
    "Converting IE Proxy Config to Proxy List. autodetect_enabled : %d ; autoconfig_url : %s"};

std::vector<ProxyEntry> discover(const std::string& url, bool service) {
  return convertProxyConfigToProxyList(readCurrentUserIEProxyConfiguration(service), url);
}

}  // namespace

WinHInternet::WinHInternet() : ps::WinHInternet(kTexts) {}

bool queryProxyConfiguration(HINTERNET session, WINHTTP_AUTOPROXY_OPTIONS& options, const std::string& url,
                             ProxyInfo& info) {
  ps::proxy_info answer;
  const bool ok = ps::query_proxy(session, options, url, answer, kTexts);
  // Copied whether or not the query succeeded, so the caller must go by the return value.
  info.proxy = answer.proxy;
  info.proxy_bypass = answer.proxy_bypass;
  return ok;
}

std::vector<ProxyEntry> convertProxyConfigToProxyList(const IEProxyConfig& config, const std::string& url) {
  // Filled by position: the order here must match the field order of the shared structure.
  const ps::ie_proxy_config shared{config.autoconfig_url, config.auto_detect, config.proxy, config.proxy_bypass};
  std::vector<ProxyEntry> out;
  for (const auto& p : ps::proxies_from_config(shared, url, kTexts)) out.push_back(ProxyEntry{p, {}, {}, 1});
  return out;
}

// Services run in session 0, apart from the sessions of logged-on users. If the session cannot be
// found, the answer is false, and retrieveProxyConfigurations() then reads the settings without
// impersonating.
bool isCurrentProcessNonInteractive() {
  DWORD session = 0;
  const DWORD pid = GetCurrentProcessId();
  if (!ProcessIdToSessionId(pid, &session)) {
    QORV_LOG_INFO("Failed to get session id. Error: 0x%08lX", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  QORV_LOG_INFO("Retrieved session id %ld for the current process : %ld", static_cast<long>(session),
                static_cast<long>(pid));
  return session == 0;
}

IEProxyConfig readDefaultIEProxyConfiguration() {
  ps::ie_proxy_config config;
  if (!ps::read_machine_default(config))
    QORV_LOG_ERROR("Proxy Settings: WinHttpGetDefaultProxyConfiguration error: 0x%08lX",
                   static_cast<unsigned long>(GetLastError()));
  return IEProxyConfig{config.autoconfig_url, config.auto_detect, config.proxy, config.proxy_bypass};
}

IEProxyConfig readCurrentUserIEProxyConfiguration(bool fallback) {
  ps::ie_proxy_config config;
  // Only the service path passes true here. An interactive process whose settings cannot be read
  // gets an empty configuration, not the machine's.
  if (!ps::read_current_user_settings(config)) return fallback ? readDefaultIEProxyConfiguration() : IEProxyConfig{};
  return IEProxyConfig{config.autoconfig_url, config.auto_detect, config.proxy, config.proxy_bypass};
}

std::vector<ProxyEntry> retrieveProxyConfigurations(const std::string& url) {
  if (!isCurrentProcessNonInteractive()) return discover(url, false);
  QORV_LOG_INFO("Proxy Settings: Current process recognized as a service");
  // The impersonation lives and dies with this thread; the caller's thread never acts as the user.
  std::vector<ProxyEntry> entries;
  // Captures by reference, which holds only because the thread is joined before this function
  // returns. Exceptions are caught inside the thread, since one that left it would end the
  // process.
  std::thread worker([&] {
    try {
      HANDLE token = service_helpers::getUserTokenForActiveSession();
      const BOOL impersonated = token != nullptr && ImpersonateLoggedOnUser(token);
      // Saved at once, because CloseHandle and logging may change the last error.
      const DWORD error = GetLastError();
      if (token != nullptr) CloseHandle(token);
      if (!impersonated) {
        QORV_LOG_ERROR("Proxy Settings: Impersonating the user failed: 0x%08lX; reading the system configuration",
                       static_cast<unsigned long>(error));
        entries = convertProxyConfigToProxyList(readDefaultIEProxyConfiguration(), url);
        return;
      }
      entries = discover(url, true);
      // A failure is only logged, as the thread ends right after it and takes the impersonation
      // along.
      if (!RevertToSelf())
        QORV_LOG_WARN("Proxy settings: Failed to revert back to SYSTEM: 0x%08X", static_cast<unsigned>(GetLastError()));
    } catch (const std::exception& e) {
      QORV_LOG_ERROR("Proxy Settings: %s", e.what());
    }
  });
  // Waits until the worker has finished writing entries, so reading them below needs no lock.
  worker.join();
  return entries;
}

}  // namespace qorv::platform
