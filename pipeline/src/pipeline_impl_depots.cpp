// The engine's operations of the depots, each one step of the road or a query under the engine's
// lock, forwarded to its part (engine/depot_road), and the queries of the builds and depots stored.
#include "depot_road.h"
#include "engine_state.h"
#include "pipeline/pipeline_impl.h"
#include "road_step.h"

namespace qorv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;
using Status = qorv::protocol::updates::Status;

std::int32_t pipeline_impl::download_updates() {
  road_step step(*shared_);
  return depots_->_download_updates(update_enabled);
}

void pipeline_impl::check_update_ready() {
  road_step step(*shared_);
  depots_->_check_update_ready();
}

pipeline_impl::DepotInfo pipeline_impl::download_depot(const std::string& name) {
  road_step step(*shared_);
  return depots_->_download_depot(name);
}

bool pipeline_impl::is_automatic_install_ready() {
  ReaderLockGuard guard(shared_->lock_);
  return periodic_timer.get_periodic_check().download_automatically() && shared_->state() == Status::UPDATE_READY;
}

pipeline_impl::Depository pipeline_impl::get_current_depository() {
  ReaderLockGuard guard(shared_->lock_);
  return shared_->storage->get_depository(Depot::CURRENT);
}

pipeline_impl::Depository pipeline_impl::get_next_depository() {
  ReaderLockGuard guard(shared_->lock_);
  return shared_->storage->get_depository(Depot::NEXT);
}

pipeline_impl::Depot pipeline_impl::get_depot(const std::string& build_id, const std::string& depot_name) {
  ReaderLockGuard guard(shared_->lock_);
  return shared_->storage->get_depot(build_id, depot_name);
}

void pipeline_impl::on_depot_downloaded(const DownloadContext& context, const depot_temporary_file& file) {
  // The capsule's digest came with it (its MAC was checked on it): nothing reads it again here.
  road_step step(*shared_);
  depots_->_process_depot(context, file);
}

void pipeline_impl::remove_from_cache(const std::string& mac) {
  WriterLockGuard guard(shared_->lock_);
  depots_->_remove_from_cache(mac);
}

bool pipeline_impl::set_depot_state(const DownloadContext& context, DepotState from, DepotState to) {
  road_step step(*shared_);
  return depots_->_set_depot_state(context.build_id(), context.depot_name(), from, to);
}

void pipeline_impl::set_progress(std::int32_t type, float percent, float rate, std::uint64_t done,
                                 std::uint64_t total) {
  WriterLockGuard guard(shared_->lock_);
  shared_->set_progress(type, percent, rate, done, total);
}

void pipeline_impl::set_retry_countdown(std::int32_t code, std::uint32_t seconds_left) {
  WriterLockGuard guard(shared_->lock_);
  shared_->set_retry_countdown(code, seconds_left);
}

}  // namespace qorv::pipeline
