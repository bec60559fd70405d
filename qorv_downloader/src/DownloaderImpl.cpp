// The downloader behind makeDownloader, with its running jobs and its queue.
#include "DownloaderImpl.h"

#include <stdexcept>

#include "qorv_platform/proxy_settings_win.h"
#include "qorv_downloader/CurlDownloadQuery.h"
#include "qorv_downloader/WinApiDownloadQuery.h"
#include "utils/log.h"

namespace qorv::downloader {

// Runs download jobs on a queue. Enqueueing wraps a job in a RunJob, which on its turn registers
// the job in the shared running set, executes the download there and then, and unregisters the job
// when destroyed. One mutex guards both the set and its accepting flag, so a job is either in the
// set when an abort sweeps it or is refused and reported as cancelled. After an abort, jobs are
// refused until the downloader is started again.
bool DownloaderRunningJobs::addRunningJob(const std::shared_ptr<DownloadJob>& job) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return false;
  jobs_.insert(job);
  return true;
}

void DownloaderRunningJobs::removeRunningJob(const std::shared_ptr<DownloadJob>& job) {
  std::lock_guard lock(mutex_);
  jobs_.erase(job);
}

// Clearing the flag and sweeping the set happen under one lock, so no job can register between
// them and miss the abort. The jobs stay in the set; each RunJob takes its own out. Abort
// listeners run on this thread with the mutex held.
void DownloaderRunningJobs::abortRunningJobs() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
  for (const auto& job : jobs_) job->abort();
  QORV_LOG_INFO("Downloader: Aborted all running download jobs.");
}

void DownloaderRunningJobs::acceptJobs() {
  std::lock_guard lock(mutex_);
  accepting_ = true;
}

// The running set is held weakly: a queued RunJob does not keep it alive, and a failed lock later
// tells it that the downloader is gone.
RunJob::RunJob(std::shared_ptr<DownloadJob> job, DownloaderConfig config,
               std::vector<std::shared_ptr<DownloadQueryFactory>> factories,
               std::shared_ptr<ProxyManager> proxyManager, std::weak_ptr<DownloaderRunningJobs> runningJobs)
    : qorv::concurrent::Job(""),
      job_(std::move(job)),
      config_(std::move(config)),
      factories_(std::move(factories)),
      proxyManager_(std::move(proxyManager)),
      runningJobs_(std::move(runningJobs)) {}

RunJob::~RunJob() {
  if (!added_) return;
  if (auto running = runningJobs_.lock()) running->removeRunningJob(job_);
}

void RunJob::execute(bool cancelled) {
  auto running = runningJobs_.lock();
  // The order of the tests keeps a discarded job from ever entering the set. The local shared
  // pointer then keeps the set alive for the whole download, even if the downloader lets go of it
  // meanwhile.
  if (cancelled || !running || !running->addRunningJob(job_)) {
    // Discarded by the queue, or dropped by a stopped or departed downloader.
    job_->reportNotRun(Cancelled);
    return;
  }
  // Set only after a successful registration, so the destructor of a refused RunJob leaves the set
  // alone.
  added_ = true;
  // Once the download has reported its end, its owner may go on to release what the job used (a
  // test its logger), so nothing runs here after it, not even a log line: the download logs its
  // result and a standard exception itself, before it reports, and reports any exception as a
  // failure.
  try {
    job_->executeDownload(factories_, proxyManager_, config_);
  } catch (...) {
  }
}

DownloaderImpl::DownloaderImpl(const DownloaderConfig& config, bool startQueue,
                               std::vector<std::shared_ptr<DownloadQueryFactory>> factories,
                               std::shared_ptr<ProxyManager> proxyManager)
    : config_(config),
      queue_(std::make_unique<qorv::concurrent::JobQueue>(
          startQueue ? qorv::concurrent::Started : qorv::concurrent::Activated, qorv::concurrent::Pool)),
      runningJobs_(std::make_shared<DownloaderRunningJobs>()),
      factories_(std::move(factories)),
      proxyManager_(std::move(proxyManager)) {
  // A RunJob occupies its worker for the whole download, waits between retries included, so this
  // limit also bounds how many downloads are in progress at once.
  queue_->setLimit(qorv::concurrent::WorkerThreads, 4);
  queue_->setName("downloader");
}

DownloaderImpl::~DownloaderImpl() {
  // Aborting comes first: it also closes the set, so a job the queue still begins before it is
  // deactivated is refused instead of starting a transfer.
  runningJobs_->abortRunningJobs();
  // Waiting jobs run discarded (reporting Cancelled); running ones end aborted.
  queue_->deactivate();
  proxyManager_.reset();
  factories_.clear();
  // RunJobs hold their own references to the factories and the proxy manager, but only a weak one
  // to this set.
  runningJobs_.reset();
  queue_.reset();
}

void DownloaderImpl::enqueue(const std::shared_ptr<DownloadJob>& job) {
  queue_->enqueue(std::make_unique<RunJob>(job, config_, factories_, proxyManager_, runningJobs_));
}

void DownloaderImpl::enqueueFileDownload(const std::shared_ptr<DownloadJob>& job) {
  if (!job) return;
  // Takes effect only if the job has no file path yet; a path set by the owner is kept.
  job->useTemporaryFile();
  enqueue(job);
}

void DownloaderImpl::enqueueMemoryDownload(const std::shared_ptr<DownloadJob>& job) {
  if (!job) return;
  // A job that already has a file path still writes to that file, because the path is looked at
  // before the memory flag.
  job->useMemoryBuffer();
  enqueue(job);
}

void DownloaderImpl::start() {
  QORV_LOG_INFO("Downloader: Starting the queue.");
  // Must precede the queue's start, or the first jobs it runs after an aborting stop would be
  // refused and reported as cancelled.
  runningJobs_->acceptJobs();
  try {
    queue_->start();
  } catch (const qorv::concurrent::ConcurrentException& e) {
    QORV_LOG_ERROR("Downloader: Exception occurred while starting queue - %s.", e.what());
  }
}

void DownloaderImpl::stop(bool abortRunning) {
  QORV_LOG_DEBUG("Downloader: Stopping the queue.");
  // Without this, running downloads carry on and the set stays open; with it, new jobs are refused
  // until start().
  if (abortRunning) runningJobs_->abortRunningJobs();
  try {
    queue_->stop();
  } catch (const qorv::concurrent::ConcurrentException& e) {
    QORV_LOG_ERROR("Downloader: Exception occurred while stopping queue - %s.", e.what());
  }
}

std::string SystemProxyManager::getProxy(const std::string& url) {
  const auto proxies = qorv::platform::retrieveProxyConfigurations(url);
  // Only the first configuration is used, with no fallback to later ones; an empty string stands
  // for no proxy.
  return proxies.empty() ? std::string() : proxies.front().address;
}

std::shared_ptr<Downloader> makeDownloader(const DownloaderConfig& config, bool startQueue,
                                           std::vector<std::shared_ptr<DownloadQueryFactory>> factories,
                                           std::shared_ptr<ProxyManager> proxyManager) {
  // The backend list must not be empty even here, though the factories passed in are what gets
  // used.
  if (config.backends.empty() || factories.empty()) throw std::invalid_argument("No download backend specified");
  if (!proxyManager) proxyManager = std::make_shared<SystemProxyManager>();
  return std::make_shared<DownloaderImpl>(config, startQueue, std::move(factories), std::move(proxyManager));
}

std::shared_ptr<Downloader> makeDownloader(const DownloaderConfig& config, bool startQueue,
                                           std::shared_ptr<ProxyManager> proxyManager) {
  if (config.backends.empty()) throw std::invalid_argument("No download backend specified");
  if (!proxyManager) proxyManager = std::make_shared<SystemProxyManager>();
  std::vector<std::shared_ptr<DownloadQueryFactory>> factories;
  // The order of the list is the order of attempts within a round. With Curl before WinApi, a
  // NotFound from Curl still lets WinApi try; only success, an oversized body, an abort or the
  // job's end time cuts the round short.
  for (const auto backend : config.backends) {
    if (backend == Curl)
      factories.push_back(std::make_shared<CurlDownloadQueryFactory>());
    else if (backend == WinApi)
      factories.push_back(std::make_shared<WinApiDownloadQueryFactory>());
    else
      throw std::invalid_argument("Unknown download backend");
  }
  return makeDownloader(config, startQueue, std::move(factories), std::move(proxyManager));
}

}  // namespace qorv::downloader
