/*
 * Checks the free functions through the singleton they look up, first with no listener and then
 * with one created for the test, and compares the component tables with their expected contents.
 * Tests that create the listener destroy it at their end, because the instance is shared by the
 * whole process and the first test needs it absent. Expected errors are read by swapping spdlog's
 * default logger for one that writes to a string.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "diagnostic/heart_beat_listener.h"
#include "diagnostic/heart_beat_listener_impl.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/paths.h"

namespace qorv::diagnostic {
namespace {

// Captures the default logger's lines for one test.
class log_text {
 public:
  // The trace level lets every message through, and the "%v" pattern leaves out time and level, so
  // str() holds just the message texts.
  log_text() : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_st>(out_));
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%v");
    spdlog::set_default_logger(logger);
  }
  // The default logger is put back before out_ is destroyed, since the capturing sink keeps a
  // reference to that stream.
  ~log_text() { spdlog::set_default_logger(previous_); }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

class fake_source : public heart_beat_source {
 public:
  bool heart_beat(uint32_t) override { return true; }
};

TEST(heart_beat_listener, without_listener_both_functions_log_and_return) {
  ASSERT_EQ(heart_beat_listener::instance(), nullptr);
  log_text log;
  set_heart_beat_endpoints_callback([] { return std::vector<heart_beat_source_entry>{}; });
  clear_heart_beat_endpoints_callback(true);
  EXPECT_NE(log.str().find("clear_heart_beat_endpoints_list_callback: heart beat listener is not created\n"),
            std::string::npos);
  EXPECT_NE(log.str().find("set_heart_beat_endpoints_callback: heart beat listener is not created"), std::string::npos);
}

// An empty callback is refused before the stored one is touched, so the listing still returns "ep"
// afterwards.
TEST(heart_beat_listener, empty_callback_keeps_the_stored_one) {
  heart_beat_listener::create();
  auto source = std::make_shared<fake_source>();
  // The lambda's copy of the pointer shares ownership of the source, while the entries it returns
  // hold only weak references; lock() below succeeds because owners remain.
  set_heart_beat_endpoints_callback([source] {
    return std::vector<heart_beat_source_entry>{{"ep", source, source->heart_beat_flag()}};
  });
  auto& impl = heart_beat_listener::instance()->impl();
  EXPECT_TRUE(impl.callback_active());
  {
    // The capture covers only the rejected call.
    log_text log;
    set_heart_beat_endpoints_callback(nullptr);
    EXPECT_NE(log.str().find("An invalid endpoints callback has been provided\n"), std::string::npos);
  }
  auto entries = impl.list_endpoints();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "ep");
  EXPECT_EQ(entries[0].source.lock(), source);
  heart_beat_listener::destroy();
}

TEST(heart_beat_listener, clearing_sets_active_to_the_negation_of_stop) {
  heart_beat_listener::create();
  auto& impl = heart_beat_listener::instance()->impl();
  // Each row installs a callback again, so the flag starts out true and there is something to
  // drop: stop=false leaves it true, stop=true turns it false, and the list is empty both times.
  const struct {
    bool stop;
    bool active;
  } rows[] = {{false, true}, {true, false}};
  for (const auto& row : rows) {
    set_heart_beat_endpoints_callback([] { return std::vector<heart_beat_source_entry>{}; });
    clear_heart_beat_endpoints_callback(row.stop);
    EXPECT_FALSE(impl.has_callback());
    EXPECT_EQ(impl.callback_active(), row.active) << row.stop;
    EXPECT_TRUE(impl.list_endpoints().empty());
  }
  heart_beat_listener::destroy();
}

TEST(heart_beat_listener, component_constants) {
  qorv::test::TempMachineRoot root;
  EXPECT_STREQ(component_prefix, "quorvex.ambitplus.component_");
  EXPECT_EQ(std::wstring(hidden_window_class), L"VazuDuderUzaz_Hidden_Window_Class");
  const std::string folder = paths::get_install_folder() + "\\";
  EXPECT_EQ(component_executables(), (std::map<int, std::string>{{0, folder + paths::get_agent_exe_name()},
                                                                 {1, folder + paths::get_updater_exe_name()},
                                                                 {2, folder + paths::get_appbroker_exe_name()}}));
  EXPECT_EQ(component_numbers(), (std::map<int, int>{{0, 2}, {1, 2}, {2, 0}}));
}

}  // namespace
}  // namespace qorv::diagnostic
