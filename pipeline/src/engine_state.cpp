// The engine's shared state: the update status with its observers and errors, and the end of a
// road step in which a state file could not be written.
#include "engine_state.h"

#include "pipeline/pipeline_constants.h"
#include "storage/state_file.h"
#include "utils/log.h"
#include "utils/string/format.h"

namespace qorv::pipeline {

// The gate is a shared object of its own: each relay copies the pointer when it is built, so it
// can still ask the gate after this state is gone and its weak pointer no longer locks.
engine_state::engine_state(std::shared_ptr<const pipeline_configuration> configuration_,
                           std::shared_ptr<pipeline_storage> storage_)
    : configuration(std::move(configuration_)), storage(std::move(storage_)), gate(std::make_shared<report_gate>()) {}

// Inside a step whose failure scope holds a failed write, the requested status is never shown: the
// first request turns into error_state_not_written, and those after it are dropped once that error
// is marked as reported.
void engine_state::set_status(State state, const std::string& message) {
  if (auto* failures = state_file::failure_scope::current(); failures && failures->failed()) {
    if (!failures->reported) {
      // The empty text is enough, because write_error puts the scope's first failure in its place
      // and sets the reported mark.
      set_error(pipeline_constants::error_state_not_written, "");
      return;
    }
    QORV_LOG_INFO("Status %s held back: the error of a state file not written stands",
                  Status::State_Name(state).c_str());
    return;
  }
  QORV_LOG_DEBUG("Changing pipeline client status to %d", static_cast<int>(state));
  // This has to be read before Clear resets the state. A move from CHECKING_FOR_UPDATES to itself
  // does not end the check.
  const bool check_ends = status_.state() == Status::CHECKING_FOR_UPDATES && state != Status::CHECKING_FOR_UPDATES;
  // Clear also drops the progress, error code and retry countdown of the old state, so none of
  // them shows beside the new one.
  status_.Clear();
  status_.set_state(state);
  status_.set_error_message(message);
  notify_status();
  if (check_ends) check_ended();
}

std::shared_ptr<engine_state> engine_state::share() {
  auto owner = owner_.lock();
  if (!owner) return nullptr;
  // The aliasing constructor gives a pointer to this state that counts as a reference to the
  // owner, so holding the result keeps the whole engine alive.
  return std::shared_ptr<engine_state>(std::move(owner), this);
}

bool engine_state::move(road_event event, const std::string& message, State given) {
  // The old state is kept for the refusal text, which names both the event and the state that had
  // no move for it.
  const State from = status_.state();
  const road_move answer = road_answer(from, event);
  switch (answer.what) {
    case road_move::kind::stay:
      return false;
    case road_move::kind::to:
      set_status(answer.next, message);
      return true;
    case road_move::kind::given:
      set_status(given, message);
      return true;
    case road_move::kind::fail:
      set_error(answer.code, message);
      return true;
    case road_move::kind::refuse:
      set_error(answer.code, utils::string::format("The update road has no move for %s in %s",
                                                   std::string(road_event_name(event)).c_str(),
                                                   Status::State_Name(from).c_str()));
      return true;
  }
  return false;
}

// A refusal or a failure counts as a move here too, since move would turn either into an error.
bool engine_state::would_move(road_event event) const {
  return road_answer(status_.state(), event).what != road_move::kind::stay;
}

void engine_state::set_error(std::int32_t code, const std::string& message) {
  const road_move answer = road_answer(status_.state(), road_event::error);
  if (answer.what == road_move::kind::stay) return;
  // A code in the table wins over the caller's: with 0 in the table a given 800 is written as 800,
  // while any other table code replaces it.
  write_error(answer.code != 0 ? answer.code : code, message);
}

// This writes the status directly and not through set_status, which would hold this very error
// back once the failure is marked as reported.
void engine_state::write_error(std::int32_t code, const std::string& given) {
  // An error of a step in which a state file could not be written names that file and its cause.
  std::string message = given;
  if (auto* failures = state_file::failure_scope::current(); failures && failures->failed() && !failures->reported) {
    // With the cause "y", a given text "x" becomes "x (y)" and an empty one becomes just "y".
    message = message.empty() ? failures->first() : message + " (" + failures->first() + ")";
    failures->reported = true;
  }
  QORV_LOG_WARN("encountered error: '%s'\n", message.c_str());
  const bool check_ends = status_.state() == Status::CHECKING_FOR_UPDATES;
  status_.Clear();
  status_.set_state(Status::UPDATER_ERROR);
  status_.set_error_code(code);
  status_.set_error_message(message);
  // The handler is held weakly, so the error is still set and announced when its owner has dropped
  // it.
  if (auto handler = reporting_handler_.lock())
    handler->report_error("pipeline",
                          utils::string::format("Pipeline state is changed to UPDATER_ERROR! Error code: %d. Error "
                                                "message: %s",
                                                code, message.c_str()));
  // Observers hear of the error before the check-end hook runs, the same order as in set_status.
  notify_status();
  if (check_ends) check_ended();
}

// The causes are judged in order: an unreported failed write first, as it can name the file, then
// an exception, and the step-end hook only when neither applies.
void engine_state::end_road_step(state_file::failure_scope& failures, bool unwinding) {
  try {
    if (failures.failed() && !failures.reported) {
      // An error that stood before the step is the end its caller has already seen.
      if (status_.state() == Status::UPDATER_ERROR) {
        QORV_LOG_WARN("Not reported, an error stands already: %s\n", failures.first().c_str());
        return;
      }
      set_error(pipeline_constants::error_state_not_written, "");
      return;
    }
    if (unwinding) {
      // Its caller learns what from the exception; the status must not stay as the step found it.
      fail_road_step("a step", "it ended in an exception");
      return;
    }
    if (step_end_hook_) {
      const step_end end = step_end_hook_();
      move(end.event, end.message);
    }
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("The end of a road step could not be reported: %s", e.what());
    try {
      // Reporting can itself throw, for instance while building the text; a second std::exception
      // is dropped so that it does not leave the step's end.
      fail_road_step("the end of a step", e.what());
    } catch (const std::exception&) {
    }
  }
}

void engine_state::fail_road_step(const std::string& step, const std::string& why) {
  set_error(pipeline_constants::error_road_step,
            utils::string::format("The update road failed in %s: %s", step.c_str(), why.c_str()));
}

void engine_state::set_progress(std::int32_t type, float percent, float rate, std::uint64_t done,
                                std::uint64_t total) {
  // Progress is changed in place, without the table or set_status: the state stays as it is, and
  // the figures last until the next status clears them.
  auto* progress = status_.mutable_progress();
  progress->set_type(static_cast<qorv::protocol::updates::Status_ProgressType>(type));
  progress->set_percent(percent);
  progress->set_rate(rate);
  progress->set_download_size(done);
  progress->set_expected_size(total);
  notify_status();
}

void engine_state::set_retry_countdown(std::int32_t code, std::uint32_t seconds_left) {
  // The code is shown beside the running state and does not make it UPDATER_ERROR; the next status
  // or error clears it together with the countdown.
  status_.set_error_code(code);
  status_.set_retry_countdown(seconds_left);
  notify_status();
}

void engine_state::forget_observers() {
  status_callback_ = nullptr;
  depot_info_callback_ = nullptr;
}

void engine_state::notify_depot_info(const DepotInfo& info) {
  if (!depot_info_callback_) return;
  try {
    depot_info_callback_(info);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Depot observer failed: %s", e.what());
  }
}

void engine_state::report_error(const std::string& tag, const std::string& message) const {
  QORV_LOG_ERROR("%s", message.c_str());
  if (auto handler = reporting_handler_.lock()) handler->report_error(tag, message);
}

void engine_state::check_ended() const {
  // Both set_status and write_error come here last, so the hook finds the new status already in
  // place.
  if (check_end_hook_) check_end_hook_();
}

void engine_state::notify_status() {
  if (!status_callback_) return;
  try {
    // The observer gets a reference to the live status, so it must copy whatever it wants to keep
    // after the call.
    status_callback_(status_);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Status observer failed: %s", e.what());
  }
}

}  // namespace qorv::pipeline
