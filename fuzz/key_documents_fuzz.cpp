// The key documents of an access group ("iat.json", "content.json") as a server may answer them:
// every job reports its end so that no checker is left behind, and keys are taken only from a
// content document that names the group it was fetched for: read by an independent JSON parser,
// the document's access group is the group, and every key it lists is then in the key store; no
// stamp stored, the group's or a key's, is ahead of the clock, no document past the bound of keys
// is taken, and a key the store held with version 1 keeps its bytes. A document with a member its
// message does not know (by the message's own descriptor, in either spelling), at the top or in a
// key, is refused.
//
// The store stays within its bounds and reads back after a restart as it was written, holds only
// identifiers as names, and a restart over a keys.json that cannot be read takes k1 back only with
// the bytes it had.
//
// Input: one byte of choices (bit 0: a content document, else a time stamp; bit 1: the store holds
// the key "k1" first; bit 2: then a restart over a keys.json that cannot be read, and the same
// document again), one byte of a signed shift in tens of minutes (about 21 hours either way),
// then the document's text, in which "NOW" with an optional signed decimal offset ("NOW+300",
// "NOW-5") stands for the clock's seconds plus the shift plus that offset: stamps near the clock,
// which the readers judge, move with it, so no fixed input could hold one, and a mutation of the
// shift moves every stamp of a valid document at once. The dictionary key_documents_fuzz.dict and
// the seeds give the documents' members, so that mutations of a valid document reach what the
// readers decide on.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "fuzz_pipeline.h"
#include "pipeline/keymaster/keymaster.h"
#include "pipeline/pipeline_configuration.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "pipeline/storage_error.h"

namespace fs = std::filesystem;
using namespace qorv::pipeline;

namespace {

const std::string kApp = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";

std::uint64_t clock_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The text with every "NOW[+-digits]" replaced by the clock's seconds plus the offset (held within
// 0..2^64-1; an offset of more than 18 digits is taken as its first 18).
std::string with_clock(const std::string& text, std::uint64_t now) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find("NOW", at)) != std::string::npos;) {
    out.append(text, at, found - at);
    std::size_t end = found + 3;
    std::int64_t offset = 0;
    if (end < text.size() && (text[end] == '+' || text[end] == '-')) {
      const bool minus = text[end] == '-';
      std::size_t digits = end + 1;
      while (digits < text.size() && digits - end <= 18 && text[digits] >= '0' && text[digits] <= '9')
        offset = offset * 10 + (text[digits++] - '0');
      if (digits > end + 1) {
        end = digits;
        offset = minus ? -offset : offset;
      } else {
        offset = 0;
      }
    }
    const std::uint64_t stamp =
        offset < 0 ? (now > static_cast<std::uint64_t>(-offset) ? now - static_cast<std::uint64_t>(-offset) : 0)
                   : (UINT64_MAX - now < static_cast<std::uint64_t>(offset) ? UINT64_MAX : now + offset);
    out += std::to_string(stamp);
    at = end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  qorv::fuzz::InputCutter input(data, size);
  const std::uint8_t choices = input.byte();
  const bool content = choices & 1;
  const bool keyed = choices & 2;
  const bool restart = choices & 4;
  const auto shift = static_cast<std::int8_t>(input.byte());
  const std::uint64_t now = clock_seconds();
  const std::int64_t shifted = static_cast<std::int64_t>(now) + std::int64_t{shift} * 600;
  const std::string body = with_clock(input.rest(), static_cast<std::uint64_t>(std::max<std::int64_t>(shifted, 0)));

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
  if (keyed) {
    qorv::protocol::updates::AccessGroup held;
    auto* key = held.add_keys();
    key->set_name("k1");
    key->set_version(1);
    key->set_last_modified(10);
    key->set_key("held");
    storage->add_keys(held);
  }

  auto context = std::make_shared<qorv::fuzz::KeyContext>();
  auto downloader = std::make_shared<qorv::fuzz::Downloader>();
  auto group = std::make_shared<download_group>(downloader);
  auto keys = keymaster::create(storage);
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
  const auto clock = clock_seconds();
  QORV_FUZZ_CHECK(storage->get_application_group(kApp).last_modified <= clock);
  if (keyed) {
    const auto held = storage->get_key("k1");
    QORV_FUZZ_CHECK(held.version() == 1 && held.key() == "held");
  }
  // What the store wrote reads back, within its bounds, names being identifiers.
  std::error_code size_error;
  const auto written = fs::file_size(folder / "keys.json", size_error);
  QORV_FUZZ_CHECK(size_error || written <= key_store_max_bytes);
  QORV_FUZZ_CHECK(storage->key_count() <= key_store_max_keys);
  {
    auto again = std::make_shared<pipeline_file_storage>(configuration, [] { return std::string("DE"); });
    again->prepare();
    QORV_FUZZ_CHECK(again->key_count() == storage->key_count());
  }
  if (restart && content) {
    // A restart over a store that cannot be read: the same document again takes k1 only as held.
    { std::ofstream spoil(folder / "keys.json", std::ios::trunc); spoil << "{"; }
    auto restarted = std::make_shared<pipeline_file_storage>(configuration, [] { return std::string("DE"); });
    restarted->prepare();
    auto keys_again = keymaster::create(restarted);
    auto group_again = std::make_shared<download_group>(downloader);
    downloader->jobs.clear();
    keys_again->download_keys({{kApp, "42"}}, group_again, context, [](const access_group_def&) {});
    group_again->start_jobs();
    QORV_FUZZ_CHECK(downloader->jobs.size() == 1);
    qorv::fuzz::deliver(downloader->jobs.back(), body);
    QORV_FUZZ_CHECK(keys_again->checker_count() == 0);
    if (keyed) {
      try {
        QORV_FUZZ_CHECK(restarted->get_key("k1").key() == "held");
      } catch (const key_not_found&) {
      }
    }
  }
  if (content && accepted > 0) {
    // Taken keys came from a document of this group. The protobuf JSON reader takes both member
    // spellings; a text nlohmann refuses (a form only that reader allows) is not judged here.
    const auto document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_object()) {
      const auto group_of = [&](const char* member) {
        return document.contains(member) && document[member].is_string() ? document[member].get<std::string>() : "";
      };
      QORV_FUZZ_CHECK(group_of("accessGroup") == kApp || group_of("access_group") == kApp);
      const auto known = [](const google::protobuf::Descriptor* type, const nlohmann::json& object) {
        for (const auto& member : object.items()) {
          bool field = false;
          for (int i = 0; i < type->field_count() && !field; ++i)
            field = type->field(i)->name() == member.key() || type->field(i)->json_name() == member.key();
          if (!field) return false;
        }
        return true;
      };
      const auto* type = qorv::protocol::updates::AccessGroup::descriptor();
      QORV_FUZZ_CHECK(known(type, document));
      if (document.contains("keys") && document["keys"].is_array())
        for (const auto& key : document["keys"])
          if (key.is_object()) QORV_FUZZ_CHECK(known(type->FindFieldByName("keys")->message_type(), key));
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
          QORV_FUZZ_CHECK(is_key_name(key["name"].get<std::string>()));
        }
      }
    }
  }
  return 0;
}
