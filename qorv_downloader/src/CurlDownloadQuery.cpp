// The libcurl back end of the downloader.
#include "qorv_downloader/CurlDownloadQuery.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "filesystem/operations.h"
#include "qorv_downloader/DownloadJob.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"
#include "winapi/curl_support.h"

namespace qorv::downloader {

namespace {

constexpr const char* kUserAgent = "ZoltDownloader/1.0";

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
  return static_cast<DownloadJob*>(user)->writeData(data, size * count);
}

// The longest whole-transfer limit libcurl takes in seconds: it refuses a longer one and keeps the
// limit it had (none on a fresh handle), so a longer deadline is kept by the progress callback.
constexpr std::int64_t kCurlLongestTimeoutS = INT_MAX / 1000;
// Far beyond any deadline a download is given, and well inside what the steady clock can add.
constexpr std::int64_t kLongestDeadlineS = std::int64_t{100} * 366 * 24 * 3600;

struct Progress {
  DownloadJob* job;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // when libcurl cannot keep it
  bool timedOut = false;
};

int progressCallback(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* progress = static_cast<Progress*>(user);
  progress->job->updateProgress(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total));
  if (progress->deadline && std::chrono::steady_clock::now() >= *progress->deadline) {
    progress->timedOut = true;
    return 1;
  }
  return progress->job->isAborting() ? 1 : 0;
}

// Refuses a redirect that leaves the scheme, host and port of the URL it comes from: the request
// headers (the install id among them) go to no other server, nor does the download come from one.
struct RedirectGuard {
  CURL* easy;
  bool refused = false;
};

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
  auto* guard = static_cast<RedirectGuard*>(user);
  const size_t n = size * count;
  const std::string location = qorv::winapi::location_of_header(data, n);
  if (location.empty()) return n;
  long status = 0;
  curl_easy_getinfo(guard->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 300 || status > 399) return n;
  const char* from = nullptr;
  curl_easy_getinfo(guard->easy, CURLINFO_EFFECTIVE_URL, &from);
  if (from != nullptr && qorv::winapi::same_origin_redirect(from, location)) return n;
  QORV_LOG_ERROR("Downloader: Refused a redirect from %s to %s", from != nullptr ? from : "", location.c_str());
  guard->refused = true;
  return 0;
}

std::uint8_t resultFromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK: return Success;
    case CURLE_FAILED_INIT: return NotStarted;
    case CURLE_COULDNT_CONNECT: return ConnectionError;
    case CURLE_PARTIAL_FILE: return PartialFile;
    case CURLE_WRITE_ERROR: return WriteError;
    case CURLE_OPERATION_TIMEDOUT: return Timeout;
    case CURLE_ABORTED_BY_CALLBACK: return Cancelled;
    // Another scheme than https, also after a redirect, or a redirect loop: no retry mends it.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS: return InvalidUrl;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return TlsFailure;
    default: return GenericFailure;
  }
}

}  // namespace

CurlHeaders::CurlHeaders(const std::unordered_map<std::string, std::string>& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    // A line that is not one header as it stands (a line break, a byte another peer reads in its
    // own code page) is left out, never cut or escaped.
    if (!utils::string::is_sendable_header(name, value)) {
      QORV_LOG_WARN("Downloader: header of %zu + %zu bytes left out: not a token and printable ASCII", name.size(),
                    value.size());
      continue;
    }
    const std::string line = name + ":" + value;
    list = curl_slist_append(list, line.c_str());
    QORV_LOG_INFO("Downloader: Added header %s", line.c_str());
  }
  list_ = list;
}

CurlHeaders::~CurlHeaders() {
  if (list_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(list_));
}

CurlDownloadQuery::CurlDownloadQuery(const std::string& url, const std::string& proxy,
                                     const std::unordered_map<std::string, std::string>& headers)
    : easy_(curl_easy_init()), headers_(headers), url_(url), proxy_(proxy) {}

CurlDownloadQuery::~CurlDownloadQuery() {
  if (easy_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

std::uint8_t CurlDownloadQuery::executeDownload(const std::shared_ptr<DownloadJob>& job) {
  if (!job) {
    QORV_LOG_WARN(
        "Downloader: Received a null pointer for the download job in Curl executeDownload. Unable to proceed.");
    return NotStarted;
  }
  if (easy_ == nullptr) {
    QORV_LOG_WARN("Downloader: Failed to initialize curl. Cannot download from %s.", url_.c_str());
    return NotStarted;
  }
  CURL* e = static_cast<CURL*>(easy_);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // A copy: the limits of this attempt, cut to what is left of the job's time.
  const DownloadJobSettings settings = job->attemptSettings();
  DownloadJob* raw = job.get();

  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  // HTTPS only, also after redirects: no file://, no plain HTTP.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (headers_.list() != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers_.list()));
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &progressCallback);
  const std::int64_t deadlineS = std::clamp<std::int64_t>(settings.transferTimeoutS, 1, kLongestDeadlineS);
  Progress progress{raw, std::nullopt};
  if (deadlineS > kCurlLongestTimeoutS)
    progress.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineS);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &progress);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &writeCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, raw);
  const auto offset = static_cast<curl_off_t>(job->getBytesWritten());
  QORV_LOG_INFO("Resuming download from byte: %lld, url : %s", static_cast<long long>(offset), url_.c_str());
  curl_easy_setopt(e, CURLOPT_RESUME_FROM_LARGE, offset);
  const qorv::winapi::https_trust trust(e, url_);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeoutMs));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings.lowSpeedLimit));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(settings.lowSpeedTimeS, 1)));
  curl_easy_setopt(e, CURLOPT_TIMEOUT, progress.deadline ? 0L : static_cast<long>(deadlineS));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  RedirectGuard redirects{e};
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &headerCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &redirects);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Larger pieces per write callback: fewer lock round trips and writes for large files.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
  // Always set: an empty proxy means none, whatever the environment says.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());

  const CURLcode code = curl_easy_perform(e);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);  // the buffer ends with this call
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);  // and the progress
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, nullptr);  // and the guard
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  if (code != CURLE_OK)
    QORV_LOG_ERROR("Downloader: CURL operation failed with error: %s, url: %s, error buffer: %s",
                   curl_easy_strerror(code), url_.c_str(), errorBuffer);
  std::uint8_t result = resultFromCurl(code);
  if (progress.timedOut && code == CURLE_ABORTED_BY_CALLBACK) result = Timeout;
  long connectStatus = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
  if (code != CURLE_OK && connectStatus >= 300) {
    result = ProxyRefused;  // the proxy answered the tunnel request with a refusal
  } else if (code == CURLE_WRITE_ERROR && redirects.refused) {
    result = InvalidUrl;
  } else if (code == CURLE_WRITE_ERROR && job->sizeLimitReached()) {
    result = FileTooLarge;
  } else if (code == CURLE_WRITE_ERROR) {
    curl_off_t length = -1;
    curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0)
      logError23(job->getFilePath(), static_cast<std::uint64_t>(length));
    else
      QORV_LOG_ERROR("Downloader: CURLINFO_CONTENT_LENGTH_DOWNLOAD - cannot get required size!");
  }
  // The body of an error answer is no document, nor is a part of one that was not asked for.
  const auto [status, bytes] = getResponseInfo();
  (void)bytes;
  if (status != 0 && (result == Success || status == 403 || status == 404)) {
    const std::uint8_t fromStatus = resultFromHttpStatus(status, offset > 0);
    if (fromStatus != Success) {
      QORV_LOG_WARN("Downloader: HTTP request failed with status code %d", static_cast<int>(status));
      result = fromStatus;
    }
  }
  return result;
}

std::pair<std::int32_t, std::uint64_t> CurlDownloadQuery::getResponseInfo() {
  if (easy_ == nullptr) return {0, 0};
  long status = 0;
  curl_off_t size = 0;
  curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_SIZE_DOWNLOAD_T, &size);
  return {static_cast<std::int32_t>(status), static_cast<std::uint64_t>(size)};
}

void CurlDownloadQuery::logError23(const std::string& path, std::uint64_t required) {
  std::error_code ec;
  const std::uintmax_t available = qorv::filesystem::available_space(path, ec);
  if (ec) {
    QORV_LOG_WARN("Downloader: failed to execute get_disk_space_remaining. Error code: %d!", ec.value());
    return;
  }
  if (available < required)
    QORV_LOG_ERROR("Downloader: not enough space to download content! Required: %llu, available: %llu bytes",
                   static_cast<unsigned long long>(required), static_cast<unsigned long long>(available));
}

CurlDownloadQueryFactory::CurlDownloadQueryFactory() {
  if (!qorv::winapi::ensure_curl_initialized()) {
    // libcurl is loaded on first use: a library that cannot be loaded is told by its loader's reason.
    if (const std::string why = qorv::winapi::curl_load_error(); !why.empty())
      QORV_LOG_ERROR("Downloader: cannot load libcurl: %s", why.c_str());
    QORV_LOG_ERROR("Downloader: Failed to initialize global CURL with %d", static_cast<int>(CURLE_FAILED_INIT));
    throw std::runtime_error("Failed to initialize global CURL");
  }
}

std::shared_ptr<DownloadQuery> CurlDownloadQueryFactory::createQuery(
    const std::string& url, const std::string& proxy, const std::unordered_map<std::string, std::string>& headers) {
  return std::make_shared<CurlDownloadQuery>(url, proxy, headers);
}

}  // namespace qorv::downloader
