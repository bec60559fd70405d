#pragma once
// The downloader behind makeDownloader, with its running-jobs set and the queue's job type.

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "concurrent/job.h"
#include "concurrent/job_queue.h"
#include "qorv_downloader/DownloadJob.h"
#include "qorv_downloader/Downloader.h"

namespace qorv::downloader {

// The jobs being downloaded now, so that all of them can be aborted at once. Shared by the
// downloader and (weakly) its queued jobs; any thread. Its mutex comes before a job's state mutex.
class DownloaderRunningJobs {
 public:
  bool addRunningJob(const std::shared_ptr<DownloadJob>& job);
  void removeRunningJob(const std::shared_ptr<DownloadJob>& job);
  void abortRunningJobs();
  void acceptJobs();

 private:
  std::mutex mutex_;
  bool accepting_ = true;
  std::set<std::shared_ptr<DownloadJob>> jobs_;
};

// One queued download. Reports completion exactly once: by running the download, or with
// Cancelled when the queue discards it or the downloader drops it. (A job the queue refuses at
// enqueue reports nothing: the enqueue throws to its caller.)
class RunJob final : public qorv::concurrent::Job {
 public:
  RunJob(std::shared_ptr<DownloadJob> job, DownloaderConfig config,
         std::vector<std::shared_ptr<DownloadQueryFactory>> factories, std::shared_ptr<ProxyManager> proxyManager,
         std::weak_ptr<DownloaderRunningJobs> runningJobs);
  ~RunJob() override;
  void execute(bool cancelled) override;

 private:
  std::shared_ptr<DownloadJob> job_;
  DownloaderConfig config_;
  std::vector<std::shared_ptr<DownloadQueryFactory>> factories_;
  std::shared_ptr<ProxyManager> proxyManager_;
  std::weak_ptr<DownloaderRunningJobs> runningJobs_;
  bool added_ = false;
};

class DownloaderImpl final : public Downloader, public std::enable_shared_from_this<DownloaderImpl> {
 public:
  DownloaderImpl(const DownloaderConfig& config, bool startQueue,
                 std::vector<std::shared_ptr<DownloadQueryFactory>> factories,
                 std::shared_ptr<ProxyManager> proxyManager);
  ~DownloaderImpl() override;

  void enqueueFileDownload(const std::shared_ptr<DownloadJob>& job) override;
  void enqueueMemoryDownload(const std::shared_ptr<DownloadJob>& job) override;
  void start() override;
  void stop(bool abortRunning) override;

 private:
  void enqueue(const std::shared_ptr<DownloadJob>& job);

  DownloaderConfig config_;
  std::unique_ptr<qorv::concurrent::JobQueue> queue_;
  std::shared_ptr<DownloaderRunningJobs> runningJobs_;
  std::vector<std::shared_ptr<DownloadQueryFactory>> factories_;
  std::shared_ptr<ProxyManager> proxyManager_;
};

}  // namespace qorv::downloader
