#pragma once
// The downloader: runs download jobs on its own job queue "downloader" (4 workers) through a list
// of back ends, with the system proxy, an accelerated host tried once, and retries.
//
// Made once by its owner with makeDownloader and shared by everything that downloads for it; any
// thread may enqueue, start and stop. Every job handed to an enqueue operation reports completion
// exactly once through its onDownloadCompleted hook, also when it is aborted before it runs, dropped
// by a stopped downloader or discarded by the queue (result Cancelled).
//
//   auto downloader = makeDownloader({.backends = {Curl, WinApi}}, true);
//   auto job = std::make_shared<MyJob>(settings);   // derives from DownloadJob
//   job->setUrl("https://host/file");
//   downloader->enqueueFileDownload(job);           // onDownloadCompleted(200) on success

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qorv::downloader {

class DownloadJob;

enum DownloadBackend : std::int32_t { Curl = 0, WinApi = 1 };

struct DownloaderConfig {
  std::vector<std::int32_t> backends{};  // tried in this order; must not be empty
  std::string acceleratedHost{};         // put in place of standardHost
  std::string standardHost{};            // searched for in a job's URL

  // The URL with the first standardHost replaced by acceleratedHost; nothing when either host is
  // empty or the URL does not contain standardHost.
  std::optional<std::string> createAcceleratedUrl(const std::string& url) const;
};

// One attempt of one job over one back end. Used by one worker thread.
class DownloadQuery {
 public:
  virtual ~DownloadQuery() = default;
  virtual std::uint8_t executeDownload(const std::shared_ptr<DownloadJob>& job) = 0;
  // (HTTP status, bytes) of the attempt, after it succeeded.
  virtual std::pair<std::int32_t, std::uint64_t> getResponseInfo() = 0;
};

// Makes a query per attempt. Shared by the downloader and its queued jobs; thread-safe.
class DownloadQueryFactory {
 public:
  virtual ~DownloadQueryFactory() = default;
  // An empty result means that this back end cannot serve the attempt.
  virtual std::shared_ptr<DownloadQuery> createQuery(const std::string& url, const std::string& proxy,
                                                     const std::unordered_map<std::string, std::string>& headers) = 0;
};

// The proxy for a URL ("" for none). Called on the downloader's workers.
class ProxyManager {
 public:
  virtual ~ProxyManager() = default;
  virtual std::string getProxy(const std::string& url) = 0;
};

// The system's proxy for a URL, as proxy discovery of the platform finds it.
class SystemProxyManager : public ProxyManager {
 public:
  std::string getProxy(const std::string& url) override;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Queue a job whose body goes into its file (a temporary file when it has no file path), or into
  // memory (unless it has a file path). An empty job does nothing; the queue's exceptions (not
  // activated, full) reach the caller, and such a job reports nothing.
  virtual void enqueueFileDownload(const std::shared_ptr<DownloadJob>& job) = 0;
  virtual void enqueueMemoryDownload(const std::shared_ptr<DownloadJob>& job) = 0;
  virtual void start() = 0;
  // Stops the queue; with abortRunning the running jobs are aborted and jobs that begin afterwards
  // are dropped (reporting Cancelled) until start().
  virtual void stop(bool abortRunning) = 0;
};

// Throws std::invalid_argument "No download backend specified" for an empty back-end list and
// "Unknown download backend" for a value other than Curl and WinApi. The proxy manager defaults to
// SystemProxyManager.
std::shared_ptr<Downloader> makeDownloader(const DownloaderConfig& config, bool startQueue,
                                           std::shared_ptr<ProxyManager> proxyManager = nullptr);

// The same with back ends of the caller's own, one per entry of config.backends (whose values are
// then not looked at).
std::shared_ptr<Downloader> makeDownloader(const DownloaderConfig& config, bool startQueue,
                                           std::vector<std::shared_ptr<DownloadQueryFactory>> factories,
                                           std::shared_ptr<ProxyManager> proxyManager);

}  // namespace qorv::downloader
