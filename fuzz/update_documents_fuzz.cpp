// The update summary and details documents as an update server (or whoever answers in its place)
// serves them: each job answers its group exactly once, with a result or an error status, and a
// details result names only depots with safe names fetched from the pipeline host.

#include <memory>
#include <string>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_pipeline.h"
#include "pipeline/download/update_document_jobs.h"
#include "pipeline/download/update_groups.h"

namespace {

using namespace qorv::pipeline;
using qorv::fuzz::Context;
using qorv::fuzz::deliver;
using qorv::fuzz::Downloader;

const std::string kHost = "https://127.0.0.1:8443";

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
