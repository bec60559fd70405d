// Placeholder resolution in texts, command lines and driver packages.

#include <string>

#include <gtest/gtest.h>

#include "depot_fixture.h"
#include "installer/placeholders.h"

namespace qorv::installer::test {
namespace {

class PlaceholdersTest : public DepotTest {};

TEST_F(PlaceholdersTest, ResolvesProductPathsDepotAndExtras) {
  struct Case {
    const char* text;
    placeholder_map extra;
    const char* expected;
  };
  const Case cases[] = {
      {"{backend_root}/bin/a.dll", {}, "C:\\Program Files\\VazuDuderUzaz\\bin\\a.dll"},
      {"{depot}\\x", {}, "D:\\depot\\x"},
      {"{a}\\{b}", {{"{b}", "B"}}, "{a}\\B"},  // unknown placeholders stay
      {"{depot}", {{"{depot}", "E:\\other"}}, "E:\\other"},  // extras win
      {"{backend_root}", {{"{backend_root}", "E:\\b"}}, "E:\\b"},
      {"plain", {}, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolve_placeholders(c.text, "D:\\depot", c.extra), c.expected);
  }
}

TEST_F(PlaceholdersTest, CommandLineKeepsSwitchesAndDriverSourcesResolve) {
  protocol::installer::CommandLine command;
  command.set_executable("{depot}/setup.exe");
  command.set_is_system(true);
  for (const char* argument : {"/quiet", "a/b", "", "{x}/y"}) command.add_arguments(argument);
  const auto resolved = resolve_command_line(command, "D:\\d", {{"{x}", "X"}});
  EXPECT_EQ(resolved.executable(), "D:\\d\\setup.exe");
  ASSERT_EQ(resolved.arguments_size(), 4);
  EXPECT_EQ(resolved.arguments(0), "/quiet");
  EXPECT_EQ(resolved.arguments(1), "a\\b");
  EXPECT_EQ(resolved.arguments(2), "");
  EXPECT_EQ(resolved.arguments(3), "X\\y");
  EXPECT_TRUE(resolved.is_system());

  protocol::installer::DriverPackage package;
  package.set_package_name("p");
  auto* driver = package.add_drivers();
  driver->set_source("{depot}/a.inf");
  driver->set_destination("{depot}/kept");
  const auto drivers = resolve_driver_package(package, "D:\\d");
  EXPECT_EQ(drivers.drivers(0).source(), "D:\\d\\a.inf");
  EXPECT_EQ(drivers.drivers(0).destination(), "{depot}/kept");
}

}  // namespace
}  // namespace qorv::installer::test
