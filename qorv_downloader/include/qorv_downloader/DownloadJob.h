#pragma once
// One HTTP(S) GET of one URL into a file or into memory, with its retry settings, counters and
// state machine. Always held through std::shared_ptr: by its owner, by the downloader's queued job,
// by the running back end and weakly by its progress timer.
//
// The owner derives from it for the hooks, sets URL, headers and optionally a file, and hands it to
// a Downloader. Setters and getters may be called from any thread (the job's reader-writer lock
// guards the fields); the hooks run on the downloader's worker, and onDownloadEnded also on the
// progress timer's thread, with no lock of the job held.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qorv_downloader/DownloadResult.h"
#include "qorv_downloader/Downloader.h"
#include "filesystem/no_follow.h"
#include "filesystem/path.h"
#include "qorv_downloader/JobStateMachine.h"
#include "utils/object_oriented/shared_object.h"
#include "utils/threading/rw_lock.h"

namespace utils::timer {
class Periodic;
}

namespace qorv::downloader {

struct DownloadJobSettings {
  // Ticks to wait before retry n (counted over the job's life): entry min(n, size - 1). Must not be
  // empty.
  std::vector<std::int32_t> retryDelays{5, 10, 20};
  std::int32_t maxRetries = 3;  // -1: unlimited
  std::int64_t retryTickMs = 1000;
  std::int64_t progressPeriodMs = 500;
  // Limits of one attempt. The libcurl back end gives up connecting after connectTimeoutMs; the
  // WinHTTP back end connects within winHttpConnectTimeoutMs and waits winHttpReceiveTimeoutMs for
  // each answer. Both give up a transfer slower than lowSpeedLimit bytes per second for
  // lowSpeedTimeS seconds, and any attempt that takes transferTimeoutS seconds in all, however fast
  // it trickles (both at least 1).
  std::int64_t connectTimeoutMs = 40000;
  std::int64_t lowSpeedLimit = 20;
  std::int64_t lowSpeedTimeS = 300;
  std::int64_t transferTimeoutS = 3600;
  std::int64_t winHttpConnectTimeoutMs = 20000;
  std::int64_t winHttpReceiveTimeoutMs = 30000;
  // Largest body of a memory download when the owner set no expected size. Owners of documents
  // set their own, as small as the document kind allows: the body is parsed afterwards.
  std::uint64_t memoryLimit = 64ull << 20;
  // Largest body of a file download when the owner set no size limit.
  std::uint64_t fileLimit = 4ull << 30;
  // The free space a file download's folder is taken to have, in place of the file system's
  // answer: for tests, which cannot fill a disk.
  std::optional<std::uint64_t> assumedFreeSpace;
};

class DownloadJob : public utils::object_oriented::SharedObject<DownloadJob> {
 public:
  using Headers = std::unordered_map<std::string, std::string>;

  explicit DownloadJob(const DownloadJobSettings& settings = {});
  // Removes the target file only when it is the job's own (a temporary file, or one in a folder
  // the owner handed over).
  ~DownloadJob() override;

  // Hooks. onDownloadEnded: every progressPeriodMs while a transfer runs (timer thread) and once
  // after all attempts (worker), before the file is closed. onDownloadCompleted: once per enqueue,
  // with the final result, the job already settled (Idle, or Aborted): nothing of the job runs
  // after it, so the owner may release what the job used. onProgress: during a retry wait, once per tick (failed result, ticks
  // left) and then (0, 0).
  virtual void onDownloadEnded() {}
  virtual void onDownloadCompleted(std::uint8_t /*result*/) {}
  virtual void onProgress(std::uint32_t /*result*/, std::uint32_t /*ticksLeft*/) {}

  void setUrl(const std::string& url);
  std::string getUrl() const;
  void setHeaders(const Headers& headers);
  Headers getHeaders() const;
  // A file the owner names and keeps. Each attempt writes a new file there: whatever stands at the
  // name goes itself (a link is never followed, on the way to the folder neither) and the file is
  // made exclusively.
  void setFilePath(const std::string& path);
  // The file `name` in the opened `folder` (which is at `folderPath`), written as setFilePath's
  // file is but through the folder only, and removed with the job.
  void setFileIn(std::shared_ptr<const qorv::filesystem::folder_handle> folder, const qorv::filesystem::path& folderPath,
                 const std::string& name);
  std::string getFilePath() const;
  // For a file download also the size claimed: one that does not fit the free space of the
  // file's folder ends with NotEnoughSpace before anything is written.
  void setExpectedSize(std::uint64_t size);
  // A file download whose body grows past this many bytes fails with FileTooLarge (0, the default:
  // the settings' fileLimit), so a server cannot fill the disk with an endless body.
  void setFileSizeLimit(std::uint64_t bytes);
  const DownloadJobSettings& settings() const { return settings_; }
  // The whole job (every attempt on every back end, and the retry waits) ends by this moment: each
  // attempt's limits are cut to what is left, and once it has passed no attempt or wait starts and
  // the job ends with Timeout (6). Set before the job is enqueued; none by default.
  void setEndBy(std::chrono::steady_clock::time_point endBy);
  // The settings of the attempt about to start: the job's, with the connect, receive and transfer
  // limits cut to what is left before the end (at least 1 ms, or 1 s for the transfer).
  DownloadJobSettings attemptSettings() const;
  // (done, total): total is the reported length, else the expected size.
  void getProgress(std::uint64_t& done, std::uint64_t& total) const;
  std::string getData() const;
  // Requests the abort (see JobStateMachine); a running back end that registered an abort
  // listener is told at once.
  bool abort();
  std::int32_t state() const { return stateMachine_.state(); }

  // Used by the downloader and the back ends.
  std::uint8_t executeDownload(const std::vector<std::shared_ptr<DownloadQueryFactory>>& factories,
                               const std::shared_ptr<ProxyManager>& proxyManager, const DownloaderConfig& config);
  std::pair<bool, std::uint8_t> retryStrategy(std::uint8_t result);
  void waitBeforeRetry(std::uint8_t result);
  bool isAborting() const;
  void resetDataWritten();
  std::size_t writeData(const char* bytes, std::size_t n);
  // The current attempt was cut by the file size limit.
  bool sizeLimitReached() const;
  std::uint64_t getBytesWritten() const;
  void updateProgress(std::uint64_t received, std::uint64_t total);
  void useTemporaryFile();
  void useMemoryBuffer();
  std::unique_ptr<utils::timer::Periodic> startProgressReporting();
  std::uint64_t retryCount() const;
  // Reports completion of an enqueue that never ran (dropped, discarded): onDownloadCompleted.
  void reportNotRun(std::uint8_t result);
  // A back end whose transfer cannot look at the state while it blocks installs a listener for the
  // length of its attempt (an empty function removes it; removal waits for a running call). The
  // listener is called on the aborting thread, also at once when the job is already aborting.
  void setAbortListener(std::function<void()> listener);

 private:
  std::pair<std::uint8_t, std::int32_t> downloadWithRetries(
      const std::string& url, const std::string& proxy,
      const std::vector<std::shared_ptr<DownloadQueryFactory>>& factories, bool retry);
  bool endPassed() const;
  // A new target file for the next attempt (the lock held); none when it cannot be made.
  qorv::filesystem::c_stream makeTargetFile();
  // Closes the target file; false when the close lost bytes.
  bool closeFile();
  // Whether a file download's expected size fits the free space of its file's folder.
  bool claimFitsFreeSpace() const;

  std::mutex abortListenerMutex_;  // taken after the state machine's mutex is released
  std::function<void()> abortListener_;
  utils::threading::RWLock lock_;  // guards every field below but the state machine
  JobStateMachine stateMachine_;
  std::string url_;
  Headers headers_;
  DownloadJobSettings settings_;
  std::string filePath_;
  // The folder of filePath_ (opened at the first attempt when the owner gave a path) and the name.
  std::shared_ptr<const qorv::filesystem::folder_handle> folder_;
  std::string fileName_;
  bool ownsFile_ = false;  // filePath_ is a file of our own
  bool toMemory_ = false;
  qorv::filesystem::c_stream file_;
  bool fileFailed_ = false;
  bool sizeLimitReached_ = false;
  std::string memory_;
  std::uint64_t dataWritten_ = 0;
  std::uint64_t bytesReceived_ = 0;
  std::uint64_t totalBytes_ = 0;
  std::uint64_t expectedSize_ = 0;
  std::uint64_t fileSizeLimit_ = 0;
  std::uint64_t retryCount_ = 0;
  std::optional<std::uint64_t> firstCompletedSize_;
  std::optional<std::chrono::steady_clock::time_point> endBy_;
};

}  // namespace qorv::downloader
