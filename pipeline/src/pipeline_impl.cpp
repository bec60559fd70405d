// The pipeline's object: construction and life cycle (start, stop, restart, purge), the hook of
// the groups' relays, the status with its observers and the background jobs: what the engine's other groups
// (the check, the depots, the features, each in a source of its own) share.
#include "pipeline/pipeline_impl.h"

#include <mutex>
#include <stdexcept>

#include <windows.h>

#include "concurrent/dp_queue.h"
#include "pipeline/download/capsule_download_group.h"
#include "pipeline/check/update_groups.h"
#include "pipeline/keymaster/keymaster.h"
#include "background_queue.h"
#include "depot_road.h"
#include "key_refresh.h"
#include "engine_state.h"
#include "feature_reader.h"
#include "update_check.h"
#include "shared/report_gate.h"
#include "engine_relay.h"
#include "road_step.h"
#include "storage/state_file.h"
#include "utils/log.h"

namespace qorv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;
using Status = qorv::protocol::updates::Status;
using Depot = qorv::protocol::updates::Depot;

namespace {

std::mutex report_hook_mutex;
report_hook& installed_report_hook() {
  static report_hook hook;
  return hook;
}

// What a start needs of the storage, the timer and the keys, ready again after a stop.
void initialize_storage(engine_state& shared, periodic_update_timer& timer, keymaster& keys) {
  shared.storage->prepare();
  for (auto usage : {Depot::CURRENT, Depot::NEXT}) {
    shared.storage->fixup_depot_states(usage);
    shared.storage->fill_region(usage);
  }
  timer.set_storage(shared.storage);
  for (const auto& group : shared.configuration->access_groups) keys.add_access_group(group);
}

}  // namespace

void run_report_hook(const char* report, const std::shared_ptr<download_sink>& relay) {
  report_hook hook;
  {
    std::lock_guard lock(report_hook_mutex);
    hook = installed_report_hook();
  }
  if (hook) hook(report, relay);
}

void set_report_hook(report_hook hook) {
  std::lock_guard lock(report_hook_mutex);
  installed_report_hook() = std::move(hook);
}

// ---- construction ----

pipeline_impl::pipeline_impl(std::shared_ptr<const pipeline_configuration> configuration_,
                             std::shared_ptr<pipeline_storage> storage_,
                             std::shared_ptr<qorv::downloader::Downloader> downloader_,
                             std::uint32_t check_interval_seconds, std::string machine_identifier_)
    : shared_(std::make_unique<engine_state>(configuration_, std::move(storage_))),
      jobs_(std::make_unique<background_queue>(*shared_)),
      features_(std::make_unique<feature_reader>(*shared_)),
      base_folder(configuration_ ? qorv::filesystem::path(configuration_->data_folder) : qorv::filesystem::path()),
      data_folder(configuration_ ? data_folder_of(*configuration_) : nullptr),
      periodic_timer(check_interval_seconds,
                     configuration_ ? configuration_->update_interval_from_config_file_enabled : false),
      downloader(std::move(downloader_)) {
  if (!downloader) throw std::runtime_error("Invalid downloader");
  if (!shared_->storage) throw std::runtime_error("Invalid storage");
  keys = keymaster::create(shared_->storage);
  if (!keys) throw std::runtime_error("Invalid keymaster");
  if (!shared_->configuration) throw std::runtime_error("Invalid configuration");
  // The configured channel stands in for every channel not chosen (a purge, a stored one that
  // cannot be read): one that no address can carry is refused here, where it is set, not at
  // every check.
  if (const std::string& name = shared_->configuration->channel_name; !is_channel_name(name))
    throw std::runtime_error("Invalid configuration: the channel name (" + std::to_string(name.size()) + " bytes) is not 1 to " +
                             std::to_string(channel_name_max_bytes) + " characters of a-z, 0-9 and _");
  // The depot road is told when a refresh of keys is over (its depots that waited are unpacked
  // again): an event the engine routes, so that neither part reaches the other.
  refresh_ = std::make_unique<key_refresh>(*shared_, *jobs_, keys, downloader, [this] { depots_->_retry_depots_awaiting_keys(); });
  depots_ = std::make_unique<depot_road>(*shared_, *features_, *refresh_, *jobs_, periodic_timer, base_folder, data_folder,
                                         keys, downloader);
  check_ = std::make_unique<update_check>(*shared_, *depots_, *features_, *jobs_, data_folder, keys, downloader,
                                          std::move(machine_identifier_));
}

std::shared_ptr<pipeline_impl> create_pipeline_impl(std::shared_ptr<const pipeline_configuration> configuration,
                                                    std::shared_ptr<pipeline_storage> storage,
                                                    std::shared_ptr<qorv::downloader::Downloader> downloader,
                                                    std::uint32_t check_interval_seconds,
                                                    std::string machine_identifier) {
  auto impl = std::make_shared<pipeline_impl>(std::move(configuration), std::move(storage), std::move(downloader),
                                              check_interval_seconds, std::move(machine_identifier));
  // The last steps of construction need the shared owner.
  {
    engine_state& shared = *impl->shared_;
    const engine_state::writer guard(shared);
    shared.set_owner(impl);
    shared.set_reporting_handler(shared.configuration->reporting_handler);
    // Once a check has ended, the heap's free memory goes back to the system, on the background
    // queue. A check's documents (a key document of 4 MiB read, merged and written with a store of
    // up to 16 MiB) are freed by then, but the allocator keeps what the threads' arenas held: a
    // host that passed the key store's bound many times grew to 264 MiB that way. The engine owns
    // its shared state and its queue, so the hook never outlives them.
    shared.set_check_end_hook(
        [jobs = impl->jobs_.get()] { jobs->post(0, [](bool) { HeapCompact(GetProcessHeap(), 0); }); });
    std::weak_ptr<pipeline_impl> weak = impl;
    // On the thread of a key document's report, which may hold a group's lock: the engine's lock
    // (taken before any group's) only on the background queue.
    impl->keys->set_key_documents_done_listener([weak, gate = shared.gate] {
      qorv::concurrent::dpAsync([weak, gate](bool discarded) {
        const report_gate::pass pass(*gate);
        if (!pass || discarded) return;
        if (auto self = weak.lock()) {
          road_step step(*self->shared_);
          self->depots_->_prove_recovered_keys();
          self->depots_->_retry_depots_awaiting_keys();
        }
      });
    });
    impl->periodic_timer.set_update_due_callback([weak, gate = shared.gate] {
      const report_gate::pass pass(*gate);
      if (!pass) return;
      if (auto self = weak.lock()) {
        road_step step(*self->shared_);
        QORV_LOG_INFO("Running scheduled update check...");
        self->check_->_check_for_updates(self->update_enabled);
      }
    });
    initialize_storage(shared, impl->periodic_timer, *impl->keys);
    shared.move(road_event::reset);
  }
  // The owners' reference. When the last owner lets go, the reports still running end first and
  // later ones are dropped: the pipeline, and the downloader it holds, end on that owner's thread
  // (or, for an owner that lets go inside a report, when that report ends), never later on a
  // worker, perhaps after the process has begun to tear down its statics.
  pipeline_impl* const raw = impl.get();
  return std::shared_ptr<pipeline_impl>(raw, [impl = std::move(impl)](pipeline_impl*) mutable {
    impl->shared_->gate->close_and_wait();
    impl.reset();
  });
}

pipeline_impl::~pipeline_impl() {
  try {
    WriterLockGuard guard(shared_->lock_);
    // Whoever set the observers has let the pipeline go; this may even run on another thread
    // after them, so they are not told of the final stop.
    shared_->forget_observers();
    _stop();
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("pipeline_impl: stop at destruction failed: %s", e.what());
  }
}

// ---- start and stop ----

void pipeline_impl::_start() {
  if (started) return;
  started = true;
  refresh_->_start();
  depots_->_start();
  // Whatever goes wrong with one depository must not keep the rest (and the periodic check)
  // from starting; it is the start's error, never a road left as the failure found it.
  auto step = [this](const char* what, auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      QORV_LOG_ERROR("pipeline start: %s failed: %s", what, e.what());
      shared_->fail_road_step(std::string("the start's ") + what, e.what());
    }
  };
  step("capsule group", [&] {
    depots_->_make_capsule_group();
  });
  // The refresh of missing keys first: a cached depot the start unpacks then waits for its documents.
  step("key check", [&] { refresh_->_verify_keys_json_exists(); });
  step("current depot requests", [&] { depots_->_process_depository_requests(Depot::CURRENT); });
  step("next depot requests", [&] {
    const PeriodicCheck check = periodic_timer.get_periodic_check();
    const std::string next = shared_->storage->get_build_id(Depot::NEXT);
    bool resume = check.download_automatically();
    if (!resume && !next.empty()) {
      for (const auto& depot : shared_->storage->get_depots(next))
        if (depot.state() != Depot::ABSENT) resume = true;
    }
    // A next build without its group (a summary offered another build since, or the groups were
    // lost) is never made ready: its download waits for the check that offers it again, and a
    // build only forged details named does not fail at every start.
    if (resume && !next.empty() && shared_->storage->get_build_group(next).empty()) resume = false;
    if (resume) depots_->_process_depository_requests(Depot::NEXT);
  });
  step("periodic check", [&] {
    if (update_enabled && periodic_timer.get_periodic_check().check_periodically()) {
      if (periodic_timer.is_update_check_due()) {
        QORV_LOG_INFO("Running scheduled update check...");
        check_->_check_for_updates(update_enabled);
        periodic_timer.save_next_update_check_timestamp();
      }
      periodic_timer.start_timer();
    }
  });
  step("readiness", [&] { depots_->_initial_check_for_updates_ready(); });
  // A proof a stop or a failed download cut short is taken up again.
  step("key proofs", [&] { depots_->_prove_recovered_keys(); });
}

void pipeline_impl::_stop() {
  shared_->move(road_event::reset);
  // Every group is cancelled and forgotten, and the relay it reports through retired: what is
  // still on its way from them is dropped, and the next start makes new ones.
  check_->_stop();
  refresh_->_stop();
  depots_->_stop();
  started = false;
  periodic_timer.stop_timer();
}

// ---- public operations ----

void pipeline_impl::start() {
  road_step step(*shared_);
  _start();
}

void pipeline_impl::stop() {
  WriterLockGuard guard(shared_->lock_);
  _stop();
}

void pipeline_impl::restart() {
  road_step step(*shared_);
  _stop();
  initialize_storage(*shared_, periodic_timer, *keys);
  _start();
}

void pipeline_impl::purge() {
  WriterLockGuard guard(shared_->lock_);
  QORV_LOG_INFO("pipeline_impl : purge");
  shared_->storage->clear_depository(Depot::NEXT);
  Channel channel;
  channel.set_name(shared_->configuration->channel_name);
  channel.set_password(shared_->configuration->channel_password);
  channel.set_pipeline_host(shared_->configuration->pipeline_host);
  shared_->storage->set_channel_configuration(channel);
  if (keys) keys->set_additional_groups_uuids({});
  if (update_enabled) periodic_timer.reset();
  _stop();
  initialize_storage(*shared_, periodic_timer, *keys);
  _start();
}

bool pipeline_impl::change_status(State expected, State state, const std::string& message) {
  WriterLockGuard guard(shared_->lock_);
  if (shared_->state() != expected) return false;
  shared_->move(road_event::service_move, message, state);
  return true;
}

pipeline_impl::Status pipeline_impl::get_status() {
  ReaderLockGuard guard(shared_->lock_);
  return shared_->status();
}

std::shared_ptr<pipeline_storage> pipeline_impl::get_storage() { return shared_->storage; }

std::shared_ptr<const pipeline_configuration> pipeline_impl::get_configuration() { return shared_->configuration; }

void pipeline_impl::set_status_callback(status_callback_t callback) {
  WriterLockGuard guard(shared_->lock_);
  shared_->set_status_callback(std::move(callback));
}

void pipeline_impl::set_depot_info_callback(depot_info_callback_t callback) {
  WriterLockGuard guard(shared_->lock_);
  shared_->set_depot_info_callback(std::move(callback));
}

void pipeline_impl::while_still(const std::function<void()>& fn) {
  WriterLockGuard guard(shared_->lock_);
  fn();
}

// ---- every job's reports, made directly ----

void pipeline_impl::set_error(std::int32_t code, const std::string& message) {
  WriterLockGuard guard(shared_->lock_);
  shared_->set_error(code, message);
}

std::shared_ptr<ireporting_handler> pipeline_impl::get_reporting_handler() {
  ReaderLockGuard guard(shared_->lock_);
  return shared_->reporting_handler();
}

}  // namespace qorv::pipeline
