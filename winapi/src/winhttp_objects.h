#pragma once
// The objects behind HINTERNET values, shared by the WinHTTP calls of the stand-in.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "winhttp.h"

namespace qorv::winapi::detail {

// What a session hands to its connections and requests; a request takes a copy when it is opened,
// and options set on the request change only its copy.
struct HttpSettings {
  std::wstring agent;
  DWORD access_type = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  std::wstring proxy;         // for WINHTTP_ACCESS_TYPE_NAMED_PROXY
  std::wstring proxy_bypass;  // host patterns and "<local>", separated by ';', ',' or blanks
  int connect_timeout_ms = 60000;
  int send_timeout_ms = 30000;
  int receive_timeout_ms = 30000;
  DWORD secure_protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  DWORD redirect_policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
};

class InternetObject {
 public:
  enum class Kind { session, connection, request };
  virtual ~InternetObject() = default;
  virtual Kind kind() const = 0;
};

class Session final : public InternetObject {
 public:
  Kind kind() const override { return Kind::session; }
  std::mutex mutex;  // guards settings
  HttpSettings settings;
};

class Connection final : public InternetObject {
 public:
  Kind kind() const override { return Kind::connection; }
  std::shared_ptr<Session> session;
  std::wstring host;
  INTERNET_PORT port = INTERNET_DEFAULT_PORT;
};

// The handle table of the WinHTTP calls: values are never 0 and never reused while open.
HINTERNET insert_internet_object(std::shared_ptr<InternetObject> object);
std::shared_ptr<InternetObject> find_internet_object(HINTERNET handle);
std::shared_ptr<InternetObject> remove_internet_object(HINTERNET handle);

// The proxy libcurl is to use for a request to `host` ("" for none), from the settings' access
// type, proxy list and bypass list.
std::string proxy_for(const HttpSettings& settings, bool secure, const std::wstring& host);

}  // namespace qorv::winapi::detail
