// The key documents of an access group ("iat.json", "content.json") as a server may answer them:
// every job reports its end so that no checker is left behind, and keys are taken only from a
// content document that names the group it was fetched for: read by an independent JSON parser,
// the document's access group is the group, and every key it lists is then in the key store; no
// stamp stored, the group's or a key's, is ahead of the clock, and no document past the bound of
// keys is taken.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "fuzz_pipeline.h"
#include "pipeline/keymaster.h"
#include "pipeline/pipeline_configuration.h"
#include "pipeline/pipeline_file_storage.h"

namespace fs = std::filesystem;
using namespace qorv::pipeline;

namespace {

const std::string kApp = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  qorv::fuzz::InputCutter input(data, size);
  const bool content = input.byte() & 1;
  const std::string body = input.rest();

  const fs::path folder = qorv::fuzz::own_machine_root() / "keys";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  auto configuration = std::make_shared<pipeline_configuration>();
  configuration->data_folder = folder.string();
  configuration->product_id = "ambitplus4";
  configuration->channel_name = "public";
  configuration->pipeline_host = "https://updates.example.test";
  configuration->pipeline_hosts = {configuration->pipeline_host, configuration->pipeline_host,
                                   configuration->pipeline_host, configuration->pipeline_host};
  auto storage = std::make_shared<pipeline_file_storage>(configuration, [] { return std::string("DE"); });
  storage->prepare();
  storage->set_build_group("42", kApp);
  storage->set_application_group({kApp, 10});

  auto context = std::make_shared<qorv::fuzz::Context>();
  auto downloader = std::make_shared<qorv::fuzz::Downloader>();
  auto group = std::make_shared<download_group>(downloader);
  auto keys = keymaster::create(storage, {});
  int accepted = 0;
  const auto count = [&](const access_group_def&) { ++accepted; };
  if (content) {
    keys->download_keys({{kApp, "42"}}, group, context, count);
  } else {
    keys->check_last_modified("42", group, context, count);
  }
  group->start_jobs();
  QORV_FUZZ_CHECK(downloader->jobs.size() == 1);
  qorv::fuzz::deliver(downloader->jobs.back(), body);

  QORV_FUZZ_CHECK(keys->checker_count() == 0);
  QORV_FUZZ_CHECK(group->running_count() == 0);
  const auto clock = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  QORV_FUZZ_CHECK(storage->get_application_group(kApp).last_modified <= clock);
  if (content && accepted > 0) {
    // Taken keys came from a document of this group. The protobuf JSON reader takes both member
    // spellings; a text nlohmann refuses (a form only that reader allows) is not judged here.
    const auto document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_object()) {
      const auto group_of = [&](const char* member) {
        return document.contains(member) && document[member].is_string() ? document[member].get<std::string>() : "";
      };
      QORV_FUZZ_CHECK(group_of("accessGroup") == kApp || group_of("access_group") == kApp);
      if (document.contains("keys") && document["keys"].is_array()) {
        QORV_FUZZ_CHECK(document["keys"].size() <= static_cast<std::size_t>(key_document_max_keys));
        for (const auto& key : document["keys"]) {
          if (!key.is_object() || !key.contains("name") || !key["name"].is_string()) continue;
          bool stored = true;
          try {
            QORV_FUZZ_CHECK(storage->get_key(key["name"].get<std::string>()).last_modified() <= clock);
          } catch (const std::exception&) {
            stored = false;
          }
          QORV_FUZZ_CHECK(stored);
        }
      }
    }
  }
  return 0;
}
