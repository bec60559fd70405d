// Placeholder resolution in texts, command lines and driver packages, and a section resolved once.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "depot_fixture.h"
#include "installer/placeholders.h"
#include "installer/resolved_section.h"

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

// Each text of a section is resolved with the depot folder and map its step has always used: the
// record's uninstaller, the drivers and the updater's command with the depot's folder and no map,
// the uninstall entry with neither, commands, shortcut targets and the registered library (where the file step
// puts it) with both, a service's command with the map and "{depot}" empty.
TEST_F(PlaceholdersTest, ASectionIsResolvedWithTheFolderAndMapOfEachStep) {
  const std::string text = "{depot}/{tag}";
  protocol::installer::Installer section;
  section.mutable_uninstaller()->set_executable(text);
  section.mutable_uninstaller()->add_arguments(text);
  section.mutable_product()->set_icon(text);
  section.add_shortcuts()->set_path(text);
  auto* uninstall_command = section.add_uninstall_commands();
  uninstall_command->mutable_command()->set_executable(text);
  uninstall_command->set_run_during_the_upgrade(true);
  auto* file = section.add_files();
  file->set_source("a.dll");
  file->set_destination(text);
  file->set_register_library(true);
  section.add_driver_packages()->add_drivers()->set_source(text);
  auto* launchable = section.add_launchables();
  launchable->set_service("svc");
  launchable->mutable_command()->set_executable(text);
  launchable->mutable_command()->add_arguments("/S");
  section.mutable_installer()->set_executable(text);
  section.mutable_installer()->add_arguments(text);

  const resolved_section resolved(section, "D:\\d", {{"{tag}", "T"}});
  const std::string both = "D:\\d\\T", folder_only = "D:\\d\\{tag}", map_only = "\\T", neither = "\\{tag}";
  EXPECT_EQ(resolved.uninstaller().executable(), folder_only);
  EXPECT_EQ(resolved.uninstaller().arguments(0), folder_only);
  EXPECT_EQ(resolved.uninstall_entry_program(), neither);
  EXPECT_EQ(resolved.icon(), neither);
  EXPECT_EQ(resolved.shortcuts().at(0).target, "D:\\d/T");  // slashes kept
  EXPECT_EQ(resolved.uninstall_commands().at(0).command().executable(), both);
  EXPECT_TRUE(resolved.uninstall_commands().at(0).run_during_the_upgrade());
  EXPECT_EQ(resolved.files().at(0).target, both);
  EXPECT_EQ(resolved.files().at(0).registration, both + "\\a.dll");  // where the file step put it
  EXPECT_EQ(resolved.driver_packages().at(0).drivers(0).source(), folder_only);
  EXPECT_EQ(resolved.launchables().at(0).command.executable(), both);
  EXPECT_EQ(resolved.launchables().at(0).command.arguments(0), "/S");
  EXPECT_EQ(resolved.launchables().at(0).service_command.executable(), map_only);
  EXPECT_EQ(resolved.installer_command().executable(), folder_only);
  EXPECT_EQ(resolved.installer_command().arguments(0), text);  // as written
}

// A file entry takes part when it names both its source and its destination, and its group, if
// any, is one asked for (none asked: every group); one that does not gets no target.
TEST_F(PlaceholdersTest, AnEntryIsSelectedWhenItNamesBothEndsAndAGroupAskedFor) {
  const struct {
    const char* source;
    const char* destination;
    const char* group;
    std::vector<std::string> asked;
    bool selected;
  } cases[] = {
      {"a.dll", "C:\\x", "", {}, true},
      {"", "C:\\x", "", {}, false},
      {"a.dll", "", "", {}, false},
      {"", "", "", {}, false},
      {"a.dll", "C:\\x", "g", {}, true},
      {"a.dll", "C:\\x", "g", {"f", "g"}, true},
      {"a.dll", "C:\\x", "g", {"h"}, false},
      {"a.dll", "C:\\x", "", {"h"}, true},
      {"", "C:\\x", "g", {"g"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination + " in group '" + c.group + "', " +
                 std::to_string(c.asked.size()) + " groups asked");
    protocol::installer::Installer section;
    auto* file = section.add_files();
    file->set_source(c.source);
    file->set_destination(c.destination);
    file->set_file_group(c.group);
    const resolved_section resolved(section, "D:\\d", {}, c.asked);
    ASSERT_EQ(resolved.files().size(), 1u);
    EXPECT_EQ(resolved.files()[0].selected, c.selected);
    EXPECT_EQ(resolved.files()[0].target, c.selected ? c.destination : "");
  }
}

}  // namespace
}  // namespace qorv::installer::test
