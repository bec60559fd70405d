// A build's feature configuration: its conditions and the depots that exist only where they hold.
#include "pipeline/features_config.h"

#include <optional>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "filesystem/directory_iterator.h"
#include "filesystem/operations.h"
#include "pipeline/cache_manager.h"
#include "pipeline/pipeline_constants.h"
#include "pipeline/pipeline_storage.h"
#include "pipeline/storage_error.h"
#include "protocol/conditions.h"
#include "qorv_util/protobuf_utils.h"
#include "utils/log.h"

namespace qorv::pipeline {

namespace {

using qorv::protocol::updates::Depot;
using qorv::protocol::updates::FeatureConfig;
using qorv::protocol::updates::FeatureConditions;
using qorv::protocol::updates::RegionCondition;

// A platform value outside the schema: never this one.
constexpr int kUnknownPlatform = 0x7fffffff;

// The JSON reader reads a platform it does not know by name (one of a later schema) as "any",
// which would make a depot meant for that platform only pass here. Such items get a value that
// fails instead. False when the document and the configuration do not line up.
bool keep_unknown_platforms(const std::string& text, FeatureConfig& config) {
  // With exceptions turned off, a text that does not parse gives a discarded value, which is not
  // an object and so fails the next test.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return false;
  const auto items = document.find("configurations");
  // A missing or null list lines up only with a configuration that has no items.
  if (items == document.end() || items->is_null()) return config.configurations_size() == 0;
  // Items are matched by position below, so the counts must agree: three entries in the text
  // against two parsed items would put a platform on the wrong item.
  if (!items->is_array() || items->size() != static_cast<std::size_t>(config.configurations_size())) return false;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const nlohmann::json& item = (*items)[i];
    if (!item.is_object()) continue;
    const auto conditions = item.find("conditions");
    if (conditions == item.end() || !conditions->is_object()) continue;
    // Protobuf's JSON form accepts a field under its camel-case name and its original name, so
    // both spellings are looked up.
    for (const char* key : {"platformOnly", "platform_only"}) {
      const auto platform = conditions->find(key);
      FeatureConditions::Platform known;
      // Only names can be unknown in this way; a platform written as a number is left as the
      // reader parsed it.
      if (platform != conditions->end() && platform->is_string() &&
          !FeatureConditions::Platform_Parse(platform->get<std::string>(), &known)) {
        config.mutable_configurations(static_cast<int>(i))
            ->mutable_conditions()
            ->set_platform_only(static_cast<FeatureConditions::Platform>(kUnknownPlatform));
      }
    }
  }
  return true;
}

}  // namespace

// The output is cleared first and again after a failed parse or match, so a false result always
// comes with an empty configuration and a filled error.
bool read_features_config(const qorv::filesystem::path& file, FeatureConfig& config, std::string& error) {
  config.Clear();
  std::error_code ec;
  const std::uintmax_t size = qorv::filesystem::file_size(file, ec);
  if (ec) {
    error = "cannot read " + file.string() + ": " + ec.message();
    return false;
  }
  // The size is judged before the file is read, so an oversized file is never loaded into memory.
  if (size > MAX_FEATURES_CONFIG_BYTES) {
    error = file.string() + " is larger than " + std::to_string(MAX_FEATURES_CONFIG_BYTES) + " bytes";
    return false;
  }
  const std::optional<std::string> text = qorv::filesystem::read_file(file);
  // An empty file is an error, but a file holding just {} is valid and gives a configuration
  // without items.
  if (!text || text->empty()) {
    error = "cannot read " + file.string() + " or it is empty";
    return false;
  }
  qorv::util::protobuf::Status status;
  if (!qorv::util::protobuf::proto_from_json_string(*text, config, true, false, &status)) {
    config.Clear();
    error = std::string(status.message());
    return false;
  }
  // The original text is needed again here, because the parsed configuration no longer shows which
  // platform names were unknown.
  if (!keep_unknown_platforms(*text, config)) {
    config.Clear();
    error = "the configurations of " + file.string() + " do not line up";
    return false;
  }
  return true;
}

// Only the form is judged, two ASCII letters in either case: "US" and "us" pass, as does an
// unassigned pair, while "", "U1" and "USA" do not.
bool is_known_region(const std::string& region) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return region.size() == 2 && letter(region[0]) && letter(region[1]);
}

bool region_condition_valid(const std::string& region, const RegionCondition& condition) {
  using qorv::protocol::RegionCheck;
  const RegionCheck check = qorv::protocol::check_region_condition(condition, region);
  // An invalid type is reported before the region is looked at, so a broken condition is logged as
  // such even when the region is unknown too.
  if (check == RegionCheck::invalid_type) {
    QORV_LOG_ERROR("check_conditions_valid -- cond type is invalid!\n");
    return false;
  }
  // RESTRICT would let an unknown region through: the listed countries are exactly those that must
  // not get the depot, and the user may well be in one of them.
  if (!is_known_region(region)) {
    QORV_LOG_WARN("check_conditions_valid -- region '%s' is unknown, the condition cannot hold\n", region.c_str());
    return false;
  }
  return check == RegionCheck::holds;
}

bool feature_conditions_valid(const FeatureConfig::Item& item, const std::string& region,
                              const std::map<std::string, bool>& flags) {
  using qorv::protocol::FeatureCheck;
  const char* name = item.name().c_str();
  QORV_LOG_DEBUG("check_conditions_valid - '%s'\n", name);
  // A flag missing from the map is passed on as no value, distinct from one set to false; the
  // shared check decides what that means.
  const auto lookup = [&flags](const std::string& flag) -> std::optional<bool> {
    const auto it = flags.find(flag);
    if (it == flags.end()) return std::nullopt;
    return it->second;
  };
  // The region rule of this pipeline (unknown regions) is stricter than the shared one; judge the
  // region here and let the shared check decide flag and platform first.
  FeatureConfig::Item without_region = item;
  // Only the copy loses its region. The original item keeps it for the check further down.
  without_region.mutable_conditions()->clear_region();
  switch (qorv::protocol::check_feature_item(without_region, region, lookup)) {
    case FeatureCheck::flag_disabled:
      QORV_LOG_INFO("check_conditions_valid - %s - feature flag '%s' is disabled. Current item will be skipped!\n",
                    name, item.conditions().flag_must_be_enabled().flag().c_str());
      return false;
    case FeatureCheck::platform_not_met:
      QORV_LOG_INFO("check_conditions_valid - %s - current platform does not match conditions. Current item will "
                    "be skipped!\n",
                    name);
      return false;
    default:
      break;
  }
  // An item without a region condition passes in every region, an unknown one included.
  if (item.conditions().has_region() && !region_condition_valid(region, item.conditions().region())) {
    QORV_LOG_INFO("check_conditions_valid - %s - region '%s' does not match conditions. Current item will be "
                  "skipped!\n",
                  name, region.c_str());
    return false;
  }
  QORV_LOG_INFO("check_conditions_valid - '%s' - all conditions were met\n", name);
  return true;
}

// The storage entry goes last, after the dependencies, the cache entry and the files, so an
// exception on the way leaves the depot listed together with its folder.
void remove_unfit_depot(pipeline_storage& storage, cache_manager* cache, Depot::Usage usage, const Depot& depot,
                        const std::string& item_name) {
  const char* name = depot.name().c_str();
  QORV_LOG_INFO("Found a depot ('%s') which does not fit the '%s' conditions. Removing it from depository and "
                "cleaning up caches if exists\n",
                name, item_name.c_str());
  storage.remove_dependency(usage, depot.name());
  // Cache entries are found by the depot's mac, so a depot without one has nothing to look up; the
  // cache itself is optional.
  if (cache != nullptr && !depot.mac().empty()) cache->remove(depot.mac());
  if (!depot.local_folder().empty()) {
    const qorv::filesystem::path folder(depot.local_folder());
    std::error_code ec;
    if (qorv::filesystem::exists(folder, ec)) {
      QORV_LOG_INFO("Depot ('%s') which does not fit the '%s' conditions has already files unpacked... Trying to "
                    "remove them...\n",
                    name, item_name.c_str());
      const std::uintmax_t removed = qorv::filesystem::remove_all(folder, ec);
      // The folder existed a moment ago, so a count of zero is treated like an error. Either way
      // it is only logged, and the depot still leaves the storage.
      if (ec || removed == 0 || removed == static_cast<std::uintmax_t>(-1)) {
        QORV_LOG_WARN("There were errors while removing depot ('%s') or nothing is removed(?). Removed number: %llu. "
                      "Err code: %d. Error message: %s\n",
                      name, static_cast<unsigned long long>(removed), ec.value(), ec.message().c_str());
      } else {
        QORV_LOG_INFO("Files and directories for depot ('%s') were removed successfully. Num: %llu.\n", name,
                      static_cast<unsigned long long>(removed));
      }
    }
  }
  storage.remove_depot(usage, depot.name());
}

// The undisclosed depot is locked first, then the lock spreads to ABSENT depots that depend on a
// locked one, directly or through others. With B depending on A and A on the undisclosed depot,
// listed in the order B, A, the first round locks A, the second locks B and the third finds
// nothing and ends.
void lock_undisclosed(const std::vector<Depot>& depots, const std::function<Depot::State(const std::string&)>& state_of,
                      const std::function<void(const std::string&, Depot::State)>& lock) {
  std::vector<Depot> copies = depots;
  std::set<std::string> locked;
  const auto lock_copy = [&](Depot& depot) {
    // The old state comes from the lookup and not from the copy, so the caller gets the state as
    // it stands now. Marking the copy LOCKED keeps later rounds from choosing it again.
    lock(depot.name(), state_of(depot.name()));
    depot.set_state(Depot::LOCKED);
    locked.insert(depot.name());
  };
  for (Depot& depot : copies) {
    // The undisclosed depot is locked whatever its state; the ABSENT test applies only to the
    // depots that depend on it.
    if (depot.name() == pipeline_constants::undisclosed_depot) lock_copy(depot);
  }
  const auto is_locked = [&](const std::string& name) {
    // Depots locked in this run are answered from the set; the lookup finds those that were locked
    // before it.
    if (locked.count(name) > 0) return true;
    try {
      return state_of(name) == Depot::LOCKED;
    } catch (const pipeline_file_storage_exception&) {
      return false;  // a dependency the build does not list locks nothing
    }
  };
  // Each round locks one more ABSENT depot, so this ends after at most one round per depot.
  bool changed = true;
  while (changed) {
    changed = false;
    for (Depot& depot : copies) {
      // A depot in any other state is left as it is, even when something it depends on is locked.
      if (depot.state() != Depot::ABSENT) continue;
      bool needs_locked = false;
      for (const std::string& dependency : depot.depends_on()) {
        if (is_locked(dependency)) {
          needs_locked = true;
          break;
        }
      }
      if (needs_locked) {
        lock_copy(depot);
        changed = true;
        // The scan starts again from the front, since a depot already passed over may depend on
        // the one just locked.
        break;
      }
    }
  }
}

}  // namespace qorv::pipeline
