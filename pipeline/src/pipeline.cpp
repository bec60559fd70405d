// The update pipeline as its users see it: built from its configuration, forwarding to the engine.
#include "pipeline/pipeline.h"

#include <stdexcept>

#include "feature_reader.h"
#include "pipeline/pipeline_impl.h"
#include "pipeline/pipeline_impl_builder.h"

namespace qorv::pipeline {

// The pointer is not tested here although the forwarding methods dereference it, so the caller
// must pass an engine; create_pipeline() does.
pipeline::pipeline(std::shared_ptr<pipeline_impl> impl) : impl_(std::move(impl)) {}

bool pipeline::is_automatic_install_ready() { return impl_->is_automatic_install_ready(); }
pipeline::Channel pipeline::get_channel() { return impl_->get_channel(); }
std::int32_t pipeline::check_for_updates() { return impl_->check_for_updates(); }
void pipeline::check_update_ready() { impl_->check_update_ready(); }
// Answered from the two arguments alone, without the engine, so its state does not matter.
bool pipeline::check_region_valid(const std::string& region, const RegionCondition& condition) {
  return feature_reader::region_valid(region, condition);
}
// Read straight from the storage, for the depository in current use and not the one being
// prepared.
std::string pipeline::get_current_build_id() {
  return impl_->get_storage()->get_build_id(qorv::protocol::updates::Depot::CURRENT);
}
pipeline::Depository pipeline::get_current_depository() { return impl_->get_current_depository(); }
pipeline::DepotInfo pipeline::download_depot(const std::string& name) { return impl_->download_depot(name); }
std::int32_t pipeline::download_updates() { return impl_->download_updates(); }
void pipeline::enable_update(bool enabled, bool reset_to_defaults) { impl_->enable_update(enabled, reset_to_defaults); }
pipeline::Depot pipeline::get_depot(const std::string& build_id, const std::string& depot_name) {
  return impl_->get_depot(build_id, depot_name);
}
std::shared_ptr<pipeline_storage> pipeline::get_storage() { return impl_->get_storage(); }
bool pipeline::is_update_enabled() { return impl_->is_update_enabled(); }
// The engine compares and moves under one writer lock, so no other change slips in between. When
// the state is not the expected one, nothing changes and the result is false.
bool pipeline::change_status(State expected, State state, const std::string& message) {
  return impl_->change_status(expected, state, message);
}
pipeline::Depository pipeline::get_next_depository() { return impl_->get_next_depository(); }
void pipeline::notify_protection_keys_used() { impl_->notify_protection_keys_used(); }
pipeline::PeriodicCheck pipeline::get_periodic_check() { return impl_->get_periodic_check(); }
// Clears the next depository, puts the configured channel back, then stops and starts the engine,
// so a stopped pipeline is running afterwards.
void pipeline::purge() { impl_->purge(); }
// Also starts a pipeline that was not running, after the storage has been prepared again.
void pipeline::restart() { impl_->restart(); }
void pipeline::set_download_automatically(bool value) { impl_->set_download_automatically(value); }
bool pipeline::set_channel(const Channel& channel) { return impl_->set_channel(channel); }
void pipeline::set_depot_info_callback(std::function<void(const DepotInfo&)> callback) {
  impl_->set_depot_info_callback(std::move(callback));
}
void pipeline::set_status_callback(std::function<void(const Status&)> callback) {
  impl_->set_status_callback(std::move(callback));
}
// Starting an engine that is already started does nothing until a stop.
void pipeline::start() { impl_->start(); }
pipeline::Status pipeline::get_status() { return impl_->get_status(); }
void pipeline::stop() { impl_->stop(); }

// Takes the configuration to the builder and wraps the engine it returns.
pipeline create_pipeline(std::shared_ptr<const pipeline_configuration> configuration) {
  auto impl = pipeline_impl_builder(std::move(configuration)).build();
  // A builder that returns no engine becomes an exception here, so the caller never gets a
  // pipeline whose first call would dereference null.
  if (!impl) throw std::runtime_error("Can't create pipeline");
  return pipeline(std::move(impl));
}

}  // namespace qorv::pipeline
