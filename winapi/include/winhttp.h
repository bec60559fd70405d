#pragma once
// WinHTTP: the synchronous request calls, served by libcurl. Bodies stream: WinHttpReadData hands
// out what libcurl has received so far and the transfer pauses while about a megabyte waits unread,
// so a large download never sits in memory whole.
//
// HTTPS is verified against the system's certificate store and the machine's "Root" store
// (<root>/trust/Root, see winapi/curl_support.h); verification cannot be switched off.
//
// Handles (HINTERNET) are entries of a table of their own, not kernel HANDLEs: a session from
// WinHttpOpen, a connection from WinHttpConnect, a request from WinHttpOpenRequest; each keeps its
// parent alive, WinHttpCloseHandle releases it. A request is used by one thread at a time; distinct
// requests may run on distinct threads at once. Only synchronous sessions are served
// (WINHTTP_FLAG_ASYNC is refused with ERROR_INVALID_PARAMETER).
//
// Proxies: WINHTTP_ACCESS_TYPE_NAMED_PROXY at WinHttpOpen or WINHTTP_OPTION_PROXY on a session or a
// request ("host:port", or "scheme=host:port" entries separated by ';'; a bypass list of host
// patterns and "<local>"). WINHTTP_ACCESS_TYPE_DEFAULT_PROXY and NO_PROXY go direct: the stand-in
// keeps no machine-wide WinHTTP proxy setting.

#include "winapi/base.h"
#include "winapi/errors.h"

using HINTERNET = void*;
using LPHINTERNET = HINTERNET*;
using INTERNET_PORT = WORD;
using INTERNET_SCHEME = int;

inline constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTP = 1;
inline constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTPS = 2;

inline constexpr INTERNET_PORT INTERNET_DEFAULT_PORT = 0;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

// WinHttpOpen.
inline constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;
inline constexpr DWORD WINHTTP_FLAG_ASYNC = 0x10000000;
#define WINHTTP_NO_PROXY_NAME nullptr
#define WINHTTP_NO_PROXY_BYPASS nullptr

// WinHttpOpenRequest.
inline constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
inline constexpr DWORD WINHTTP_FLAG_ESCAPE_DISABLE = 0x00000040;
inline constexpr DWORD WINHTTP_FLAG_BYPASS_PROXY_CACHE = 0x00000100;
inline constexpr DWORD WINHTTP_FLAG_REFRESH = WINHTTP_FLAG_BYPASS_PROXY_CACHE;
#define WINHTTP_NO_REFERER nullptr
#define WINHTTP_DEFAULT_ACCEPT_TYPES nullptr

// WinHttpSendRequest.
#define WINHTTP_NO_ADDITIONAL_HEADERS nullptr
#define WINHTTP_NO_REQUEST_DATA nullptr

// WinHttpQueryHeaders.
inline constexpr DWORD WINHTTP_QUERY_CONTENT_TYPE = 1;
inline constexpr DWORD WINHTTP_QUERY_CONTENT_LENGTH = 5;
inline constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD WINHTTP_QUERY_STATUS_TEXT = 20;
inline constexpr DWORD WINHTTP_QUERY_RAW_HEADERS_CRLF = 22;
inline constexpr DWORD WINHTTP_QUERY_LOCATION = 33;
inline constexpr DWORD WINHTTP_QUERY_CUSTOM = 65535;
inline constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;
inline constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER64 = 0x08000000;
#define WINHTTP_HEADER_NAME_BY_INDEX nullptr
#define WINHTTP_NO_HEADER_INDEX nullptr

// WinHttpSetOption / WinHttpQueryOption.
inline constexpr DWORD WINHTTP_OPTION_CONNECT_TIMEOUT = 3;
inline constexpr DWORD WINHTTP_OPTION_SEND_TIMEOUT = 5;
inline constexpr DWORD WINHTTP_OPTION_RECEIVE_TIMEOUT = 7;
inline constexpr DWORD WINHTTP_OPTION_SECURITY_FLAGS = 31;  // queried on a request: SECURITY_FLAG_SECURE
inline constexpr DWORD SECURITY_FLAG_SECURE = 0x00000001;   // the answer came over TLS
inline constexpr DWORD WINHTTP_OPTION_PROXY = 38;
inline constexpr DWORD WINHTTP_OPTION_USER_AGENT = 41;
inline constexpr DWORD WINHTTP_OPTION_SECURE_PROTOCOLS = 84;
inline constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY = 88;
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_SSL2 = 0x00000008;
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_SSL3 = 0x00000020;
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 = 0x00000080;
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 = 0x00000200;
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 = 0x00000800;
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 = 0x00002000;
inline constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_NEVER = 0;
inline constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP = 1;
inline constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS = 2;

// WinHttpCrackUrl.
inline constexpr DWORD ICU_DECODE = 0x10000000;
inline constexpr DWORD ICU_ESCAPE = 0x80000000;

// Errors (GetLastError after a failed call).
inline constexpr DWORD ERROR_WINHTTP_OUT_OF_HANDLES = 12001;
inline constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_WINHTTP_INVALID_OPTION = 12009;
inline constexpr DWORD ERROR_WINHTTP_OPTION_NOT_SETTABLE = 12011;
inline constexpr DWORD ERROR_WINHTTP_SHUTDOWN = 12012;
inline constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
inline constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
inline constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_WINHTTP_INVALID_HEADER = 12153;
inline constexpr DWORD ERROR_WINHTTP_INVALID_QUERY_REQUEST = 12154;
inline constexpr DWORD ERROR_WINHTTP_REDIRECT_FAILED = 12156;
inline constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;

struct URL_COMPONENTS {
  DWORD dwStructSize;
  LPWSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPWSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPWSTR lpszUserName;
  DWORD dwUserNameLength;
  LPWSTR lpszPassword;
  DWORD dwPasswordLength;
  LPWSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPWSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
};
using URL_COMPONENTSW = URL_COMPONENTS;
using LPURL_COMPONENTS = URL_COMPONENTS*;

// The value of WINHTTP_OPTION_PROXY.
struct WINHTTP_PROXY_INFO {
  DWORD dwAccessType;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
};
using LPWINHTTP_PROXY_INFO = WINHTTP_PROXY_INFO*;

HINTERNET WINAPI WinHttpOpen(LPCWSTR agent, DWORD access_type, LPCWSTR proxy, LPCWSTR proxy_bypass, DWORD flags);
// `port` INTERNET_DEFAULT_PORT takes 443 for secure requests and 80 for the others.
HINTERNET WINAPI WinHttpConnect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved);
// `object_name` is the path with any query string; without WINHTTP_FLAG_SECURE the request is plain
// HTTP. Only "GET" and "HEAD" are served (anything else: ERROR_NOT_SUPPORTED).
HINTERNET WINAPI WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR object_name, LPCWSTR version,
                                    LPCWSTR referrer, LPCWSTR* accept_types, DWORD flags);
// Adds request header lines ("Name: value" separated by CR LF); length -1 means zero-terminated.
BOOL WINAPI WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD headers_length, DWORD modifiers);
// Connects and sends the request. No request body is sent: `optional` must be empty.
BOOL WINAPI WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headers_length, LPVOID optional,
                               DWORD optional_length, DWORD total_length, DWORD_PTR context);
// Waits for the final response's headers (redirects are followed by the redirect policy). An answer
// whose status line is not HTTP's (a code outside 100..599) fails with
// ERROR_WINHTTP_INVALID_SERVER_RESPONSE.
BOOL WINAPI WinHttpReceiveResponse(HINTERNET request, LPVOID reserved);
// Headers of the final response. By name with WINHTTP_QUERY_CUSTOM; as a number with
// WINHTTP_QUERY_FLAG_NUMBER (4 bytes) or WINHTTP_QUERY_FLAG_NUMBER64 (8 bytes) when the value is
// plain decimal digits that fit (else ERROR_WINHTTP_INVALID_HEADER); else as text whose
// byte count includes no terminator on success and the needed bytes (with terminator) on
// ERROR_INSUFFICIENT_BUFFER. A missing header fails with ERROR_WINHTTP_HEADER_NOT_FOUND.
BOOL WINAPI WinHttpQueryHeaders(HINTERNET request, DWORD info_level, LPCWSTR name, LPVOID buffer,
                                LPDWORD buffer_length, LPDWORD index);
// Blocks until body bytes can be read or the body has ended (0 available).
BOOL WINAPI WinHttpQueryDataAvailable(HINTERNET request, LPDWORD available);
// Reads up to `to_read` bytes; 0 read means the body has ended. A connection lost before the body
// ended fails with ERROR_WINHTTP_CONNECTION_ERROR.
BOOL WINAPI WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD to_read, LPDWORD read);
// Closing a request from another thread cancels the call blocked on it
// (ERROR_WINHTTP_OPERATION_CANCELLED).
BOOL WINAPI WinHttpCloseHandle(HINTERNET handle);
// Splits a URL; each wanted part is copied into its buffer (length in characters, with room for a
// terminator) or, with a null buffer and a non-zero length, pointed at inside `url`.
BOOL WINAPI WinHttpCrackUrl(LPCWSTR url, DWORD url_length, DWORD flags, LPURL_COMPONENTS components);
BOOL WINAPI WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD buffer_length);
BOOL WINAPI WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD buffer_length);
// Time-outs in milliseconds (0 or -1: no limit); name resolution shares the connect limit.
BOOL WINAPI WinHttpSetTimeouts(HINTERNET handle, int resolve_timeout, int connect_timeout, int send_timeout,
                               int receive_timeout);
#include "winapi/winhttp_proxy.h"
