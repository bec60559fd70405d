// The update road's table: every status against every event of the road.
#include "road_table.h"

#include <array>
#include <initializer_list>

#include "pipeline/pipeline_constants.h"

namespace qorv::pipeline {

namespace {

using Status = qorv::protocol::updates::Status;
using State = qorv::protocol::updates::Status_State;
using kind = road_move::kind;

constexpr int state_count = Status::State_MAX + 1;
using row = std::array<road_move, state_count>;

constexpr road_move to(State next) { return {kind::to, next, 0}; }
constexpr road_move stay() { return {kind::stay, Status::INVALID, 0}; }
constexpr road_move fail(std::int32_t code) { return {kind::fail, Status::UPDATER_ERROR, code}; }

// A row answering `answer` in every state, then `in` each of `states`.
constexpr row every(road_move answer) {
  row r{};
  for (auto& cell : r) cell = answer;
  return r;
}
constexpr row every(road_move answer, std::initializer_list<State> states, road_move in) {
  row r = every(answer);
  for (State s : states) r[s] = in;
  return r;
}

// An event that has no move in a state: the road ends in error_road_step naming both (the event is
// raised only where the road can be in a state that has one, so this is a fault of the road's).
constexpr road_move refuse() { return {kind::refuse, Status::UPDATER_ERROR, pipeline_constants::error_road_step}; }

constexpr std::initializer_list<State> kDownload = {Status::UPDATE_DOWNLOADING, Status::UPDATE_UNPACKING};

// Indexed by road_event, then by state. Read a row as: "on this event, in every state this, and in
// these states that".
constexpr std::array<row, road_event_count> kTable = {
    /* reset */ every(to(Status::NO_UPDATES)),
    /* check_disabled */ every(to(Status::NO_UPDATES)),
    /* check_over_error */ every(stay(), {Status::UPDATER_ERROR}, to(Status::NO_UPDATES)),
    /* os_unsupported */ every(to(Status::UNSUPPORTED_OS_ERROR)),
    /* check_began: refused while anything else is under way */
    [] {
      row r = every(stay());
      for (State s : {Status::NO_UPDATES, Status::UPDATE_AVAILABLE, Status::FEATURE_KEYS_AVAILABLE, Status::UPDATE_READY})
        r[s] = to(Status::CHECKING_FOR_UPDATES);
      return r;
    }(),
    /* check_found_installed */ every(refuse(), {Status::CHECKING_FOR_UPDATES}, to(Status::NO_UPDATES)),
    /* check_found_keys */ every(refuse(), {Status::CHECKING_FOR_UPDATES}, to(Status::FEATURE_KEYS_AVAILABLE)),
    /* check_found_downloading */ every(refuse(), {Status::CHECKING_FOR_UPDATES}, to(Status::UPDATE_DOWNLOADING)),
    /* check_found_ready */ every(refuse(), {Status::CHECKING_FOR_UPDATES}, to(Status::UPDATE_READY)),
    /* build_announced */ every(refuse(), {Status::CHECKING_FOR_UPDATES}, to(Status::UPDATE_AVAILABLE)),
    /* keys_used */ every(stay(), {Status::FEATURE_KEYS_AVAILABLE}, to(Status::NO_UPDATES)),
    /* download_began: whatever stood, the next build's depots are on their way */
    every(to(Status::UPDATE_DOWNLOADING)),
    /* unpacking_began */ every(stay(), {Status::UPDATE_DOWNLOADING}, to(Status::UPDATE_UNPACKING)),
    /* next_dropped */ every(stay(), {Status::UPDATE_DOWNLOADING, Status::UPDATE_AVAILABLE}, to(Status::NO_UPDATES)),
    /* available_complete */ every(stay(), {Status::UPDATE_AVAILABLE}, to(Status::UPDATE_READY)),
    /* download_complete */ every(stay(), kDownload, to(Status::UPDATE_READY)),
    /* ready_at_start */ every(to(Status::UPDATE_READY)),
    /* step_on_its_way */ every(stay()),
    /* step_verified_stranded */ every(stay(), kDownload, fail(pipeline_constants::error_depot_unpack)),
    /* step_no_next_build */ every(stay(), kDownload, fail(pipeline_constants::error_road_step)),
    /* step_group_unknown */ every(stay(), kDownload, fail(pipeline_constants::error_check)),
    /* step_incomplete */ every(stay(), kDownload, fail(pipeline_constants::error_road_step)),
    /* service_move */ every({kind::given, Status::INVALID, 0}),
    /* error: the code its caller gives */ every(fail(0)),
};

constexpr std::array<std::string_view, road_event_count> kNames = {
    "reset",
    "check_disabled",
    "check_over_error",
    "os_unsupported",
    "check_began",
    "check_found_installed",
    "check_found_keys",
    "check_found_downloading",
    "check_found_ready",
    "build_announced",
    "keys_used",
    "download_began",
    "unpacking_began",
    "next_dropped",
    "available_complete",
    "download_complete",
    "ready_at_start",
    "step_on_its_way",
    "step_verified_stranded",
    "step_no_next_build",
    "step_group_unknown",
    "step_incomplete",
    "service_move",
    "error",
};

}  // namespace

std::string_view road_event_name(road_event event) {
  const auto index = static_cast<std::size_t>(event);
  return index < kNames.size() ? kNames[index] : std::string_view("unknown");
}

road_move road_answer(State state, road_event event) {
  const auto index = static_cast<std::size_t>(event);
  if (index >= kTable.size() || state < 0 || state >= state_count) return refuse();
  return kTable[index][state];
}

}  // namespace qorv::pipeline
