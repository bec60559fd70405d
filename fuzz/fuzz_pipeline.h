#pragma once
// The pipeline's sinks and the downloader as the download groups see them, for the targets that
// feed documents to the groups' jobs: the sinks record what the groups report, the downloader hands
// the jobs back instead of downloading them, and deliver() completes a job with a body.

#include <memory>
#include <string>
#include <vector>

#include "pipeline/check/check_sink.h"
#include "pipeline/download/download_group.h"
#include "qorv_downloader/Downloader.h"

namespace qorv::fuzz {

using namespace qorv::pipeline;

// Every job's sink as the key groups see it: counts the errors.
template <typename Sink>
class Reports : public Sink {
 public:
  void set_error(std::int32_t, const std::string&) override { ++errors; }
  std::shared_ptr<ireporting_handler> get_reporting_handler() override { return nullptr; }
  int errors = 0;
};
using KeyContext = Reports<download_sink>;

// The update check as its groups see it: records what they report.
class Context : public Reports<check_sink> {
 public:
  Channel channel_configuration() override { return channel; }
  std::string current_region() override { return "DE"; }
  void on_update_check_result(const update_check_result&) override { ++checks; }
  void on_update_details_result(const details_result& result) override { details.push_back(result); }

  Channel channel;
  int checks = 0;
  std::vector<details_result> details;
};

// Hands the jobs back instead of downloading them.
class Downloader : public qorv::downloader::Downloader {
 public:
  void enqueueFileDownload(const std::shared_ptr<qorv::downloader::DownloadJob>& job) override { jobs.push_back(job); }
  void enqueueMemoryDownload(const std::shared_ptr<qorv::downloader::DownloadJob>& job) override {
    jobs.push_back(job);
  }
  void start() override {}
  void stop(bool) override {}
  std::vector<std::shared_ptr<qorv::downloader::DownloadJob>> jobs;
};

inline void deliver(const std::shared_ptr<qorv::downloader::DownloadJob>& job, const std::string& body) {
  job->useMemoryBuffer();
  job->writeData(body.data(), body.size());
  job->onDownloadCompleted(200);
}

}  // namespace qorv::fuzz
