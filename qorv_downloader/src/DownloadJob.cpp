// One HTTP(S) GET of one URL into a file or into memory, with its retries and state.
#include "qorv_downloader/DownloadJob.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "filesystem/open_files.h"
#include "filesystem/operations.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"
#include "utils/timer/timer.h"

namespace qorv::downloader {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

DownloadJob::DownloadJob(const DownloadJobSettings& settings) : settings_(settings) {
  if (settings_.retryDelays.empty()) settings_.retryDelays.push_back(0);
}

DownloadJob::~DownloadJob() {
  file_ = {};  // closed before our own file goes
  // A file the owner named is the owner's; only our own temporary file goes.
  if (ownsFile_ && folder_) {
    std::error_code ec;
    folder_->remove_file(fileName_, ec);
    if (ec)
      QORV_LOG_ERROR("Downloader: Failed to remove temporary download file '%s'. Error code %d.", filePath_.c_str(),
                     ec.value());
  }
}

void DownloadJob::setUrl(const std::string& url) {
  WriterLockGuard guard(lock_);
  url_ = url;
}

std::string DownloadJob::getUrl() const {
  ReaderLockGuard guard(lock_);
  return url_;
}

void DownloadJob::setHeaders(const Headers& headers) {
  WriterLockGuard guard(lock_);
  headers_ = headers;
}

DownloadJob::Headers DownloadJob::getHeaders() const {
  ReaderLockGuard guard(lock_);
  return headers_;
}

void DownloadJob::setFilePath(const std::string& path) {
  WriterLockGuard guard(lock_);
  filePath_ = path;
  folder_.reset();
  fileName_.clear();
  ownsFile_ = false;
}

void DownloadJob::setFileIn(std::shared_ptr<const qorv::filesystem::folder_handle> folder,
                            const qorv::filesystem::path& folderPath, const std::string& name) {
  WriterLockGuard guard(lock_);
  filePath_ = (folderPath / name).string();
  folder_ = std::move(folder);
  fileName_ = name;
  ownsFile_ = true;
}

std::string DownloadJob::getFilePath() const {
  ReaderLockGuard guard(lock_);
  return filePath_;
}

void DownloadJob::setFileSizeLimit(std::uint64_t bytes) {
  WriterLockGuard guard(lock_);
  fileSizeLimit_ = bytes;
}

void DownloadJob::setExpectedSize(std::uint64_t size) {
  WriterLockGuard guard(lock_);
  expectedSize_ = size;
}

void DownloadJob::setEndBy(std::chrono::steady_clock::time_point endBy) {
  WriterLockGuard guard(lock_);
  endBy_ = endBy;
}

bool DownloadJob::endPassed() const {
  ReaderLockGuard guard(lock_);
  return endBy_ && std::chrono::steady_clock::now() >= *endBy_;
}

DownloadJobSettings DownloadJob::attemptSettings() const {
  DownloadJobSettings settings = settings_;
  std::optional<std::chrono::steady_clock::time_point> endBy;
  {
    ReaderLockGuard guard(lock_);
    endBy = endBy_;
  }
  if (!endBy) return settings;
  const auto leftMs = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(*endBy - std::chrono::steady_clock::now()).count(), 1);
  settings.connectTimeoutMs = std::min(settings.connectTimeoutMs, leftMs);
  settings.winHttpConnectTimeoutMs = std::min(settings.winHttpConnectTimeoutMs, leftMs);
  settings.winHttpReceiveTimeoutMs = std::min(settings.winHttpReceiveTimeoutMs, leftMs);
  settings.transferTimeoutS = std::min(settings.transferTimeoutS, (leftMs + 999) / 1000);
  return settings;
}

void DownloadJob::getProgress(std::uint64_t& done, std::uint64_t& total) const {
  ReaderLockGuard guard(lock_);
  total = totalBytes_ != 0 ? totalBytes_ : expectedSize_;
  if (firstCompletedSize_ && *firstCompletedSize_ != 0) {
    done = static_cast<std::uint64_t>(static_cast<float>(total) / static_cast<float>(*firstCompletedSize_) *
                                      static_cast<float>(bytesReceived_));
  } else {
    done = bytesReceived_;
  }
}

std::string DownloadJob::getData() const {
  ReaderLockGuard guard(lock_);
  return filePath_.empty() ? memory_ : std::string();
}

bool DownloadJob::abort() {
  const bool accepted = stateMachine_.abort();
  if (accepted) {
    std::lock_guard lock(abortListenerMutex_);
    if (abortListener_) abortListener_();
  }
  return accepted;
}

void DownloadJob::setAbortListener(std::function<void()> listener) {
  std::lock_guard lock(abortListenerMutex_);
  abortListener_ = std::move(listener);
  if (abortListener_ && isAborting()) abortListener_();
}

bool DownloadJob::isAborting() const {
  return stateMachine_.isInState({JobStateMachine::Aborting, JobStateMachine::Aborted});
}

std::uint64_t DownloadJob::retryCount() const {
  ReaderLockGuard guard(lock_);
  return retryCount_;
}

std::pair<bool, std::uint8_t> DownloadJob::retryStrategy(std::uint8_t result) {
  if (!isRetryable(result)) return {false, result};
  std::uint64_t count = 0;
  {
    ReaderLockGuard guard(lock_);
    count = retryCount_;
  }
  if (settings_.maxRetries != -1 && static_cast<std::int32_t>(count & 0xFFFFFFFFu) >= settings_.maxRetries) {
    QORV_LOG_WARN("Downloader: Maximum number of retries reached. Retries disabled.");
    return {false, RetryLimitReached};
  }
  return {true, result};
}

void DownloadJob::waitBeforeRetry(std::uint8_t result) {
  std::uint64_t count = 0;
  {
    ReaderLockGuard guard(lock_);
    count = retryCount_;
  }
  const auto& delays = settings_.retryDelays;
  const std::size_t index = std::min<std::size_t>(static_cast<std::uint32_t>(count), delays.size() - 1);
  const auto ticks = static_cast<std::uint32_t>(delays[index]);
  // An abort ends the wait at once, the job's end after the tick it falls in; the download loop
  // then sees either.
  for (std::uint32_t left = ticks; left >= 1; --left) {
    onProgress(result, left);
    if (settings_.retryTickMs > 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.retryTickMs);
      {
        ReaderLockGuard guard(lock_);
        if (endBy_) until = std::min(until, *endBy_);
      }
      if (stateMachine_.waitForAbortUntil(until)) break;
    } else if (isAborting()) {
      break;
    }
    if (endPassed()) break;
  }
  onProgress(0, 0);
  WriterLockGuard guard(lock_);
  ++retryCount_;
}

qorv::filesystem::c_stream DownloadJob::makeTargetFile() {
  std::error_code ec;
  if (!folder_) {
    const qorv::filesystem::path target(filePath_);
    auto opened = qorv::filesystem::open_folder_no_follow(target.parent_path(), ec);
    if (!opened) {
      QORV_LOG_ERROR("Downloader: Cannot open the folder of '%s': %s", filePath_.c_str(), ec.message().c_str());
      return {};
    }
    folder_ = std::make_shared<const qorv::filesystem::folder_handle>(std::move(opened));
    fileName_ = target.filename().string();
  }
  // An earlier attempt's file goes, and so does anything someone else put at the name: the new
  // file is made where nothing stands, so no write goes through a link or into a FIFO.
  folder_->remove_file(fileName_, ec);
  auto file = folder_->create_file(fileName_,
                                   qorv::filesystem::perms::owner_read | qorv::filesystem::perms::owner_write |
                                       qorv::filesystem::perms::group_read | qorv::filesystem::perms::others_read,
                                   ec);
  if (!file) {
    QORV_LOG_ERROR("Downloader: Cannot make '%s': %s", filePath_.c_str(), ec.message().c_str());
    return {};
  }
  return std::move(file).into_stream("wb");
}

void DownloadJob::resetDataWritten() {
  QORV_LOG_INFO("Downloader: Resetting data_written due to failed download.");
  WriterLockGuard guard(lock_);
  if (!filePath_.empty()) {
    file_ = {};
    fileFailed_ = false;
    sizeLimitReached_ = false;
    file_ = makeTargetFile();
    // Unbuffered: every chunk the back end hands over goes to the file at once, so a full disk is
    // seen by the chunk that hits it and nothing is left to fail at close.
    if (file_) std::setvbuf(file_.get(), nullptr, _IONBF, 0);
  } else {
    memory_.clear();
    sizeLimitReached_ = false;
  }
  dataWritten_ = 0;
}

bool DownloadJob::sizeLimitReached() const {
  ReaderLockGuard guard(lock_);
  return sizeLimitReached_;
}

std::size_t DownloadJob::writeData(const char* bytes, std::size_t n) {
  WriterLockGuard guard(lock_);
  std::size_t written = 0;
  if (!filePath_.empty()) {
    const std::uint64_t limit = fileSizeLimit_ != 0 ? fileSizeLimit_ : settings_.fileLimit;
    const auto allowed =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, dataWritten_ < limit ? limit - dataWritten_ : 0));
    if (allowed < n) sizeLimitReached_ = true;
    if (file_ && !fileFailed_) {
      written = std::fwrite(bytes, 1, allowed, file_.get());
      if (written < n) fileFailed_ = true;
    }
  } else if (toMemory_) {
    // A memory download holds at most the size the owner expects, else the fixed limit.
    const std::uint64_t cap = expectedSize_ != 0 ? expectedSize_ : settings_.memoryLimit;
    const std::uint64_t room = memory_.size() < cap ? cap - memory_.size() : 0;
    written = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
    memory_.append(bytes, written);
    // As final as a file's limit: another try would fetch the same oversized body again.
    if (written < n) sizeLimitReached_ = true;
  }
  dataWritten_ += written;
  return written;
}

std::uint64_t DownloadJob::getBytesWritten() const {
  ReaderLockGuard guard(lock_);
  return dataWritten_;
}

void DownloadJob::updateProgress(std::uint64_t received, std::uint64_t total) {
  WriterLockGuard guard(lock_);
  bytesReceived_ = received;
  if (total != 0) totalBytes_ = total;
}

void DownloadJob::useTemporaryFile() {
  const std::string path = (qorv::filesystem::temp_directory_path() / qorv::filesystem::unique_path()).string();
  WriterLockGuard guard(lock_);
  if (!filePath_.empty()) return;
  filePath_ = path;
  ownsFile_ = true;
}

void DownloadJob::useMemoryBuffer() {
  WriterLockGuard guard(lock_);
  toMemory_ = true;
}

std::unique_ptr<utils::timer::Periodic> DownloadJob::startProgressReporting() {
  std::weak_ptr<DownloadJob> weak = weak_from_this();
  return std::make_unique<utils::timer::Periodic>(
      settings_.progressPeriodMs,
      [weak] {
        if (auto job = weak.lock()) job->onDownloadEnded();
      },
      "Download Job Progress Reporting", true);
}

bool DownloadJob::claimFitsFreeSpace() const {
  ReaderLockGuard guard(lock_);
  if (filePath_.empty() || expectedSize_ == 0) return true;
  std::uint64_t free = 0;
  if (settings_.assumedFreeSpace) {
    free = *settings_.assumedFreeSpace;
  } else {
    std::error_code ec;
    free = qorv::filesystem::available_space(qorv::filesystem::path(filePath_).parent_path(), ec);
    // A folder whose space cannot be told is tried: writing shows what it holds.
    if (ec) return true;
  }
  if (expectedSize_ <= free) return true;
  QORV_LOG_ERROR("Downloader: not enough space to download content! Required: %llu, available: %llu bytes",
                 static_cast<unsigned long long>(expectedSize_), static_cast<unsigned long long>(free));
  return false;
}

bool DownloadJob::closeFile() {
  WriterLockGuard guard(lock_);
  if (!file_) return true;
  return file_.close() && !fileFailed_;
}

void DownloadJob::reportNotRun(std::uint8_t result) {
  try {
    onDownloadCompleted(result);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Download job: Exception caught during download: %s", e.what());
  } catch (...) {
    QORV_LOG_ERROR("Download job: Exception caught during download: %s", "unknown exception");
  }
}

std::uint8_t DownloadJob::executeDownload(const std::vector<std::shared_ptr<DownloadQueryFactory>>& factories,
                                          const std::shared_ptr<ProxyManager>& proxyManager,
                                          const DownloaderConfig& config) {
  if (!stateMachine_.start()) {
    // Each enqueue reports once: an aborted job as cancelled, one already running as not started.
    const std::uint8_t result = isAborting() ? Cancelled : NotStarted;
    reportNotRun(result);
    return result;
  }
  bool completedCalled = false;
  try {
    const std::string url = getUrl();
    const std::string proxy = proxyManager ? proxyManager->getProxy(url) : std::string();
    QORV_LOG_INFO("Downloader: Initiating download for url: '%s', proxy url: '%s'", url.c_str(), proxy.c_str());
    const auto accelerated = config.createAcceleratedUrl(url);
    std::pair<std::uint8_t, std::int32_t> outcome{NotStarted, 0};
    bool done = false;
    if (!claimFitsFreeSpace()) {
      outcome = {NotEnoughSpace, 0};
      done = true;
    } else if (accelerated) {
      outcome = downloadWithRetries(*accelerated, proxy, factories, false);
      done = outcome.first == Success && (outcome.second == 200 || outcome.second == 206);
    }
    if (!done) outcome = downloadWithRetries(url, proxy, factories, true);
    std::uint8_t result = outcome.first;
    QORV_LOG_INFO("Downloader: Download finished with HTTP response code %d and result code %d", outcome.second,
                  static_cast<int>(result));
    onDownloadEnded();
    // A file that loses bytes when it closes is no success.
    if (!closeFile() && result == Success) result = WriteError;
    // The job is done with before its owner hears of it: once told, the owner may release what the
    // job used (a test its logger), and nothing of the job runs after the report, not even the
    // state change's log line.
    stateMachine_.finish();
    completedCalled = true;
    onDownloadCompleted(result);
    return result;
  } catch (const std::exception& e) {
    if (completedCalled) throw;  // thrown by the owner's hook: reported and finished already
    QORV_LOG_ERROR("Download job: Exception caught during download: %s", e.what());
    closeFile();
    stateMachine_.finish();
    reportNotRun(GenericFailure);
    throw;
  } catch (...) {
    if (completedCalled) throw;
    closeFile();
    stateMachine_.finish();
    reportNotRun(GenericFailure);
    throw;
  }
}

std::pair<std::uint8_t, std::int32_t> DownloadJob::downloadWithRetries(
    const std::string& url, const std::string& proxy,
    const std::vector<std::shared_ptr<DownloadQueryFactory>>& factories, bool retry) {
  std::uint8_t result = NotStarted;
  if (factories.empty()) return {result, 0};
  const Headers headers = getHeaders();
  for (;;) {
    std::shared_ptr<DownloadQuery> succeeded;
    bool ended = false;
    for (const auto& factory : factories) {
      if (endPassed()) {
        ended = true;
        break;
      }
      if (isAborting()) {
        // Aborted before any attempt ran (e.g. by a downloader going away): cancelled, not "not started".
        if (result == NotStarted) result = Cancelled;
        break;
      }
      resetDataWritten();
      std::shared_ptr<DownloadQuery> query;
      try {
        query = factory ? factory->createQuery(url, proxy, headers) : nullptr;
      } catch (const std::exception& e) {
        // A back end that cannot set up now fails this attempt like any other failure.
        QORV_LOG_ERROR("Downloader: Back end set-up failed: %s", e.what());
        result = GenericFailure;
        continue;
      }
      if (!query) continue;
      {
        auto timer = startProgressReporting();
        result = query->executeDownload(shared_from_this());
        timer->stop();
      }
      if (result == Success) {
        succeeded = std::move(query);
        break;
      }
      if (result == FileTooLarge) break;
    }
    if (succeeded) {
      const auto [status, bytes] = succeeded->getResponseInfo();
      WriterLockGuard guard(lock_);
      if (!firstCompletedSize_) firstCompletedSize_ = bytes;
      totalBytes_ = bytes;
      return {Success, status};
    }
    // Past the job's end nothing more is tried: what would have been tried again timed out.
    if (!isAborting() && (ended || (endPassed() && isRetryable(result)))) return {Timeout, 0};
    if (!retry) return {result, 0};
    const auto [again, final] = retryStrategy(result);
    if (!again) return {final, 0};
    waitBeforeRetry(result);
    if (isAborting()) return {result, 0};
  }
}

std::optional<std::string> DownloaderConfig::createAcceleratedUrl(const std::string& url) const {
  if (acceleratedHost.empty() || standardHost.empty()) return std::nullopt;
  // Swapped only where it names the server: a base URL as the URL's beginning up to a path, query
  // or port; a bare host name as the URL's host. Anywhere else (a path, a query) it stays.
  std::size_t begin = 0;
  std::size_t end = 0;
  if (standardHost.find("://") != std::string::npos) {
    end = standardHost.size();
    if (url.compare(0, end, standardHost) != 0 || (end < url.size() && std::strchr("/?#:", url[end]) == nullptr))
      return std::nullopt;
  } else {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", scheme + 3), url.size());
    const std::size_t at = url.rfind('@', authorityEnd);
    begin = at != std::string::npos && at > scheme ? at + 1 : scheme + 3;
    end = std::min(url.find(':', begin), authorityEnd);
    if (!utils::string::iequals(url.substr(begin, end - begin), standardHost)) return std::nullopt;
  }
  const std::string result = url.substr(0, begin) + acceleratedHost + url.substr(end);
  QORV_LOG_DEBUG("Downloader: Accelerated url: %s -> %s", url.c_str(), result.c_str());
  return result;
}

}  // namespace qorv::downloader
