#include "qorv_downloader/DownloadResult.h"

namespace qorv::downloader {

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
      return false;
    default:
      return true;
  }
}

std::uint8_t resultFromHttpStatus(long status) {
  if (status >= 200 && status < 300) return Success;
  if (status == 403) return Forbidden;
  if (status == 404) return NotFound;
  if (status >= 400 && status < 500) return HttpClientError;
  return GenericFailure;
}

}  // namespace qorv::downloader
