// The pipeline's state files as a hostile or damaged disk leaves them: the storage reads any of
// the seven without a crash, answers every read with a value or an error of its kind, and never
// rewrites the file while only reading it. What it read, written back and read by a fresh storage,
// is the same record, and writing that again gives the same bytes (read, write, read is a fixed
// point): nothing read is lost or changed by a save. The channel read from "pipeline.json" is the
// one an independent reading (nlohmann and the record's field rules) finds. A capsule key read from
// capsule_keys.json, or from a record's depots, is a key name.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include "constants/pipeline_names.h"

#include "pipeline/pipeline_configuration.h"
#include "pipeline/storage/pipeline_file_storage.h"

namespace fs = std::filesystem;
using qorv::protocol::updates::Depot;

namespace {

const char* const kFiles[] = {"current.json",  "next.json",           "groups.json",      "keys.json",
                              "pipeline.json", "periodic_check.json", "capsule_keys.json"};

std::string read_state_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::shared_ptr<qorv::pipeline::pipeline_configuration> configuration_of(const fs::path& folder) {
  auto configuration = std::make_shared<qorv::pipeline::pipeline_configuration>();
  configuration->data_folder = folder.string();
  configuration->product_id = "ambitplus4";
  configuration->channel_name = "public";
  configuration->pipeline_host = "https://updates.example.test";
  configuration->pipeline_hosts = {"https://updates.example.test", "https://cdn.example.test",
                                   "https://pipeline.example.test", "https://staging.example.test"};
  return configuration;
}

std::shared_ptr<qorv::pipeline::pipeline_file_storage> make_storage(const fs::path& folder) {
  return std::make_shared<qorv::pipeline::pipeline_file_storage>(configuration_of(folder),
                                                                 [] { return std::string("DE"); });
}

bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Saves what `first` holds of the file `name` through its own writer, reads that with a fresh
// storage, and checks the record survived and a second save writes the same bytes.
void check_fixed_point(const std::string& name, const fs::path& folder,
                       const std::shared_ptr<qorv::pipeline::pipeline_file_storage>& first) {
  const bool depository = name == "current.json" || name == "next.json";
  const std::string written_name = depository ? "next.json" : name;
  auto save = [&](qorv::pipeline::pipeline_file_storage& storage,
                  const google::protobuf::Message* held) -> bool {
    if (depository) return storage.save_next_depository(static_cast<const qorv::protocol::updates::Depository&>(*held));
    if (name == "keys.json") return storage.add_keys(qorv::protocol::updates::AccessGroup());
    if (name == "pipeline.json")
      return storage.set_channel_configuration(static_cast<const qorv::protocol::updates::Channel&>(*held));
    return storage.set_periodic_check_configuration(
        static_cast<const qorv::protocol::updates::PeriodicCheck&>(*held));
  };
  auto held = [&](qorv::pipeline::pipeline_file_storage& storage) -> std::unique_ptr<google::protobuf::Message> {
    if (depository)
      return std::make_unique<qorv::protocol::updates::Depository>(
          storage.get_depository(name == "current.json" && &storage == first.get() ? Depot::CURRENT : Depot::NEXT));
    if (name == "pipeline.json")
      return std::make_unique<qorv::protocol::updates::Channel>(storage.get_channel_configuration());
    if (name == "periodic_check.json")
      return std::make_unique<qorv::protocol::updates::PeriodicCheck>(storage.get_periodic_check_configuration());
    return nullptr;
  };
  if (name == "groups.json" || name == "capsule_keys.json") return;  // no writer that takes the whole file back
  std::unique_ptr<google::protobuf::Message> before;
  try {
    before = held(*first);
  } catch (const std::exception&) {
    return;
  }
  if (!save(*first, before.get())) return;  // refused (text that is not UTF-8): nothing written
  const std::string once = read_state_file(folder / written_name);
  auto second = make_storage(folder);
  second->prepare();
  if (before) QORV_FUZZ_CHECK(same(*held(*second), *before));
  QORV_FUZZ_CHECK(save(*second, held(*second).get()));
  QORV_FUZZ_CHECK(read_state_file(folder / written_name) == once);
}

// The channel "pipeline.json" holds as an independent reading (nlohmann, then the record's own
// field rules) finds it: what the storage must answer, or nothing where that reading has no single
// answer. A member value the record refuses (an unknown field, a field of another type) leaves the
// defaults whole: no field of a refused value is kept.
std::optional<qorv::protocol::updates::Channel> expected_channel(const std::string& content,
                                                                 const qorv::pipeline::pipeline_configuration& config) {
  qorv::protocol::updates::Channel channel;
  channel.set_pipeline_host(config.pipeline_host);
  channel.set_name(config.channel_name);
  channel.set_password(config.channel_password);
  const auto valid = [&config](qorv::protocol::updates::Channel c) {
    if (c.name().empty()) c.set_name(config.channel_name);
    const auto& hosts = config.pipeline_hosts;
    if (std::find(hosts.begin(), hosts.end(), c.pipeline_host()) == hosts.end()) c.set_pipeline_host(config.pipeline_host);
    return c;
  };
  const auto document = nlohmann::json::parse(content, nullptr, false);
  if (!document.is_object()) return valid(channel);  // not JSON, or not an object: the defaults
  const auto member = document.find(qorv::constants::pipeline_names::current_channel_member);
  if (member == document.end() || member->is_null()) return valid(channel);
  if (!member->is_object()) return valid(channel);
  const qorv::protocol::updates::Channel defaults = channel;
  std::set<std::string> fields;
  for (const auto& [key, value] : member->items()) {
    const std::string field = key == "pipelineHost" ? "pipeline_host" : key == "accessGroups" ? "access_groups" : key;
    if (!fields.insert(field).second) return std::nullopt;  // both spellings of one field
    if (value.is_null()) continue;
    if (field == "access_groups") {
      if (!value.is_array()) return valid(defaults);
      for (const auto& group : value) {
        if (!group.is_string()) return valid(defaults);
        channel.add_access_groups(group.get<std::string>());
      }
      continue;
    }
    if (!value.is_string()) return valid(defaults);
    if (field == "pipeline_host") channel.set_pipeline_host(value.get<std::string>());
    else if (field == "name") channel.set_name(value.get<std::string>());
    else if (field == "password") channel.set_password(value.get<std::string>());
    else return valid(defaults);  // a field the record does not have
  }
  // A name that is no channel name makes the stored channel one nobody chose.
  if (!channel.name().empty() && !qorv::pipeline::is_channel_name(channel.name())) return valid(defaults);
  return valid(channel);
}

template <typename F>
void quietly(F&& read) {
  try {
    read();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  qorv::fuzz::InputCutter input(data, size);
  const char* name = kFiles[input.byte() % std::size(kFiles)];
  const std::string content = input.rest();

  const fs::path folder = qorv::fuzz::own_machine_root() / "data";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  qorv::fuzz::write_file(folder / name, content);

  auto storage = make_storage(folder);

  quietly([&] { storage->prepare(); });
  for (const auto usage : {Depot::CURRENT, Depot::NEXT}) {
    quietly([&] { storage->get_depository_info(usage); });
    quietly([&] { storage->get_region(usage); });
    quietly([&] {
      const auto build_id = storage->get_build_id(usage);
      storage->get_depots_info(build_id, true);
      for (const auto& depot : storage->get_depots(build_id)) {
        storage->get_depot_state(build_id, depot.name());
        storage->get_depot_info(build_id, depot.name(), true);
        QORV_FUZZ_CHECK(storage->get_capsule_key(build_id, depot.name()).empty() ||
                        qorv::pipeline::is_key_name(storage->get_capsule_key(build_id, depot.name())));
      }
    });
  }
  quietly([&] {
    const auto channel = storage->get_channel_configuration();
    if (std::string(name) != "pipeline.json") return;
    if (const auto expected = expected_channel(content, *configuration_of(folder))) QORV_FUZZ_CHECK(same(channel, *expected));
  });
  quietly([&] { storage->get_periodic_check_configuration(); });
  quietly([&] { storage->get_key("k"); });
  quietly([&] { storage->are_keys_json_missing(); });

  // Reading must not repair, normalise or truncate what it read.
  QORV_FUZZ_CHECK(read_state_file(folder / name) == content);
  check_fixed_point(name, folder, storage);
  return 0;
}
