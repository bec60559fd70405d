// The update summary and details documents as an update server (or whoever answers in its place)
// serves them: each job answers its group exactly once, with a result or an error status, and a
// details result names only depots with safe names fetched from the pipeline host. Both are judged
// without the job's own checks: a name by its characters, a URL by libcurl's URL parser (the
// downloader's), which must read https, the pipeline host and port and no user, or refuse it.

#include <curl/curl.h>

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

// A depot name that is one path element of letters, digits, '.', '_' and '-' (at most 128), not
// starting with a dot or dash: it names a file in the depot folder.
bool plain_name(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '.' || name[0] == '-' || name[0] == '_') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// Where libcurl would fetch `url` from: true when its parser refuses the URL (nothing is fetched)
// or reads scheme https, host 127.0.0.1, port 8443 and no user or password.
bool fetched_from_pipeline_host(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  bool ok = true;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto part = [&](CURLUPart which) {
      char* text = nullptr;
      std::string value;
      if (curl_url_get(handle, which, &text, which == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK &&
          text != nullptr)
        value = text;
      curl_free(text);
      return value;
    };
    ok = part(CURLUPART_SCHEME) == "https" && part(CURLUPART_HOST) == "127.0.0.1" &&
         part(CURLUPART_PORT) == "8443" && part(CURLUPART_USER).empty() && part(CURLUPART_PASSWORD).empty();
  }
  curl_url_cleanup(handle);
  return ok;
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
      QORV_FUZZ_CHECK(plain_name(depot.name()));
      QORV_FUZZ_CHECK(fetched_from_pipeline_host(depot.url()));
    }
  }
  return 0;
}
