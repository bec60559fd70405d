// The WinHTTP back end of the downloader.
#include "qorv_downloader/WinApiDownloadQuery.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "qorv_downloader/DownloadJob.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"

namespace qorv::downloader {

namespace {

// Used twice: as the agent of the session and as the header line that attempt() adds when the
// caller gave none.
constexpr const wchar_t* kUserAgent = L"ZoltDownloader/1.0";
// Largest piece read at once; the stand-in never offers much more than this.
constexpr DWORD kMaxChunk = 1u << 20;

std::string utf8(const std::wstring& text) { return utils::string::to_utf8(text); }
std::wstring wide(const std::string& text) { return utils::string::to_wstring(text); }

// URL parts come as a pointer and a count, not as terminated strings, so the length decides where
// the text ends. A null part gives an empty string.
std::string partText(const wchar_t* part, DWORD length) {
  return part == nullptr ? std::string() : utf8(std::wstring(part, length));
}

// The limits libcurl keeps by itself: below `lowSpeedLimit` bytes per second for `lowSpeedTimeS`
// seconds, or `transferTimeoutS` seconds since the start, the attempt is over.
class SpeedFloor {
 public:
  using clock = std::chrono::steady_clock;
  // A limit of zero or less switches the speed floor off, since no byte count is below 0; the
  // deadline still holds. The window is at least one second, so the division into windows cannot
  // collapse.
  explicit SpeedFloor(const DownloadJobSettings& settings)
      : bytesPerSecond_(std::max<std::int64_t>(settings.lowSpeedLimit, 0)),
        window_(std::max<std::int64_t>(settings.lowSpeedTimeS, 1)),
        windowStart_(clock::now()),
        // Clamped far beyond any download's deadline: a longer one would overflow the clock's sum.
        deadline_(windowStart_ + std::chrono::seconds(std::clamp<std::int64_t>(settings.transferTimeoutS, 1,
                                                                               std::int64_t{100} * 366 * 24 * 3600))) {}

  // Why the transfer is to end after `bytes` in all, or null.
  const char* passed(std::uint64_t bytes) {
    // Speed is judged per window, not over the whole transfer, so a fast beginning cannot pay for
    // a later crawl. The deadline is looked at first and holds even in the middle of a window.
    const auto now = clock::now();
    if (now >= deadline_) return "Transfer took longer than its time limit";
    if (now - windowStart_ < window_) return nullptr;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - windowStart_).count();
    // The window may have run longer than asked, so the floor is scaled by the whole seconds that
    // really passed. With 20 bytes per second and a window of 1 s, a call after 3.2 s needs 20 * 3
    // = 60 new bytes.
    if (bytes - windowBytes_ < static_cast<std::uint64_t>(bytesPerSecond_ * seconds))
      return "Transfer stayed below the speed limit";
    // The window was fast enough: the next one starts here, with the current total as its base.
    windowStart_ = now;
    windowBytes_ = bytes;
    return nullptr;
  }

 private:
  std::int64_t bytesPerSecond_;
  std::chrono::seconds window_;
  // Must stay declared before deadline_: members are initialised in declaration order, and the
  // deadline is computed from this value.
  clock::time_point windowStart_;
  clock::time_point deadline_;
  // The body's total when the window began, not the bytes within the window.
  std::uint64_t windowBytes_ = 0;
};

}  // namespace

// The query reaches WinHTTP through this interface, so another implementation can be passed to its
// constructor. These methods forward and do nothing after the call, which leaves GetLastError as
// WinHTTP set it; handleWinApiError depends on that.
HINTERNET WinHttpWrapper::open(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) {
  return WinHttpOpen(agent, accessType, proxy, bypass, flags);
}
HINTERNET WinHttpWrapper::connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved) {
  return WinHttpConnect(session, server, port, reserved);
}
HINTERNET WinHttpWrapper::openRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version,
                                      LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags) {
  return WinHttpOpenRequest(connection, verb, objectName, version, referrer, acceptTypes, flags);
}
BOOL WinHttpWrapper::sendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                                 DWORD optionalLength, DWORD totalLength, DWORD_PTR context) {
  return WinHttpSendRequest(request, headers, headersLength, optional, optionalLength, totalLength, context);
}
BOOL WinHttpWrapper::receiveResponse(HINTERNET request, LPVOID reserved) {
  return WinHttpReceiveResponse(request, reserved);
}
BOOL WinHttpWrapper::queryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                                  LPDWORD bufferLength, LPDWORD index) {
  return WinHttpQueryHeaders(request, infoLevel, name, buffer, bufferLength, index);
}
BOOL WinHttpWrapper::queryDataAvailable(HINTERNET request, LPDWORD available) {
  return WinHttpQueryDataAvailable(request, available);
}
BOOL WinHttpWrapper::readData(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read) {
  return WinHttpReadData(request, buffer, toRead, read);
}
BOOL WinHttpWrapper::closeHandle(HINTERNET handle) {
  // A null handle is answered here and does not reach WinHTTP.
  if (handle == nullptr) return FALSE;
  return WinHttpCloseHandle(handle);
}
BOOL WinHttpWrapper::crackUrl(LPCWSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTS components) {
  return WinHttpCrackUrl(url, urlLength, flags, components);
}
BOOL WinHttpWrapper::setOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
  return WinHttpSetOption(handle, option, buffer, bufferLength);
}
BOOL WinHttpWrapper::queryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD bufferLength) {
  return WinHttpQueryOption(handle, option, buffer, bufferLength);
}

// components_ points into this object's own four buffers, so they must not be resized, and the
// object must outlive each use of the pointers. A copy made member by member would still point
// into the source's buffers.
UrlComponentsWrapper::UrlComponentsWrapper(DWORD bufferLength)
    : bufferLength_(bufferLength),
      scheme_(bufferLength, 0),
      host_(bufferLength, 0),
      path_(bufferLength, 0),
      extra_(bufferLength, 0) {
  // WinHttpCrackUrl checks this size to recognise the structure, so it has to be set before the
  // call.
  components_.dwStructSize = sizeof(URL_COMPONENTS);
  components_.lpszScheme = scheme_.data();
  // Each length has two meanings: before crackUrl it is the room in the buffer, afterwards the
  // number of characters in the part, without the terminator.
  components_.dwSchemeLength = bufferLength;
  components_.lpszHostName = host_.data();
  components_.dwHostNameLength = bufferLength;
  components_.lpszUrlPath = path_.data();
  components_.dwUrlPathLength = bufferLength;
  components_.lpszExtraInfo = extra_.data();
  components_.dwExtraInfoLength = bufferLength;
}

void UrlComponentsWrapper::logComponents() const {
  QORV_LOG_INFO("Downloader: Parsed URL components - Scheme: %s, HostName: %s, UrlPath: %s, ExtraInfo: %s",
                partText(components_.lpszScheme, components_.dwSchemeLength).c_str(),
                partText(components_.lpszHostName, components_.dwHostNameLength).c_str(),
                partText(components_.lpszUrlPath, components_.dwUrlPathLength).c_str(),
                partText(components_.lpszExtraInfo, components_.dwExtraInfoLength).c_str());
}

// Takes codes from GetLastError. WinHTTP's own errors start at 12000, so they do not collide with
// the two HTTP statuses listed here. Codes without a case become GenericFailure.
std::uint8_t resultFromWinHttpCode(DWORD code) {
  switch (code) {
    case 0: return Success;
    case 403: return Forbidden;
    case 404: return NotFound;
    case ERROR_WINHTTP_TIMEOUT: return Timeout;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return InvalidUrl;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return NameNotResolved;
    case ERROR_WINHTTP_OPERATION_CANCELLED: return Cancelled;
    case ERROR_WINHTTP_CANNOT_CONNECT: return CannotConnect;
    case ERROR_WINHTTP_CONNECTION_ERROR: return ConnectionError;
    case ERROR_WINHTTP_SECURE_FAILURE: return TlsFailure;
    // A redirect to another scheme, host or port, or too many of them.
    case ERROR_WINHTTP_REDIRECT_FAILED: return InvalidUrl;
    default: return GenericFailure;
  }
}

WinApiDownloadQuery::WinApiDownloadQuery(const std::string& url, const std::string& proxy,
                                         const std::unordered_map<std::string, std::string>& headers,
                                         std::shared_ptr<IWinHttpWrapper> wrapper)
    : wrapper_(wrapper ? std::move(wrapper) : std::make_shared<WinHttpWrapper>()), url_(url), proxy_(proxy) {
  for (const auto& [name, value] : headers) {
    // As the libcurl back end: a header that is not one line of printable ASCII is left out.
    if (!utils::string::is_sendable_header(name, value)) {
      QORV_LOG_WARN("Downloader: header of %zu + %zu bytes left out: not a token and printable ASCII", name.size(),
                    value.size());
      continue;
    }
    // Each header must be one complete line ending in CRLF, since the block is sent as it stands.
    // That is why the check above matters: a line break inside a value would begin another header.
    headerBlock_ += wide(name) + L": " + wide(value) + L"\r\n";
  }
  // The proxy the downloader looked up is used; without one the machine's WinHTTP setting applies.
  const std::wstring proxyName = wide(proxy);
  // The named proxy is used for the whole session, so a query is tied to one proxy and another
  // proxy needs another query.
  session_ = proxy.empty() ? wrapper_->open(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                            WINHTTP_NO_PROXY_BYPASS, 0)
                           : wrapper_->open(kUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyName.c_str(),
                                            WINHTTP_NO_PROXY_BYPASS, 0);
  // Logs first, while GetLastError still belongs to the failed call, then throws, so the caller
  // gets either a configured query or an exception.
  auto fail = [this](const char* text) {
    handleWinApiError(text);
    throw std::runtime_error(text);
  };
  if (session_ == nullptr) fail("Failed to initialize WinHTTP session");
  // This is a bit mask of allowed protocols. Setting this one bit leaves TLS 1.2 as the only
  // version the session negotiates.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  if (!wrapper_->setOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols)))
    fail("Failed to set secure protocols");
  // Milliseconds, and only a starting value: attempt() replaces it with the job's own connect
  // timeout.
  DWORD timeout = 20000;
  if (!wrapper_->setOption(session_, WINHTTP_OPTION_CONNECT_TIMEOUT, &timeout, sizeof(timeout)))
    fail("Failed to set connection timeout");
}

WinApiDownloadQuery::~WinApiDownloadQuery() {
  if (request_ != nullptr) wrapper_->closeHandle(request_);
  if (connection_ != nullptr) wrapper_->closeHandle(connection_);
  if (session_ != nullptr) wrapper_->closeHandle(session_);
}

// The job is tested first because attempt() dereferences it without a check of its own. Only the
// first missing item is logged, and executeDownload turns the false into NotStarted.
bool WinApiDownloadQuery::validateInstances(const std::shared_ptr<DownloadJob>& job) {
  const char* missing = !job ? "Download job is null"
                        : !wrapper_ ? "WinHTTP wrapper is not initialized"
                        : session_ == nullptr ? "WinHTTP session is not initialized"
                                              : nullptr;
  if (missing == nullptr) return true;
  QORV_LOG_WARN("Downloader: %s. Cannot download from %s.", missing, url_.c_str());
  return false;
}

// Call this directly after the failed call, before anything else that may replace the thread's
// last error. `context` goes to the log only; the result depends on the error code alone.
std::uint8_t WinApiDownloadQuery::handleWinApiError(const std::string& context) {
  const DWORD error = GetLastError();
  const std::uint8_t result = resultFromWinHttpCode(error);
  const char* text = "Unknown failure";
  switch (result) {
    case Timeout: text = "Timeout occurred"; break;
    case Cancelled: text = "Operation was cancelled"; break;
    case InvalidUrl: text = "Invalid URL"; break;
    case NameNotResolved: text = "Name not resolved (DNS failure)"; break;
    case CannotConnect: text = "Failed to connect"; break;
    // Only the log text falls back here. A TLS failure is logged with the general text and its
    // number, but TlsFailure is still returned.
    default: break;
  }
  QORV_LOG_ERROR("Downloader: %s - %s with error code %u", context.c_str(), text, static_cast<unsigned>(error));
  return result;
}

// A check made ahead of the connection so that a bad name fails early with its own log line. The
// addresses found are freed and not handed on; WinHTTP is given the host name, not an address.
bool WinApiDownloadQuery::validateHostnameResolution(const std::wstring& host) {
  addrinfo hints{};
  // Either address family will do, so a host with only IPv6 addresses passes too.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::string name = utf8(host);
  // A bracketed IPv6 literal resolves without its brackets.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    QORV_LOG_ERROR("Downloader: DNS resolution failed for %s with error: %d", name.c_str(), rc);
    return false;
  }
  ::freeaddrinfo(found);
  return true;
}

// The order matters: the lengths are valid only after crackUrl, the terminator may be written only
// after the length check, and the name lookup needs the terminated host. Every result but Success
// ends the attempt before a connection is opened.
std::uint8_t WinApiDownloadQuery::extractUrlComponents(UrlComponentsWrapper& wrapper) {
  const std::wstring url = wide(url_);
  URL_COMPONENTS& components = wrapper.components();
  // A length of 0 tells WinHTTP that the URL is null-terminated.
  if (!wrapper_->crackUrl(url.c_str(), 0, 0, &components)) return handleWinApiError("Failed to parse URL " + url_);
  wrapper.logComponents();
  // The terminator needs a slot of its own. With buffers of 2048, a host of 2047 characters puts
  // it at index 2047, the last one; a length of 2048 would write past the end.
  if (components.dwHostNameLength >= wrapper.bufferLength()) {
    QORV_LOG_ERROR("Downloader: Hostname length exceeds buffer size, unable to safely null-terminate.");
    return NotStarted;
  }
  // Needed because connect and the name lookup take the host as a C string. Path and extra info
  // are used with their lengths instead.
  components.lpszHostName[components.dwHostNameLength] = 0;
  // Plain http is refused here, before a name is looked up or a connection made.
  if (components.nScheme != INTERNET_SCHEME_HTTPS) {
    QORV_LOG_ERROR("Downloader: Only https URLs are downloaded, not %s", url_.c_str());
    return InvalidUrl;
  }
  // Behind a proxy the proxy resolves the name; we may not be able to.
  if ((!proxy_ || proxy_->empty()) && !validateHostnameResolution(components.lpszHostName)) {
    QORV_LOG_ERROR("Downloader: Failed to resolve the hostname");
    return NotStarted;
  }
  return Success;
}

// Returns false when the reply has no Content-Length, as with a chunked body. Callers need the
// flag as well as the number, because a length of 0 can also be a real one.
bool WinApiDownloadQuery::queryContentLength(std::uint64_t& length) {
  length = 0;
  // The 64-bit query flag makes WinHTTP write a binary number instead of text, so the size must be
  // that of the 64-bit variable.
  DWORD size = sizeof(length);
  return wrapper_->queryHeaders(request_, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER64,
                                WINHTTP_HEADER_NAME_BY_INDEX, &length, &size, WINHTTP_NO_HEADER_INDEX) != FALSE;
}

// Moves one chunk from the request to the job. ContentLengthMismatch doubles as the sign that no
// more data came; attempt() then decides whether the body was complete, so it is not yet a failure
// here.
std::uint8_t WinApiDownloadQuery::handleDataAvailable(const std::shared_ptr<DownloadJob>& job, DWORD available) {
  if (!job || available == 0) return ContentLengthMismatch;
  // What does not fit stays with WinHTTP for the next round: of 3,000,000 bytes available,
  // 1,048,576 are asked for now and the rest are offered again.
  std::vector<char> buffer(std::min(available, kMaxChunk));
  DWORD read = 0;
  if (!wrapper_->readData(request_, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
    // Saved before logging, which could change the last error.
    const DWORD error = GetLastError();
    QORV_LOG_ERROR("Downloader: Failed to read data with error code %u", static_cast<unsigned>(error));
    return resultFromWinHttpCode(error);
  }
  if (read == 0) return ContentLengthMismatch;
  // `read` may be less than the buffer, so the write is measured against it. A short write has two
  // causes: the job's size limit, reported as FileTooLarge, or a write that failed, as on a full
  // disk, reported as PartialFile.
  if (job->writeData(buffer.data(), read) < read) return job->sizeLimitReached() ? FileTooLarge : PartialFile;
  // Counts what this query received, which feeds the speed floor; the job keeps its own count of
  // what was written.
  bodyBytes_ += read;
  hasContentLength_ = queryContentLength(contentLength_);
  // Without a Content-Length the total passed on is the 0 that queryContentLength sets.
  job->updateProgress(job->getBytesWritten(), contentLength_);
  return Success;
}

std::uint8_t WinApiDownloadQuery::executeDownload(const std::shared_ptr<DownloadJob>& job) {
  if (!validateInstances(job)) return NotStarted;
  // A download that succeeds just as an abort arrives stays Success, because only failures are
  // turned into Cancelled.
  const std::uint8_t result = attempt(job);
  // Calls cut short by the abort fail with whatever the closed request gives.
  return result != Success && job->isAborting() ? std::uint8_t{Cancelled} : result;
}

std::uint8_t WinApiDownloadQuery::attempt(const std::shared_ptr<DownloadJob>& job) {
  // A copy: the limits of this attempt, cut to what is left of the job's time.
  const DownloadJobSettings settings = job->attemptSettings();
  // Both limits are set on the session before connect and openRequest, because new handles take
  // over the options of their parent when they are created.
  DWORD connectTimeout = static_cast<DWORD>(settings.winHttpConnectTimeoutMs);
  DWORD receiveTimeout = static_cast<DWORD>(settings.winHttpReceiveTimeoutMs);
  if (!wrapper_->setOption(session_, WINHTTP_OPTION_CONNECT_TIMEOUT, &connectTimeout, sizeof(connectTimeout)) ||
      !wrapper_->setOption(session_, WINHTTP_OPTION_RECEIVE_TIMEOUT, &receiveTimeout, sizeof(receiveTimeout)))
    return handleWinApiError("Failed to set timeouts");

  // Has to live until the request is opened: `uc` and the strings taken from it point into its
  // buffers.
  UrlComponentsWrapper components(2048);
  const std::uint8_t parsed = extractUrlComponents(components);
  if (parsed != Success) return parsed;
  const URL_COMPONENTS& uc = components.components();

  // This only records host and port. The network is first used when the request is sent, so an
  // unreachable server shows up there and not here.
  connection_ = wrapper_->connect(session_, uc.lpszHostName, uc.nPort, 0);
  if (connection_ == nullptr) return handleWinApiError("Failed to connect to host " + utf8(uc.lpszHostName));

  // The query string belongs to the request; TLS only where the URL asks for it.
  const std::wstring object = std::wstring(uc.lpszUrlPath, uc.dwUrlPathLength) +
                              std::wstring(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  const DWORD flags = uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  // The null version selects HTTP/1.1.
  request_ = wrapper_->openRequest(connection_, L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (request_ == nullptr) return handleWinApiError("Failed to open request");

  // A blocked WinHTTP call does not look at the job: an abort closes the request, which cancels it.
  struct ListenerScope {
    const std::shared_ptr<DownloadJob>& job;
    // Runs on each return below, so the listener, which holds a plain handle, is gone before the
    // attempt ends and a later abort cannot use it.
    ~ListenerScope() { job->setAbortListener({}); }
  } listenerScope{job};
  // Copies, so that the listener, which an abort may call from another thread, does not touch this
  // query's members.
  std::shared_ptr<IWinHttpWrapper> wrapper = wrapper_;
  HINTERNET request = request_;
  job->setAbortListener([wrapper, request] { wrapper->closeHandle(request); });

  // A User-Agent line given by the caller is kept. The searched text has 11 characters, so a block
  // of 10 or fewer cannot contain it.
  std::wstring headers = headerBlock_;
  if (headers.size() <= 10 || headers.find(L"User-Agent:") == std::wstring::npos)
    headers += std::wstring(L"User-Agent: ") + kUserAgent + L"\r\n";
  // A header length of -1 lets WinHTTP measure the null-terminated block itself.
  if (!wrapper_->sendRequest(request_, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return handleWinApiError("Failed to send request for URL " + url_);
  // Blocks until the reply's headers are in; the status and length queries below work only after
  // it.
  if (!wrapper_->receiveResponse(request_, nullptr)) return handleWinApiError("Failed to receive response");

  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!wrapper_->queryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return handleWinApiError("Failed to query headers for URL " + url_);
  // Only 2xx carries the document; the body of an error answer is not stored.
  const std::uint8_t fromStatus = resultFromHttpStatus(static_cast<long>(status));
  // Every request here asks for TLS: an answer that did not come over it is the proxy's refusal
  // of the tunnel, not the server's.
  DWORD security = 0;
  DWORD securitySize = sizeof(security);
  if (fromStatus != Success &&
      wrapper_->queryOption(request_, WINHTTP_OPTION_SECURITY_FLAGS, &security, &securitySize) &&
      (security & SECURITY_FLAG_SECURE) == 0) {
    // Tested before the general status result. Otherwise a 403 from the proxy would be returned as
    // Forbidden, as though the server had answered.
    QORV_LOG_ERROR("Downloader: the proxy refused the tunnel with status code %u, url: %s",
                   static_cast<unsigned>(status), url_.c_str());
    return ProxyRefused;
  }
  if (fromStatus != Success) {
    QORV_LOG_WARN("Downloader: HTTP request failed with status code %u", static_cast<unsigned>(status));
    return fromStatus;
  }
  // Read before the first chunk so that a body that ends at once is also compared with its length:
  // a declared length of 0 with nothing written is a success.
  hasContentLength_ = queryContentLength(contentLength_);

  // WinHTTP bounds each read only: the same speed floor and overall limit as libcurl's are kept
  // here, so that a server trickling a byte now and then cannot hold the attempt for ever.
  SpeedFloor floor(settings);
  // Each round waits for data, stores one chunk and checks the limits. The loop ends by abort, by
  // an error, by a limit or by the end of the body.
  for (;;) {
    if (job->isAborting()) return Cancelled;
    DWORD available = 0;
    if (!wrapper_->queryDataAvailable(request_, &available)) {
      // An abort during the wait closes the request and makes this call fail. Asking again here
      // avoids logging a cancelled transfer as an error.
      if (job->isAborting()) return Cancelled;
      return handleWinApiError("Failed in WinHttpQueryDataAvailable");
    }
    const std::uint8_t r = handleDataAvailable(job, available);
    if (r == Success) {
      // Reached only after a chunk was stored, so the floor catches slow senders. A server that
      // falls silent is ended by the receive timeout set on the session.
      if (const char* why = floor.passed(bodyBytes_)) {
        QORV_LOG_ERROR("Downloader: %s, url: %s", why, url_.c_str());
        return Timeout;
      }
      continue;
    }
    // The remaining codes, such as FileTooLarge or a read error, are final for this attempt.
    if (r != ContentLengthMismatch) return r;
    // The body ended: complete when it matches its length, or, without one, when the transfer
    // ended cleanly (a broken chunked body fails the read instead).
    if (hasContentLength_ && job->getBytesWritten() != contentLength_) return ContentLengthMismatch;
    return Success;
  }
}

// Gives the HTTP status, or 0 when no request was opened or no status can be read, together with a
// size: the declared length if there was one, otherwise the bytes received so far.
std::pair<std::int32_t, std::uint64_t> WinApiDownloadQuery::getResponseInfo() {
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (request_ == nullptr ||
      !wrapper_->queryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    status = 0;
  return {static_cast<std::int32_t>(status), hasContentLength_ ? contentLength_ : bodyBytes_};
}

// No wrapper is passed, so the query talks to the real WinHTTP functions. If the session cannot be
// set up, the constructor's std::runtime_error leaves this method; it does not return null.
std::shared_ptr<DownloadQuery> WinApiDownloadQueryFactory::createQuery(
    const std::string& url, const std::string& proxy, const std::unordered_map<std::string, std::string>& headers) {
  return std::make_shared<WinApiDownloadQuery>(url, proxy, headers);
}

}  // namespace qorv::downloader
