#pragma once
// The libcurl back end (DownloadBackend Curl): one easy handle per attempt, HTTPS only, verified
// against the system store and the machine's trust/Root. libcurl is initialised once per process
// and never torn down, so downloaders may come and go while others transfer.

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "qorv_downloader/Downloader.h"

namespace qorv::downloader {

// The request header list: one "name:value" line per entry.
class CurlHeaders {
 public:
  explicit CurlHeaders(const std::unordered_map<std::string, std::string>& headers);
  ~CurlHeaders();
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;
  void* list() const { return list_; }  // a curl_slist, or null when empty

 private:
  void* list_ = nullptr;
};

class CurlDownloadQuery final : public DownloadQuery {
 public:
  CurlDownloadQuery(const std::string& url, const std::string& proxy,
                    const std::unordered_map<std::string, std::string>& headers);
  ~CurlDownloadQuery() override;
  std::uint8_t executeDownload(const std::shared_ptr<DownloadJob>& job) override;
  std::pair<std::int32_t, std::uint64_t> getResponseInfo() override;

  // After a write error: logs when the volume of `path` has less room than `required`.
  static void logError23(const std::string& path, std::uint64_t required);

 private:
  void* easy_ = nullptr;  // CURL*
  CurlHeaders headers_;
  std::string url_;
  std::string proxy_;
};

// Throws std::runtime_error "Failed to initialize global CURL" when libcurl cannot be set up.
class CurlDownloadQueryFactory final : public DownloadQueryFactory {
 public:
  CurlDownloadQueryFactory();
  std::shared_ptr<DownloadQuery> createQuery(const std::string& url, const std::string& proxy,
                                             const std::unordered_map<std::string, std::string>& headers) override;
};

}  // namespace qorv::downloader
