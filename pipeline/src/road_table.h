#pragma once
// The update road's states and moves, as one table: for each status and each event of the road,
// the status it moves to, that it stays (the event changes nothing there), or the named error it
// ends in. The engine's shared state (engine_state) is the only writer of the status, and it moves
// only as this table answers; every end of a road step in a download is an event the depot road
// classifies (its step_* events), so no step can end without the table's answer.
//
// No state of its own: any thread.

#include <cstdint>
#include <string_view>

#include "common_protocol/updates.pb.h"

namespace qorv::pipeline {

enum class road_event : std::uint8_t {
  // The life cycle: the engine made, stopped or started over.
  reset,
  // A check asked with updates off, asked while an error stands (which it clears before it
  // begins), or on a system older than the build asks for.
  check_disabled,
  check_over_error,
  os_unsupported,
  // A check begins; refused (it stays) while a download or an install is under way.
  check_began,
  // The check's answers: the offered build is the installed one; keys of features came; the
  // prepared build is still on its way; the prepared build is ready; a new build was taken.
  check_found_installed,
  check_found_keys,
  check_found_downloading,
  check_found_ready,
  build_announced,
  // The feature keys announced are taken.
  keys_used,
  // Depots of the next build requested; the first capsule of a download being unpacked.
  download_began,
  unpacking_began,
  // The next build dropped: its address is no longer one fetched from.
  next_dropped,
  // The next build is complete and has its group: found so while announced, at the end of its
  // download, or at a start.
  available_complete,
  download_complete,
  ready_at_start,
  // The end of a road step, as the depot road finds its download: something is still on its way;
  // a verified depot waits for a depot that will not come; there is no next build; the build is
  // complete without its group; the build is incomplete with nothing on its way.
  step_on_its_way,
  step_verified_stranded,
  step_no_next_build,
  step_group_unknown,
  step_incomplete,
  // The updates service's compare-and-set (the install's states are its own): to the state it names.
  service_move,
  // Any error of the road, with its own code.
  error,
};

inline constexpr int road_event_count = static_cast<int>(road_event::error) + 1;

// The name of an event, for the log and for errors.
std::string_view road_event_name(road_event event);

struct road_move {
  // to: the state `next`; stay: nothing changes; given: the state the caller names; fail: the
  // road's error `code`; refuse: the event has no move in this state, which is the road's own
  // fault: error_road_step naming the event and the state.
  enum class kind : std::uint8_t { to, stay, given, fail, refuse };
  kind what = kind::stay;
  // For `to`: the state moved to.
  qorv::protocol::updates::Status_State next = qorv::protocol::updates::Status::INVALID;
  // For `fail` and `refuse`: the error's code (UPDATER_ERROR); 0 for the event `error`, which
  // brings its own.
  std::int32_t code = 0;
};

// The table's answer for `event` in `state`. `given`: the event's caller names the state (the
// service's compare-and-set). An event `error` fails with the code its caller gives.
road_move road_answer(qorv::protocol::updates::Status_State state, road_event event);

}  // namespace qorv::pipeline
