// The one-byte result codes every download ends with.
#include "qorv_downloader/DownloadResult.h"

namespace qorv::downloader {

// Classifies result codes, derives them from HTTP statuses and words them for people.
// DownloadJob's retry loop asks here whether a failed round may be repeated. The listed codes are
// final and whatever is not listed, unknown values included, is retried, so a new permanent
// failure has to be added to the list. Success also yields true, but the loop returns on success
// before it asks.
bool isRetryable(std::uint8_t result) {
  switch (result) {
    case WriteError:
    case NotFound:
    case Forbidden:
    case Cancelled:
    case HttpClientError:
    case InvalidUrl:
    case NameNotResolved:
    case FileTooLarge:
    case TlsFailure:
    case ProxyRefused:
    case NotEnoughSpace:
      return false;
    default:
      return true;
  }
}

// The order matters: 403 and 404 get their own codes before the general 4xx test. So 410 gives
// HttpClientError, which is final, while 503 gives GenericFailure, which is retried, as does a 206
// nobody asked for.
std::uint8_t resultFromHttpStatus(long status, bool rangeRequested) {
  if (status == 200 || (status == 206 && rangeRequested)) return Success;
  if (status == 403) return Forbidden;
  if (status == 404) return NotFound;
  if (status >= 400 && status < 500) return HttpClientError;
  return GenericFailure;
}

const char* describeResult(std::uint8_t result) {
  switch (result) {
    case ContentLengthMismatch: return "body length differs from its Content-Length";
    case GenericFailure: return "transfer failed";
    case NotStarted: return "not started";
    case ConnectionError: return "connection failed";
    case PartialFile: return "body cut short";
    case WriteError: return "could not write the body";
    case Timeout: return "timed out or too slow";
    case RetryLimitReached: return "gave up after retries";
    case NotFound: return "not found (404)";
    case Forbidden: return "forbidden (403)";
    case Cancelled: return "cancelled";
    case HttpClientError: return "refused by the server (4xx)";
    case InvalidUrl: return "URL or redirect not allowed";
    case NameNotResolved: return "host name not resolved";
    case CannotConnect: return "cannot connect";
    case FileTooLarge: return "body larger than allowed";
    case TlsFailure: return "TLS certificate not trusted";
    case ProxyRefused: return "refused by the proxy";
    case NotEnoughSpace: return "not enough free disk space";
    case Success: return "success";
    default: return "unknown result";
  }
}

}  // namespace qorv::downloader
