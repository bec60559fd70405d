// The update summary and details documents as an update server (or whoever answers in its place)
// serves them: each job answers its group exactly once, with a result or an error status, and a
// details result names only depots with safe names fetched from the pipeline host.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "pipeline/download/update_document_jobs.h"
#include "pipeline/download/update_groups.h"
#include "qorv_downloader/Downloader.h"

namespace {

using namespace qorv::pipeline;

const std::string kHost = "https://127.0.0.1:8443";

// The pipeline as the groups see it: records what they report.
class Context : public pipeline_download_context {
 public:
  Channel channel_configuration() override { return channel; }
  std::string current_region() override { return "DE"; }
  void set_unpacking() override {}
  void on_depot_downloaded(const DownloadContext&) override {}
  void remove_from_cache(const std::string&) override {}
  void set_error(std::int32_t, const std::string&) override { ++errors; }
  void set_progress(std::int32_t, float, float, std::uint64_t, std::uint64_t) override {}
  void set_retry_countdown(std::int32_t, std::uint32_t) override {}
  bool set_depot_state(const DownloadContext&, DepotState, DepotState) override { return false; }
  std::shared_ptr<ireporting_handler> get_reporting_handler() override { return nullptr; }
  void on_update_check_result(const update_check_result&) override { ++checks; }
  void on_update_details_result(const details_result& result) override { details.push_back(result); }

  Channel channel;
  int errors = 0;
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

void deliver(const std::shared_ptr<qorv::downloader::DownloadJob>& job, const std::string& body) {
  job->useMemoryBuffer();
  job->writeData(body.data(), body.size());
  job->onDownloadCompleted(200);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  qorv::fuzz::InputCutter input(data, size);
  const bool summary = input.byte() & 1;
  const std::string body = input.rest();

  auto context = std::make_shared<Context>();
  context->channel.set_pipeline_host(kHost);
  context->channel.set_password("secret");
  auto downloader = std::make_shared<Downloader>();

  if (summary) {
    auto group = std::make_shared<check_download_group>(downloader, context);
    QORV_FUZZ_CHECK(group->add_check_jobs(kHost + "/update.json", "41", nullptr, {}));
    group->start_jobs();
    QORV_FUZZ_CHECK(downloader->jobs.size() == 1);
    deliver(downloader->jobs.back(), body);
    QORV_FUZZ_CHECK(context->checks == 1);
    return 0;
  }

  auto group = std::make_shared<details_download_group>(downloader, context, std::weak_ptr<keymaster>());
  QORV_FUZZ_CHECK(group->add_details_jobs(kHost + "/details.json", {}));
  group->start_jobs();
  QORV_FUZZ_CHECK(downloader->jobs.size() == 1);
  deliver(downloader->jobs.back(), body);
  QORV_FUZZ_CHECK(context->details.size() + static_cast<std::size_t>(context->errors) >= 1);
  for (const auto& result : context->details) {
    for (const auto& depot : result.depository.depots()) {
      QORV_FUZZ_CHECK(long_json_download_job::is_valid_depot_name(depot.name()));
      QORV_FUZZ_CHECK(long_json_download_job::is_allowed_depot_url(depot.url(), kHost));
    }
  }
  return 0;
}
