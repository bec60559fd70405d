// The depot road: depots from ABSENT to PRESENT: which are requested, their downloads (or the
// cache), the checks of a downloaded capsule, unpacking, promotion, readiness of the next build and
// the depots' states. Every operation here runs under the engine's writer lock unless it says
// otherwise.
#include "depot_road.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <istream>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine_state.h"
#include "feature_reader.h"
#include "filesystem/data_folder.h"
#include "filesystem/directory_iterator.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/open_files.h"
#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/iceberg_unpacker.h"
#include "pipeline/depot_file/depot_temporary_file.h"
#include "pipeline/validators/depot_validators.h"
#include "pipeline/download/capsule_download_group.h"
#include "pipeline/download/depot_download_job.h"
#include "pipeline/keymaster/keymaster.h"
#include "pipeline/periodic_update_timer.h"
#include "pipeline/pipeline_constants.h"
#include "pipeline/storage/pipeline_storage_tools.h"
#include "pipeline/download/pipeline_urls.h"
#include "pipeline/storage_error.h"
#include "qorv_downloader/DownloadResult.h"
#include "engine_relay.h"
#include "road_step.h"
#include "background_queue.h"
#include "key_refresh.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"

namespace qorv::pipeline {

using Status = qorv::protocol::updates::Status;
using Depot = qorv::protocol::updates::Depot;
namespace fs = qorv::filesystem;

namespace {

bool in_progress(Depot::State state) { return state >= Depot::REQUESTED && state <= Depot::VERIFIED; }

bool has_signatures(const Depot& depot) { return depot.has_signatures() && depot.signatures().signatures_size() > 0; }

std::string state_name(Depot::State state) { return Depot::State_Name(state); }

// Whether `context` (what a download was started for) still names the bytes `depot` records: its
// MAC, size, key, iv, cipher and signatures.
bool same_download(const Depot& depot, const Depot::DownloadContext& context) {
  return depot.mac() == context.mac() && depot.size() == context.size() && depot.key() == context.key() &&
         depot.iv() == context.iv() && depot.cipher_suite() == context.cipher_suite() &&
         depot.signatures().SerializeAsString() == context.signatures().SerializeAsString();
}

// The cached capsule copied into a new file of the temporaries.
depot_temporary_file copy_to_temporary(const std::shared_ptr<const depot_temporaries>& temporaries_, std::istream& in) {
  std::error_code ec;
  std::string name;
  auto created = temporaries_->create(name, ec);
  if (!created) throw std::runtime_error("cannot make a temporary file: " + ec.message());
  depot_temporary_file file(temporaries_, name);
  qorv::filesystem::c_stream out = std::move(created).into_stream("wb");
  std::vector<char> buffer(std::size_t{1} << 16);
  bool written = static_cast<bool>(out);
  while (written && in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    written = std::fwrite(buffer.data(), 1, got, out.get()) == got;
  }
  if (!out.close()) written = false;
  if (!written || in.bad()) {
    file.remove();
    throw std::runtime_error("cannot write " + file.display_path());
  }
  return file;
}

}  // namespace

depot_road::depot_road(engine_state& shared, feature_reader& features, key_refresh& refresh, background_queue& jobs,
                       const periodic_update_timer& timer, qorv::filesystem::path base_folder,
                       std::shared_ptr<const qorv::filesystem::folder_handle> data_folder,
                       std::shared_ptr<keymaster> keys, std::shared_ptr<qorv::downloader::Downloader> downloader)
    : shared_(shared),
      features_(features),
      refresh_(refresh),
      jobs_(jobs),
      timer_(timer),
      base_folder_(std::move(base_folder)),
      data_folder_(std::move(data_folder)),
      keys_(std::move(keys)),
      downloader_(std::move(downloader)),
      cache_(std::make_unique<simple_cache_manager>(data_folder_, base_folder_ / pipeline_constants::cache_folder)),
      uncached_depots_{pipeline_constants::uncached_depot} {
  shared_.set_step_end_hook([this] { return _settle_download(); });
}

depot_road::~depot_road() = default;

class depot_road::relay : public engine_relay<depot_sink> {
 public:
  // `temporaries`: the road's when the relay is made, handed to depot jobs without the engine's lock
  // (the capsule group asks for it while the road holds it).
  relay(const std::shared_ptr<engine_state>& state, depot_road& road, std::shared_ptr<const depot_temporaries> temporaries)
      : engine_relay(state), road_(road), temporaries_(std::move(temporaries)) {}

  void set_unpacking() override {
    write("set_unpacking", [](engine_state& state) {
      state.move(road_event::unpacking_began);
    });
  }
  void on_depot_downloaded(const DownloadContext& context, const depot_temporary_file& file) override {
    // The capsule's digest came with it (its MAC was checked on it): nothing reads it again here.
    step("on_depot_downloaded", [&](engine_state&) { road_._process_depot(context, file); });
  }
  void remove_from_cache(const std::string& mac) override {
    write("remove_from_cache", [&](engine_state&) { road_._remove_from_cache(mac); });
  }
  void set_progress(std::int32_t type, float percent, float rate, std::uint64_t done, std::uint64_t total) override {
    write("set_progress", [&](engine_state& state) { state.set_progress(type, percent, rate, done, total); });
  }
  void set_retry_countdown(std::int32_t code, std::uint32_t seconds_left) override {
    write("set_retry_countdown", [&](engine_state& state) { state.set_retry_countdown(code, seconds_left); });
  }
  bool set_depot_state(const DownloadContext& context, DepotState from, DepotState to) override {
    bool moved = false;
    step("set_depot_state",
         [&](engine_state&) { moved = road_._set_depot_state(context.build_id(), context.depot_name(), from, to); });
    return moved;
  }
  std::shared_ptr<const depot_temporaries> temporaries() override { return temporaries_; }

 private:
  depot_road& road_;  // the relay holds the engine, its owner, while it reports
  const std::shared_ptr<const depot_temporaries> temporaries_;
};

// A proof download's reports: its capsule goes to the road (a proof, or the road's own if the road
// has the depot on its way since); its end without one is the proof's to try again. It moves no
// depot's record, shows no progress and sets no error of the road: the road did not ask for it.
class depot_road::proof_relay : public engine_relay<depot_sink> {
 public:
  proof_relay(const std::shared_ptr<engine_state>& state, depot_road& road, std::shared_ptr<const depot_temporaries> temporaries)
      : engine_relay(state), road_(road), temporaries_(std::move(temporaries)) {}

  void set_error(std::int32_t /*code*/, const std::string& message) override {
    step("proof_failed", [&](engine_state&) { road_._proof_download_failed(*this, message); });
  }
  void set_unpacking() override {}
  void on_depot_downloaded(const DownloadContext& context, const depot_temporary_file& file) override {
    step("on_depot_downloaded", [&](engine_state&) { road_._process_depot(context, file); });
  }
  void remove_from_cache(const std::string& mac) override {
    write("remove_from_cache", [&](engine_state&) { road_._remove_from_cache(mac); });
  }
  void set_progress(std::int32_t, float, float, std::uint64_t, std::uint64_t) override {}
  void set_retry_countdown(std::int32_t, std::uint32_t) override {}
  bool set_depot_state(const DownloadContext& /*context*/, DepotState from, DepotState to) override {
    // Back to REQUESTED from DOWNLOADING is a job's end without a capsule (a cancel says nothing
    // more); every other move is one of its forms.
    if (from == Depot::DOWNLOADING && to == Depot::REQUESTED)
      step("proof_failed", [&](engine_state&) { road_._proof_download_failed(*this, "the download ended"); });
    return false;
  }
  std::shared_ptr<const depot_temporaries> temporaries() override { return temporaries_; }

 private:
  depot_road& road_;
  const std::shared_ptr<const depot_temporaries> temporaries_;
};

void depot_road::_make_capsule_group() {
  if (capsule_group_) return;
  // The group and its relay are made together and go together at a stop: a group made after a
  // stop never reports through the relay that stop retired.
  relay_ = std::make_shared<relay>(shared_.share(), *this, _temporaries());
  capsule_group_ = std::make_shared<capsule_download_group>(downloader_, relay_);
}

void depot_road::_stop() {
  running_ = false;
  if (capsule_group_) capsule_group_->cancel();
  capsule_group_.reset();
  if (relay_) relay_->retire();
  relay_.reset();
  for (const auto& [depot, proof] : proofs_under_way_) proof.group->cancel();
  while (!proofs_under_way_.empty()) _end_proof_download(proofs_under_way_.begin());
  proof_failures_.clear();
  proof_retries_.clear();
  ++proof_round_;
}

void depot_road::_remove_from_cache(const std::string& mac) { cache_->remove(mac); }

// ---- the depots' folder and states ----

std::shared_ptr<const depot_temporaries> depot_road::_temporaries() {
  if (temporaries_) return temporaries_;
  std::error_code ec;
  temporaries_ = depot_temporaries::open(data_folder_, base_folder_, ec);
  if (!temporaries_)
    QORV_LOG_ERROR("Cannot open the folder for depot downloads in %s: %s\n", base_folder_.string().c_str(),
                   ec.message().c_str());
  return temporaries_;
}

bool depot_road::_set_depot_state(const std::string& build_id, const std::string& depot_name, DepotState from,
                                     DepotState to) {
  QORV_LOG_DEBUG("Setting %s from state %d to state %d.\n", depot_name.c_str(), static_cast<int>(from),
                 static_cast<int>(to));
  try {
    if (!shared_.storage->set_depot_state(build_id, depot_name, from, to)) return false;
    const DepotInfo info = shared_.storage->get_depot_info(build_id, depot_name, to == Depot::PRESENT);
    if (from != to && to == Depot::PRESENT) _on_depot_present(depot_name);
    shared_.notify_depot_info(info);
    return true;
  } catch (const pipeline_file_storage_exception& e) {
    // An unknown build or depot changed nothing.
    QORV_LOG_ERROR("exception caugh in pipeline %s", e.what());
    return false;
  }
}

// ---- requests ----

void depot_road::_announce_update_available() {
  shared_.move(road_event::build_announced);
  if (timer_.get_periodic_check().download_automatically()) {
    _propagate_current_depots_to_next();
    _process_depository_requests(Depot::NEXT);
  }
}

depot_road::State depot_road::_download_updates(bool enabled) {
  if (!enabled) {
    QORV_LOG_DEBUG("download updates failed as update is disabled\n");
    return shared_.state();
  }
  const auto info = shared_.storage->get_depository_info(Depot::NEXT);
  QORV_LOG_INFO("Attempting to download of build id '%s' version '%s' branch '%s'", info.build_id().c_str(),
                info.version().c_str(), info.branch().c_str());
  if (shared_.state() == Status::UPDATE_AVAILABLE) {
    _propagate_current_depots_to_next();
    _process_depository_requests(Depot::NEXT);
  }
  return shared_.state();
}

void depot_road::_propagate_current_depots_to_next() {
  QORV_LOG_INFO("Propagating depot state to next...");
  const std::string current = shared_.storage->get_build_id(Depot::CURRENT);
  if (current.empty()) return;
  const std::string next = shared_.storage->get_build_id(Depot::NEXT);
  const DepotList installed = shared_.storage->get_depots_info(current, false);
  for (const auto& info : installed.depot()) {
    if (info.state() != Depot::REQUESTED && info.state() != Depot::PRESENT) continue;
    QORV_LOG_DEBUG("  Setting %s to REQUESTED.\n", info.name().c_str());
    try {
      const auto state = shared_.storage->get_depot_state(next, info.name());
      if (state == Depot::ABSENT)
        _set_depot_state(next, info.name(), Depot::ABSENT, Depot::REQUESTED);
      else
        QORV_LOG_DEBUG("    next depot not set to requested: %s\n", state != 0 ? "not absent" : "not found");
    } catch (const pipeline_file_storage_exception& e) {
      QORV_LOG_DEBUG("    next depot not set to requested: %s", e.what());
    }
  }
}

void depot_road::_process_depository_requests(Usage usage) {
  const std::string build = shared_.storage->get_build_id(usage);
  if (build.empty()) return;
  if (usage == Depot::NEXT && _drop_next_build_if_stale()) return;
  for (const auto& depot : shared_.storage->get_depots_by_state(build, Depot::ABSENT)) {
    if (!depot.required()) continue;
    QORV_LOG_DEBUG("Setting depot %s to requested, since it is required.\n", depot.name().c_str());
    _set_depot_state(build, depot.name(), Depot::ABSENT, Depot::REQUESTED);
  }
  const auto requested = _set_dependent_depots_as_requested(usage);
  if (build != shared_.storage->get_build_id(Depot::CURRENT) && requested != 0) shared_.move(road_event::download_began);
  _process_capsule_download(usage);
  if (shared_.would_move(road_event::available_complete)) {
    QORV_LOG_INFO("The update is available...Check whether its ready");
    if (!_has_depots_in_progress() && _is_next_build_ready()) _set_update_ready(road_event::available_complete);
  }
}

std::int32_t depot_road::_set_dependent_depots_as_requested(Usage usage) {
  const std::string build = shared_.storage->get_build_id(usage);
  std::int32_t count = 0;
  bool changed = true;
  while (changed) {
    changed = false;
    count = 0;
    QORV_LOG_DEBUG("Checking all dependencies...");
    for (const auto& depot : shared_.storage->get_depots_by_state(build, Depot::REQUESTED)) {
      ++count;
      QORV_LOG_DEBUG(" checking depot %s...", depot.name().c_str());
      for (const auto& dependency : depot.depends_on()) {
        QORV_LOG_DEBUG("   depends on %s", dependency.c_str());
        try {
          if (shared_.storage->get_depot_state(build, dependency) == Depot::ABSENT &&
              _set_depot_state(build, dependency, Depot::ABSENT, Depot::REQUESTED)) {
            QORV_LOG_DEBUG("  -> requesting %s", dependency.c_str());
            changed = true;
          }
        } catch (const pipeline_file_storage_exception& e) {
          QORV_LOG_WARN("Depot %s depends on an unknown depot: %s", depot.name().c_str(), e.what());
        }
      }
    }
  }
  QORV_LOG_DEBUG("Done checking dependencies...\n");
  return count;
}

depot_road::DownloadContext depot_road::_prepare_download_context(const Depot& depot, Usage usage) {
  QORV_LOG_DEBUG("Preparing download context for depot %s state : %s size : %d", depot.name().c_str(),
                 state_name(depot.state()).c_str(), static_cast<int>(depot.size()));
  DownloadContext context;
  context.set_build_id(shared_.storage->get_build_id(usage));
  context.set_depot_name(depot.name());
  context.set_cipher_suite(depot.cipher_suite());
  context.set_key(depot.key());
  context.set_iv(depot.iv());
  context.set_mac(depot.mac());
  context.set_size(depot.size());
  context.set_url(make_depot_url(shared_.storage->get_channel_configuration(), shared_.configuration->product_id, depot));
  context.set_usage(usage);
  *context.mutable_signatures() = depot.signatures();
  // The file the depot is checked and unpacked from comes later: the cache's copy or the download,
  // each made by its user in the private temporaries folder.
  return context;
}

void depot_road::_process_capsule_download(Usage usage) {
  _make_capsule_group();
  const std::string build = shared_.storage->get_build_id(usage);
  if (build.empty()) return;
  const auto requested = shared_.storage->get_depots_by_state(build, Depot::REQUESTED);
  QORV_LOG_INFO("%d depots requested", static_cast<int>(requested.size()));
  // Checked before any depot is queued: a build that is dropped leaves no download behind.
  if (usage == Depot::NEXT && _drop_next_build_if_stale()) return;
  for (const auto& depot : requested) {
    DownloadContext context = _prepare_download_context(depot, usage);
    // A depot that cannot be checked, or whose address was refused, is never fetched; the
    // others go on.
    if (!has_signatures(depot)) {
      QORV_LOG_ERROR("Missing Signature for depot '%s'\n", depot.name().c_str());
      _fail_depot(context, pipeline_constants::error_missing_signature,
                  utils::string::format("Missing Signature for depot '%s'", depot.name().c_str()));
      continue;
    }
    if (context.url().empty() && usage == Depot::CURRENT) {
      // No details name the installed build's depots again: once the pipeline host moved, they
      // are fetched at the same path on the current host (and checked by MAC and signature as
      // ever). A next build is dropped instead and taken again from the new details.
      Depot moved = depot;
      moved.set_url(url_path(depot.url()));
      if (!moved.url().empty())
        context.set_url(make_depot_url(shared_.storage->get_channel_configuration(), shared_.configuration->product_id, moved));
    }
    if (context.url().empty()) {
      _fail_depot(context, pipeline_constants::error_invalid_depot_address,
                  utils::string::format("No valid address for depot '%s'", depot.name().c_str()));
      continue;
    }
    if (auto cached = cache_->find(depot.mac())) {
      QORV_LOG_INFO("We have a valid cache entry for %s\n", depot.name().c_str());
      const auto temps = _temporaries();
      depot_temporary_file copy;
      bool served = true;
      try {
        if (!temps) throw std::runtime_error("no private folder for the cached copy");
        copy = copy_to_temporary(temps, *cached);
        cached.reset();
        // An entry is never dropped for a signature that fails (the details may lie), so one
        // spoilt on disk is told by its own name.
        try {
          depot_validators::check_mac(context, copy.digest(), {});
        } catch (const std::exception& e) {
          QORV_LOG_WARN("Cache entry for %s is damaged, it is downloaded again: %s\n", depot.name().c_str(), e.what());
          served = false;
          cache_->remove(depot.mac());
        }
        if (served) _process_depot(context, copy);
      } catch (const capsule_exception&) {
        QORV_LOG_INFO("Removing cache entry for %s since we had an issue.\n", depot.name().c_str());
        served = false;
        cached.reset();
        cache_->remove(depot.mac());
      } catch (const std::exception& e) {
        // Downloaded instead (a full disk or a missing folder then ends that download in an
        // error): a depot left requested with no job would hold the road for good.
        QORV_LOG_ERROR("Failed to use cache entry for %s (temp file was %s): %s\n", depot.name().c_str(),
                       copy.display_path().c_str(), e.what());
        served = false;
      }
      copy.remove();
      if (served) continue;
    }
    // Only a private folder is written to: without one the depot waits and the road ends, saying
    // why, here (the capsule group would say it through our relay, which cannot be called while
    // this step holds the engine's lock).
    if (!relay_->temporaries()) {
      QORV_LOG_ERROR("No private folder to download depot '%s' to\n", depot.name().c_str());
      shared_.set_error(qorv::downloader::WriteError, depot_download_job::failure_text(qorv::downloader::WriteError));
      continue;
    }
    QORV_LOG_INFO("Starting download of %s...\n", depot.name().c_str());
    if (!_set_depot_state(build, depot.name(), Depot::REQUESTED, Depot::DOWNLOADING)) continue;
    std::unique_ptr<patch_source> source;
    if (shared_.configuration->xdelta_enabled) {
      try {
        const Depot old = shared_.storage->get_depot(shared_.storage->get_build_id(Depot::CURRENT), depot.name());
        if (auto stream = cache_->find(old.mac())) {
          source = std::make_unique<patch_source>();
          source->stream = std::move(stream);
          source->depot = old;
        }
      } catch (const pipeline_file_storage_exception&) {
        QORV_LOG_INFO("No previous depot found for %s", depot.name().c_str());
      } catch (const std::exception& e) {
        QORV_LOG_ERROR("Failed to use cache entry for %s: %s\n", depot.name().c_str(), e.what());
        source.reset();
      }
    }
    if (source)
      capsule_group_->download_differential_depot_async(context, std::move(source));
    else
      capsule_group_->download_compressed_depot_async(context, 1);
  }
  if (capsule_group_->count_depot_jobs() > 0) {
    try {
      capsule_group_->start_capsule_download();
    } catch (const std::exception& e) {
      // The downloader refused the jobs; their depots are requested again at the next start.
      shared_.set_error(qorv::downloader::GenericFailure, utils::string::format("Failed to start the depot downloads: %s", e.what()));
    }
  }
}

bool depot_road::_drop_next_build_if_stale() {
  const std::string build = shared_.storage->get_build_id(Depot::NEXT);
  if (build.empty()) return false;
  const Channel channel = shared_.storage->get_channel_configuration();
  std::string stale;
  for (const auto& depot : shared_.storage->get_depots(build)) {
    if (make_depot_url(channel, shared_.configuration->product_id, depot).empty()) {
      stale = depot.name();
      break;
    }
  }
  if (stale.empty()) return false;
  QORV_LOG_WARN("Next build %s names depot '%s' at an address no longer fetched from; it is dropped", build.c_str(),
                stale.c_str());
  if (!shared_.storage->save_next_depository(Depository())) {
    shared_.set_error(pipeline_constants::error_invalid_depot_address,
               utils::string::format("No valid address for depot '%s'", stale.c_str()));
    return true;
  }
  shared_.report_error("pipeline", utils::string::format("Next build %s dropped: no valid address for depot '%s'",
                                                  build.c_str(), stale.c_str()));
  shared_.move(road_event::next_dropped,
                utils::string::format("The next build (%s) is no longer offered at its address; the next check "
                                      "fetches it again.",
                                      build.c_str()));
  return true;
}

// ---- a downloaded capsule ----

namespace {

// A capsule's key is missing while key documents are still on their way: the depot waits for them.
struct key_awaited : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool key_now_held(pipeline_storage& storage, const std::string& name) {
  if (name.empty()) return false;
  try {
    storage.get_key(name);
    return true;
  } catch (const key_not_found&) {
    return false;
  }
}

}  // namespace

bool depot_road::_key_documents_on_their_way() {
  // A refresh of missing keys posted at the start has asked for nothing yet: its documents count
  // from then, and its end asks for the retry.
  return keys_ && (keys_->key_documents_under_way() || refresh_._key_refresh_pending());
}

void depot_road::_await_key_documents(const std::string& build_id, const std::string& depot_name) {
  depots_awaiting_keys_.emplace(build_id, depot_name);
  // The last document may have come between the unpack's look-up and here: its report found no
  // depot waiting, so the retry is asked for now.
  if (!_key_documents_on_their_way())
    jobs_.post(0, [this](bool cancelled) {
      if (cancelled) return;
      road_step step(shared_);
      _retry_depots_awaiting_keys();
    });
}

void depot_road::_retry_depots_awaiting_keys() {
  if (!running_ || depots_awaiting_keys_.empty() || _key_documents_on_their_way()) return;
  const auto waiting = std::exchange(depots_awaiting_keys_, {});
  for (const auto& [build, name] : waiting) {
    for (Usage usage : {Depot::CURRENT, Depot::NEXT}) {
      if (shared_.storage->get_build_id(usage) != build) continue;
      QORV_LOG_INFO("Depot %s of build %s is unpacked again with the key documents that came", name.c_str(),
                    build.c_str());
      try {
        if (_set_depot_state(build, name, Depot::VERIFIED, Depot::REQUESTED)) _process_depository_requests(usage);
      } catch (const pipeline_file_storage_exception& e) {
        QORV_LOG_WARN("Depot awaiting its key is no longer known: %s", e.what());
      }
    }
  }
}

void depot_road::_prove_recovered_keys() {
  if (!keys_ || !running_) return;
  // Kept on disk until a signed capsule opens or refuses each: a proof that a stop or a failed
  // download cuts short is tried again at the next start or document, never dropped.
  std::set<std::string> unproven = shared_.storage->get_unproven_keys();
  const std::set<std::string> taken = keys_->take_recovered_keys();
  unproven.insert(taken.begin(), taken.end());
  std::set<std::string> waiting;  // named by a depot, neither opened nor refused yet
  std::set<std::string> judged;
  for (Usage usage : {Depot::CURRENT, Depot::NEXT}) {
    const std::string build = shared_.storage->get_build_id(usage);
    if (build.empty()) continue;
    for (const auto& depot : shared_.storage->get_depots(build)) {
      const std::string name = shared_.storage->get_capsule_key(build, depot.name());
      if (name.empty() || !unproven.count(name) || judged.count(name)) continue;
      const proof tried = _open_cached_capsule(build, depot, name);
      if (tried == proof::unknown) {
        // No signed copy here: an installed depot in place is fetched again for the proof, or a
        // forged key after a lost store would stand until its build's capsule next came.
        if (usage == Depot::CURRENT && depot.state() == Depot::PRESENT) _fetch_for_proof(build, depot, name);
        waiting.insert(name);
        continue;
      }
      judged.insert(name);
      _judge_proof(tried, build, depot.name(), name);
    }
  }
  // A name no depot's capsule names has nothing to be proved on; one the store no longer holds
  // has nothing left to prove.
  std::set<std::string> ended;
  for (const auto& name : unproven)
    if (!waiting.count(name) || judged.count(name) || !key_now_held(*shared_.storage, name)) ended.insert(name);
  if (!shared_.storage->remove_unproven_keys(ended))
    QORV_LOG_WARN("The keys judged are still kept as keys to prove: the next start tries them again");
}

void depot_road::_proof_ended(const std::string& name) {
  if (!shared_.storage->remove_unproven_keys({name}))
    QORV_LOG_WARN("The key '%s' was judged, but is still kept as one to prove", name.c_str());
}

void depot_road::_judge_proof(proof tried, const std::string& build, const std::string& depot, const std::string& name) {
  if (tried != proof::refused) return;
  QORV_LOG_WARN("Depot %s of build %s does not open with the key '%s' a document brought: the keys are fetched again",
                depot.c_str(), build.c_str(), name.c_str());
  shared_.report_error("capsule_exception", utils::string::format("Key %s does not open the signed capsule of depot %s",
                                                                  name.c_str(), depot.c_str()));
  keys_->forget_key(name);
}

void depot_road::_fetch_for_proof(const std::string& build, const Depot& depot, const std::string& name) {
  const depot_key key(build, depot.name());
  if (proofs_under_way_.count(key) || proof_retries_.count(key)) return;
  if (proof_failures_[key] > proof_retry_ticks.size()) return;
  // Only what the cache can hold proves anything later.
  if (uncached_depots_.count(depot.name()) || !has_signatures(depot)) return;
  DownloadContext context = _prepare_download_context(depot, Depot::CURRENT);
  if (context.url().empty()) return;
  const auto temps = _temporaries();
  if (!temps) return;
  QORV_LOG_INFO("Depot %s of build %s is downloaded again to prove the key '%s'\n", depot.name().c_str(), build.c_str(),
                name.c_str());
  proof_download proof{name, std::make_shared<proof_relay>(shared_.share(), *this, temps), nullptr};
  proof.group = std::make_shared<capsule_download_group>(downloader_, proof.relay);
  // Its reports wait for the lock held here, so the download is known before any of them.
  const auto under_way = proofs_under_way_.emplace(key, std::move(proof)).first;
  try {
    under_way->second.group->download_compressed_depot_async(context, depot_download_job::compression_lzma);
    under_way->second.group->start_capsule_download();
  } catch (const std::exception& e) {
    _end_proof_download(under_way);
    _retry_proof_later(key, name, e.what());
  }
}

void depot_road::_end_proof_download(std::map<depot_key, proof_download>::iterator proof) {
  // Its job has ended (a stop cancels the group first): what it may still report changes nothing.
  proof->second.relay->retire();
  proofs_under_way_.erase(proof);
}

void depot_road::_proof_download_failed(const proof_relay& from, const std::string& why) {
  const auto found = std::find_if(proofs_under_way_.begin(), proofs_under_way_.end(),
                                  [&](const auto& proof) { return proof.second.relay.get() == &from; });
  if (found == proofs_under_way_.end()) return;
  const depot_key key = found->first;
  const std::string name = found->second.key_name;
  _end_proof_download(found);
  _retry_proof_later(key, name, why);
}

void depot_road::_retry_proof_later(const depot_key& depot, const std::string& name, const std::string& why) {
  const std::size_t failed = ++proof_failures_[depot];
  if (failed > proof_retry_ticks.size()) {
    QORV_LOG_WARN("Depot %s of build %s proves no key '%s' (%s): the next start tries again", depot.second.c_str(),
                  depot.first.c_str(), name.c_str(), why.c_str());
    return;
  }
  const std::int64_t wait = proof_retry_ticks[failed - 1] * shared_.configuration->downloads.retry_tick_ms;
  QORV_LOG_WARN("Depot %s of build %s proves no key '%s' (%s): downloaded again in %lld ms", depot.second.c_str(),
                depot.first.c_str(), name.c_str(), why.c_str(), static_cast<long long>(wait));
  const bool posted = jobs_.post(wait, [this, depot, round = proof_round_](bool cancelled) {
    if (cancelled) return;
    road_step step(shared_);
    if (round != proof_round_) return;
    proof_retries_.erase(depot);
    _prove_recovered_keys();
  });
  if (posted) proof_retries_.insert(depot);
}

bool depot_road::_take_proof_download(const DownloadContext& context, const depot_temporary_file& file) {
  const auto found = proofs_under_way_.find({context.build_id(), context.depot_name()});
  if (found == proofs_under_way_.end()) return false;
  const depot_key key = found->first;
  const std::string name = found->second.key_name;
  _end_proof_download(found);
  Depot depot;
  try {
    depot = shared_.storage->get_depot(context.build_id(), context.depot_name());
  } catch (const pipeline_file_storage_exception&) {
    return false;  // the road's own step drops a download of a depot no longer known, with its file
  }
  // A depot the road has on its way since is the road's again.
  if (depot.state() != Depot::PRESENT) return false;
  proof tried = proof::unknown;
  std::string why = "its download is not the installed depot's";
  if (same_download(depot, context)) {
    try {
      depot_validators::check_signature(shared_.configuration, context, {}, file.digest());
      if (!cache_->add_file(context.mac(), *file.folder()->folder(), file.name()))
        QORV_LOG_WARN("Depot %s was not added to the cache", context.depot_name().c_str());
      tried = _open_cached_capsule(context.build_id(), depot, name);
      why = "its capsule was not read";
      _judge_proof(tried, context.build_id(), context.depot_name(), name);
      if (tried != proof::unknown) _proof_ended(name);
    } catch (const std::exception& e) {
      QORV_LOG_WARN("The download of depot %s proves no key: %s", context.depot_name().c_str(), e.what());
      why = e.what();
    }
  }
  file.remove();
  if (tried == proof::unknown) _retry_proof_later(key, name, why);
  return true;
}

depot_road::proof depot_road::_open_cached_capsule(const std::string& build, const Depot& depot,
                                                   const std::string& name) {
  auto cached = cache_->find(depot.mac());
  const auto temps = _temporaries();
  if (!cached || !temps) return proof::unknown;
  depot_temporary_file copy;
  proof result = proof::unknown;
  try {
    copy = copy_to_temporary(temps, *cached);
    cached.reset();
    const DownloadContext context =
        _prepare_download_context(depot, build == shared_.storage->get_build_id(Depot::CURRENT) ? Depot::CURRENT : Depot::NEXT);
    // The copy read is the copy checked: only the publisher's signed bytes of this depot prove a
    // key (a spoilt or foreign entry fails the signatures the record names).
    depot_validators::check_signature(shared_.configuration, context, {}, copy.digest());
    std::error_code opened;
    auto capsule = copy.open(opened);
    if (!capsule) throw io_exception("Failed to open file: " + opened.message());
    iceberg_unpacker unpacker(std::move(capsule), shared_.storage);
    try {
      unpacker.read_index();
      if (unpacker.key_name() == name) result = proof::opened;
    } catch (const key_not_found&) {
    } catch (const std::exception& e) {
      if (unpacker.key_name() == name && iceberg_unpacker::is_key_failure(e)) result = proof::refused;
    }
  } catch (const std::exception& e) {
    QORV_LOG_WARN("The cached capsule of depot %s proves no key: %s\n", depot.name().c_str(), e.what());
  }
  copy.remove();
  return result;
}

void depot_road::_process_depot(DownloadContext context, const depot_temporary_file& file) {
  const std::string& build = context.build_id();
  const std::string& name = context.depot_name();
  if (_take_proof_download(context, file)) return;
  try {
    // A download for details since replaced (a later check took other bytes for this build's
    // depot under the same id) is not this depot's: it goes, and the record's own stays or comes.
    if (!same_download(shared_.storage->get_depot(build, name), context)) {
      QORV_LOG_WARN("Downloaded depot '%s' of build %s was named otherwise since: it is dropped", name.c_str(),
                    build.c_str());
      file.remove();
      return;
    }
    const auto state = shared_.storage->get_depot_state(build, name);
    if (!_set_depot_state(build, name, state, Depot::VERIFYING)) return;
  } catch (const pipeline_file_storage_exception& e) {
    // A build or depot the later details no longer name: its file is nobody's either.
    QORV_LOG_WARN("Downloaded depot '%s' is no longer known: %s", name.c_str(), e.what());
    file.remove();
    return;
  }
  // The signature is checked on the digest the MAC was checked on.
  if (!_verify_depot(context, file)) return;
  if (!uncached_depots_.count(name) && !cache_->add_file(context.mac(), *file.folder()->folder(), file.name()))
    QORV_LOG_WARN("Depot %s was not added to the cache", name.c_str());
  try {
    if (_unpack_depot(context, file)) _update_depot_to_present(context);
  } catch (const key_awaited& e) {
    QORV_LOG_INFO("Depot %s waits for the key documents under way: %s", name.c_str(), e.what());
    _await_key_documents(build, name);
  } catch (const std::exception& e) {
    // An update with a depot that cannot be put in place is not ready: its depot is INVALID (the
    // next start makes it ABSENT again). A depot of the installed build may be asked for again
    // (its key may come later). Either way the error stays until the next check; the verified
    // capsule stays in the cache.
    const bool next = build == shared_.storage->get_build_id(Depot::NEXT);
    QORV_LOG_INFO("Marking depot %s as %s, it could not be unpacked\n", name.c_str(), next ? "INVALID" : "ABSENT");
    try {
      _set_depot_state(build, name, shared_.storage->get_depot_state(build, name), next ? Depot::INVALID : Depot::ABSENT);
    } catch (const pipeline_file_storage_exception& gone) {
      QORV_LOG_WARN("Failed depot is no longer known: %s", gone.what());
    }
    // The file layer's message names the step; its code says why (a full disk, no inodes left).
    std::string why = e.what();
    if (const auto* failed = dynamic_cast<const fs::filesystem_error*>(&e); failed && failed->code())
      why += ": " + failed->code().message();
    shared_.set_error(pipeline_constants::error_depot_unpack,
               utils::string::format("Failed to unpack depot '%s': %s", name.c_str(), why.c_str()));
    _check_update_ready();
  }
}

void depot_road::_fail_depot(const DownloadContext& context, std::int32_t code, const std::string& message,
                                const depot_temporary_file& file) {
  try {
    const auto state = shared_.storage->get_depot_state(context.build_id(), context.depot_name());
    _set_depot_state(context.build_id(), context.depot_name(), state, Depot::INVALID);
  } catch (const pipeline_file_storage_exception& e) {
    QORV_LOG_WARN("Failed depot is no longer known: %s", e.what());
  }
  // Only this attempt's own copy goes: a cache entry is added only once it has verified, so the
  // entry under this MAC (perhaps the installed depot, the base of its deltas) stays whatever
  // details named it with a signature that fails.
  file.remove();
  shared_.set_error(code, message);
}

bool depot_road::_verify_depot(const DownloadContext& context, const depot_temporary_file& file) {
  const std::string& name = context.depot_name();
  if (!context.has_signatures() || context.signatures().signatures_size() == 0) {
    QORV_LOG_ERROR("Signature not found for %s", name.c_str());
    _fail_depot(context, pipeline_constants::error_missing_signature,
                utils::string::format("Missing Signature for depot '%s'", name.c_str()), file);
    return false;
  }
  const auto state = shared_.storage->get_depot_state(context.build_id(), name);
  try {
    auto handler = shared_.reporting_handler();
    depot_validators::check_signature(shared_.configuration, context,
                                      [handler](const std::string& tag, const std::string& message) {
                                        if (handler) handler->report_error(tag, message);
                                      },
                                      file.digest());
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Invalid signature for depot '%s' (%s)", name.c_str(), e.what());
    _fail_depot(context, pipeline_constants::error_invalid_signature,
                utils::string::format("Invalid signature for depot '%s'", name.c_str()), file);
    return false;
  }
  QORV_LOG_DEBUG("Setting %s to state VERIFIED.", name.c_str());
  return _set_depot_state(context.build_id(), name, state, Depot::VERIFIED);
}

bool depot_road::_unpack_depot(DownloadContext& context, const depot_temporary_file& file) {
  const fs::path folder = base_folder_ / pipeline_constants::depots_folder / context.build_id() / context.depot_name();
  context.set_local_folder(folder.string());
  context.clear_files();
  // <data>\depots\<build>\<depot>, each folder made or opened inside the one above it, starting
  // from the data folder the process opened at its start: whatever stands at a name is never followed.
  std::error_code ec;
  bool made = false;
  const fs::folder_handle depots =
      data_folder_ ? data_folder_->create_folder(pipeline_constants::depots_folder, fs::kDataFolderPerms, made, ec)
                  : fs::folder_handle();
  const fs::folder_handle build =
      depots ? depots.create_folder(context.build_id(), fs::kDataFolderPerms, made, ec) : fs::folder_handle();
  if (build) build.remove_all(context.depot_name(), ec);
  if (!build || ec) {
    const std::string why = ec.message();
    shared_.report_error("filesystem_exception",
                  utils::string::format("Unpack Capsule: Deleting local folder %s failed with exception : %s!",
                                        folder.string().c_str(), why.c_str()));
    throw fs::filesystem_error("Unpack Capsule: cannot prepare the depot folder", folder, ec);
  }
  auto drop_folder = [&] {
    std::error_code dropped;
    build.remove_all(context.depot_name(), dropped);
  };
  std::unique_ptr<iceberg_unpacker> unpacker;
  try {
    const fs::folder_handle depot = build.create_folder(context.depot_name(), fs::kDataFolderPerms, made, ec);
    if (!depot) throw fs::filesystem_error("Unpack Capsule: cannot make the depot folder", folder, ec);
    std::error_code opened;
    auto capsule = file.open(opened);
    if (!capsule) throw io_exception("Failed to open file: " + opened.message());
    unpacker = std::make_unique<iceberg_unpacker>(std::move(capsule), shared_.storage);
    for (const auto& entry : unpacker->unpack_capsule(depot)) context.add_files(entry.name);
    // Recorded before the depot's files: a key a record names stays in the store at its bound.
    if (!unpacker->key_name().empty() &&
        !shared_.storage->set_capsule_key(context.build_id(), context.depot_name(), unpacker->key_name()))
      QORV_LOG_WARN("The key of depot %s's capsule could not be recorded\n", context.depot_name().c_str());
  } catch (const key_not_found& e) {
    drop_folder();
    // Key documents of this road still on their way may bring it: nothing is forgotten before they
    // are in, or the honest key they bring would be forgotten with the stamps that let it in.
    // One that came since the look-up is in already.
    if (_key_documents_on_their_way() || (keys_ && unpacker && key_now_held(*shared_.storage, unpacker->wanted_key())))
      throw key_awaited(e.what());
    // A key the store lacks may be in its build's group's document, not asked since this start (a
    // cached depot unpacked at the start, before any check): asked once before the depot fails.
    if (keys_ && unpacker && !unpacker->wanted_key().empty() && keys_asked_for_.insert(unpacker->wanted_key()).second &&
        refresh_._refresh_build_keys(context.build_id()))
      throw key_awaited(e.what());
    shared_.report_error("key_not_found_exception", utils::string::format("No key to unpack capsule %s : %s",
                                                                   context.depot_name().c_str(), e.what()));
    // A name the store holds no key for may still be pinned by a digest (a store that could not be
    // read left it) or by stamps that call its group up to date: both go, so that the next check
    // fetches every group and takes the publisher's key.
    if (keys_ && unpacker && !unpacker->wanted_key().empty()) {
      QORV_LOG_WARN("Depot %s names key '%s', which the store does not hold: the keys are fetched again",
                    context.depot_name().c_str(), unpacker->wanted_key().c_str());
      keys_->forget_key(unpacker->wanted_key());
    }
    throw;
  } catch (const std::exception& e) {
    drop_folder();
    // The capsule is signed: when it does not open with the key it names, that key is not the
    // publisher's (key documents are not signed, and a key once known keeps its bytes). That key
    // goes and every group's keys are fetched again, so the next honest document puts it right;
    // the other keys stay, or a forged name could cost the installed build the keys it needs. A
    // failure that is not the key's (a full disk, a read error, a folder that cannot be made)
    // leaves the key and its stamps.
    const bool key_failed = unpacker && !unpacker->key_name().empty() && iceberg_unpacker::is_key_failure(e);
    if (dynamic_cast<const capsule_exception*>(&e))
      shared_.report_error("capsule_exception", utils::string::format("Something went wrong while unpacking depot %s : %s",
                                                               context.depot_name().c_str(), e.what()));
    if (key_failed && keys_) {
      QORV_LOG_WARN("Depot %s does not open with key '%s': the keys are fetched again", context.depot_name().c_str(),
                    unpacker->key_name().c_str());
      keys_->forget_key(unpacker->key_name());
    }
    throw;
  }
  return true;
}

void depot_road::_update_depot_to_present(const DownloadContext& context) {
  const std::string& build = context.build_id();
  try {
    if (!shared_.storage->update_depot(context)) return;
    auto verified = shared_.storage->get_depots_by_state(build, Depot::VERIFIED);
    QORV_LOG_DEBUG("%d depots verified", static_cast<int>(verified.size()));
    for (std::size_t i = 0; i < verified.size(); ++i) {
      auto& depot = verified[i];
      if (depot.state() != Depot::VERIFIED) continue;
      QORV_LOG_DEBUG(" Are all dependencies for %s satisfied?\n", depot.name().c_str());
      bool all = true;
      for (const auto& dependency : depot.depends_on()) {
        if (shared_.storage->get_depot_state(build, dependency) != Depot::PRESENT) {
          QORV_LOG_DEBUG("  Depot %s is not present yet...\n", dependency.c_str());
          all = false;
        }
      }
      if (!all) {
        QORV_LOG_DEBUG(" NO. waiting for other depots to arrive...\n");
        continue;
      }
      QORV_LOG_DEBUG(" YES. -> Announcing arrival of depot %s\n", depot.name().c_str());
      if (_set_depot_state(build, depot.name(), Depot::VERIFIED, Depot::PRESENT)) {
        depot.set_state(Depot::PRESENT);
        i = static_cast<std::size_t>(-1);  // dependants of this one may be promoted now
      }
    }
    if (build == shared_.storage->get_build_id(Depot::NEXT)) _check_update_ready();
  } catch (const pipeline_file_storage_exception& e) {
    // A record that names what it does not hold (a dependency on no depot of the build, kept from
    // before such details were refused): the depot cannot be put in place, and the road says so.
    shared_.set_error(pipeline_constants::error_depot_unpack,
                      utils::string::format("Unpacked depot '%s' of build %s cannot be put in place: %s",
                                            context.depot_name().c_str(), build.c_str(), e.what()));
  }
}

// ---- readiness ----

bool depot_road::_has_depots_in_progress() {
  const std::string next = shared_.storage->get_build_id(Depot::NEXT);
  if (next.empty()) return false;
  for (const auto& depot : shared_.storage->get_depots(next))
    if (in_progress(depot.state())) return true;
  return false;
}

// The depots a user of the next build needs: its required depots, those the installed build has
// (or has asked for), and everything they depend on.
bool depot_road::_is_next_build_complete() {
  storage_tools::depot_map wanted;
  return _next_build_needs(wanted) && storage_tools::allDepotsInState(wanted, Depot::PRESENT);
}

bool depot_road::_next_build_needs(storage_tools::depot_map& wanted) {
  const std::string next = shared_.storage->get_build_id(Depot::NEXT);
  if (next.empty()) return false;
  storage_tools::fillRequiredDepots(*shared_.storage, next, wanted);
  const std::string current = shared_.storage->get_build_id(Depot::CURRENT);
  if (!current.empty()) {
    std::vector<Depot> installed;
    for (const auto& depot : shared_.storage->get_depots(current))
      if (depot.state() == Depot::PRESENT || depot.state() == Depot::REQUESTED) installed.push_back(depot);
    storage_tools::fillDepots(*shared_.storage, next, installed, wanted);
  }
  try {
    storage_tools::fillDependencies(*shared_.storage, next, wanted);
  } catch (const pipeline_file_storage_exception& e) {
    QORV_LOG_WARN("Next build %s names an unknown dependency: %s", next.c_str(), e.what());
    return false;
  }
  return true;
}

// A build whose group a summary dropped (it offered another) is asked for again before it is
// installed: its details give the group back at the next check that offers it.
bool depot_road::_is_next_build_ready() {
  return _is_next_build_complete() && !shared_.storage->get_build_group(shared_.storage->get_build_id(Depot::NEXT)).empty();
}

void depot_road::_set_update_ready(road_event event) {
  // The cache keeps only what a build in use needs once the next build is ready.
  if (!shared_.would_move(event)) return;
  cache_->prune();
  shared_.move(event);
}

void depot_road::_check_update_ready() {
  if (shared_.would_move(road_event::download_complete) && !_has_depots_in_progress() && _is_next_build_ready())
    _set_update_ready(road_event::download_complete);
}

engine_state::step_end depot_road::_settle_download() {
  using end = engine_state::step_end;
  const auto state = shared_.state();
  if (state != Status::UPDATE_DOWNLOADING && state != Status::UPDATE_UNPACKING) return {};
  // A depot waiting for its key documents is unpacked again once they are in.
  if (!depots_awaiting_keys_.empty()) return {};
  const std::string next = shared_.storage->get_build_id(Depot::NEXT);
  std::vector<std::string> stuck;
  if (!next.empty()) {
    for (const auto& depot : shared_.storage->get_depots(next)) {
      // Each of these has a job or a step still to report.
      switch (depot.state()) {
        case Depot::REQUESTED:
        case Depot::DOWNLOADING_SIGNATURE:
        case Depot::SIGNATURE_PRESENT:
        case Depot::DOWNLOADING:
        case Depot::DOWNLOADED:
        case Depot::VERIFYING:
          return {};
        case Depot::VERIFIED:
          stuck.push_back(depot.name());
          break;
        default:
          break;
      }
    }
  }
  // Nothing on its way: whatever waits now waits for good, and only a move ends it.
  if (!stuck.empty()) {
    for (const auto& name : stuck) _set_depot_state(next, name, Depot::VERIFIED, Depot::INVALID);
    return end{road_event::step_verified_stranded,
               utils::string::format("Depot '%s' of build %s was verified but cannot be put in place: a depot "
                                     "it depends on will not come",
                                     stuck.front().c_str(), next.c_str())};
  }
  const std::string current = shared_.storage->get_build_id(Depot::CURRENT);
  if (next.empty() || next == current)
    return end{road_event::step_no_next_build,
               "The download ended with no next build to make ready: the next check offers one again"};
  storage_tools::depot_map wanted;
  const bool known = _next_build_needs(wanted);
  if (known && storage_tools::allDepotsInState(wanted, Depot::PRESENT)) {
    if (_is_next_build_ready()) {
      if (shared_.would_move(road_event::download_complete)) cache_->prune();
      return end{road_event::download_complete, ""};
    }
    return end{road_event::step_group_unknown,
               utils::string::format("The access group of the prepared build (%s) is not known: its details "
                                     "are asked again at the next check that offers it",
                                     next.c_str())};
  }
  std::string missing;
  for (const auto& [name, depot] : wanted)
    missing += (missing.empty() ? "" : ", ") + name + " (" + state_name(depot.state()) + ")";
  return end{road_event::step_incomplete,
             utils::string::format("The download of build %s ended with nothing on its way and %s not in place",
                                   next.c_str(), known ? missing.c_str() : "an unknown dependency")};
}

void depot_road::_initial_check_for_updates_ready() {
  const std::string next = shared_.storage->get_build_id(Depot::NEXT);
  if (next.empty()) {
    QORV_LOG_DEBUG("UpdateReady?: no, NEXT does not contain a build id.\n");
    return;
  }
  if (next == shared_.storage->get_build_id(Depot::CURRENT)) {
    QORV_LOG_DEBUG("UpdateReady?: no, NEXT and CURRENT are the same build id.\n");
    return;
  }
  for (const auto& depot : shared_.storage->get_depots(next)) {
    if (in_progress(depot.state())) {
      QORV_LOG_DEBUG("UpdateReady?: no, depot '%s' has not finished downloading...\n", depot.name().c_str());
      return;
    }
  }
  // Nothing running is not enough: a build whose download never began is not ready.
  if (!_is_next_build_complete()) {
    QORV_LOG_DEBUG("UpdateReady?: no, NEXT is not complete.\n");
    return;
  }
  if (!_is_next_build_ready()) {
    QORV_LOG_INFO("UpdateReady?: no, the access group of NEXT (%s) is not known: its details come at the next check",
                  next.c_str());
    return;
  }
  shared_.move(road_event::ready_at_start);
}

// ---- on-demand depots of the installed build ----

void depot_road::_request_required_of_installed(const Depository& details) {
  const std::string current = shared_.storage->get_build_id(Depot::CURRENT);
  if (current.empty() || details.build_id() != current) return;
  bool requested = false;
  for (const auto& offered : details.depots()) {
    if (!offered.required()) continue;
    try {
      // Only the bytes the installed record names, checked by its MAC and signature as ever.
      const Depot installed = shared_.storage->get_depot(current, offered.name());
      if (installed.state() != Depot::ABSENT || installed.mac() != offered.mac()) continue;
      QORV_LOG_WARN("Depot %s of the installed build %s is required by its details but absent: it is fetched",
                    offered.name().c_str(), current.c_str());
      requested = _set_depot_state(current, offered.name(), Depot::ABSENT, Depot::REQUESTED) || requested;
    } catch (const pipeline_file_storage_exception&) {
      // A depot the installed build does not have is not installed by its details.
    }
  }
  if (requested) _process_depository_requests(Depot::CURRENT);
}

depot_road::DepotInfo depot_road::_download_depot(const std::string& name) {
  const std::string build = shared_.storage->get_build_id(Depot::CURRENT);
  auto state = shared_.storage->get_depot_state(build, name);
  switch (state) {
    case Depot::INVALID:
      QORV_LOG_ERROR("Found invalid state for depot '%s'!\n", name.c_str());
      break;
    case Depot::LOCKED:
      QORV_LOG_WARN("Cannot request depot '%s', because it is locked!\n", name.c_str());
      break;
    case Depot::ABSENT:
      _set_depot_state(build, name, Depot::ABSENT, Depot::REQUESTED);
      _process_depository_requests(Depot::CURRENT);
      state = shared_.storage->get_depot_state(build, name);
      if (!depot_poll_scheduled_) _schedule_depot_poll("depot_road::_download_depot : Depot request query was cancelled.");
      break;
    default:
      break;
  }
  return shared_.storage->get_depot_info(build, name, state == Depot::PRESENT);
}

void depot_road::_schedule_depot_poll(const char* cancelled_text) {
  // A job does not run once the engine is gone: at process exit logging may be gone already.
  const bool posted = jobs_.post(shared_.configuration->downloads.depot_poll_ms, [this, cancelled_text](bool cancelled) {
    if (cancelled) {
      QORV_LOG_INFO("%s", cancelled_text);
      poll_cancelled();
      return;
    }
    road_step step(shared_);
    _query_depot_requests();
  });
  depot_poll_scheduled_ = posted;
}

void depot_road::poll_cancelled() {
  const engine_state::writer guard(shared_);
  depot_poll_scheduled_ = false;
}

void depot_road::_query_depot_requests() {
  const std::string build = shared_.storage->get_build_id(Depot::CURRENT);
  if (!build.empty() && shared_.storage->get_depots_info_by_state(build, Depot::REQUESTED, false).depot_size() > 0) {
    _process_depository_requests(Depot::CURRENT);
    _schedule_depot_poll("depot_road::_query_depot_requests() : Depot request query was cancelled.");
  } else {
    depot_poll_scheduled_ = false;
  }
}

// ---- the feature configuration's depot ----

void depot_road::_process_feature_config_depot(Usage usage) {
  const std::string build = shared_.storage->get_build_id(usage);
  DepotState state = Depot::INVALID;
  try {
    state = shared_.storage->get_depot_state(build, pipeline_constants::features_config_depot);
  } catch (const pipeline_file_storage_exception& e) {
    // A build without a feature configuration keeps all its depots.
    QORV_LOG_ERROR("Depot not found : Exception  %s ", e.what());
    _announce_update_available();
    return;
  }
  if (state == Depot::ABSENT) {
    _set_depot_state(build, pipeline_constants::features_config_depot, Depot::ABSENT, Depot::REQUESTED);
    QORV_LOG_INFO("Scheduling processing of `%s` depot", pipeline_constants::features_config_depot);
    // The rest follows in _on_depot_present once the depot is in place.
    _process_capsule_download(usage);
    return;
  }
  if (state == Depot::PRESENT) {
    if (features_.filter_depository(usage, cache_.get())) _announce_update_available();
    return;
  }
  const std::string message = utils::string::format("Invalid state %s for %s depot",
                                                    Depot::State_Name(state).c_str(), pipeline_constants::features_config_depot);
  QORV_LOG_ERROR("%s", message.c_str());
  shared_.set_error(pipeline_constants::error_feature_config, message);
}

void depot_road::_on_depot_present(const std::string& name) {
  if (!utils::string::iequals(name, pipeline_constants::features_config_depot)) return;
  // The installed build's depot of the same name may arrive too: only the next build's counts.
  bool next_has_it = false;
  try {
    const std::string next = shared_.storage->get_build_id(Depot::NEXT);
    next_has_it = !next.empty() && shared_.storage->get_depot_state(next, pipeline_constants::features_config_depot) == Depot::PRESENT;
  } catch (const pipeline_file_storage_exception&) {
  }
  if (shared_.state() == Status::CHECKING_FOR_UPDATES) {
    if (!next_has_it) return;
    QORV_LOG_INFO("Features config depot is present now, announcing update availability...\n");
    if (features_.filter_depository(Depot::NEXT, cache_.get())) _announce_update_available();
    return;
  }
  QORV_LOG_WARN("Features config depot is present now, but updater state is not '%s'. Current state is '%s'\n",
                Status::State_Name(Status::CHECKING_FOR_UPDATES).c_str(),
                Status::State_Name(shared_.state()).c_str());
  // A build whose download resumed after a restart never went through the check that filters it;
  // its depots that do not fit here must still go before they are downloaded.
  if (next_has_it) features_.filter_depository(Depot::NEXT, cache_.get());
}

}  // namespace qorv::pipeline
