#pragma once
// Proxy discovery: through which proxies a request to a URL goes under the Windows proxy settings
// of the interactive user (automatic detection, proxy auto-config script, fixed proxy list), also
// when the process runs as a service. No state; every call reads the settings again.
//
// When the process runs as a service, the interactive user is impersonated on a thread of the
// call's own that ends with the call: the caller's thread (a pooled worker, say) never acts as
// another user, whether or not reverting succeeds.
//
// The steps shared with the platform library's variant (qorv_platform/proxy_settings_win.h) take
// the texts they log, since each library words them its own way.

#include <winhttp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qorv::util::proxy_settings {

struct ie_proxy_config {
  std::string autoconfig_url;  // the proxy auto-config script's URL, may be empty
  bool auto_detect = false;
  std::string proxy;  // entries separated by ';': "host:port" or "scheme=host:port"
  std::string proxy_bypass;
};

struct proxy_info {
  std::string proxy;
  std::string proxy_bypass;
};

// One proxy for the URL: `address` is "host:port"; the other texts stay empty, `valid` is 1.
struct proxy_entry {
  std::string address;
  std::string username;
  std::string password;
  std::uint8_t valid = 0;
};
std::string proxy_entry_text(const proxy_entry& entry);

// The proxies for `url`, best first; empty for a direct connection. Never throws.
std::vector<proxy_entry> get_system_proxy_for_query(const std::string& url);

// 1 http, 2 https, 3 ftp (by the lower-cased URL's start), else 0; and their names ("" for 0).
int get_url_scheme(const std::string& url);
std::string get_url_scheme_name(int scheme);

// Steps of get_system_proxy_for_query.
bool is_service_account();
std::uint32_t get_active_session_id();
HANDLE get_user_token_for_session(std::uint32_t session);  // null when there is none
ie_proxy_config read_IE_proxy_config();
// The effective user's settings (false when they cannot be read), and the machine's default
// WinHTTP proxy (false when there is no named proxy), as both variants read them.
bool read_current_user_settings(ie_proxy_config& config);
bool read_machine_default(ie_proxy_config& config);

// The log texts of the shared steps (printf formats; empty: not logged).
struct discovery_texts {
  const char* open_error;      // %08lX: the last error
  const char* timeouts_error;  // %08lX
  const char* query_error;     // %08lX
  const char* not_detected;
  const char* converting;  // %d: automatic detection, %s: the script URL
};
extern const discovery_texts util_texts;

// A WinHTTP session for proxy queries, closed on destruction; null when opening failed.
class WinHInternet {
 public:
  explicit WinHInternet(const discovery_texts& texts = util_texts);
  ~WinHInternet();
  WinHInternet(const WinHInternet&) = delete;
  WinHInternet& operator=(const WinHInternet&) = delete;
  HINTERNET get() const { return handle_; }

 private:
  HINTERNET handle_ = nullptr;
};

// One query of a script or of automatic detection, repeated once with automatic logon when the
// script's server asks for credentials.
bool query_proxy(HINTERNET session, WINHTTP_AUTOPROXY_OPTIONS& options, const std::string& url, proxy_info& info,
                 const discovery_texts& texts = util_texts);

// The proxy text that applies (the script's or detection's answer, else the fixed list) cut down
// to the entries that serve `url`'s scheme, each without its "scheme=", and nothing for a host in
// the bypass list.
std::vector<std::string> proxies_from_config(const ie_proxy_config& config, const std::string& url,
                                             const discovery_texts& texts = util_texts);

}  // namespace qorv::util::proxy_settings
