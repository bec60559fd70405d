#pragma once
// WinHTTP proxy discovery: the Internet settings of the user the calling thread acts as, the
// machine's default WinHTTP proxy, and the proxy for a URL from a proxy auto-config script.
//
// - The user's settings: the values under HKEY_USERS\<SID of the effective user>, key
//   "Software\Microsoft\Windows\CurrentVersion\Internet Settings": ProxyEnable (DWORD),
//   ProxyServer, ProxyOverride and AutoConfigURL (strings), AutoDetect (DWORD, 1: detect
//   automatically). A user without that key: ERROR_FILE_NOT_FOUND.
// - The machine default: the binary value "WinHttpSettings" of the HKLM key
//   "SOFTWARE\Microsoft\Windows\CurrentVersion\Internet Settings\Connections" in the layout
//   netsh writes (struct size, counter, flags with 2 for a named proxy, then the proxy and the
//   bypass list as counted ASCII); without it the default is a direct connection.
// - Scripts are downloaded over HTTP(S) without a proxy (HTTPS verified as every request here) and
//   run by libpacparser. Automatic detection finds the script where machine.json's "wpad_url"
//   says (standing for what DHCP and DNS would answer); without it detection fails.
// Strings handed out are GlobalAlloc'ed; the caller frees each with GlobalFree.

#include <chrono>
#include <string>
#include <vector>

#include "winapi/base.h"
#include "winapi/errors.h"

using HINTERNET = void*;

inline constexpr DWORD ERROR_WINHTTP_LOGIN_FAILURE = 12015;
inline constexpr DWORD ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166;
inline constexpr DWORD ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
inline constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

inline constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x00000001;
inline constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x00000002;
inline constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x00000001;
inline constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x00000002;

struct WINHTTP_AUTOPROXY_OPTIONS {
  DWORD dwFlags;
  DWORD dwAutoDetectFlags;
  LPCWSTR lpszAutoConfigUrl;
  LPVOID lpvReserved;
  DWORD dwReserved;
  BOOL fAutoLogonIfChallenged;
};

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  BOOL fAutoDetect;
  LPWSTR lpszAutoConfigUrl;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
};

struct WINHTTP_PROXY_INFO;

BOOL WINAPI WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
BOOL WINAPI WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info);
// The script's answer for `url`: WINHTTP_ACCESS_TYPE_NO_PROXY when it starts with DIRECT, else
// WINHTTP_ACCESS_TYPE_NAMED_PROXY with its proxies up to the first DIRECT ("host:port", SOCKS ones
// as "socks=host:port", separated by ';'). A script server asking for credentials fails with
// ERROR_WINHTTP_LOGIN_FAILURE unless fAutoLogonIfChallenged, which answers with the user's name.
BOOL WINAPI WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                                  WINHTTP_PROXY_INFO* info);

namespace qorv::winapi {

// The proxies of a WinHTTP proxy list that serve `url`: the entries for its scheme
// ("https=host:port" for an https URL, given without their "scheme=") or, when there is none, the
// entries without a scheme; nothing when the URL's host is in the bypass list (host patterns with
// '*', "<local>" for names without a dot), the URL has no host, or no entry serves it.
std::vector<std::wstring> proxies_for_url(const std::wstring& proxy_list, const std::wstring& bypass_list,
                                          const std::wstring& url);

}  // namespace qorv::winapi

namespace qorv::winapi::detail {

// A proxy script's answer ("PROXY a:1; SOCKS b:2; DIRECT") as WinHttpGetProxyForUrl reports it:
// the proxies up to the first DIRECT, ';'-separated, SOCKS ones as "socks=host:port" ("" for a
// direct connection, also for an empty answer). False for an answer it cannot carry: an unknown
// kind, or a kind without an address or with one that blanks, ',', '=' or control characters
// would split.
bool script_proxies(const std::string& answer, std::string& proxies);

// Runs the proxy auto-config script's FindProxyForURL for `url` and its `host` in a process of its
// own, a freshly started evaluator program: ERROR_SUCCESS and the script's answer;
// ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT for a script that does not compile or answer, answers more
// than 64 KiB, needs more than 64 MiB of memory, or still runs 5 seconds after the evaluator was
// ready to run it (the process then killed); ERROR_WINHTTP_INTERNAL_ERROR when the evaluator cannot
// be started or is not ready within 30 seconds of getting its slot, or when the queue for a slot is
// full. Safe from any thread, any number at once. Slots are shared by script and host: `source`
// (where the script was fetched from) and the host, or the script's text and the host when no
// source is given. At most 12 evaluators run at once; a script and host with none running starts
// one whenever fewer run, and those running share 2 more (at most 3 for one), so a query of a
// script and host that runs nothing is answered within its own time limit beside any number of
// callers of fewer than 10 others. A freed slot goes to the waiting caller whose script and host
// has the fewest running and may take one (the earliest among equals). At most 8 callers of one
// script and host wait, and 64 in all while their own has callers waiting already: more are
// refused at once; a script and host with none waiting is never refused. Nothing of a script
// outlives its call.
DWORD script_answer(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
                    const std::string& source = {});

// The evaluators running and the callers waiting for a slot now, for tests that wait on them.
struct EvaluatorLoad {
  int running = 0;
  int waiting = 0;
};
EvaluatorLoad evaluator_load();

// The script's time limit above (5 s), for tests that must hold every slot however slowly their
// callers queue: they set a longer one and end the evaluators themselves.
void set_script_deadline(std::chrono::milliseconds deadline);

// Called with each evaluator's process id once it is started and before its "ready" is awaited,
// for tests that must stop an evaluator in its start (a start slowed by a busy machine); none by
// default.
void set_evaluator_start_hook(void (*hook)(int process_id));

}  // namespace qorv::winapi::detail
