#pragma once
// What the engine's parts share: the configuration, the storage, the report gate, the update
// status with its observers, and the one reader-writer lock that guards the engine.
//
// The lock is this object's own. The engine (pipeline_impl) and its road steps take it, the update
// check and the depot road for their work on the background queue, and the relays their parts
// hand the download groups (engine_relay.h) for each report; every other holder of the state, and
// every part, runs inside an operation that holds it already. The status operations below expect
// the writer lock (the observers are called with it held).
//
// It is the only writer of the update status, which moves only as the road's table answers an
// event (road_table.h): a part raises the event (`move`), never names the state it wants.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common_protocol/updates.pb.h"
#include "pipeline/pipeline_configuration.h"
#include "pipeline/pipeline_storage.h"
#include "pipeline/reporting_handler.h"
#include "road_table.h"
#include "shared/report_gate.h"
#include "utils/threading/rw_lock.h"

namespace qorv::pipeline {

namespace state_file {
class failure_scope;
}

class engine_state {
 public:
  using Status = qorv::protocol::updates::Status;
  using State = qorv::protocol::updates::Status_State;
  using DepotInfo = qorv::protocol::updates::Depot_Info;
  using status_callback_t = std::function<void(const Status&)>;
  using depot_info_callback_t = std::function<void(const DepotInfo&)>;

  engine_state(std::shared_ptr<const pipeline_configuration> configuration, std::shared_ptr<pipeline_storage> storage);
  engine_state(const engine_state&) = delete;
  engine_state& operator=(const engine_state&) = delete;

  // The engine's lock as writer, for a part's work on the background queue that is no road step.
  class writer {
   public:
    explicit writer(engine_state& state) : guard_(state.lock_) {}

   private:
    utils::threading::WriterLockGuard guard_;
  };

  // The engine that owns this state, set once before it is shared: its relays and background jobs
  // hold it while they run.
  void set_owner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }
  std::weak_ptr<const void> owner() const { return owner_; }
  // This state sharing the engine's ownership (a relay that holds it holds the engine, its parts
  // included); null once the engine is going.
  std::shared_ptr<engine_state> share();

  // Set at construction and never changed: read without the lock (the storage locks itself).
  const std::shared_ptr<const pipeline_configuration> configuration;
  const std::shared_ptr<pipeline_storage> storage;
  // Reports of the groups, background jobs and the timer pass it; it has its own mutex. The owners'
  // last release closes it (create_pipeline_impl).
  const std::shared_ptr<report_gate> gate;

  // Called (under the writer lock) when a status ends a running check; set once, before the
  // engine is shared.
  void set_check_end_hook(std::function<void()> hook) { check_end_hook_ = std::move(hook); }
  // What a road step's end is, as the depot road finds its download: the event the table answers
  // and the text of the status it moves to.
  struct step_end {
    road_event event = road_event::step_on_its_way;
    std::string message;
  };
  // Called (under the writer lock) at the end of every road step that set no error: the depot
  // road's look whether its download has ended with nothing on its way, answered by the table.
  // Set once, before the engine is shared.
  void set_step_end_hook(std::function<step_end()> hook) { step_end_hook_ = std::move(hook); }

  // ---- under the writer lock ----
  // Moves the status as the table answers `event` in the current state, `message` the new status's
  // text (for the event `service_move`, to `given`). True when the status changed (to a state or an
  // error); false when the table says the event changes nothing here.
  // Within a road step in which a state file could not be written, the step's end is that
  // failure: the first move after it becomes the error (error_state_not_written), later ones are
  // held back, and an error set meanwhile names the file too.
  bool move(road_event event, const std::string& message = {}, State given = State{});
  // Whether `event` would change the status now (nothing is moved).
  bool would_move(road_event event) const;
  // The table's event `error`: UPDATER_ERROR with `code`, from every state.
  void set_error(std::int32_t code, const std::string& message);
  // Run at a road step's end: a failed write that the step has not reported yet becomes its
  // error, unless an error stands already (the caller has its end); so does a step left by an
  // exception (`unwinding`), which is an error of the road, never a step without a move. A step
  // that ends otherwise is looked at by the step-end hook.
  void end_road_step(state_file::failure_scope& failures, bool unwinding = false);
  // An exception met in the road's step `step`: the road ends in error_road_step naming both.
  void fail_road_step(const std::string& step, const std::string& why);
  void set_progress(std::int32_t type, float percent, float rate, std::uint64_t done, std::uint64_t total);
  void set_retry_countdown(std::int32_t code, std::uint32_t seconds_left);
  void set_reporting_handler(std::weak_ptr<ireporting_handler> handler) { reporting_handler_ = std::move(handler); }
  void set_status_callback(status_callback_t callback) { status_callback_ = std::move(callback); }
  void set_depot_info_callback(depot_info_callback_t callback) { depot_info_callback_ = std::move(callback); }
  // Whoever set the observers has let the engine go: they are told nothing more.
  void forget_observers();
  // The depot-info observer, when there is one; its failure is logged.
  void notify_depot_info(const DepotInfo& info);

  // ---- under the reader lock (or the writer lock) ----
  const Status& status() const { return status_; }
  State state() const { return status_.state(); }
  std::shared_ptr<ireporting_handler> reporting_handler() const { return reporting_handler_.lock(); }
  // Logs the message and sends it to the crash-report handler under the tag.
  void report_error(const std::string& tag, const std::string& message) const;

 private:
  friend class pipeline_impl;
  friend class road_step;
  template <typename Sink>
  friend class engine_relay;
  void notify_status();
  void check_ended() const;
  void set_status(State state, const std::string& message);
  void write_error(std::int32_t code, const std::string& message);

  // The engine's lock. Taken by the engine's public operations and road steps alone.
  utils::threading::RWLock lock_;
  std::weak_ptr<ireporting_handler> reporting_handler_;  // guarded by lock_
  Status status_;                                        // guarded by lock_
  status_callback_t status_callback_;                    // guarded by lock_
  depot_info_callback_t depot_info_callback_;            // guarded by lock_
  std::function<void()> check_end_hook_;                 // set before the engine is shared
  std::function<step_end()> step_end_hook_;              // set before the engine is shared
  std::weak_ptr<const void> owner_;                      // set before the engine is shared
};

}  // namespace qorv::pipeline
