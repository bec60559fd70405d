// Proxy discovery of the util library: which proxies a request to a URL goes through.
#include "qorv_util/proxy_discovery.h"

#include <windows.h>
#include <wtsapi32.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>

#include "qorv_util/service_helpers_win.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"

namespace qorv::util::proxy_settings {

// The error texts each take one unsigned long, as last_error() supplies. The null text turns off
// the line that proxies_from_config() writes before it evaluates the settings.
const discovery_texts util_texts = {
    "WinHttpOpen error: 0x%08lX\n", "WinHttpSetTimeouts error: 0x%08lX\n", "WinHttpGetProxyForUrl error: 0x%08lX\n",
    "Could not detect proxy\n", nullptr};

namespace {

unsigned long last_error() { return static_cast<unsigned long>(GetLastError()); }

// WinHTTP leaves unset strings null, so null reads as empty. Text that cannot be converted gives
// the same answer.
std::string utf8(LPCWSTR text) {
  if (text == nullptr) return {};
  try {
    return utils::string::to_utf8(std::wstring(text));
  } catch (const std::exception&) {
    return {};
  }
}

std::wstring wide(const std::string& text) {
  try {
    return utils::string::to_wstring(text);
  } catch (const std::exception&) {
    return {};
  }
}

// Runs `work` on a thread of its own, so that an impersonation it starts (and perhaps cannot
// end) dies with that thread instead of staying on the caller's.
template <typename T>
T on_own_thread(const std::function<T()>& work) {
  // Stays value-initialized if `work` throws, so the caller gets an empty result instead of the
  // exception.
  T result{};
  std::thread thread([&] {
    // An exception leaving a thread's function would terminate the process, so it has to be caught
    // in here.
    try {
      result = work();
    } catch (const std::exception& e) {
      QORV_LOG_ERROR("Proxy settings: %s\n", e.what());
    }
  });
  // The thread writes to `result` and uses `work` by reference, so it must end before this
  // function returns.
  thread.join();
  return result;
}

std::vector<proxy_entry> entries_of(const std::vector<std::string>& proxies) {
  std::vector<proxy_entry> out;
  for (const auto& p : proxies) out.push_back(proxy_entry{p, {}, {}, 1});
  return out;
}

}  // namespace

std::string proxy_entry_text(const proxy_entry& entry) { return entry.address; }

int get_url_scheme(const std::string& url) {
  std::string lower(url);
  // Taking unsigned char matters: tolower is undefined for the negative values a plain char may
  // hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.rfind("http:", 0) == 0) return 1;
  if (lower.rfind("https:", 0) == 0) return 2;
  if (lower.rfind("ftp:", 0) == 0) return 3;
  return 0;
}

std::string get_url_scheme_name(int scheme) {
  switch (scheme) {
    case 1: return "http";
    case 2: return "https";
    case 3: return "ftp";
    default: return "";
  }
}

// A failed open is logged and leaves the handle null; nothing is thrown, and the destructor then
// has nothing to close.
WinHInternet::WinHInternet(const discovery_texts& texts) {
  handle_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (handle_ == nullptr) {
    QORV_LOG_ERROR(texts.open_error, last_error());
    return;
  }
  // Milliseconds for resolve, connect, send and receive. If they cannot be set, the session stays
  // in use with WinHTTP's defaults.
  if (!WinHttpSetTimeouts(handle_, 10000, 10000, 5000, 5000)) QORV_LOG_ERROR(texts.timeouts_error, last_error());
}

WinHInternet::~WinHInternet() {
  if (handle_ != nullptr) WinHttpCloseHandle(handle_);
}

// True means that an answer was obtained, a direct connection included; `info` is then left as it
// came. The call changes the logon flag in the caller's `options`.
bool query_proxy(HINTERNET session, WINHTTP_AUTOPROXY_OPTIONS& options, const std::string& url, proxy_info& info,
                 const discovery_texts& texts) {
  const std::wstring target = wide(url);
  WINHTTP_PROXY_INFO answer{};
  // The first attempt sends no credentials; automatic logon is turned on only after the server
  // holding the script has demanded a login.
  options.fAutoLogonIfChallenged = FALSE;
  BOOL ok = WinHttpGetProxyForUrl(session, target.c_str(), &options, &answer);
  if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
    options.fAutoLogonIfChallenged = TRUE;
    ok = WinHttpGetProxyForUrl(session, target.c_str(), &options, &answer);
  }
  if (!ok) {
    QORV_LOG_ERROR(texts.query_error, last_error());
    return false;
  }
  bool result = true;
  if (answer.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    if (answer.lpszProxy != nullptr) info.proxy = utf8(answer.lpszProxy);
    if (answer.lpszProxyBypass != nullptr) info.proxy_bypass = utf8(answer.lpszProxyBypass);
  } else if (answer.dwAccessType != WINHTTP_ACCESS_TYPE_NO_PROXY) {
    // Neither a named proxy nor a direct connection: counted as no answer, so the caller can go on
    // to its next source.
    QORV_LOG_INFO("%s", texts.not_detected);
    result = false;
  }
  // WinHTTP leaves these strings to the caller, who frees them with GlobalFree once they are
  // copied. Null is accepted.
  GlobalFree(answer.lpszProxy);
  GlobalFree(answer.lpszProxyBypass);
  return result;
}

// Sources are tried in order: the configuration script, then automatic detection, then the fixed
// proxy of the settings. An empty list means a direct connection.
std::vector<std::string> proxies_from_config(const ie_proxy_config& config, const std::string& url,
                                             const discovery_texts& texts) {
  std::string proxy = config.proxy;
  std::string bypass = config.proxy_bypass;
  if (texts.converting != nullptr)
    QORV_LOG_INFO(texts.converting, config.auto_detect ? 1 : 0, config.autoconfig_url.c_str());
  if (config.auto_detect || !config.autoconfig_url.empty()) {
    WinHInternet session(texts);
    proxy_info info;
    bool answered = false;
    // Kept in a variable of its own because the options hold only a pointer into it, which must
    // stay valid during the query.
    const std::wstring script_url = wide(config.autoconfig_url);
    if (!config.autoconfig_url.empty()) {
      WINHTTP_AUTOPROXY_OPTIONS options{};
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = script_url.c_str();
      answered = query_proxy(session.get(), options, url, info, texts);
    }
    // Detection runs if no script is configured or the script's query failed, not after a script
    // that answered "direct".
    if (!answered && config.auto_detect) {
      WINHTTP_AUTOPROXY_OPTIONS options{};
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      answered = query_proxy(session.get(), options, url, info, texts);
    }
    // The script or detection decides, a direct connection included.
    if (answered) {
      // Overwrites even with empty text. With a fixed proxy "p:8080" and a script that answers
      // "direct", `proxy` becomes empty and the list below is empty too.
      proxy = info.proxy;
      bypass = info.proxy_bypass;
    }
  }
  if (proxy.empty()) return {};
  std::vector<std::string> out;
  for (const auto& p : qorv::winapi::proxies_for_url(wide(proxy), wide(bypass), wide(url))) out.push_back(utf8(p.c_str()));
  return out;
}

// Tells whether the current account is something other than an ordinary user, as LocalSystem is.
// The name comes from the calling thread's token, so during impersonation the answer concerns the
// impersonated user. A failed lookup counts as no service account.
bool is_service_account() {
  WCHAR name[257] = {};
  DWORD chars = 257;
  if (!GetUserNameW(name, &chars)) return false;
  DWORD sid_bytes = 0, domain_chars = 0;
  SID_NAME_USE use = SidTypeUnknown;
  // This call is meant to fail: with no buffers it only reports the sizes needed for the SID and
  // the domain.
  LookupAccountNameW(nullptr, name, nullptr, &sid_bytes, nullptr, &domain_chars, &use);
  if (sid_bytes == 0 || domain_chars == 0) return false;
  std::vector<BYTE> sid(sid_bytes);
  std::wstring domain(domain_chars, L'\0');
  if (!LookupAccountNameW(nullptr, name, sid.data(), &sid_bytes, domain.data(), &domain_chars, &use)) return false;
  return use != SidTypeUser;
}

std::uint32_t get_active_session_id() {
  // The full qualification is needed, since the plain name would call this very function again.
  const std::uint32_t active = qorv::util::get_active_session_id();
  QORV_LOG_INFO("Active sessions id = %lu\n", static_cast<unsigned long>(active));
  return active;
}

// The caller owns the returned token and must close it; null if there is none. Windows grants this
// query only to highly privileged callers such as LocalSystem.
HANDLE get_user_token_for_session(std::uint32_t session) {
  QORV_LOG_INFO("Getting user token for the session: %lu\n", static_cast<unsigned long>(session));
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(session, &token)) {
    QORV_LOG_WARN("Failed to obtain user token for the session: 0x%08X\n", static_cast<unsigned>(GetLastError()));
    return nullptr;
  }
  return token;
}

// On failure `config` is left untouched, so another source can still fill it.
bool read_current_user_settings(ie_proxy_config& config) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) return false;
  config.auto_detect = user.fAutoDetect == 1;
  config.autoconfig_url = utf8(user.lpszAutoConfigUrl);
  config.proxy = utf8(user.lpszProxy);
  config.proxy_bypass = utf8(user.lpszProxyBypass);
  GlobalFree(user.lpszAutoConfigUrl);
  GlobalFree(user.lpszProxy);
  GlobalFree(user.lpszProxyBypass);
  return true;
}

bool read_machine_default(ie_proxy_config& config) {
  WINHTTP_PROXY_INFO machine{};
  // `machine` starts zeroed, so after a failed call its strings are null and the frees below do
  // nothing.
  const bool named = WinHttpGetDefaultProxyConfiguration(&machine) &&
                     machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  if (named) {
    config.proxy = utf8(machine.lpszProxy);
    config.proxy_bypass = utf8(machine.lpszProxyBypass);
  }
  GlobalFree(machine.lpszProxy);
  GlobalFree(machine.lpszProxyBypass);
  return named;
}

// The user's own settings win. The machine-wide default is read only if they are unavailable and
// the account is a service account; if that gives nothing either, an empty configuration is
// returned.
ie_proxy_config read_IE_proxy_config() {
  ie_proxy_config config;
  if (read_current_user_settings(config)) return config;
  if (!is_service_account() || !read_machine_default(config))
    QORV_LOG_ERROR("WinHttpGetIEProxyConfigForCurrentUser error: 0x%08lX\n", last_error());
  return config;
}

std::vector<proxy_entry> get_system_proxy_for_query(const std::string& url) {
  // An ordinary user's settings can be read directly. A service has to borrow the identity of the
  // user in the active session first.
  if (!is_service_account()) return entries_of(proxies_from_config(read_IE_proxy_config(), url));
  QORV_LOG_INFO("Current process recognized as a service.\n");
  return on_own_thread<std::vector<proxy_entry>>([&url]() -> std::vector<proxy_entry> {
    // Closes the token on every way out of the lambda, exceptions included.
    struct token_holder {
      HANDLE handle;
      ~token_holder() {
        if (handle != nullptr) CloseHandle(handle);
      }
    } token{get_user_token_for_session(get_active_session_id())};
    if (token.handle == nullptr || !ImpersonateLoggedOnUser(token.handle)) {
      QORV_LOG_ERROR("Proxy settings: failed to impersonate the user: 0x%08X\n", static_cast<unsigned>(GetLastError()));
      return {};
    }
    // Has to run before the revert: the settings read are those of the user being impersonated at
    // that moment.
    auto entries = entries_of(proxies_from_config(read_IE_proxy_config(), url));
    // A warning is enough here, because the thread ends right afterwards and its impersonation
    // with it.
    if (!RevertToSelf())
      QORV_LOG_WARN("Proxy settings: failed to revert back to SYSTEM: 0x%08X\n", static_cast<unsigned>(GetLastError()));
    return entries;
  });
}

}  // namespace qorv::util::proxy_settings
