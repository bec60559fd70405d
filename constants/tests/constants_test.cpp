/*
 * Pins the texts, table sizes and order of the shared string constants, so that an accidental edit
 * to a flag, route or settings key fails a test. The table tests copy a pointer table into a
 * vector with one helper, assert its exact size, then check spellings, prefixes or suffixes on the
 * copies. Route tables also pass through a shared path-shape check. Expected values are written
 * out as literals, so a deliberate change to a constant or table has to be made here too.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "constants/application_settings.h"
#include "constants/crash_dump.h"
#include "constants/device_routes.h"
#include "constants/feature_flags.h"
#include "constants/file_writer.h"
#include "constants/pipeline_names.h"
#include "constants/subscription_routes.h"
#include "constants/update_routes.h"
#include "constants/uri_schemes.h"
#include "other_copy.h"

namespace qorv::constants {
namespace {

// The size test runs first because the subtraction is unsigned: a tail longer than the text would
// wrap around to a huge position.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Taking the array by reference lets N be deduced from the table. The copies keep table order,
// which the front, back and index checks rely on.
template <size_t N>
std::vector<std::string> texts(const std::string* const (&all)[N]) {
  std::vector<std::string> out;
  for (const std::string* text : all) out.push_back(*text);
  return out;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count: "//" occurs
  // twice in "///".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A path of the router: "/" first, no trailing "/", no empty component, lower case, and at most one
// "%s" that fills one whole component.
void expect_router_path(const std::string& path) {
  SCOPED_TRACE(path);
  // A fatal failure leaves only this helper, before front() and back() could be called on an empty
  // string; the calling test carries on with its next path.
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_NE(path.back(), '/');
  EXPECT_EQ(path.find("//"), std::string::npos);
  for (char c : path) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  EXPECT_LE(count_of(path, "%"), 1u);
  const size_t at = path.find("%s");
  if (at != std::string::npos) {
    // In "/dfu/%s/reset" the placeholder is at 5, so the characters at 4 and 7 must both be
    // slashes.
    EXPECT_EQ(path[at - 1], '/');
    EXPECT_TRUE(at + 2 == path.size() || path[at + 2] == '/');
  }
}

TEST(FeatureFlags, NamesCountsAndOddSpellings) {
  const std::vector<std::string> names = texts(feature_flags::all_flags);
  // Fatal on a wrong count, so front() and back() below never see an empty vector.
  ASSERT_EQ(names.size(), 147u);
  // A set drops duplicates, so an equal size proves that the names are distinct.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 147u);
  size_t enabled = 0, disabled = 0, webcams = 0, predefined = 0;
  for (const std::string& name : names) {
    // Each bool adds 0 or 1. The webcam and predefined-application names also end in "_enabled",
    // so they are counted within the 119. A name with a trailing dot, such as "device_enabled.",
    // matches none of the four endings.
    enabled += ends_with(name, "_enabled");
    disabled += ends_with(name, "_disabled");
    webcams += ends_with(name, "_webcam_support_enabled");
    predefined += ends_with(name, "_predefined_application_enabled");
  }
  EXPECT_EQ(enabled, 119u);
  EXPECT_EQ(disabled, 4u);
  EXPECT_EQ(webcams, 17u);
  EXPECT_EQ(predefined, 16u);
  // The trailing dot is part of the flag's text; a lookup without it would not match.
  EXPECT_EQ(names.front(), "device_enabled.");
  EXPECT_EQ(names.back(), "windows_haptics_integration_enabled");
  EXPECT_EQ(feature_flags::device_enabled, "device_enabled.");
  EXPECT_EQ(feature_flags::device_unified_profiles_migration_enabled,
            "device_unified_profiles_migration_enabled.");
  EXPECT_EQ(feature_flags::TP_support_enabled, "TP_support_enabled");
  EXPECT_NE(feature_flags::device_enabled, "device_enabled");
}

TEST(FeatureFlags, TheFlagsThisProgramAsksForExist) {
  const std::vector<std::string> names = texts(feature_flags::all_flags);
  const std::set<std::string> all(names.begin(), names.end());
  for (const char* asked :
       {"logging_enabled", "logging_to_file_enabled", "logging_to_console_enabled",
        "remain_log_files_enabled", "inmemory_logs_enabled", "remove_input_tracker_logging_filter",
        "use_configs_from_source_enabled", "endpoint_heart_beat_enabled", "llc_check",
        "device_cross_support_enabled", "sentry_disabled", "rs_install_enabled", "pipl_cn_enabled",
        "update_interval_from_config_file_enabled", "xdelta_enabled",
        "pipelinejson_accessgroups_enabled"}) {
    // Streaming the name shows which flag is missing, since the count alone would not.
    EXPECT_EQ(all.count(asked), 1u) << asked;
  }
}

TEST(Routes, UpdateRoutes) {
  const std::vector<std::string> paths = texts(routes::all_update_routes);
  ASSERT_EQ(paths.size(), 30u);
  size_t updates = 0, lifecycle = 0;
  for (const std::string& path : paths) {
    expect_router_path(path);
    EXPECT_EQ(path.find("%s"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    updates += path.rfind("/updates/", 0) == 0;
    lifecycle += path.rfind("/lifecycle/", 0) == 0;
  }
  // 27 and 3 add up to the 30 paths, so no route lies outside these two prefixes.
  EXPECT_EQ(updates, 27u);
  EXPECT_EQ(lifecycle, 3u);
  EXPECT_EQ(paths.front(), "/updates/info");
  EXPECT_EQ(paths.back(), "/updates/device_ownership");
  EXPECT_EQ(routes::updates_plugin_installer_status, "/updates/plugin_installer_status");
  EXPECT_NE(routes::updates_depot_info, routes::updates_next_depot_info);
  EXPECT_EQ(routes::subscribe_event, "/subscribe/event");
}

TEST(Routes, DeviceRoutes) {
  const std::vector<std::string> paths = texts(device_routes::all_device_routes);
  ASSERT_EQ(paths.size(), 320u);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 320u);
  size_t with_placeholder = 0;
  for (const std::string& path : paths) {
    expect_router_path(path);
    with_placeholder += path.find("%s") != std::string::npos;
  }
  // 206 of the 320 paths take an identifier; the other 114 are fixed.
  EXPECT_EQ(with_placeholder, 75u + 131u);
  // Two neighbouring positions are pinned, so adding or removing an entry ahead of them shows up
  // here even if the total still matches.
  EXPECT_EQ(paths[147], "/dfu/%s/reset");
  EXPECT_EQ(paths[148], "/presentation_timers/configure");
  EXPECT_EQ(device_routes::devices_fn_iversion_notify_agent, "/devices/fn_iversion/notify_agent");
  EXPECT_EQ(device_routes::force_feedback_id_operatating_range,
            "/force_feedback/%s/operatating_range");
}

TEST(Routes, FormattingFillsTheOnePlaceholder) {
  char buffer[128];
  // The route itself is the format string, which is why the path check allows at most one "%": a
  // second conversion would read an argument that was not passed.
  std::snprintf(buffer, sizeof buffer, device_routes::devices_id_info.c_str(), "dev-42");
  EXPECT_STREQ(buffer, "/devices/dev-42/info");
  std::snprintf(buffer, sizeof buffer, device_routes::test_devices_id_keys_info.c_str(), "7");
  EXPECT_STREQ(buffer, "/test/devices/7/keys_info");
}

TEST(Copies, TwoSourceFilesHoldEqualTexts) {
  // Compares text, not addresses: the left side is read through another source file, the right
  // side through this one.
  EXPECT_EQ(test::other_copy_of_plugin_installer_status(), routes::updates_plugin_installer_status);
  EXPECT_EQ(test::other_copy_of_device_enabled(), feature_flags::device_enabled);
}

TEST(ApplicationSettings, KeysAndWidgetTables) {
  const std::vector<std::string> keys = texts(application_settings::all_settings_keys);
  ASSERT_EQ(keys.size(), 29u);
  EXPECT_EQ(keys.front(), "autostart");
  EXPECT_EQ(keys[20], "copied_settings_device_unit_ids");
  EXPECT_EQ(keys.back(), "disable_backlight_on_load_settings");
  for (const auto* table : {&application_settings::main_widget, &application_settings::macros_widget}) {
    std::vector<std::string> order;
    for (const auto& [key, value] : *table) order.push_back(key);
    // Comparing whole vectors catches a missing, extra or reordered key at once.
    EXPECT_EQ(order, (std::vector<std::string>{"api_key", "id", "url"}));
    EXPECT_TRUE(ends_with(table->at("api_key"), ".js"));
    EXPECT_TRUE(ends_with(table->at("url"), "/widget_environment/"));
  }
  EXPECT_EQ(application_settings::main_widget.at("id"), "quorvex_uservoice");
  EXPECT_EQ(application_settings::macros_widget.at("id"), "quorvex_macros_uservoice");
  EXPECT_TRUE(ends_with(application_settings::brand_address, "/brand"));
  EXPECT_EQ(application_settings::brand_address.rfind("https://", 0), 0u);
  EXPECT_EQ(application_settings::default_brand, "Quorvex");
}

// Some of these texts name things outside the program, such as file suffixes and the
// "currentChannel" member of stored JSON, so a changed spelling would no longer match existing
// data.
TEST(ServiceConstants, Texts) {
  EXPECT_EQ(crash_dump::high_cpu_origin, "high_cpu");
  EXPECT_EQ(file_writer::temp_suffix, ".temp");
  EXPECT_EQ(file_writer::backup_suffix, ".backup");
  EXPECT_EQ(uri::pipeline_scheme, "pipeline");
  EXPECT_EQ(uri::poster_prefix, "poster://");
  EXPECT_EQ(pipeline_names::current_channel_member, "currentChannel");
}

}  // namespace
}  // namespace qorv::constants
