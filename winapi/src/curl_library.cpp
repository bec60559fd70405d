// libcurl loaded on first use instead of at program start.
//
// libcurl brings some twenty-five libraries of its own (TLS, Kerberos, LDAP, SSH, IDN, ...). Linked
// into a program, all of them are mapped, relocated against the whole global scope and initialised
// before main, although a short run of a program may never make a transfer. So no program links
// libcurl: the entry points the code base calls are defined here, with the library's own names and
// signatures, and forward to the real ones once the library is opened. It is opened RTLD_LOCAL, so
// its tree stays out of the global scope that every later symbol look-up walks.

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "utils/string/string_utils.h"
#include "winapi/curl_support.h"

namespace qorv::winapi {

namespace {

// The soname of the libcurl the headers describe (ABI 4).
constexpr char kCurlLibrary[] = "libcurl.so.4";

// One pointer per entry point the code base calls, typed by the library's own declarations.
struct entry_points {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
};

// Why the load failed. Written once, by the one thread that loads, before curl() answers; the
// entry points likewise are never freed, since transfers may still run while the process exits.
const std::string* load_error = nullptr;

entry_points* load() {
  // RTLD_NOW: a library lacking an entry point fails here, not in the middle of a transfer.
  void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    load_error = new std::string(why != nullptr ? why : std::string(kCurlLibrary) + ": cannot be loaded");
    return nullptr;
  }
  auto* e = new entry_points{};
  // Each entry point looked up by its own literal name, written at the lookup, so every name
  // dlsym is given shows in the code (the reference check holds these lookups to those names).
#define QORV_RESOLVE(field, name) ((e->field = reinterpret_cast<decltype(e->field)>(::dlsym(library, name))) != nullptr)
  const bool ok = QORV_RESOLVE(global_init, "curl_global_init") &&
                  QORV_RESOLVE(easy_init, "curl_easy_init") &&
                  QORV_RESOLVE(easy_cleanup, "curl_easy_cleanup") &&
                  QORV_RESOLVE(easy_setopt, "curl_easy_setopt") &&
                  QORV_RESOLVE(easy_getinfo, "curl_easy_getinfo") &&
                  QORV_RESOLVE(easy_perform, "curl_easy_perform") &&
                  QORV_RESOLVE(easy_pause, "curl_easy_pause") &&
                  QORV_RESOLVE(easy_strerror, "curl_easy_strerror") &&
                  QORV_RESOLVE(free, "curl_free") &&
                  QORV_RESOLVE(slist_append, "curl_slist_append") &&
                  QORV_RESOLVE(slist_free_all, "curl_slist_free_all") &&
                  QORV_RESOLVE(multi_init, "curl_multi_init") &&
                  QORV_RESOLVE(multi_cleanup, "curl_multi_cleanup") &&
                  QORV_RESOLVE(multi_add_handle, "curl_multi_add_handle") &&
                  QORV_RESOLVE(multi_remove_handle, "curl_multi_remove_handle") &&
                  QORV_RESOLVE(multi_perform, "curl_multi_perform") &&
                  QORV_RESOLVE(multi_poll, "curl_multi_poll") &&
                  QORV_RESOLVE(multi_wakeup, "curl_multi_wakeup") &&
                  QORV_RESOLVE(multi_info_read, "curl_multi_info_read") &&
                  QORV_RESOLVE(url, "curl_url") &&
                  QORV_RESOLVE(url_cleanup, "curl_url_cleanup") &&
                  QORV_RESOLVE(url_set, "curl_url_set") &&
                  QORV_RESOLVE(url_get, "curl_url_get");
#undef QORV_RESOLVE
  if (ok) return e;
  const char* why = ::dlerror();
  load_error = new std::string(why != nullptr ? why : std::string("an entry point is missing from ") + kCurlLibrary);
  delete e;
  ::dlclose(library);
  return nullptr;
}

// The entry points, loading the library on the first call; null when it cannot be loaded. A call
// made while another thread loads waits for that load.
const entry_points* curl() {
  static const entry_points* const loaded = load();
  return loaded;
}

}  // namespace

bool is_sendable_header_line(std::string_view line) {
  const auto separator = line.find_first_of(":;");
  return separator != std::string_view::npos &&
         utils::string::is_sendable_header(line.substr(0, separator), line.substr(separator + 1));
}

bool is_network_proxy(std::string_view proxy) {
  const auto scheme = proxy.find("://");
  const auto authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto path = proxy.find('/', authority);
  // Nothing past the authority but one slash: no path for libcurl to take as a socket's.
  return path == std::string_view::npos || path + 1 == proxy.size();
}

std::string curl_load_error() { return curl() == nullptr && load_error != nullptr ? *load_error : std::string(); }

void start_loading_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      std::thread([] { curl(); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the first call loads it instead.
      return;
    }
    // Libraries of libcurl's tree set themselves up (allocate) while the loader opens them, and
    // the exiting thread tears them down: a short run that never called libcurl would otherwise
    // reach that before the load ended. Waiting here puts the load before the exit.
    std::atexit([] { curl(); });
  });
}

}  // namespace qorv::winapi

// The entry points themselves. Hidden, so that a program that also links libcurl keeps the
// library's own definitions for the library's own calls. Without the library each reports the
// failure its callers already handle (no handle, CURLE_FAILED_INIT, ...).
#define QORV_CURL_ENTRY extern "C" __attribute__((visibility("hidden")))

namespace {

using qorv::winapi::curl;
using qorv::winapi::entry_points;

// The loaded entry point `Member` called with `args`, or `unloaded` without the library.
template <auto Member, class R, class... Args>
R forward(R unloaded, Args... args) {
  const entry_points* e = curl();
  return e != nullptr ? (e->*Member)(args...) : unloaded;
}

template <auto Member, class... Args>
void forward_void(Args... args) {
  if (const entry_points* e = curl()) (e->*Member)(args...);
}

// Every header a request of this code base carries is set through curl_easy_setopt below, whoever
// built it (the downloader's two back ends, the WinHTTP stand-in, the small HTTP client): so it is
// judged here, once more, whatever its builder judged (is_sendable_header_line); a text option
// that libcurl sends as a header value, printable ASCII alone.
bool is_sendable_list(const curl_slist* list) {
  for (; list != nullptr; list = list->next)
    if (list->data == nullptr || !qorv::winapi::is_sendable_header_line(list->data)) return false;
  return true;
}

// The options that name a proxy, which libcurl may take as a local socket's path.
bool is_proxy_option(CURLoption option) { return option == CURLOPT_PROXY || option == CURLOPT_PRE_PROXY; }

// The text options whose value libcurl sends as a header's.
bool is_header_text_option(CURLoption option) {
  return option == CURLOPT_USERAGENT || option == CURLOPT_REFERER || option == CURLOPT_COOKIE;
}

}  // namespace

QORV_CURL_ENTRY CURLcode curl_global_init(long flags) {
  return forward<&entry_points::global_init>(CURLE_FAILED_INIT, flags);
}

QORV_CURL_ENTRY CURL* curl_easy_init(void) { return forward<&entry_points::easy_init, CURL*>(nullptr); }

QORV_CURL_ENTRY void curl_easy_cleanup(CURL* handle) { forward_void<&entry_points::easy_cleanup>(handle); }

// The signatures are libcurl's own: its option and info enumerations are passed as int, so
// va_start after one of them is sound on the ABIs we build for (clang warns of the general case).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The one argument after the option is read with the type that the option's number range gives
// it, as libcurl itself reads it.
QORV_CURL_ENTRY CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  using any_function = void (*)(void);
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = forward<&entry_points::easy_setopt>(CURLE_FAILED_INIT, handle, option, va_arg(args, long));
  } else if (option == CURLOPT_HTTPHEADER || option == CURLOPT_PROXYHEADER) {
    // A list with one line that is no header as it stands is refused whole (the request goes
    // without it): none of its lines is cut or sent in part.
    const auto* list = va_arg(args, curl_slist*);
    result = is_sendable_list(list) ? forward<&entry_points::easy_setopt>(CURLE_FAILED_INIT, handle, option, list)
                                    : CURLE_BAD_FUNCTION_ARGUMENT;
  } else if (is_proxy_option(option)) {
    const auto* text = va_arg(args, const char*);
    result = text == nullptr || qorv::winapi::is_network_proxy(text)
                 ? forward<&entry_points::easy_setopt>(CURLE_FAILED_INIT, handle, option, text)
                 : CURLE_BAD_FUNCTION_ARGUMENT;
  } else if (is_header_text_option(option)) {
    const auto* text = va_arg(args, const char*);
    result = text == nullptr || utils::string::is_printable_ascii(text)
                 ? forward<&entry_points::easy_setopt>(CURLE_FAILED_INIT, handle, option, text)
                 : CURLE_BAD_FUNCTION_ARGUMENT;
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = forward<&entry_points::easy_setopt>(CURLE_FAILED_INIT, handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = forward<&entry_points::easy_setopt>(CURLE_FAILED_INIT, handle, option, va_arg(args, any_function));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = forward<&entry_points::easy_setopt>(CURLE_FAILED_INIT, handle, option, va_arg(args, curl_off_t));
  } else {
    // struct curl_blob*
    result = forward<&entry_points::easy_setopt>(CURLE_FAILED_INIT, handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every CURLINFO takes a pointer to where the answer goes.
QORV_CURL_ENTRY CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* where = va_arg(args, void*);
  va_end(args);
  return forward<&entry_points::easy_getinfo>(CURLE_FAILED_INIT, handle, info, where);
}

QORV_CURL_ENTRY CURLcode curl_easy_perform(CURL* handle) {
  return forward<&entry_points::easy_perform>(CURLE_FAILED_INIT, handle);
}

QORV_CURL_ENTRY CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  return forward<&entry_points::easy_pause>(CURLE_FAILED_INIT, handle, bitmask);
}

QORV_CURL_ENTRY const char* curl_easy_strerror(CURLcode code) {
  return forward<&entry_points::easy_strerror, const char*>("Failed initialization", code);
}

QORV_CURL_ENTRY void curl_free(void* p) { forward_void<&entry_points::free>(p); }

QORV_CURL_ENTRY struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return forward<&entry_points::slist_append, curl_slist*>(nullptr, list, text);
}

QORV_CURL_ENTRY void curl_slist_free_all(struct curl_slist* list) { forward_void<&entry_points::slist_free_all>(list); }

QORV_CURL_ENTRY CURLM* curl_multi_init(void) { return forward<&entry_points::multi_init, CURLM*>(nullptr); }

QORV_CURL_ENTRY CURLMcode curl_multi_cleanup(CURLM* multi) {
  return forward<&entry_points::multi_cleanup>(CURLM_BAD_HANDLE, multi);
}

QORV_CURL_ENTRY CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return forward<&entry_points::multi_add_handle>(CURLM_BAD_HANDLE, multi, easy);
}

QORV_CURL_ENTRY CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return forward<&entry_points::multi_remove_handle>(CURLM_BAD_HANDLE, multi, easy);
}

QORV_CURL_ENTRY CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return forward<&entry_points::multi_perform>(CURLM_BAD_HANDLE, multi, running);
}

QORV_CURL_ENTRY CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int extra_count,
                                          int timeout_ms, int* ready) {
  return forward<&entry_points::multi_poll>(CURLM_BAD_HANDLE, multi, extra, extra_count, timeout_ms, ready);
}

QORV_CURL_ENTRY CURLMcode curl_multi_wakeup(CURLM* multi) {
  return forward<&entry_points::multi_wakeup>(CURLM_BAD_HANDLE, multi);
}

QORV_CURL_ENTRY CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return forward<&entry_points::multi_info_read, CURLMsg*>(nullptr, multi, queued);
}

QORV_CURL_ENTRY CURLU* curl_url(void) { return forward<&entry_points::url, CURLU*>(nullptr); }

QORV_CURL_ENTRY void curl_url_cleanup(CURLU* url) { forward_void<&entry_points::url_cleanup>(url); }

QORV_CURL_ENTRY CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  return forward<&entry_points::url_set>(CURLUE_BAD_HANDLE, url, part, content, flags);
}

QORV_CURL_ENTRY CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  return forward<&entry_points::url_get>(CURLUE_BAD_HANDLE, url, part, content, flags);
}
