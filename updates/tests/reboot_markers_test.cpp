// The reboot markers: cleared once the machine has booted again since they were written, and the
// packages they name.

#include <gtest/gtest.h>

#include "test_support/temp_machine_root.h"
#include "updates/reboot_markers.h"
#include "qorv_util/registry_win.h"

namespace qorv::updates::reboot_markers {
namespace {

// One row of the cleared-or-kept table. The rows pin a tolerance: a marker written 3 seconds
// before the boot is kept and one written 8 seconds before is cleared.
struct marker_case {
  const char* name;
  bool with_time;
  // Negative means after the boot: -50 stamps the marker 50 seconds later than it, as a marker of
  // the running session is.
  std::int64_t seconds_before_boot;  // how long before the current boot the marker was written
  bool cleared;
};
// Names the case in test listings.
void PrintTo(const marker_case& c, std::ostream* out) { *out << c.name; }


class RebootMarkers : public ::testing::TestWithParam<marker_case> {
 protected:
  qorv::test::TempMachineRoot root;
};

TEST_P(RebootMarkers, AreClearedOnlyAfterAReboot) {
  const marker_case& c = GetParam();
  ASSERT_TRUE(util::registry::set_registry_string(KEY_PATH, REBOOT_VALUE, R"({"names":["A"]})", true));
  if (c.with_time) {
    // The stamp counts back from the boot: with a boot at 1000000, EarlierBoot stores 999900 and
    // LaterThanBoot 1000050. NoTime skips this, and its marker must then be kept, as there is no
    // time to compare.
    ASSERT_TRUE(util::registry::set_registry_dword(
        KEY_PATH, LAST_REBOOT_TIME_VALUE, static_cast<std::uint32_t>(boot_time_seconds() - c.seconds_before_boot), true));
  }
  EXPECT_EQ(clear_if_rebooted(), c.cleared);
  std::uint32_t stamp = 0;
  // The two values go together: a cleared marker has lost both. A kept one has its names, and its
  // time if one was written, which is why the last check also asks for with_time.
  EXPECT_EQ(util::registry::get_registry_string(KEY_PATH, REBOOT_VALUE).empty(), c.cleared);
  EXPECT_EQ(util::registry::get_registry_dword(KEY_PATH, LAST_REBOOT_TIME_VALUE, stamp), c.with_time && !c.cleared);
}

// The boot time is computed in whole seconds on both sides: one second of jitter either way.
INSTANTIATE_TEST_SUITE_P(Cases, RebootMarkers,
                         ::testing::Values(marker_case{"NoTime", false, 0, false},
                                           marker_case{"ThisBoot", true, 0, false},
                                           marker_case{"ThreeSecondsBefore", true, 3, false},
                                           marker_case{"LaterThanBoot", true, -50, false},
                                           marker_case{"EarlierBoot", true, 100, true},
                                           marker_case{"JustPastTolerance", true, 8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct needed_case {
  const char* name;
  const char* stored;  // nullptr: no value
  // The names go into the request as they stand; an empty list asks about nothing and so needs no
  // reboot.
  std::vector<std::string> asked;
  bool needed;
};
// Names the case in test listings.
void PrintTo(const needed_case& c, std::ostream* out) { *out << c.name; }


class RebootNeeded : public ::testing::TestWithParam<needed_case> {
 protected:
  qorv::test::TempMachineRoot root;
};

TEST_P(RebootNeeded, MatchesAskedNamesExactly) {
  const needed_case& c = GetParam();
  // The Missing row writes nothing here, so the registry has no value at all, which differs from a
  // stored text that lists no names.
  if (c.stored != nullptr) {
    ASSERT_TRUE(util::registry::set_registry_string(KEY_PATH, REBOOT_VALUE, c.stored, true));
  }
  qorv::protocol::updates::PackageNameList asked;
  for (const auto& n : c.asked) asked.add_names(n);
  EXPECT_EQ(is_reboot_needed_for(asked), c.needed);
}

// One common name is enough: OneOfTwo stores B and asks for A and B. Names are compared with their
// case, so b does not answer for B. A value that cannot be read as the expected object lists
// nothing and gives false, even where the asked name stands in it, as in UnknownField and
// TrailingComma. LongList has its match last, behind four long names, so a value cut short on
// reading would fail it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RebootNeeded,
    ::testing::Values(needed_case{"OneOfTwo", R"({"names":["B"]})", {"A", "B"}, true},
                      needed_case{"OtherNames", R"({"names":["C"]})", {"A", "B"}, false},
                      needed_case{"Missing", nullptr, {"A"}, false},
                      needed_case{"NotJson", "B", {"B"}, false},
                      needed_case{"UnknownField", R"({"names":["B"],"more":1})", {"B"}, false},
                      needed_case{"EmptyRequest", R"({"names":["B"]})", {}, false},
                      needed_case{"CaseMatters", R"({"names":["b"]})", {"B"}, false},
                      // Only JSON: what a lenient reader would also take lists nothing.
                      needed_case{"TrailingComma", R"({"names":["B",]})", {"B"}, false},
                      needed_case{"TrailingCommaInObject", R"({"names":["B"],})", {"B"}, false},
                      needed_case{"RawControlAfterBackslash", "{\"names\":[\"B\\\x01\"]}", {"B\x01"}, false},
                      needed_case{"RawControlInName", "{\"names\":[\"B\x01\"]}", {"B\x01"}, false},
                      // A repeated member: the last one, as a JSON reader keeps it.
                      needed_case{"RepeatedMemberFirst", R"({"names":["A"],"names":["B"]})", {"A"}, false},
                      needed_case{"RepeatedMemberLast", R"({"names":["A"],"names":["B"]})", {"B"}, true},
                      needed_case{"LongList",
                                  R"({"names":["package_one_with_a_long_name_0000000000000000000000000000000000",)"
                                  R"("package_two_with_a_long_name_0000000000000000000000000000000000",)"
                                  R"("package_three_with_a_long_name_000000000000000000000000000000000",)"
                                  R"("package_four_with_a_long_name_0000000000000000000000000000000000",)"
                                  R"("B"]})",
                                  {"B"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorv::updates::reboot_markers
