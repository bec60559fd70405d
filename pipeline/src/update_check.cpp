// The update check: summaries, details and keys, the decision whether the offered build is new,
// the channel the check asks on, and the keys beside the check (the refresh of missing ones at
// start, the announced ones taken). Every operation here runs under the engine's writer lock
// unless it says otherwise.
#include "update_check.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "background_queue.h"
#include "depot_road.h"
#include "engine_state.h"
#include "feature_reader.h"
#include "filesystem/path.h"
#include "pipeline/check/unsigned_values.h"
#include "pipeline/check/update_groups.h"
#include "pipeline/keymaster/keymaster.h"
#include "pipeline/pipeline_constants.h"
#include "pipeline/download/pipeline_urls.h"
#include "engine_relay.h"
#include "road_step.h"
#include "qorv_platform/system_info_win.h"
#include "storage/state_file.h"
#include "utils/log.h"
#include "utils/version.h"

namespace qorv::pipeline {

using Status = qorv::protocol::updates::Status;
using Depot = qorv::protocol::updates::Depot;

namespace {

bool os_supported(const std::string& minimum) {
  const std::string version = qorv::platform::SystemInfo::OSVersion();
  try {
    return utils::version::satisfies(version, utils::version::AtLeast, minimum);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Cannot compare the system version '%s' with '%s': %s", version.c_str(), minimum.c_str(), e.what());
    return false;
  }
}

bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Whether the offered build may not follow the installed one: it is older, or the two cannot be
// ordered (the documents give decimal ids only; another id is a stored one of an old version or a
// damaged record), which is never taken for newer. No build offered (a result of keys only) is no
// rollback.
bool older_build(std::string offered, std::string installed) {
  if (offered.empty() || installed.empty() || offered == installed) return false;
  if (!all_digits(offered) || !all_digits(installed)) return true;
  offered.erase(0, std::min(offered.find_first_not_of('0'), offered.size()));
  installed.erase(0, std::min(installed.find_first_not_of('0'), installed.size()));
  if (offered.size() != installed.size()) return offered.size() < installed.size();
  return offered < installed;
}

// No channel is named so: a build recorded with it came from a channel nobody knows any more.
constexpr const char* kUnknownChannel = "";

std::string build_channels_path(const pipeline_configuration& configuration) {
  return (qorv::filesystem::path(configuration.data_folder) / pipeline_constants::build_channels_file).string();
}

// The record of the builds' channels: empty when there is none yet (a build installed before the
// record existed came from the configured channel); nothing when the file is there but cannot be
// read (damaged, past its bound, not a regular file): then no build's channel is known, and taking
// it for the configured one would let another channel's summary offer an older build.
std::optional<nlohmann::json> read_build_channels(const state_file::data_folder& folder, const std::string& path) {
  bool missing = false;
  const auto text = state_file::read(folder, path, missing);
  if (!text) {
    if (missing) return nlohmann::json::object();
    return std::nullopt;
  }
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_object()) return value;
  QORV_LOG_WARN("'%s' is no record of channels: no build's channel is known\n", path.c_str());
  return std::nullopt;
}

}  // namespace

class update_check::relay : public engine_relay<check_sink> {
 public:
  relay(const std::shared_ptr<engine_state>& state, update_check& check) : engine_relay(state), check_(check) {}

  Channel channel_configuration() override {
    Channel channel;
    read([&](engine_state&) { channel = check_._channel_configuration(); });
    return channel;
  }
  std::string current_region() override {
    std::string region;
    read([&](engine_state& state) { region = state.storage->get_region(Depot::CURRENT); });
    return region;
  }
  bool take_details(details_result& details) override {
    bool taken = false;
    step("take_details", [&](engine_state&) { taken = check_._take_details(details); });
    return taken;
  }
  void on_update_check_result(const update_check_result& result) override {
    step("on_update_check_result", [&](engine_state&) { check_._on_update_check_result(result); });
  }
  void on_update_details_result(const details_result& result) override {
    step("on_update_details_result", [&](engine_state&) { check_._on_update_details_result(result); });
  }

 private:
  update_check& check_;  // the relay holds the engine, its owner, while it reports
};

update_check::update_check(engine_state& shared, depot_road& depots, feature_reader& features,
                           background_queue& jobs, std::shared_ptr<const qorv::filesystem::folder_handle> data_folder,
                           std::shared_ptr<keymaster> keys, std::shared_ptr<qorv::downloader::Downloader> downloader,
                           std::string machine_identifier)
    : shared_(shared),
      depots_(depots),
      features_(features),
      jobs_(jobs),
      data_folder_(std::move(data_folder)),
      keys_(std::move(keys)),
      downloader_(std::move(downloader)),
      machine_identifier_(std::move(machine_identifier)) {}

update_check::~update_check() = default;

void update_check::_begin() {
  for (const std::shared_ptr<download_group>& group :
       std::initializer_list<std::shared_ptr<download_group>>{check_group_, details_group_}) {
    if (group) group->cancel();
  }
  if (check_relay_) check_relay_->retire();
  check_relay_ = std::make_shared<relay>(shared_.share(), *this);
  details_group_.reset();
  ++check_serial_;
  check_group_ = std::make_shared<check_download_group>(downloader_, check_relay_);
}

void update_check::_stop() {
  for (const std::shared_ptr<download_group>& group :
       std::initializer_list<std::shared_ptr<download_group>>{check_group_, details_group_}) {
    if (group) group->cancel();
  }
  if (check_relay_) check_relay_->retire();
  check_relay_.reset();
  check_group_.reset();
  details_group_.reset();
  offered_build_id_.clear();
  check_watch_.stop();
}

// ---- older builds and the builds' channels ----

bool update_check::_is_rollback(const std::string& offered, const std::string& channel, bool channel_unknown) {
  // An installed build whose record cannot be read cannot be ordered against any offered one.
  if (!offered.empty() && shared_.storage->installed_record_unreadable()) return true;
  const std::string current = shared_.storage->get_build_id(Depot::CURRENT);
  if (!older_build(offered, current)) return false;
  // A channel nobody chose (the stored one damaged, the default standing in) is no move to
  // another channel: an older build is refused on it as on the installed build's own.
  if (channel_unknown) return true;
  const auto channels = read_build_channels(data_folder_, build_channels_path(*shared_.configuration));
  if (!channels) return true;
  const auto found = channels->find(current);
  // An installed build whose channel was never recorded came from the configured channel; one
  // recorded as unknown (kUnknownChannel) or damaged is refused an older build on every channel.
  if (found == channels->end()) return shared_.configuration->channel_name == channel;
  if (!found->is_string() || found->get<std::string>() == kUnknownChannel) return true;
  return found->get<std::string>() == channel;
}

void update_check::_refuse_rollback(const std::string& offered, const std::string& channel) {
  // The cause as it stands: an installed build that cannot be read is no build older or newer.
  if (shared_.storage->installed_record_unreadable()) {
    shared_.set_error(pipeline_constants::error_rollback,
               utils::string::format("The build (%s) offered on this channel (%s) is refused: the record of the "
                                     "installed build (current.json) cannot be read",
                                     offered.c_str(), channel.c_str()));
    return;
  }
  shared_.set_error(pipeline_constants::error_rollback,
             utils::string::format("The build (%s) offered on this channel (%s) is older than the installed build (%s)",
                                   offered.c_str(), channel.c_str(), shared_.storage->get_build_id(Depot::CURRENT).c_str()));
}

void update_check::_record_build_channel(const std::string& build_id, const std::string& channel) {
  const std::string path = build_channels_path(*shared_.configuration);
  const auto known = read_build_channels(data_folder_, path);
  // Only the installed and the next build are kept. A record that could not be read leaves the
  // installed build's channel unknown, not unrecorded (which would be the configured one).
  nlohmann::json record = nlohmann::json::object();
  const std::string current = shared_.storage->get_build_id(Depot::CURRENT);
  if (!current.empty() && current != build_id) {
    if (!known)
      record[current] = kUnknownChannel;
    else if (known->contains(current))
      record[current] = (*known)[current];
  }
  record[build_id] = channel;
  const auto text = state_file::dump(record, "the channels of the builds");
  if (!text || !state_file::write(data_folder_, path, *text))
    QORV_LOG_ERROR("Cannot record the channel of build %s\n", build_id.c_str());
}

// ---- the check ----

update_check::State update_check::_check_for_updates(bool enabled) {
  if (!enabled) {
    QORV_LOG_DEBUG("check for updates failed as updated is disabled");
    shared_.move(road_event::check_disabled);
    return shared_.state();
  }
  shared_.move(road_event::check_over_error);
  if (!os_supported(shared_.configuration->os_build)) {
    shared_.move(road_event::os_unsupported);
    return Status::UNSUPPORTED_OS_ERROR;
  }
  // Refused while a download or an install is under way.
  if (!shared_.would_move(road_event::check_began)) return shared_.state();
  offered_build_id_.clear();
  shared_.move(road_event::check_began);
  try {
    _begin();
    const Channel channel = shared_.storage->get_channel_configuration();
    const std::string url = make_update_url(channel, shared_.configuration->product_id);
    if (url.empty()) {
      // Said as it is (the error's log line too): a download of no address would only fail as
      // any download might.
      shared_.set_error(qorv::downloader::InvalidUrl, update_url_refusal(channel, shared_.configuration->product_id));
      return shared_.state();
    }
    const std::string current_build = shared_.storage->get_depository_info(Depot::CURRENT).build_id();
    const auto headers = make_request_headers(machine_identifier_, *shared_.storage);
    if (!check_group_->add_check_jobs(url, current_build, keys_, headers))
      throw std::runtime_error("the check's documents could not be queued");
    if (check_group_->start_jobs() == 0) throw std::runtime_error("the downloader took none of its documents");
    _await_documents();
  } catch (const std::exception& e) {
    // The downloader refused the jobs (stopped, full): nothing will report back.
    shared_.set_error(pipeline_constants::error_check, utils::string::format("Failed to start the update check: %s", e.what()));
  }
  return shared_.state();
}

void update_check::_await_documents() {
  // Each document is cut to the check's deadline and then fails on its own; this ends a check that
  // still waits after that, whatever it waits on (the feature configuration's depot of a build it
  // took too: the build is taken again at the next check). A little later than the documents' own
  // end, so that their error is the one shown when they do end.
  const std::int64_t deadline_s = shared_.configuration->downloads.check_deadline_seconds;
  check_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_s) +
                       std::chrono::milliseconds(std::min<std::int64_t>(60000, deadline_s * 100));
  _watch_check(check_serial_);
}

void update_check::_watch_check(std::uint64_t serial) {
  // A timer of the check's own rather than a delayed job of the background queue: a delayed job
  // cannot be taken back, and one that outlived its check held every drain of the queue (each
  // shut-down) until it was due. The timer goes with the next check's and at the stop.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(check_deadline_ - std::chrono::steady_clock::now());
  check_watch_.stop();
  check_watch_.setCallback([this, serial] {
    const bool posted = jobs_.post(0, [this, serial](bool cancelled) {
      if (cancelled) return;
      road_step step(shared_);
      _end_check_at_deadline(serial);
    });
    if (!posted) QORV_LOG_WARN("No background queue: the update check has no deadline of its own");
  });
  check_watch_.start(std::max<std::int64_t>(left.count(), 1));
}

void update_check::_end_check_at_deadline(std::uint64_t serial) {
  // The check ended, or a later one began (it has a watch of its own): this watch ends.
  if (serial != check_serial_ || shared_.state() != Status::CHECKING_FOR_UPDATES) return;
  if (std::chrono::steady_clock::now() < check_deadline_) {
    _watch_check(serial);
    return;
  }
  shared_.set_error(pipeline_constants::error_check,
             utils::string::format("The update check did not end within its %lld seconds: it is given up",
                                   static_cast<long long>(shared_.configuration->downloads.check_deadline_seconds)));
}

bool update_check::_refuse_while_groups_unreadable() {
  // Read again at each ask, so a mended file lets the check go on. With no build installed or
  // prepared there is no group to lose, and the next group write replaces the file.
  if (!shared_.storage->groups_unreadable()) return false;
  const std::string current = shared_.storage->get_build_id(Depot::CURRENT);
  const std::string next = shared_.storage->get_build_id(Depot::NEXT);
  if (!current.empty()) {
    // Its keys can be neither watched nor fetched, nor an offered build's group kept.
    shared_.set_error(700, utils::string::format("The access groups cannot be read: the keys of the installed build (%s) "
                                          "cannot be refreshed",
                                          current.c_str()));
  } else if (!next.empty()) {
    shared_.set_error(700, utils::string::format("The access groups cannot be read: the group of the prepared build (%s) "
                                          "would be lost",
                                          next.c_str()));
  } else {
    return false;
  }
  return true;
}

void update_check::_on_update_check_result(const update_check_result& result) {
  if (shared_.state() != Status::CHECKING_FOR_UPDATES) return;
  const std::string current_build = shared_.storage->get_build_id(Depot::CURRENT);
  const bool build_differs = !result.build_id.empty() && result.build_id != current_build;
  const bool keys_missing = shared_.storage->are_keys_json_missing() && !current_build.empty();
  bool channel_unknown = false;
  const Channel channel = shared_.storage->get_stored_channel(channel_unknown);
  // A refused summary changes nothing: the next build keeps its group (after its promotion the
  // installed build fetches its keys through it).
  if (build_differs && _is_rollback(result.build_id, channel.name(), channel_unknown)) {
    _refuse_rollback(result.build_id, channel.name());
    return;
  }
  if (_refuse_while_groups_unreadable()) return;
  // A next build the summary no longer offers is not watched: its group came with unsigned details,
  // perhaps forged, and is asked for again only when details of that build come again.
  const std::string next_build = shared_.storage->get_build_id(Depot::NEXT);
  if (!result.build_id.empty() && !next_build.empty() && result.build_id != next_build &&
      !shared_.storage->get_build_group(next_build).empty()) {
    QORV_LOG_INFO("The next build %s is no longer offered (%s is): its access group is no longer watched",
                  next_build.c_str(), result.build_id.c_str());
    shared_.storage->remove_build_group(next_build);
  }
  try {
    // Details of the installed build are asked whenever its summary offers it: they are the only
    // honest answer about its group, which they replace whatever set it before (forged details of
    // the build while it was prepared), and through it a lost store or missing key comes back.
    const bool ask_installed = !current_build.empty() && result.build_id == current_build;
    std::vector<access_group_def> installed_groups;
    if (keys_missing) {
      if (auto build_group = shared_.storage->get_build_group(current_build); !build_group.empty())
        installed_groups.push_back({build_group, current_build});
      for (const auto& uuid : keys_->get_access_groups()) installed_groups.push_back({uuid, current_build});
    }
    if ((build_differs || ask_installed || !installed_groups.empty() || !result.access_groups.empty()) && !details_group_)
      details_group_ = std::make_shared<details_download_group>(downloader_, check_relay_, keys_);
    // The check's documents end together: what is left of its time is the details' and keys'.
    if (details_group_) details_group_->set_end_by(check_group_ ? check_group_->end_by() : std::nullopt);
    if (build_differs || ask_installed) {
      offered_build_id_ = result.build_id;
      details_group_->add_details_jobs(make_details_url(channel, shared_.configuration->product_id),
                                      make_request_headers(machine_identifier_, *shared_.storage));
    }
    if (!installed_groups.empty()) details_group_->add_keys_content_jobs(installed_groups);
    if (!result.access_groups.empty()) details_group_->add_keys_content_jobs(result.access_groups);
    // Every branch that asks for something hands the downloader a job whose end reports back, or
    // ends the check here: a request with no job would hold the check in CHECKING_FOR_UPDATES.
    if (details_group_ && details_group_->queued_count() > 0) {
      if (details_group_->start_jobs() > 0) return;
      shared_.set_error(pipeline_constants::error_check,
                 "Failed to request the update details: the downloader took none of the check's documents");
      return;
    }
  } catch (const std::exception& e) {
    shared_.set_error(700, utils::string::format("Failed to request the update details: %s", e.what()));
    return;
  }
  if (keys_missing) {
    shared_.set_error(pipeline_constants::error_check,
               utils::string::format("The keys of the installed build (%s) are missing, and no access group is known "
                                     "to fetch them from: the build (%s) is offered on this channel (%s)",
                                     current_build.c_str(), result.build_id.c_str(), channel.name().c_str()));
    return;
  }
  QORV_LOG_INFO("Next build id is the same as the installed one (%s)", result.build_id.c_str());
  QORV_LOG_INFO("No new keys have been found either");
  shared_.move(road_event::check_found_installed,
              utils::string::format("The build (%s) offered on this channel (%s) is already installed.",
                                    result.build_id.c_str(), channel.name().c_str()));
}

bool update_check::_installed_build_lacks_group_or_key(const std::string& current) {
  if (shared_.storage->are_keys_json_missing() || shared_.storage->get_build_group(current).empty()) return true;
  for (const auto& depot : shared_.storage->get_depots(current)) {
    const std::string key = shared_.storage->get_capsule_key(current, depot.name());
    if (key.empty()) continue;
    try {
      shared_.storage->get_key(key);
    } catch (const std::exception&) {
      return true;
    }
  }
  return false;
}

bool update_check::_take_details(details_result& details) {
  // Details are only asked for during a check. Details that arrive in another state belong to a
  // request that failed (its error stays shown until the next check) or to an earlier one.
  if (shared_.state() != Status::CHECKING_FOR_UPDATES) {
    QORV_LOG_INFO("Update details ignored in state %s", Status::State_Name(shared_.state()).c_str());
    return false;
  }
  bool channel_unknown = false;
  const Channel channel = shared_.storage->get_stored_channel(channel_unknown);
  const std::string offered = details.depository.build_id();
  // Judged whole before anything of them is stored: details of another build than the summary
  // named (the installed one's among them) are an old or forged document, and must not change
  // what belongs to that build (its access group above all).
  if (!offered_build_id_.empty() && !offered.empty() && offered != offered_build_id_) {
    shared_.set_error(702, utils::string::format("The update details describe build %s, but build %s was offered",
                                          offered.c_str(), offered_build_id_.c_str()));
    return false;
  }
  if (_is_rollback(offered, channel.name(), channel_unknown)) {
    _refuse_rollback(offered, channel.name());
    return false;
  }
  try {
    details.new_build = _has_new_build_to_download(details);
  } catch (const std::exception& e) {
    shared_.set_error(700, utils::string::format("Failed to take the update details: %s", e.what()));
    return false;
  }
  // Unchanged details of the prepared build, or the installed build's details its summary offered
  // (asked whenever its summary offers it), are the latest answer about that build: their
  // group replaces the stored one, whatever depots they name. Details of no build, or of the
  // installed one that no summary offered, set none.
  if (!details.new_build) {
    const std::string current = shared_.storage->get_build_id(Depot::CURRENT);
    const std::string group = offered.empty() ? std::string() : shared_.storage->get_build_group(offered);
    const build_role role = role_of(offered, current, shared_.storage->get_build_id(Depot::NEXT), group);
    const bool prepared = role == build_role::prepared || role == build_role::offered_then_not;
    const bool installed_asked = role == build_role::installed && offered == offered_build_id_;
    const std::string stored = prepared || installed_asked ? group : std::string();
    if (!(prepared || installed_asked) || details.build_access_group.empty()) {
      details.build_access_group = stored;
    } else if (details.build_access_group != stored &&
               !keys_->set_build_access_group(offered, details.build_access_group)) {
      shared_.set_error(700, utils::string::format("Failed to take the update details: the access group of build %s could "
                                            "not be stored",
                                            offered.c_str()));
      return false;
    }
    // A depot its honest details call required, of the bytes it has, that details it was prepared
    // from said was not (it was installed without it): fetched now.
    if (installed_asked) depots_._request_required_of_installed(details.depository);
    // The installed build's group unchanged and its keys all here: the check watches the group's
    // stamp, so its key document is not asked at every check.
    if (installed_asked && details.build_access_group == stored && !_installed_build_lacks_group_or_key(current))
      details.build_access_group.clear();
  }
  details.taken = true;
  return true;
}

void update_check::_on_update_details_result(const details_result& result) {
  if (shared_.state() != Status::CHECKING_FOR_UPDATES) {
    QORV_LOG_INFO("Update details ignored in state %s", Status::State_Name(shared_.state()).c_str());
    return;
  }
  // Taken when the details group handed them over; a result that was not (keys only, or failed
  // details with an empty depository) is judged here, with the same one step.
  details_result taken = result;
  if (!taken.taken && !_take_details(taken)) return;
  bool channel_unknown = false;
  const Channel channel = shared_.storage->get_stored_channel(channel_unknown);
  const std::string offered = taken.depository.build_id();
  try {
    if (taken.new_build) {
      features_.lock_undisclosed_depots(Depot::NEXT, [this](const std::string& build, const std::string& name,
                                                            DepotState from, DepotState to) {
        return depots_._set_depot_state(build, name, from, to);
      });
      const auto& d = taken.depository;
      QORV_LOG_INFO("A new update is available on channel '%s': build_id '%s', version '%s', branch '%s'",
                    channel.name().c_str(), d.build_id().c_str(), d.version().c_str(), d.branch().c_str());
      for (const auto& depot : d.depots())
        QORV_LOG_DEBUG(" Depot: %s (%s)", depot.name().c_str(), Depot::State_Name(depot.state()).c_str());
      depots_._process_feature_config_depot(Depot::NEXT);
      return;
    }
  } catch (const std::exception& e) {
    shared_.set_error(700, utils::string::format("Failed to take the update details: %s", e.what()));
    return;
  }
  // Details of the installed build settle the check as its summary alone would: a build still
  // prepared is not what the channel offers now.
  const bool installed_offered = !offered.empty() && offered == shared_.storage->get_build_id(Depot::CURRENT);
  const std::string next_build = installed_offered ? std::string() : shared_.storage->get_build_id(Depot::NEXT);
  if (taken.keys_ready) {
    shared_.move(road_event::check_found_keys);
  } else if (!next_build.empty() && next_build != shared_.storage->get_build_id(Depot::CURRENT) &&
             shared_.storage->get_build_group(next_build).empty()) {
    // Never ready without its group: once installed it could fetch no key.
    shared_.set_error(pipeline_constants::error_check,
               utils::string::format("The access group of the prepared build (%s) is not known: its details are "
                                     "asked again at the next check that offers it",
                                     next_build.c_str()));
  } else if (!next_build.empty() && next_build != shared_.storage->get_build_id(Depot::CURRENT) &&
             depots_._has_depots_in_progress()) {
    // A depot of it still on its way (one the user asked for): ready once that download ends.
    shared_.move(road_event::check_found_downloading,
                utils::string::format("The next build (%s) offered on this channel (%s) is still downloading.",
                                      offered.c_str(), channel.name().c_str()));
  } else if (!next_build.empty() && next_build != shared_.storage->get_build_id(Depot::CURRENT)) {
    shared_.move(road_event::check_found_ready,
                utils::string::format("The next build (%s) offered on this channel (%s) is ready to install.",
                                      offered.c_str(), channel.name().c_str()));
  } else {
    shared_.move(road_event::check_found_installed,
                utils::string::format("The actual build (%s) offered on this channel (%s) is already installed.",
                                      offered.c_str(), channel.name().c_str()));
  }
}

bool update_check::_has_new_build_to_download(const details_result& result) {
  const std::string offered = result.depository.build_id();
  if (offered.empty()) return false;
  const std::string current = shared_.storage->get_build_id(Depot::CURRENT);
  const std::string next = shared_.storage->get_build_id(Depot::NEXT);
  if (offered == current) {
    QORV_LOG_ERROR("The build (%s) offered on this channel (%s) is already installed.", offered.c_str(),
                   shared_.storage->get_channel_configuration().name().c_str());
    return false;
  }
  if (offered == next && depots_._is_next_build_complete()) {
    // The details are unsigned: another answer for the same id may be the honest one after a
    // forged one, so any value they give (other than the group, taken in place) replaces the build.
    const unsigned_value* differs = first_difference(shared_.storage->get_depository(Depot::NEXT), result.depository);
    if (!differs) {
      QORV_LOG_INFO("Next build did not change...(old next: %s, new next: %s)", next.c_str(), offered.c_str());
      return false;
    }
    QORV_LOG_WARN("The details of the next build %s differ from those prepared in %s: they replace it", next.c_str(),
                  std::string(differs->name).c_str());
  }
  QORV_LOG_INFO("Found new version to download...(current: %s, next: %s)", current.c_str(), offered.c_str());
  // The group first: a groups file that could not be read, with no build installed or prepared,
  // is replaced by this write, which it would refuse once the offered build is prepared.
  // A group that could not be stored is no build to prepare: without it the build, once installed,
  // could never fetch its keys, and a group left from earlier details would stay its own.
  const std::string& group = result.build_access_group;
  // The group stays the next build's application group, watched as such at every check: as an
  // additional group, every build that forged details named would add one for good.
  const std::string previous = shared_.storage->get_build_group(offered);
  if (!(group.empty() ? shared_.storage->remove_build_group(offered) : keys_->set_build_access_group(offered, group)))
    throw std::runtime_error("the access group of build " + offered + " could not be stored");
  if (!shared_.storage->save_next_depository(result.depository)) {
    // Refused details leave the build's group as it was.
    if (!(previous.empty() ? shared_.storage->remove_build_group(offered) : shared_.storage->set_build_group(offered, previous)))
      QORV_LOG_ERROR("The access group of build %s could not be put back", offered.c_str());
    throw std::runtime_error("the next build could not be stored");
  }
  _record_build_channel(offered, shared_.storage->get_channel_configuration().name());
  return true;
}

// ---- the channel the check asks on ----

update_check::Channel update_check::_channel_configuration() const {
  Channel channel = shared_.storage->get_channel_configuration();
  channel.clear_access_groups();
  for (const auto& uuid : keys_->get_access_groups()) channel.add_access_groups(uuid);
  return channel;
}

bool update_check::_set_channel(const Channel& channel) {
  if (!channel.name().empty() && !is_channel_name(channel.name())) {
    QORV_LOG_ERROR("Channel refused: its name (%zu bytes) is not 1 to %zu characters of a-z, 0-9 and _\n",
                   channel.name().size(), channel_name_max_bytes);
    return false;
  }
  Channel copy = channel;
  if (copy.pipeline_host().empty()) copy.set_pipeline_host(shared_.storage->get_channel_configuration().pipeline_host());
  keys_->set_additional_groups_uuids(std::vector<std::string>(copy.access_groups().begin(), copy.access_groups().end()));
  copy.clear_access_groups();
  return shared_.storage->set_channel_configuration(copy);
}

// ---- the announced keys taken ----

void update_check::_notify_protection_keys_used() {
  QORV_LOG_INFO("Received request to reset keys status...\n");
  if (keys_) shared_.move(road_event::keys_used);
  QORV_LOG_INFO("Keys status was reset.\n");
}

}  // namespace qorv::pipeline
