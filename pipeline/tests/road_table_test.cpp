// The update road's states and moves: every status against every event, as the engine's shared state
// (the status's only writer) moves it, compared with this test's own copy of the table.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../src/engine_state.h"
#include "../src/road_table.h"

namespace {

using qorv::pipeline::engine_state;
using qorv::pipeline::road_event;
using Status = qorv::protocol::updates::Status;
using State = qorv::protocol::updates::Status_State;

// What a move ends in: a state, or UPDATER_ERROR with a code; `moved` false when nothing changed.
struct outcome {
  bool moved;
  State state;
  int code;
};

// This test's copy of the road's table, written apart from it: a changed cell fails.
outcome expected(State s, road_event e) {
  const bool checking = s == Status::CHECKING_FOR_UPDATES;
  const bool downloading = s == Status::UPDATE_DOWNLOADING || s == Status::UPDATE_UNPACKING;
  const outcome stays{false, s, 0};
  const auto to = [](State next) { return outcome{true, next, 0}; };
  const auto error = [](int code) { return outcome{true, Status::UPDATER_ERROR, code}; };
  const outcome no_move = error(708);
  switch (e) {
    case road_event::reset:
    case road_event::check_disabled:
      return to(Status::NO_UPDATES);
    case road_event::check_over_error:
      return s == Status::UPDATER_ERROR ? to(Status::NO_UPDATES) : stays;
    case road_event::os_unsupported:
      return to(Status::UNSUPPORTED_OS_ERROR);
    case road_event::check_began:
      return s == Status::NO_UPDATES || s == Status::UPDATE_AVAILABLE || s == Status::FEATURE_KEYS_AVAILABLE ||
                     s == Status::UPDATE_READY
                 ? to(Status::CHECKING_FOR_UPDATES)
                 : stays;
    case road_event::check_found_installed:
      return checking ? to(Status::NO_UPDATES) : no_move;
    case road_event::check_found_keys:
      return checking ? to(Status::FEATURE_KEYS_AVAILABLE) : no_move;
    case road_event::check_found_downloading:
      return checking ? to(Status::UPDATE_DOWNLOADING) : no_move;
    case road_event::check_found_ready:
      return checking ? to(Status::UPDATE_READY) : no_move;
    case road_event::build_announced:
      return checking ? to(Status::UPDATE_AVAILABLE) : no_move;
    case road_event::keys_used:
      return s == Status::FEATURE_KEYS_AVAILABLE ? to(Status::NO_UPDATES) : stays;
    case road_event::download_began:
      return to(Status::UPDATE_DOWNLOADING);
    case road_event::unpacking_began:
      return s == Status::UPDATE_DOWNLOADING ? to(Status::UPDATE_UNPACKING) : stays;
    case road_event::next_dropped:
      return s == Status::UPDATE_DOWNLOADING || s == Status::UPDATE_AVAILABLE ? to(Status::NO_UPDATES) : stays;
    case road_event::available_complete:
      return s == Status::UPDATE_AVAILABLE ? to(Status::UPDATE_READY) : stays;
    case road_event::download_complete:
      return downloading ? to(Status::UPDATE_READY) : stays;
    case road_event::ready_at_start:
      return to(Status::UPDATE_READY);
    case road_event::step_on_its_way:
      return stays;
    case road_event::step_verified_stranded:
      return downloading ? error(704) : stays;
    case road_event::step_no_next_build:
    case road_event::step_incomplete:
      return downloading ? error(708) : stays;
    case road_event::step_group_unknown:
      return downloading ? error(600) : stays;
    case road_event::service_move:
      return to(Status::UPDATE_INSTALLING);  // the state the service names
    case road_event::error:
      return error(777);  // the code its caller gives
  }
  ADD_FAILURE() << "an event this test does not know: " << static_cast<int>(e);
  return stays;
}

TEST(RoadTableTest, EveryStateAndEventMovesAsTheTableSays) {
  const std::string caller_text = "the caller's words";
  int cells = 0;
  std::set<std::string> names;
  for (int i = Status::State_MIN; i <= Status::State_MAX; ++i) {
    if (!Status::State_IsValid(i)) continue;
    const auto from = static_cast<State>(i);
    for (int e = 0; e < qorv::pipeline::road_event_count; ++e) {
      const auto event = static_cast<road_event>(e);
      const std::string name(qorv::pipeline::road_event_name(event));
      names.insert(name);
      SCOPED_TRACE(Status::State_Name(from) + " x " + name);
      engine_state state(nullptr, nullptr);
      int notified = 0;
      state.set_status_callback([&](const Status&) { ++notified; });
      ASSERT_TRUE(state.move(road_event::service_move, "", from));
      ASSERT_EQ(state.state(), from);
      notified = 0;
      const outcome want = expected(from, event);
      const bool would = state.would_move(event);
      bool moved = false;
      if (event == road_event::error) {
        state.set_error(777, caller_text);
        moved = true;
      } else {
        moved = state.move(event, caller_text, Status::UPDATE_INSTALLING);
      }
      ++cells;
      EXPECT_EQ(moved, want.moved);
      EXPECT_EQ(would, want.moved) << "would_move answers as the move does";
      EXPECT_EQ(notified, want.moved ? 1 : 0) << "the observers hear of a move, and only of one";
      EXPECT_EQ(state.state(), want.state);
      EXPECT_EQ(state.status().error_code(), want.code);
      if (!want.moved) continue;
      // A move that is no fault of the road's carries its caller's words; one that has no move in
      // this state names the event and the state instead.
      const bool refused = want.code == 708 && e <= static_cast<int>(road_event::build_announced);
      if (refused)
        EXPECT_EQ(state.status().error_message(),
                  "The update road has no move for " + name + " in " + Status::State_Name(from));
      else
        EXPECT_EQ(state.status().error_message(), caller_text);
    }
  }
  EXPECT_EQ(cells, 14 * qorv::pipeline::road_event_count);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(qorv::pipeline::road_event_count)) << "each event its own name";
  EXPECT_EQ(names.count("unknown"), 0u);
}

// An event the table does not hold ends the road in its error, never in a status nobody moves.
TEST(RoadTableTest, AnEventOutsideTheTableIsTheRoadsError) {
  engine_state state(nullptr, nullptr);
  ASSERT_TRUE(state.move(road_event::service_move, "", Status::NO_UPDATES));
  EXPECT_TRUE(state.move(static_cast<road_event>(qorv::pipeline::road_event_count), "x"));
  EXPECT_EQ(state.state(), Status::UPDATER_ERROR);
  EXPECT_EQ(state.status().error_code(), 708);
  EXPECT_EQ(qorv::pipeline::road_event_name(static_cast<road_event>(qorv::pipeline::road_event_count)), "unknown");
}

}  // namespace
