// WinHTTP's synchronous request calls over libcurl. One libcurl easy handle per request, driven
// through a multi handle of its own so that the body streams: the transfer is advanced only while
// the caller waits for data, and pauses once kHighWater bytes wait unread.

#include "winhttp.h"

#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <unordered_map>
#include <vector>

#include "handle_table.h"
#include "text.h"
#include "winapi/curl_support.h"
#include "winapi/winhttp_response.h"
#include "winhttp_objects.h"

namespace qorv::winapi::detail {

namespace {

// Serves each call by looking its handle up in one locked table of shared objects. A session's
// settings are copied into a request when it is opened, and once sent the request takes no more
// headers or options. Sending, receiving and reading must follow in that order, and each runs the
// request's drive loop, in which libcurl's callbacks fill the response headers and the body buffer
// on the caller's own thread. Closing a handle takes it out of the table and cancels a blocked
// call; the libcurl handles are freed with the last reference.
std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}
// Guarded by table_mutex. The entry's shared reference is what keeps an object alive between
// calls.
std::unordered_map<std::uintptr_t, std::shared_ptr<InternetObject>>& table() {
  static std::unordered_map<std::uintptr_t, std::shared_ptr<InternetObject>> t;
  return t;
}
// Guarded by table_mutex. It moves on by 4 before each use, so the first handle is 0x1004, and a
// closed handle's value is not given out again while the counter runs on; a stale handle is
// therefore not found instead of reaching a newer object.
std::uintptr_t next_handle_value = 0x1000;

std::string lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // may hold.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A run of separators counts as one, so "a; b" gives two items and an empty text gives none.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  for (char c : text) {
    if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  if (!item.empty()) out.push_back(item);
  return out;
}

// Host and patterns are both lowered first, because fnmatch compares by case. "*.corp" covers
// "build.corp" and, as * also spans dots, "a.build.corp", but not "corp" itself. "<local>" stands
// for names without a dot.
bool bypassed(const std::string& bypass_list, const std::string& host) {
  const std::string h = lower(host);
  for (const auto& pattern : split_list(lower(bypass_list))) {
    if (pattern == "<local>") {
      if (h.find('.') == std::string::npos) return true;
      continue;
    }
    if (::fnmatch(pattern.c_str(), h.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace

HINTERNET insert_internet_object(std::shared_ptr<InternetObject> object) {
  std::lock_guard lock(table_mutex());
  next_handle_value += 4;
  table().emplace(next_handle_value, std::move(object));
  return reinterpret_cast<HINTERNET>(next_handle_value);
}

// Hands out a shared reference, so an object found here outlives a close from another thread until
// the call using it returns.
std::shared_ptr<InternetObject> find_internet_object(HINTERNET handle) {
  std::lock_guard lock(table_mutex());
  auto it = table().find(reinterpret_cast<std::uintptr_t>(handle));
  return it == table().end() ? nullptr : it->second;
}

// The object is moved out and given to the caller, so when this was the last reference its
// destructor runs after the table's lock is released.
std::shared_ptr<InternetObject> remove_internet_object(HINTERNET handle) {
  std::lock_guard lock(table_mutex());
  auto it = table().find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == table().end()) return nullptr;
  auto object = std::move(it->second);
  table().erase(it);
  return object;
}

std::string proxy_for(const HttpSettings& settings, bool secure, const std::wstring& host) {
  if (settings.access_type != WINHTTP_ACCESS_TYPE_NAMED_PROXY || settings.proxy.empty()) return {};
  if (bypassed(to_utf8(settings.proxy_bypass), to_utf8(host))) return {};
  std::string plain;
  std::string by_scheme;
  const std::string wanted = secure ? "https=" : "http=";
  for (const auto& entry : split_list(to_utf8(settings.proxy))) {
    const std::string l = lower(entry);
    if (l.rfind(wanted, 0) == 0) {
      // The first entry for the scheme wins and later ones are ignored; the same goes for entries
      // without a scheme.
      if (by_scheme.empty()) by_scheme = entry.substr(wanted.size());
    } else if (l.find('=') == std::string::npos && plain.empty()) {
      plain = entry;
    }
  }
  std::string chosen = by_scheme.empty() ? plain : by_scheme;
  if (chosen.empty()) return {};
  // A bare "host:port" is an HTTP proxy (CONNECT for HTTPS), as WinHTTP takes it.
  if (chosen.find("://") == std::string::npos) chosen = "http://" + chosen;
  return chosen;
}

namespace {

// Unread bytes beyond which the transfer pauses until the caller reads.
constexpr size_t kHighWater = size_t{1} << 20;

// Translates the way a transfer ended into the WinHTTP error that callers test for; codes without
// a case of their own become an internal error.
DWORD error_from_curl(CURLcode code, bool redirect_seen) {
  switch (code) {
    case CURLE_OK:
      return ERROR_SUCCESS;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_URL_MALFORMAT:
      return ERROR_WINHTTP_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The same libcurl code has two causes: before a redirect the request's own scheme was
      // unusable, after one it was the scheme of the new location.
      return redirect_seen ? ERROR_WINHTTP_REDIRECT_FAILED : ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_WEIRD_SERVER_REPLY:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_SSL_CONNECT_ERROR:  // a handshake cut short, not a certificate refused
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_WINHTTP_OPERATION_CANCELLED;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

// Turns a set of protocol flags into the single range that libcurl takes, lowest and highest
// version or-ed into one number. A gap in the set is closed by this: TLS 1.0 with TLS 1.2 also
// permits TLS 1.1.
long ssl_version_for(DWORD protocols) {
  long min = -1;
  long max = CURL_SSLVERSION_MAX_DEFAULT;
  const std::pair<DWORD, std::pair<long, long>> table[] = {
      {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1, {CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_0}},
      {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1, {CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1}},
      {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, {CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2}},
      {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3, {CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3}},
  };
  // The table must stay in ascending order: the first flag found fixes the minimum, and each later
  // one raises the maximum.
  for (const auto& [flag, versions] : table) {
    if ((protocols & flag) == 0) continue;
    if (min < 0) min = versions.first;
    max = versions.second;
  }
  if (min < 0) return CURL_SSLVERSION_TLSv1_2;  // no protocol we know: the safe floor
  return min | max;
}

// One request and its transfer. The calls hold `mutex` for their whole run, waiting included, so
// the transfer state needs no lock of its own; only the cancel fields are shared with a closing
// thread and have a separate one. The destructor frees the libcurl handles once no call holds a
// reference.
class Request final : public InternetObject {
 public:
  Kind kind() const override { return Kind::request; }
  ~Request() override { release(); }

  // Keeps the connection, and through it the session, alive even after their own handles are
  // closed.
  std::shared_ptr<Connection> connection;
  // The request's own copy: options set on the session after the request was opened do not reach
  // it.
  HttpSettings settings;
  std::string verb;
  std::wstring object_name;
  bool secure = false;
  // Collected by WinHttpAddRequestHeaders and joined with the headers given to WinHttpSendRequest
  // when that runs.
  std::string added_headers;  // CR LF separated lines

  std::mutex mutex;  // one call on the request at a time

  // A close from another thread cancels the call that blocks on the request.
  std::mutex cancel_mutex;
  bool cancelled = false;     // guarded by cancel_mutex
  CURLM* wake_multi = nullptr;  // guarded by cancel_mutex; the multi handle a blocked call polls

  // Must not take `mutex`, which the blocked call holds while it waits. The flag ends the drive
  // loop at its next round, and the wake-up cuts short the poll the loop may be sleeping in.
  void cancel() {
    std::lock_guard lock(cancel_mutex);
    cancelled = true;
    if (wake_multi != nullptr) curl_multi_wakeup(wake_multi);
  }
  bool is_cancelled() {
    std::lock_guard lock(cancel_mutex);
    return cancelled;
  }

  // Transfer state, touched by the calling thread and libcurl's callbacks (the same thread).
  CURL* easy = nullptr;
  // Drives this one transfer only, so any completion message it delivers belongs to `easy`.
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  std::unique_ptr<qorv::winapi::https_trust> trust;  // of easy
  // Body bytes received from libcurl. Those before `offset` were already handed to the caller and
  // are dropped later, so the unread part runs from `offset` to the end.
  std::string buffer;
  size_t offset = 0;
  // Set when on_body refused data; drive clears it once the caller has taken everything buffered.
  bool paused = false;
  // The transfer is over, well or badly, and `result` says which. drive does nothing more once
  // this is set, so later calls see the same outcome.
  bool finished = false;
  CURLcode result = CURLE_OK;
  // Stays set once the limit has passed: a later call that needs more data fails at once rather
  // than waiting for a second period.
  bool timed_out = false;
  bool sent = false;
  bool received = false;
  // Set by the blank line that ends the final headers, by the first body bytes, or by a transfer
  // that ended well.
  bool headers_complete = false;
  bool redirect_seen = false;
  bool redirect_refused = false;
  // Whether a header line has arrived. Until then the connect time-out is added to the wait, and a
  // proxy's refusal may still stand in for the answer.
  bool saw_header = false;
  ResponseHeaders response;  // of the answer being read
  // Renewed when the request is sent and with each header line or accepted piece of body, so the
  // receive time-out measures silence rather than total time.
  std::chrono::steady_clock::time_point last_activity;

  size_t buffered() const { return buffer.size() - offset; }

  // Callable twice, since the pointers are cleared: a failed WinHttpSendRequest uses it and the
  // destructor runs it again. The order matters: the easy handle leaves the multi handle before
  // either is freed, and the header list outlives the easy handle that refers to it.
  void release() {
    {
      // Clearing the pointer under the lock first keeps a cancel from waking a multi handle that
      // is being freed.
      std::lock_guard lock(cancel_mutex);
      wake_multi = nullptr;
    }
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    easy = nullptr;
    multi = nullptr;
    header_list = nullptr;
    trust.reset();  // after the handle that used it
  }

  // libcurl's body callback, run from within drive. Returning the full count accepts the data; the
  // pause value leaves it with libcurl.
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* r = static_cast<Request*>(self);
    const size_t n = size * count;
    // The refused piece is not stored, because libcurl delivers the same bytes again after the
    // pause. The mark is tested before appending, so the buffer can pass it by less than one
    // piece.
    if (r->buffered() >= kHighWater) {
      r->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Read bytes are dropped only once they make up at least half of the buffer, which keeps the
    // cost of moving the rest down: with 100 bytes held, 60 read are erased, while 40 read stay
    // for now.
    if (r->offset > 0 && r->offset >= r->buffer.size() / 2) {
      r->buffer.erase(0, r->offset);
      r->offset = 0;
    }
    r->buffer.append(data, n);
    r->headers_complete = true;
    r->last_activity = std::chrono::steady_clock::now();
    return n;
  }

  // libcurl's header callback, called for each line, status line and closing blank line included.
  // Returning the line's length goes on; returning 0 makes libcurl abort the transfer, with the
  // reason left in flags for failure() to find.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* r = static_cast<Request*>(self);
    const size_t n = size * count;
    r->saw_header = true;
    r->last_activity = std::chrono::steady_clock::now();
    switch (r->response.take(std::string_view(data, n))) {
      case ResponseHeaders::Line::kept:
      case ResponseHeaders::Line::interim:  // the real answer follows
        return n;
      case ResponseHeaders::Line::refused:
        return 0;  // ends the transfer; failure() names it
      case ResponseHeaders::Line::end:
        break;
    }
    const int status = r->response.status();
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // When redirects are not followed, or the answer names no location, the 3xx response is the
    // final answer and falls through to complete the headers.
    if (redirect && r->follows() && !r->response.value("location").empty()) {
      r->redirect_seen = true;  // libcurl goes on to the new location (or fails by policy)
      // Never to another scheme, host or port: the request's headers are for its own server.
      const char* from = nullptr;
      // The URL of the hop just answered, not that of the first request, so each step of a chain
      // is judged against the one before it.
      curl_easy_getinfo(r->easy, CURLINFO_EFFECTIVE_URL, &from);
      if (from == nullptr || !qorv::winapi::same_origin_redirect(from, r->response.value("location"))) {
        r->redirect_refused = true;
        return 0;
      }
      return n;
    }
    r->headers_complete = true;
    return n;
  }

  bool follows() const { return settings.redirect_policy != WINHTTP_OPTION_REDIRECT_POLICY_NEVER; }

  // Advances the transfer until `ready` holds, the transfer ends, or the receive time-out passes.
  template <typename Ready>
  void drive(Ready ready) {
    using clock = std::chrono::steady_clock;
    // Callers tell the outcome from their own condition and the flags, as the loop may also end
    // without `ready` holding. When it holds on entry, nothing is done at all.
    while (!ready() && !finished && !timed_out) {
      if (is_cancelled()) {
        // Recorded as an ordinary end of the transfer, so failure() reports the cancellation and
        // later calls do not start it again.
        finished = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Resumes only when the buffer is drained. The flag is cleared before the call because
      // libcurl may deliver the held data from inside it, and on_body may pause again; the loop
      // then tests `ready` afresh.
      if (paused && buffered() == 0) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        continue;
      }
      int running = 0;
      // A failure of the multi handle itself sends no completion message, so the end of the
      // transfer is recorded by hand.
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        finished = true;
        result = CURLE_OUT_OF_MEMORY;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      // Comes before the next test, because a refused tunnel may turn the failed result into a
      // complete answer.
      if (finished && result != CURLE_OK) take_tunnel_refusal();
      // An answer may end without anything having marked its headers as complete; a good end
      // settles that, so WinHttpReceiveResponse does not report a failure.
      if (finished && result == CURLE_OK) headers_complete = true;
      if (ready() || finished) break;
      // Zero means no limit. With 30000 ms to receive and 60000 ms to connect, silence may last 90
      // seconds before the first header line and 30 after it.
      if (settings.receive_timeout_ms > 0) {
        // Before the first answer byte the connect allowance counts too.
        auto limit = std::chrono::milliseconds(settings.receive_timeout_ms);
        if (!saw_header && settings.connect_timeout_ms > 0)
          limit += std::chrono::milliseconds(settings.connect_timeout_ms);
        if (clock::now() - last_activity > limit) {
          timed_out = true;
          break;
        }
      }
      if (paused) continue;  // the body waits for us to read, not the socket
      int fds = 0;
      // Sleeps until the socket has work, cancel() wakes it, or 100 ms pass; the last bound is
      // what lets the time-out above be noticed on a silent connection.
      curl_multi_poll(multi, nullptr, 0, 100, &fds);
    }
  }

  // A proxy that refused the tunnel answered the request itself, as WinHTTP hands it over: its
  // status with an empty body, the connection never secured (SECURITY_FLAG_SECURE stays clear).
  void take_tunnel_refusal() {
    long connect_status = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    // Zero means that no CONNECT was answered and 2xx that the tunnel was opened; in both cases
    // the failure has another cause and stays. Once a header was seen, the server itself has
    // answered.
    if (connect_status < 300 || connect_status > 999 || saw_header) return;
    // The parser is fed the lines a real answer would have had: 407 becomes the status line
    // "HTTP/1.1 407" and a blank line, so the caller can query the status as usual.
    const std::string status_line = "HTTP/1.1 " + std::to_string(connect_status) + "\r\n";
    if (response.take(status_line) != ResponseHeaders::Line::kept || response.take("\r\n") != ResponseHeaders::Line::end)
      return;
    result = CURLE_OK;  // the answer is whole: nothing follows it
  }

  // Whether the answer came over TLS from the server itself.
  bool secured() {
    // libcurl leaves this time at zero until a TLS handshake has completed, so plain HTTP and
    // failed handshakes both give false.
    curl_off_t handshake = 0;
    return easy != nullptr && curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake) == CURLE_OK &&
           handshake > 0;
  }

  // The error of a transfer that ended (or timed out) before `what` was ready.
  DWORD failure() const {
    // The specific causes come first: a header callback that returned 0 leaves only a general
    // write error in `result`, which would otherwise be reported as an internal error.
    if (timed_out) return ERROR_WINHTTP_TIMEOUT;
    if (redirect_refused) return ERROR_WINHTTP_REDIRECT_FAILED;
    if (response.refused()) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    return error_from_curl(result, redirect_seen);
  }
};

// Looks a handle up and checks its kind before the cast, since the table mixes sessions,
// connections and requests and the cast itself checks nothing. Null means the error is already
// set.
template <typename T>
std::shared_ptr<T> object_of(HINTERNET handle, InternetObject::Kind kind) {
  auto object = find_internet_object(handle);
  if (!object) {
    set_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (object->kind() != kind) {
    set_error(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

// A length of -1 means the text ends at its terminator; with any other length exactly that many
// characters are taken, and no terminator is needed.
std::wstring wide_text(LPCWSTR text, DWORD length) {
  if (text == nullptr) return {};
  if (length == static_cast<DWORD>(-1)) return std::wstring(text);
  return std::wstring(text, length);
}

// Header lines of a CR LF separated block, each without its line end; empty lines dropped.
std::vector<std::string> header_block_lines(const std::string& block) {
  std::vector<std::string> out;
  size_t start = 0;
  // The last line may lack a line end: for "A: 1\r\nB: 2" the second round runs to the end of the
  // block, and `start` then lies past it and ends the loop.
  while (start <= block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Whether every line of a CR LF separated block goes out as one header as it stands (the judge
// libcurl's headers all pass): a call with one that does not fails and adds none of them.
bool is_sendable_header_block(const std::string& block) {
  for (const auto& line : header_block_lines(block))
    if (!qorv::winapi::is_sendable_header_line(line)) return false;
  return true;
}

// False means an unknown option or a value out of range; the setting is unchanged then.
bool set_dword_option(HttpSettings& settings, DWORD option, DWORD value) {
  switch (option) {
    case WINHTTP_OPTION_CONNECT_TIMEOUT:
      settings.connect_timeout_ms = static_cast<int>(value);
      return true;
    case WINHTTP_OPTION_SEND_TIMEOUT:
      settings.send_timeout_ms = static_cast<int>(value);
      return true;
    case WINHTTP_OPTION_RECEIVE_TIMEOUT:
      settings.receive_timeout_ms = static_cast<int>(value);
      return true;
    case WINHTTP_OPTION_SECURE_PROTOCOLS:
      settings.secure_protocols = value;
      return true;
    case WINHTTP_OPTION_REDIRECT_POLICY:
      if (value > WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS) return false;
      settings.redirect_policy = value;
      return true;
    default:
      return false;
  }
}

// Shared by sessions and requests; the caller holds the lock of the object that owns the settings.
// Each case checks its input before it stores anything, so a refused call changes nothing.
BOOL set_option_on(HttpSettings& settings, DWORD option, LPVOID buffer, DWORD length) {
  if (buffer == nullptr) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  switch (option) {
    case WINHTTP_OPTION_CONNECT_TIMEOUT:
    case WINHTTP_OPTION_SEND_TIMEOUT:
    case WINHTTP_OPTION_RECEIVE_TIMEOUT:
    case WINHTTP_OPTION_SECURE_PROTOCOLS:
    case WINHTTP_OPTION_REDIRECT_POLICY: {
      // The size must match exactly, not merely suffice.
      if (length != sizeof(DWORD)) {
        set_error(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      DWORD value = 0;
      std::memcpy(&value, buffer, sizeof(value));
      if (!set_dword_option(settings, option, value)) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      break;
    }
    case WINHTTP_OPTION_PROXY: {
      if (length < sizeof(WINHTTP_PROXY_INFO)) {
        set_error(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      const auto* info = static_cast<const WINHTTP_PROXY_INFO*>(buffer);
      if (info->dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
          info->dwAccessType != WINHTTP_ACCESS_TYPE_NO_PROXY &&
          info->dwAccessType != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      // All three fields are replaced together, null texts becoming empty, so a bypass list from
      // an earlier call does not linger beside a new proxy.
      settings.access_type = info->dwAccessType;
      settings.proxy = info->lpszProxy ? info->lpszProxy : L"";
      settings.proxy_bypass = info->lpszProxyBypass ? info->lpszProxyBypass : L"";
      break;
    }
    case WINHTTP_OPTION_USER_AGENT:
      // The length counts characters here, not bytes, and the text need not be terminated.
      settings.agent = std::wstring(static_cast<const wchar_t*>(buffer), length);
      break;
    default:
      set_error(ERROR_WINHTTP_INVALID_OPTION);
      return FALSE;
  }
  set_error(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace
}  // namespace qorv::winapi::detail

using qorv::winapi::detail::Connection;
using qorv::winapi::detail::InternetObject;
using qorv::winapi::detail::object_of;
using qorv::winapi::detail::Request;
using qorv::winapi::detail::Session;
using qorv::winapi::detail::set_error;
using qorv::winapi::detail::to_utf8;

// Only the synchronous mode is offered, so the asynchronous flag is refused like an unknown access
// type. All checks come before the session is made, and no connection is opened here.
HINTERNET WINAPI WinHttpOpen(LPCWSTR agent, DWORD access_type, LPCWSTR proxy, LPCWSTR proxy_bypass, DWORD flags) {
  if ((flags & WINHTTP_FLAG_ASYNC) != 0 ||
      (access_type != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY && access_type != WINHTTP_ACCESS_TYPE_NO_PROXY &&
       access_type != WINHTTP_ACCESS_TYPE_NAMED_PROXY && access_type != WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY)) {
    set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY && (proxy == nullptr || *proxy == 0)) {
    set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // libcurl needs its global set-up before any handle is made. A request can only come from a
  // session, so doing it here covers every later call.
  if (!qorv::winapi::ensure_curl_initialized()) {
    set_error(ERROR_WINHTTP_INTERNAL_ERROR);
    return nullptr;
  }
  auto session = std::make_shared<Session>();
  session->settings.agent = agent ? agent : L"";
  session->settings.access_type = access_type;
  // Proxy texts are kept for a named proxy only; with the other access types they are ignored.
  if (access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    session->settings.proxy = proxy;
    session->settings.proxy_bypass = proxy_bypass ? proxy_bypass : L"";
  }
  set_error(ERROR_SUCCESS);
  return qorv::winapi::detail::insert_internet_object(std::move(session));
}

// Contacts no one: it records the server and port for the requests opened from it. The default
// port is kept as given, because it depends on whether the request is secure.
HINTERNET WINAPI WinHttpConnect(HINTERNET session_handle, LPCWSTR server, INTERNET_PORT port, DWORD) {
  auto session = object_of<Session>(session_handle, InternetObject::Kind::session);
  if (!session) return nullptr;
  if (server == nullptr || *server == 0) {
    set_error(ERROR_WINHTTP_INVALID_URL);
    return nullptr;
  }
  auto connection = std::make_shared<Connection>();
  connection->session = std::move(session);
  connection->host = server;
  connection->port = port;
  set_error(ERROR_SUCCESS);
  return qorv::winapi::detail::insert_internet_object(std::move(connection));
}

HINTERNET WINAPI WinHttpOpenRequest(HINTERNET connection_handle, LPCWSTR verb, LPCWSTR object_name, LPCWSTR,
                                    LPCWSTR, LPCWSTR*, DWORD flags) {
  auto connection = object_of<Connection>(connection_handle, InternetObject::Kind::connection);
  if (!connection) return nullptr;
  const std::string method = verb ? to_utf8(verb) : "GET";
  // Compared by exact case, so "get" is refused too. Both verbs go out without a body, which is
  // also what WinHttpSendRequest insists on.
  if (method != "GET" && method != "HEAD") {
    set_error(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto request = std::make_shared<Request>();
  {
    // Another thread may be setting options on the session, so its settings are copied under its
    // lock.
    std::lock_guard lock(connection->session->mutex);
    request->settings = connection->session->settings;
  }
  request->connection = connection;
  request->verb = method;
  request->object_name = object_name && *object_name ? object_name : L"/";
  request->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
  set_error(ERROR_SUCCESS);
  return qorv::winapi::detail::insert_internet_object(std::move(request));
}

BOOL WINAPI WinHttpAddRequestHeaders(HINTERNET request_handle, LPCWSTR headers, DWORD headers_length, DWORD) {
  auto request = object_of<Request>(request_handle, InternetObject::Kind::request);
  if (!request) return FALSE;
  if (headers == nullptr) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(request->mutex);
  // The header list is handed to libcurl when the request is sent, so later additions could not
  // take effect and are refused.
  if (request->sent) {
    set_error(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  const std::string block = to_utf8(qorv::winapi::detail::wide_text(headers, headers_length));
  if (!qorv::winapi::detail::is_sendable_header_block(block)) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The added line end keeps the next block from running on from this one's last line; an empty
  // line that results is dropped when the lines are split.
  request->added_headers += block + "\r\n";
  set_error(ERROR_SUCCESS);
  return TRUE;
}

// Sets up the transfer from the collected settings and drives it until the request has gone out;
// the answer is left for WinHttpReceiveResponse. Checks that can refuse the call run before the
// libcurl handles are made, so after such a refusal the request can still be sent.
BOOL WINAPI WinHttpSendRequest(HINTERNET request_handle, LPCWSTR headers, DWORD headers_length, LPVOID optional,
                               DWORD optional_length, DWORD total_length, DWORD_PTR) {
  auto request = object_of<Request>(request_handle, InternetObject::Kind::request);
  if (!request) return FALSE;
  if ((optional != nullptr && optional_length > 0) || total_length > 0) {
    set_error(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::lock_guard lock(request->mutex);
  Request& r = *request;
  // A request is sent once only; the transfer state is not reset for a second run.
  if (r.sent) {
    set_error(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  const std::string given = headers != nullptr ? to_utf8(qorv::winapi::detail::wide_text(headers, headers_length)) : "";
  if (!qorv::winapi::detail::is_sendable_header_block(given)) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  r.easy = curl_easy_init();
  r.multi = curl_multi_init();
  if (r.easy == nullptr || r.multi == nullptr) {
    // One of the two may have been created; release frees whichever exists and clears both, and
    // `sent` is still false.
    r.release();
    set_error(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }

  const Connection& c = *r.connection;
  const INTERNET_PORT port = c.port != INTERNET_DEFAULT_PORT
                                 ? c.port
                                 : (r.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
  std::string host = to_utf8(c.host);
  // A bare IPv6 address needs brackets, or its colons would run into the port: "::1" becomes
  // "[::1]".
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string object = to_utf8(r.object_name);
  if (object.empty() || object.front() != '/') object = "/" + object;
  const std::string url = std::string(r.secure ? "https" : "http") + "://" + host + ":" + std::to_string(port) + object;

  // Headers from earlier calls come first, then those given with this one. The list is kept in the
  // request because libcurl refers to it for as long as the transfer runs.
  const std::string block = r.added_headers + given;
  for (const auto& line : qorv::winapi::detail::header_block_lines(block))
    r.header_list = curl_slist_append(r.header_list, line.c_str());

  CURL* e = r.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");  // the URL above names the scheme
  // The policy decides which schemes libcurl may follow to. on_header also checks the origin of
  // each new location, so both must agree before a redirect is taken.
  switch (r.settings.redirect_policy) {
    case WINHTTP_OPTION_REDIRECT_POLICY_NEVER:
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
      break;
    case WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS:
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      break;
    default:
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      // Each protocol list written out whole, so the protocols a redirect may take are plain to read.
      if (r.secure) curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      else curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      break;
  }
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Stops libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Without this libcurl would wait for the body that a HEAD answer announces but does not carry.
  if (r.verb == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  const std::string agent = to_utf8(r.settings.agent);
  if (!agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  if (r.header_list != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, r.header_list);
  if (r.settings.connect_timeout_ms > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.settings.connect_timeout_ms));
  // Always set, so that the environment's proxy variables never apply.
  const std::string proxy = qorv::winapi::detail::proxy_for(r.settings, r.secure, c.host);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  // The proxy's answer to CONNECT is not the server's: its blank line would end the headers early.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, qorv::winapi::detail::ssl_version_for(r.settings.secure_protocols));
  // Stored in the request since it must outlive the easy handle it belongs to; release() resets it
  // last.
  r.trust = std::make_unique<qorv::winapi::https_trust>(e, url);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Request::on_header);
  // The callbacks receive the request as a plain pointer, which holds because the handles are
  // freed no later than the request's destructor.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Request::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
  curl_multi_add_handle(r.multi, e);
  {
    // From here on a close can wake the poll. One that came earlier is not lost, because drive
    // checks the cancelled flag before its first step.
    std::lock_guard cancel_lock(r.cancel_mutex);
    r.wake_multi = r.multi;
  }
  r.sent = true;
  r.last_activity = std::chrono::steady_clock::now();

  // The call returns once the request has gone out (or the connection failed).
  auto request_went_out = [&] {
    // libcurl counts the bytes of requests sent, so a value above zero means this one has left. A
    // header seen counts as well, since there can be no answer without a request.
    long request_size = 0;
    curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &request_size);
    return request_size > 0 || r.saw_header;
  };
  r.drive(request_went_out);
  // A transfer that failed after the request went out fails the later calls, not this one.
  if (!request_went_out() && ((r.finished && r.result != CURLE_OK) || r.timed_out)) {
    set_error(r.failure());
    return FALSE;
  }
  set_error(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI WinHttpReceiveResponse(HINTERNET request_handle, LPVOID) {
  auto request = object_of<Request>(request_handle, InternetObject::Kind::request);
  if (!request) return FALSE;
  std::lock_guard lock(request->mutex);
  Request& r = *request;
  if (!r.sent) {
    set_error(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  // Returns at once if the answer already arrived while the request was being sent.
  r.drive([&] { return r.headers_complete; });
  // Complete headers count as success even when the transfer has failed since; that failure comes
  // up when the body is read.
  if (!r.headers_complete) {
    set_error(r.failure());
    return FALSE;
  }
  r.received = true;
  set_error(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI WinHttpQueryHeaders(HINTERNET request_handle, DWORD info_level, LPCWSTR name, LPVOID buffer,
                                LPDWORD buffer_length, LPDWORD index) {
  auto request = object_of<Request>(request_handle, InternetObject::Kind::request);
  if (!request) return FALSE;
  std::lock_guard lock(request->mutex);
  Request& r = *request;
  // The headers may be queried only after WinHttpReceiveResponse succeeded, when the final
  // answer's lines are complete.
  if (!r.received) {
    set_error(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  return qorv::winapi::detail::query_headers(r.response, info_level, name, buffer, buffer_length, index);
}

namespace {

// Called with the request's lock held: false, with the error set, unless a response was received
// and body bytes are buffered or the body simply ended (nothing buffered, no failure).
bool wait_for_body(Request& r) {
  if (!r.received) {
    set_error(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return false;
  }
  r.drive([&] { return r.buffered() > 0; });
  // Bytes that arrived before a failure are still handed out; the error is reported only once the
  // buffer is empty.
  if (r.buffered() == 0 && (r.timed_out || r.result != CURLE_OK)) {
    set_error(r.failure());
    return false;
  }
  return true;
}

}  // namespace

// Blocks until at least one byte is buffered or the body ends, so a count of zero means the end of
// the body, not a pause in it.
BOOL WINAPI WinHttpQueryDataAvailable(HINTERNET request_handle, LPDWORD available) {
  auto request = object_of<Request>(request_handle, InternetObject::Kind::request);
  if (!request) return FALSE;
  std::lock_guard lock(request->mutex);
  Request& r = *request;
  if (!wait_for_body(r)) return FALSE;
  if (available != nullptr) *available = static_cast<DWORD>(std::min<size_t>(r.buffered(), 0x7FFFFFFF));
  set_error(ERROR_SUCCESS);
  return TRUE;
}

// Returns what is buffered, up to the size asked for, without waiting to fill the caller's buffer.
// Success with zero bytes marks the end of the body when a size above zero was asked for.
BOOL WINAPI WinHttpReadData(HINTERNET request_handle, LPVOID buffer, DWORD to_read, LPDWORD read) {
  auto request = object_of<Request>(request_handle, InternetObject::Kind::request);
  if (!request) return FALSE;
  if (buffer == nullptr && to_read > 0) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(request->mutex);
  Request& r = *request;
  if (!wait_for_body(r)) return FALSE;
  const size_t n = std::min<size_t>(r.buffered(), to_read);
  if (n > 0) std::memcpy(buffer, r.buffer.data() + r.offset, n);
  r.offset += n;
  // Emptying the buffer when all is read avoids a later move of bytes. A paused transfer is
  // resumed by the next call's drive, not here.
  if (r.offset == r.buffer.size()) {
    r.buffer.clear();
    r.offset = 0;
  }
  if (read != nullptr) *read = static_cast<DWORD>(n);
  set_error(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI WinHttpCloseHandle(HINTERNET handle) {
  // The object goes when the last call that uses it returns; a call blocked on a request ends
  // with ERROR_WINHTTP_OPERATION_CANCELLED.
  auto object = qorv::winapi::detail::remove_internet_object(handle);
  if (!object) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The handle left the table first, so no new call can find the request; cancelling then ends one
  // that is already blocked. Sessions and connections have no blocking call to end.
  if (object->kind() == InternetObject::Kind::request) std::static_pointer_cast<Request>(object)->cancel();
  set_error(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// Stores one cracked part: copied into the caller's buffer, or pointed at inside the URL.
bool store_part(const std::wstring& url, size_t begin, size_t length, LPWSTR* target, DWORD* target_length) {
  // The caller's two fields choose the treatment: length zero with a null pointer skips the part,
  // a null pointer with a non-zero length asks for a pointer into the URL, and a buffer asks for a
  // copy.
  if (*target_length == 0 && *target == nullptr) return true;  // not asked for
  if (*target == nullptr) {
    *target = const_cast<LPWSTR>(url.c_str()) + begin;  // the caller's own text, see below
    *target_length = static_cast<DWORD>(length);
    return true;
  }
  // The terminator needs room too: a host of 4 characters needs a length of 5, which is reported
  // on failure, while success reports 4.
  if (length + 1 > *target_length) {
    *target_length = static_cast<DWORD>(length + 1);
    return false;
  }
  std::wmemcpy(*target, url.c_str() + begin, length);
  (*target)[length] = 0;
  *target_length = static_cast<DWORD>(length);
  return true;
}

}  // namespace

BOOL WINAPI WinHttpCrackUrl(LPCWSTR url_text, DWORD url_length, DWORD, LPURL_COMPONENTS components) {
  if (url_text == nullptr || components == nullptr || components->dwStructSize < sizeof(URL_COMPONENTS)) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Parts pointed at (rather than copied) must point into the caller's text, so work on offsets of
  // it and rebase at the end.
  const std::wstring url = qorv::winapi::detail::wide_text(url_text, url_length == 0 ? static_cast<DWORD>(-1) : url_length);
  const size_t colon = url.find(L"://");
  if (colon == std::wstring::npos || colon == 0) {
    set_error(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    return FALSE;
  }
  // The scheme is compared in upper case, so "HTTPS" and "https" are equal; the part handed back
  // keeps the caller's spelling.
  const std::wstring scheme = qorv::winapi::detail::upcase(url.substr(0, colon));
  INTERNET_SCHEME scheme_id = 0;
  INTERNET_PORT default_port = 0;
  if (scheme == L"HTTP") {
    scheme_id = INTERNET_SCHEME_HTTP;
    default_port = INTERNET_DEFAULT_HTTP_PORT;
  } else if (scheme == L"HTTPS") {
    scheme_id = INTERNET_SCHEME_HTTPS;
    default_port = INTERNET_DEFAULT_HTTPS_PORT;
  } else {
    set_error(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    return FALSE;
  }
  const size_t authority_begin = colon + 3;
  size_t authority_end = url.find_first_of(L"/?#", authority_begin);
  if (authority_end == std::wstring::npos) authority_end = url.size();
  size_t host_begin = authority_begin;
  size_t user_begin = 0, user_len = 0, pass_begin = 0, pass_len = 0;
  // The search runs backwards from the end of the authority, so the last @ divides user from host
  // and one in a path or query is not considered.
  const size_t at = url.rfind(L'@', authority_end == 0 ? 0 : authority_end - 1);
  if (at != std::wstring::npos && at >= authority_begin) {
    // The first colon ends the user name; further ones before the @ belong to the password.
    const size_t sep = url.find(L':', authority_begin);
    user_begin = authority_begin;
    if (sep != std::wstring::npos && sep < at) {
      user_len = sep - authority_begin;
      pass_begin = sep + 1;
      pass_len = at - sep - 1;
    } else {
      user_len = at - authority_begin;
    }
    host_begin = at + 1;
  }
  size_t host_end = authority_end;
  INTERNET_PORT port = default_port;
  size_t port_colon = std::wstring::npos;
  // In a bracketed IPv6 host the colons belong to the address, so only one directly after the
  // closing bracket starts a port. The brackets stay in the host part.
  if (host_begin < authority_end && url[host_begin] == L'[') {
    const size_t close = url.find(L']', host_begin);
    if (close == std::wstring::npos || close > authority_end) {
      set_error(ERROR_WINHTTP_INVALID_URL);
      return FALSE;
    }
    if (close + 1 < authority_end && url[close + 1] == L':') port_colon = close + 1;
  } else {
    const size_t c = url.find(L':', host_begin);
    if (c != std::wstring::npos && c < authority_end) port_colon = c;
  }
  if (port_colon != std::wstring::npos) {
    host_end = port_colon;
    const std::wstring digits = url.substr(port_colon + 1, authority_end - port_colon - 1);
    // Five digits at most keep the conversion in range; the test below then turns down values such
    // as 70000.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](wchar_t ch) { return ch >= L'0' && ch <= L'9'; })) {
      set_error(ERROR_WINHTTP_INVALID_URL);
      return FALSE;
    }
    const unsigned long value = std::wcstoul(digits.c_str(), nullptr, 10);
    if (value > 65535) {
      set_error(ERROR_WINHTTP_INVALID_URL);
      return FALSE;
    }
    port = static_cast<INTERNET_PORT>(value);
  }
  if (host_end == host_begin) {
    set_error(ERROR_WINHTTP_INVALID_URL);
    return FALSE;
  }
  // The path may be empty. The extra part keeps its leading mark and takes in both query and
  // fragment, as in "?q#f".
  size_t path_end = url.find_first_of(L"?#", authority_end);
  if (path_end == std::wstring::npos) path_end = url.size();

  URL_COMPONENTS& uc = *components;
  // &= does not stop at the first false, so every part is still stored or measured and the caller
  // learns all the sizes it needs from one call.
  bool fits = true;
  fits &= store_part(url, 0, colon, &uc.lpszScheme, &uc.dwSchemeLength);
  fits &= store_part(url, host_begin, host_end - host_begin, &uc.lpszHostName, &uc.dwHostNameLength);
  fits &= store_part(url, user_begin, user_len, &uc.lpszUserName, &uc.dwUserNameLength);
  fits &= store_part(url, pass_begin, pass_len, &uc.lpszPassword, &uc.dwPasswordLength);
  fits &= store_part(url, authority_end, path_end - authority_end, &uc.lpszUrlPath, &uc.dwUrlPathLength);
  fits &= store_part(url, path_end, url.size() - path_end, &uc.lpszExtraInfo, &uc.dwExtraInfoLength);
  // Rebase parts pointed into our copy onto the caller's text.
  const wchar_t* copy_begin = url.c_str();
  // One past the terminator, because an empty part at the end of the URL points at the terminator
  // and must be moved as well.
  const wchar_t* copy_end = copy_begin + url.size() + 1;
  for (LPWSTR* p : {&uc.lpszScheme, &uc.lpszHostName, &uc.lpszUserName, &uc.lpszPassword, &uc.lpszUrlPath,
                    &uc.lpszExtraInfo}) {
    // Pointers to the caller's own buffers lie outside the copy and are left alone.
    if (*p >= copy_begin && *p < copy_end) *p = const_cast<LPWSTR>(url_text) + (*p - copy_begin);
  }
  uc.nScheme = scheme_id;
  uc.nPort = port;
  if (!fits) {
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  set_error(ERROR_SUCCESS);
  return TRUE;
}

// Works on sessions and on requests not yet sent; connections carry no settings. A session's new
// value reaches only requests opened afterwards.
BOOL WINAPI WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD buffer_length) {
  auto object = qorv::winapi::detail::find_internet_object(handle);
  if (!object) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (object->kind() == InternetObject::Kind::session) {
    auto session = std::static_pointer_cast<Session>(object);
    std::lock_guard lock(session->mutex);
    return qorv::winapi::detail::set_option_on(session->settings, option, buffer, buffer_length);
  }
  if (object->kind() == InternetObject::Kind::request) {
    auto request = std::static_pointer_cast<Request>(object);
    std::lock_guard lock(request->mutex);
    // libcurl was given the settings when the request was sent, so a later change is refused
    // rather than silently ignored.
    if (request->sent) {
      set_error(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
      return FALSE;
    }
    return qorv::winapi::detail::set_option_on(request->settings, option, buffer, buffer_length);
  }
  set_error(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  return FALSE;
}

// Copies the settings under the owner's lock and answers from the copy. On a request this waits
// for a call in progress, because that call holds the same lock.
BOOL WINAPI WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD buffer_length) {
  auto object = qorv::winapi::detail::find_internet_object(handle);
  if (!object) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  qorv::winapi::detail::HttpSettings settings;
  DWORD security_flags = 0;
  if (object->kind() == InternetObject::Kind::session) {
    auto session = std::static_pointer_cast<Session>(object);
    std::lock_guard lock(session->mutex);
    settings = session->settings;
  } else if (object->kind() == InternetObject::Kind::request) {
    auto request = std::static_pointer_cast<Request>(object);
    std::lock_guard lock(request->mutex);
    settings = request->settings;
    if (request->secured()) security_flags = SECURITY_FLAG_SECURE;
  } else {
    set_error(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return FALSE;
  }
  DWORD value = 0;
  switch (option) {
    case WINHTTP_OPTION_CONNECT_TIMEOUT: value = static_cast<DWORD>(settings.connect_timeout_ms); break;
    case WINHTTP_OPTION_SEND_TIMEOUT: value = static_cast<DWORD>(settings.send_timeout_ms); break;
    case WINHTTP_OPTION_RECEIVE_TIMEOUT: value = static_cast<DWORD>(settings.receive_timeout_ms); break;
    case WINHTTP_OPTION_SECURE_PROTOCOLS: value = settings.secure_protocols; break;
    case WINHTTP_OPTION_REDIRECT_POLICY: value = settings.redirect_policy; break;
    case WINHTTP_OPTION_SECURITY_FLAGS:
      // Only a request has a connection whose security can be told, so a session is refused here.
      if (object->kind() != InternetObject::Kind::request) {
        set_error(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return FALSE;
      }
      value = security_flags;
      break;
    default:
      set_error(ERROR_WINHTTP_INVALID_OPTION);
      return FALSE;
  }
  if (buffer_length == nullptr) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The needed size is reported with the error, so a first call with a null buffer can ask for it.
  if (buffer == nullptr || *buffer_length < sizeof(DWORD)) {
    *buffer_length = sizeof(DWORD);
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, &value, sizeof(value));
  *buffer_length = sizeof(DWORD);
  set_error(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI WinHttpSetTimeouts(HINTERNET handle, int resolve_timeout, int connect_timeout, int send_timeout,
                               int receive_timeout) {
  if (resolve_timeout < -1 || connect_timeout < -1 || send_timeout < -1 || receive_timeout < -1) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // -1 asks for no limit, which is stored as 0: the transfer then gets no receive limit and keeps
  // libcurl's own connect limit.
  auto clamp = [](int v) { return v < 0 ? 0 : v; };
  for (auto [option, value] : {std::pair{WINHTTP_OPTION_CONNECT_TIMEOUT, clamp(connect_timeout)},
                               std::pair{WINHTTP_OPTION_SEND_TIMEOUT, clamp(send_timeout)},
                               std::pair{WINHTTP_OPTION_RECEIVE_TIMEOUT, clamp(receive_timeout)}}) {
    DWORD v = static_cast<DWORD>(value);
    // Each value goes through WinHttpSetOption, so handle kind, locking and the refusal after
    // sending are the same as there. The first failure ends the call with its error already set.
    if (!WinHttpSetOption(handle, option, &v, sizeof(v))) return FALSE;
  }
  return TRUE;
}
