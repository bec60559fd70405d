// WinHTTP proxy discovery.
#include <curl/curl.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <functional>
#include <list>
#include <unordered_map>
#include <nlohmann/json.hpp>
#include <string>

#include "descriptors/descriptor.h"
#include "file_object.h"
#include "winapi_build_paths.h"
#include "text.h"
#include "token_object.h"
#include "winapi/com.h"
#include "winapi/curl_support.h"
#include "winapi/machine_root.h"
#include "winapi/registry.h"
#include "winhttp.h"
#include "winhttp_objects.h"

using namespace qorv::winapi::detail;

extern char** environ;

namespace {

constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kConnections =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr size_t kMaxScriptBytes = size_t{1} << 20;
// How long a script may run for one URL, counted from when the evaluator is ready to run it; a
// script's answer is a short proxy list.
constexpr std::chrono::milliseconds kScriptDeadline{5000};
// kScriptDeadline unless a test set a longer one (set_script_deadline); read as each script starts.
std::atomic<std::chrono::milliseconds::rep> script_deadline_ms{kScriptDeadline.count()};
// set_evaluator_start_hook's hook.
std::atomic<void (*)(int)> evaluator_start_hook{nullptr};
// How long the evaluator may take to start: many at once on a loaded machine took up to 1.7 s.
constexpr std::chrono::seconds kStartDeadline{30};
// The evaluator program, built with this library.
const char* const kEvaluator = qorv::winapi::build_paths::pac_eval;
// Evaluators running at once, each within its own memory limit (tools/qorv_pac_eval.cpp): what
// scripts may take together.
constexpr int kMaxEvaluators = 12;
// Each script and host with an evaluation waiting and none running takes a slot of its own; past
// that one, the scripts and hosts running share this many more, at most kMaxEvaluatorsPerKey for
// one. So an evaluation that runs to its limit holds up only its own script and host's callers: a
// query of another starts at once while fewer than kMaxEvaluators - kSharedEvaluators others run.
constexpr int kSharedEvaluators = 2;
constexpr int kMaxEvaluatorsPerKey = 1 + kSharedEvaluators;
// Callers waiting for a slot, per script and host and in all: past them a call is refused at once.
// The bound in all refuses only a script and host that has callers waiting already, so a caller
// of one with none is never turned away by the callers of others.
constexpr int kMaxWaitingPerKey = 8;
constexpr int kMaxWaiting = 64;

// The evaluators' slots, handed out fairly: a freed slot goes to the waiting caller whose script and
// host has the fewest evaluations running (the earliest caller among equals) and may take one (a
// first one while any slot is free, a further one while a shared slot is). No deadline on the wait
// itself: every holder ends within its start and script limits, and the queues are short.
// A script and host is the key the caller gives: where the script came from and the host asked
// for, never the script's text, which a server may change at every download.
class evaluator_slots {
 public:
  static evaluator_slots& instance() {
    static evaluator_slots slots;
    return slots;
  }
  // Waits for a slot for `key`; false at once when the queues are full.
  bool take(std::size_t key) {
    std::unique_lock lock(mutex_);
    const int queued = count(waiting_, key);
    if (queued >= kMaxWaitingPerKey || (queued > 0 && static_cast<int>(queue_.size()) >= kMaxWaiting)) return false;
    Waiter me{key};
    queue_.push_back(&me);
    ++waiting_[key];
    hand_out();
    granted_.wait(lock, [&] { return me.granted; });
    return true;
  }
  void give(std::size_t key) {
    std::lock_guard lock(mutex_);
    if (--running_[key] == 0) running_.erase(key);
    --total_;
    hand_out();
  }
  EvaluatorLoad load() {
    std::lock_guard lock(mutex_);
    return {total_, static_cast<int>(queue_.size())};
  }

 private:
  struct Waiter {
    std::size_t key;
    bool granted = false;
  };
  static int count(const std::unordered_map<std::size_t, int>& counts, std::size_t key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
  }
  // Under mutex_: whether `key` may start one more evaluation now.
  bool may_start(std::size_t key) const {
    if (total_ >= kMaxEvaluators) return false;
    const int of_key = count(running_, key);
    if (of_key == 0) return true;
    const int shared = total_ - static_cast<int>(running_.size());
    return of_key < kMaxEvaluatorsPerKey && shared < kSharedEvaluators;
  }
  // Under mutex_.
  void hand_out() {
    bool any = false;
    for (;;) {
      auto chosen = queue_.end();
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (!may_start((*it)->key)) continue;
        if (chosen == queue_.end() || count(running_, (*it)->key) < count(running_, (*chosen)->key)) chosen = it;
      }
      if (chosen == queue_.end()) break;
      Waiter& waiter = **chosen;
      queue_.erase(chosen);
      if (--waiting_[waiter.key] == 0) waiting_.erase(waiter.key);
      ++running_[waiter.key];
      ++total_;
      waiter.granted = true;
      any = true;
    }
    if (any) granted_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable granted_;
  int total_ = 0;             // evaluations running
  std::list<Waiter*> queue_;  // in the order the callers came
  std::unordered_map<std::size_t, int> running_, waiting_;
};

class evaluator_slot {
 public:
  explicit evaluator_slot(std::size_t key) : key_(key), held_(evaluator_slots::instance().take(key)) {}
  ~evaluator_slot() {
    if (held_) evaluator_slots::instance().give(key_);
  }
  evaluator_slot(const evaluator_slot&) = delete;
  evaluator_slot& operator=(const evaluator_slot&) = delete;
  explicit operator bool() const { return held_; }

 private:
  const std::size_t key_;
  const bool held_;
};
constexpr size_t kMaxAnswerBytes = size_t{64} << 10;

LPWSTR global_copy(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(GlobalAlloc(GMEM_FIXED, (text.size() + 1) * sizeof(WCHAR)));
  if (out != nullptr) std::wmemcpy(out, text.c_str(), text.size() + 1);
  return out;
}

bool read_string(HKEY key, const wchar_t* name, std::wstring& out) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ) return false;
  std::wstring buffer(bytes / sizeof(WCHAR) + 1, L'\0');
  bytes = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &bytes) != ERROR_SUCCESS)
    return false;
  buffer.resize(bytes / sizeof(WCHAR));
  while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
  out = buffer;
  return true;
}

DWORD read_dword(HKEY key, const wchar_t* name) {
  DWORD value = 0, type = 0, bytes = sizeof(value);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &bytes) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return 0;
  return value;
}

struct Url {
  std::string scheme, host;
};

bool crack(const std::string& url, Url& out) {
  const auto colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  out.scheme = url.substr(0, colon);
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string authority = url.substr(colon + 3, url.find_first_of("/?#", colon + 3) - (colon + 3));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') {
    out.host = authority.substr(1, authority.find(']') - 1);
  } else {
    out.host = authority.substr(0, authority.find(':'));
  }
  return !out.host.empty();
}

size_t collect(char* data, size_t size, size_t count, void* target) {
  auto* out = static_cast<std::string*>(target);
  if (out->size() + size * count > kMaxScriptBytes) return 0;
  out->append(data, size * count);
  return size * count;
}

// The script at `url`; ERROR_SUCCESS or the WinHTTP error to answer. Over verified HTTPS only, as
// every download: the script decides where requests go, so whoever could change it on the way
// could send them to a proxy of their own.
DWORD download_script(const std::string& url, bool auto_logon, std::string& script) {
  Url parts;
  if (!crack(url, parts) || parts.scheme != "https") return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
  if (!qorv::winapi::ensure_curl_initialized()) return ERROR_WINHTTP_INTERNAL_ERROR;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return ERROR_WINHTTP_INTERNAL_ERROR;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // the script itself is fetched directly
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &script);
  std::string user;
  if (auto_logon) {
    user = to_utf8(effective_token()->user_name) + ":";
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    curl_easy_setopt(easy, CURLOPT_USERPWD, user.c_str());
  }
  const qorv::winapi::https_trust trust(easy, url);
  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
  if (status == 401 || status == 407) return ERROR_WINHTTP_LOGIN_FAILURE;
  if (status < 200 || status >= 300) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
  return ERROR_SUCCESS;
}

}  // namespace

// The script runs in a process of its own, the evaluator program (tools/qorv_pac_eval.cpp) started
// by exec: libpacparser's engine has no deadline and keeps one context per process, a script that
// never ends must not hold the caller, and only a freshly started program is free of the locks that
// this process's other threads hold (a copy made by fork alone hung in the name resolver's lock
// when the script called dnsResolve while another thread resolved a name).
DWORD qorv::winapi::detail::script_answer(const std::string& script, const std::string& url, const std::string& host,
                                          std::string& answer, const std::string& source) {
  const evaluator_slot slot(std::hash<std::string>{}((source.empty() ? "text\n" + script : "from\n" + source) + '\n' + host));
  if (!slot) return ERROR_WINHTTP_INTERNAL_ERROR;
  // Started by its path like no other program: it is judged where it lies, with the loader it
  // names, so that only root or this user can have put what runs with this process's rights.
  std::string why;
  if (judge_program(kEvaluator, why) != ERROR_SUCCESS) return ERROR_WINHTTP_INTERNAL_ERROR;
  // The wait for a slot is not part of the evaluator's start: it is bounded by the slots' holders.
  const auto start_deadline = std::chrono::steady_clock::now() + kStartDeadline;
  // The script goes in through a file in memory, so that the evaluator reads it at its own pace and
  // nothing here waits for it to read.
  qorv::descriptors::descriptor input(::memfd_create("pac script", MFD_CLOEXEC));
  if (!input) return ERROR_WINHTTP_INTERNAL_ERROR;
  bool written = true;
  for (size_t at = 0; written && at < script.size();) {
    const ssize_t wrote = ::write(input.get(), script.data() + at, script.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    written = wrote > 0;
    if (written) at += static_cast<size_t>(wrote);
  }
  int fds[2];
  if (!written || ::lseek(input.get(), 0, SEEK_SET) != 0 || ::pipe2(fds, O_CLOEXEC) != 0)
    return ERROR_WINHTTP_INTERNAL_ERROR;
  qorv::descriptors::descriptor answer_in(fds[0]), answer_out(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, input.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, answer_out.get(), STDOUT_FILENO);
  // Only its own pipe: while it held the write end of another evaluation's pipe (a script that
  // runs for its whole time limit), that evaluation's caller could not see its own child's end.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = kEvaluator, url_argument = url, host_argument = host;
  char* argv[] = {program.data(), url_argument.data(), host_argument.data(), nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, kEvaluator, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  input.reset();
  answer_out.reset();
  if (spawned != 0) return ERROR_WINHTTP_INTERNAL_ERROR;
  if (auto* hook = evaluator_start_hook.load()) hook(child);
  // First the evaluator's start, then the script's own run from the evaluator's first byte: the
  // start costs half a second and more on a loaded machine, and must not eat the script's time.
  auto deadline = start_deadline;
  bool started = false, timed_out = false, too_long = false;
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{answer_in.get(), POLLIN, 0};
    // What is there is taken even after the deadline: only a script that has not answered by then
    // is given up, not one whose answer this thread was slow to read.
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      timed_out = polled == 0;
      break;
    }
    char buffer[4096];
    const ssize_t got = ::read(answer_in.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the evaluator closed its end: it has answered or ended
    size_t skip = 0;
    if (!started) {
      started = true;
      skip = 1;  // the evaluator's "ready"
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(script_deadline_ms.load());
    }
    if (text.size() + static_cast<size_t>(got) - skip > kMaxAnswerBytes) {
      too_long = true;
      break;
    }
    text.append(buffer + skip, static_cast<size_t>(got) - skip);
  }
  answer_in.reset();
  if (timed_out || too_long) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out && !started) return ERROR_WINHTTP_INTERNAL_ERROR;  // the evaluator never came up
  if (timed_out || too_long) return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  if (!WIFEXITED(status)) return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;  // the engine died of the script
  if (WEXITSTATUS(status) == 2 || !started) return ERROR_WINHTTP_INTERNAL_ERROR;
  if (WEXITSTATUS(status) != 0) return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  answer = text;
  return ERROR_SUCCESS;
}

qorv::winapi::detail::EvaluatorLoad qorv::winapi::detail::evaluator_load() { return evaluator_slots::instance().load(); }

void qorv::winapi::detail::set_script_deadline(std::chrono::milliseconds deadline) {
  script_deadline_ms = deadline.count();
}

void qorv::winapi::detail::set_evaluator_start_hook(void (*hook)(int)) { evaluator_start_hook = hook; }

namespace qorv::winapi::detail {

namespace {

constexpr const char* kBlanks = " \t\r\n\f\v";

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(kBlanks);
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// An address the proxy list can carry as one entry: the list's separators, a scheme's '=' or a
// control character inside it would make other entries of it.
bool plain_address(const std::string& address) {
  for (const char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ' ' || c == ';' || c == ',' || c == '=') return false;
  }
  return !address.empty();
}

}  // namespace

bool script_proxies(const std::string& answer, std::string& proxies) {
  size_t start = 0;
  while (start <= answer.size()) {
    size_t end = answer.find(';', start);
    if (end == std::string::npos) end = answer.size();
    const std::string entry = trim(answer.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    const auto space = entry.find_first_of(kBlanks);
    std::string kind = entry.substr(0, space);
    for (auto& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kind == "DIRECT") break;
    if (space == std::string::npos) return false;
    const std::string address = trim(entry.substr(space));
    if (!plain_address(address)) return false;
    if (!proxies.empty()) proxies += ';';
    if (kind == "PROXY" || kind == "HTTP" || kind == "HTTPS") proxies += address;
    else if (kind == "SOCKS" || kind == "SOCKS4" || kind == "SOCKS5") proxies += "socks=" + address;
    else return false;
  }
  return true;
}

}  // namespace qorv::winapi::detail

namespace {

std::string detected_script_url() {
  try {
    const auto json = nlohmann::json::parse(qorv::winapi::machine_json_text(), nullptr, false);
    if (json.is_object() && json.contains("wpad_url") && json["wpad_url"].is_string())
      return json["wpad_url"].get<std::string>();
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace

BOOL WINAPI WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  if (config == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(config, 0, sizeof(*config));
  std::wstring path;
  try {
    path = effective_token()->user_sid + L"\\" + kInternetSettings;
  } catch (const std::exception&) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  HKEY key = nullptr;
  if (LSTATUS rc = RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, &key); rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  std::wstring text;
  config->fAutoDetect = read_dword(key, L"AutoDetect") == 1 ? TRUE : FALSE;
  if (read_string(key, L"AutoConfigURL", text) && !text.empty()) config->lpszAutoConfigUrl = global_copy(text);
  if (read_dword(key, L"ProxyEnable") != 0) {
    if (read_string(key, L"ProxyServer", text) && !text.empty()) config->lpszProxy = global_copy(text);
    if (read_string(key, L"ProxyOverride", text) && !text.empty()) config->lpszProxyBypass = global_copy(text);
  }
  RegCloseKey(key);
  return TRUE;
}

BOOL WINAPI WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(info, 0, sizeof(*info));
  info->dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConnections, 0, KEY_READ, &key) != ERROR_SUCCESS) return TRUE;
  std::string blob(4096, '\0');
  DWORD type = 0, bytes = static_cast<DWORD>(blob.size());
  const LSTATUS rc = RegQueryValueExW(key, L"WinHttpSettings", nullptr, &type, reinterpret_cast<LPBYTE>(blob.data()),
                                      &bytes);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_BINARY) return TRUE;
  blob.resize(bytes);
  auto dword_at = [&](size_t at, DWORD& v) {
    if (at + 4 > blob.size()) return false;
    std::memcpy(&v, blob.data() + at, 4);
    return true;
  };
  DWORD flags = 0, proxy_length = 0, bypass_length = 0;
  if (!dword_at(8, flags) || !dword_at(12, proxy_length) || proxy_length > blob.size() - 16 ||
      !dword_at(16 + proxy_length, bypass_length) || bypass_length > blob.size() - 20 - proxy_length) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  if ((flags & 2) == 0 || proxy_length == 0) return TRUE;
  info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  info->lpszProxy = global_copy(from_utf8(blob.substr(16, proxy_length)));
  if (bypass_length > 0) info->lpszProxyBypass = global_copy(from_utf8(blob.substr(20 + proxy_length, bypass_length)));
  return TRUE;
}

BOOL WINAPI WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                                  WINHTTP_PROXY_INFO* info) {
  auto object = find_internet_object(session);
  if (!object || object->kind() != InternetObject::Kind::session) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (url == nullptr || options == nullptr || info == nullptr ||
      (options->dwFlags & (WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL)) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string target = to_utf8(url);
  Url parts;
  if (!crack(target, parts)) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return FALSE;
  }
  std::string script_url;
  if (options->dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT) script_url = detected_script_url();
  if (script_url.empty() && (options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) && options->lpszAutoConfigUrl)
    script_url = to_utf8(options->lpszAutoConfigUrl);
  if (script_url.empty()) {
    SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
    return FALSE;
  }
  std::string script, answer, proxies;
  DWORD error = download_script(script_url, options->fAutoLogonIfChallenged != FALSE, script);
  if (error == ERROR_SUCCESS) error = script_answer(script, target, parts.host, answer, script_url);
  if (error == ERROR_SUCCESS && !script_proxies(answer, proxies)) error = ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  std::memset(info, 0, sizeof(*info));
  if (proxies.empty()) {
    info->dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    return TRUE;
  }
  info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  info->lpszProxy = global_copy(from_utf8(proxies));
  return TRUE;
}

namespace qorv::winapi {

std::vector<std::wstring> proxies_for_url(const std::wstring& proxy_list, const std::wstring& bypass_list,
                                          const std::wstring& url) {
  Url parts;
  if (!crack(to_utf8(url), parts)) return {};
  // The bypass test of the request calls: a plain entry that the bypass list turns away.
  HttpSettings probe;
  probe.access_type = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  probe.proxy = L"probe:1";
  probe.proxy_bypass = bypass_list;
  if (proxy_for(probe, false, from_utf8(parts.host)).empty()) return {};

  const std::wstring wanted = from_utf8(parts.scheme) + L"=";
  std::vector<std::wstring> by_scheme, plain;
  size_t start = 0;
  while (start <= proxy_list.size()) {
    size_t end = proxy_list.find_first_of(L"; ", start);
    if (end == std::wstring::npos) end = proxy_list.size();
    const std::wstring entry = proxy_list.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const std::wstring folded = upcase(entry);
    if (folded.rfind(upcase(wanted), 0) == 0) {
      // "http=" with nothing after it names no proxy; taking it would hide the plain entries.
      if (entry.size() > wanted.size()) by_scheme.push_back(entry.substr(wanted.size()));
    } else if (entry.find(L'=') == std::wstring::npos) plain.push_back(entry);
  }
  return by_scheme.empty() ? plain : by_scheme;
}

}  // namespace qorv::winapi
