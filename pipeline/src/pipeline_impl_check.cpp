// The engine's operations of the update check, each one step of the road or a query under the
// engine's lock, forwarded to its part (engine/update_check), and the update permission and the
// periodic check's settings, which the life cycle shares.
#include "engine_state.h"
#include "update_check.h"
#include "pipeline/pipeline_impl.h"
#include "road_step.h"
#include "utils/log.h"

namespace qorv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

// ---- the check ----

std::int32_t pipeline_impl::check_for_updates() {
  road_step step(*shared_);
  return check_->_check_for_updates(update_enabled);
}

void pipeline_impl::on_update_check_result(const update_check_result& result) {
  road_step step(*shared_);
  check_->_on_update_check_result(result);
}

bool pipeline_impl::take_details(details_result& details) {
  road_step step(*shared_);
  return check_->_take_details(details);
}

void pipeline_impl::on_update_details_result(const update_details_result& result) {
  road_step step(*shared_);
  check_->_on_update_details_result(result);
}

// ---- the update permission and the periodic check ----

void pipeline_impl::enable_update(bool enabled, bool reset) {
  WriterLockGuard guard(shared_->lock_);
  QORV_LOG_DEBUG("Update permission changed from %d to %d with reset = %d\n", update_enabled, enabled, reset);
  update_enabled = enabled;
  if (reset) {
    QORV_LOG_DEBUG("reset periodic check\n");
    PeriodicCheck check;
    check.set_check_periodically(enabled);
    check.set_download_automatically(enabled);
    periodic_timer.set_periodic_check(check);
  }
  if (enabled)
    periodic_timer.start_timer();
  else
    periodic_timer.stop_timer();
}

bool pipeline_impl::is_update_enabled() {
  ReaderLockGuard guard(shared_->lock_);
  return update_enabled;
}

void pipeline_impl::set_download_automatically(bool value) {
  WriterLockGuard guard(shared_->lock_);
  periodic_timer.set_download_automatically(value);
}

pipeline_impl::PeriodicCheck pipeline_impl::get_periodic_check() {
  ReaderLockGuard guard(shared_->lock_);
  return periodic_timer.get_periodic_check();
}

// ---- the channel the check asks on, and the keys ----

pipeline_impl::Channel pipeline_impl::get_channel() {
  ReaderLockGuard guard(shared_->lock_);
  return check_->_channel_configuration();
}

bool pipeline_impl::set_channel(const Channel& channel) {
  WriterLockGuard guard(shared_->lock_);
  return check_->_set_channel(channel);
}

void pipeline_impl::notify_protection_keys_used() {
  WriterLockGuard guard(shared_->lock_);
  check_->_notify_protection_keys_used();
}

}  // namespace qorv::pipeline
