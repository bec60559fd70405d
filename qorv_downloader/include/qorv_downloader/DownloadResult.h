#pragma once
// The one-byte result codes every download ends with, for the whole system.

#include <cstdint>

namespace qorv::downloader {

enum DownloadResult : std::uint8_t {
  // WinHTTP only: the body ended and the bytes written differ from its Content-Length.
  ContentLengthMismatch = 0,
  GenericFailure = 1,
  NotStarted = 2,
  ConnectionError = 3,
  PartialFile = 4,
  WriteError = 5,
  Timeout = 6,
  RetryLimitReached = 7,
  NotFound = 8,
  Forbidden = 9,
  Cancelled = 10,
  // An HTTP status of 4xx other than 403 and 404: the request itself is wrong, so not retried.
  HttpClientError = 11,
  InvalidUrl = 12,
  NameNotResolved = 13,
  CannotConnect = 14,
  // A file body grew past the job's size limit: final on every back end, as another try or back
  // end would fetch the same endless body again.
  FileTooLarge = 15,
  // The server's certificate does not verify (self-signed, expired, another name): not retried.
  TlsFailure = 16,
  // The proxy refused the tunnel to the server: not retried.
  ProxyRefused = 17,
  // A file download's expected size does not fit the free space of its file's folder: refused
  // before anything is written, not retried.
  NotEnoughSpace = 18,
  Success = 200,
};

// Results that end retrying at once: {5, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18}.
bool isRetryable(std::uint8_t result);

// The result of a final HTTP status: 200 success (206 too when a range was asked for), 403 and 404
// their own codes, other 4xx not retried, anything else (another 2xx, 5xx, a redirect that was not
// followed) a retryable failure: only a whole answer is the document.
std::uint8_t resultFromHttpStatus(long status, bool rangeRequested = false);

// A short English name of a result's cause ("TLS certificate not trusted", ...), for error texts.
const char* describeResult(std::uint8_t result);

}  // namespace qorv::downloader
