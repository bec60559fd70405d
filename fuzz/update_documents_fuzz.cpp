// The update summary and details documents as an update server (or whoever answers in its place)
// serves them: each job answers its group exactly once, with a result or an error status, and a
// details result names only depots with safe names fetched from the pipeline host. Both are judged
// without the job's own checks: a name by its characters, a URL by libcurl's URL parser (the
// downloader's), which must read https, the pipeline host and port and no user, or refuse it.
// Details inputs may give only the URLs of an otherwise valid document (see details_with_urls). A
// result of a plain document holds what nlohmann reads from it: its version and branch, and each
// depot's name, size, MAC, key, IV, cipher suite, "required" and dependencies, in order. A version
// taken is 1 to 64 bytes of the version grammar's characters and a branch printable text; both, and
// any version the storage may hold (the document's own, the input's text), go out through the
// request headers only as themselves when they hold no control character, else empty.

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <vector>
#include <string>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_pipeline.h"
#include "pipeline/check/update_document_jobs.h"
#include "pipeline/check/update_groups.h"
#include "pipeline/download/pipeline_urls.h"
#include "test_support/pipeline/services_test_support.h"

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

// A details document valid in everything but its depots' URLs, which are pieces of the input: a
// mutated document rarely stays valid elsewhere, so this is how URLs of every shape meet the check.
std::string details_with_urls(qorv::fuzz::InputCutter& input) {
  static const nlohmann::json shape = nlohmann::json::parse(R"({"buildId": 42, "version": "1.2.3", "branch": "main",
    "depots": [
      {"name": "core", "url": "/depots/core", "size": 53,
       "mac": "27828cacb75cf2a7ffe4a19559830268d7f464b868187bd35b79cae868112196",
       "signatures": {"version": 1, "signatures": [{"signature": "00"}]}},
      {"name": "extra", "url": "/depots/extra", "size": 49,
       "mac": "a2df6671300f4552701cf10a14b7176ab0a03175828c9f3e6838e2bd52a53cbb",
       "signatures": {"version": 1, "signatures": [{"signature": "00"}]}, "dependsOn": ["core"]}],
    "keys": {"accessGroup": "0123456789abcdef0123456789abcdef"}})");
  nlohmann::json document = shape;
  for (auto& depot : document["depots"]) depot["url"] = input.piece();
  // Bytes that are not UTF-8 would make the whole text no JSON: they are written as U+FFFD.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The version grammar's characters (digits, letters, '.', '-', '+'), read apart from its parser.
bool version_characters(const std::string& version) {
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
  });
}

bool printable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The headers built over a storage holding `version`, with `install_id`: each value is its text
// unchanged when it is printable ASCII within the bound, else empty.
void check_headers(const std::string& install_id, const std::string& version) {
  qorv::pipeline_test::FakeStorage storage;
  storage.set_version(version);
  auto headers = make_request_headers(install_id, storage);
  QORV_FUZZ_CHECK(headers.size() == 2);
  const auto expected = [](const std::string& text) {
    return printable(text) && text.size() <= header_value_max_bytes ? text : std::string();
  };
  QORV_FUZZ_CHECK(headers["qorv-install-id"] == expected(install_id));
  QORV_FUZZ_CHECK(headers["qorv-app-version"] == expected(version));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  qorv::fuzz::InputCutter input(data, size);
  const std::uint8_t shape = input.byte();
  const bool summary = shape & 1;
  // Bit 1 of a details input: the rest gives the depots' URLs of a valid document, not its text.
  const std::string body = !summary && (shape & 2) ? details_with_urls(input) : input.rest();

  check_headers(body.substr(0, body.size() / 2), body.substr(body.size() / 2));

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
  const auto document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_object() && document.contains("version") && document["version"].is_string())
    check_headers("id", document["version"].get<std::string>());
  if (document.is_object() && document.contains("depots") && document["depots"].is_array()) {
    const auto& given = document["depots"];
    const auto text_of = [](const nlohmann::json& depot, const char* key) {
      return depot.contains(key) && depot[key].is_string() ? depot[key].get<std::string>() : std::string();
    };
    for (const auto& result : context->details) {
      if (result.depository.ByteSizeLong() == 0) continue;  // the group's answer to a refused document
      QORV_FUZZ_CHECK(result.depository.version() == document["version"].get<std::string>());
      const std::string& version = result.depository.version();
      QORV_FUZZ_CHECK(!version.empty() && version.size() <= 64 && version_characters(version));
      QORV_FUZZ_CHECK(!result.depository.branch().empty() && result.depository.branch().size() <= 128 &&
                      printable(result.depository.branch()));
      check_headers("id", version);
      QORV_FUZZ_CHECK(result.depository.branch() == document["branch"].get<std::string>());
      QORV_FUZZ_CHECK(static_cast<std::size_t>(result.depository.depots_size()) == given.size());
      for (int i = 0; i < result.depository.depots_size(); ++i) {
        const auto& depot = result.depository.depots(i);
        const auto& from = given[static_cast<std::size_t>(i)];
        QORV_FUZZ_CHECK(depot.name() == text_of(from, "name") && depot.mac() == text_of(from, "mac") &&
                        depot.key() == text_of(from, "key") && depot.iv() == text_of(from, "iv") &&
                        depot.cipher_suite() == text_of(from, "cipherSuite"));
        QORV_FUZZ_CHECK(static_cast<double>(depot.size()) == from["size"].get<double>());
        QORV_FUZZ_CHECK(depot.required() == (from.contains("required") && from["required"] == true));
        std::vector<std::string> depends_on;
        if (from.contains("dependsOn"))
          for (const auto& name : from["dependsOn"]) depends_on.push_back(name.get<std::string>());
        QORV_FUZZ_CHECK(std::equal(depends_on.begin(), depends_on.end(), depot.depends_on().begin(),
                                   depot.depends_on().end()));
      }
    }
  }
  for (const auto& result : context->details) {
    for (const auto& depot : result.depository.depots()) {
      QORV_FUZZ_CHECK(plain_name(depot.name()));
      QORV_FUZZ_CHECK(fetched_from_pipeline_host(depot.url()));
    }
  }
  return 0;
}
