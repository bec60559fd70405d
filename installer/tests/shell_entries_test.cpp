// The uninstall entry and the shortcut links, read back through the registry stand-in and, for
// links, by lnkinfo.

#include "installer/installer.h"
#include "installer/shell_entries.h"

#include <gtest/gtest.h>
#include <propkey.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/paths.h"
#include "qorv_util/registry_win.h"
#include "utils/string/string_utils.h"
#include "winapi/command_line.h"
#include "winapi/shell_link.h"

namespace qorv::installer {
namespace {

namespace fs = std::filesystem;
using protocol::installer::CommandLine;
using protocol::installer::Product;
using protocol::installer::Shortcut;

const char* const kQorvPrograms = "ProgramData/Microsoft/Windows/Start Menu/Programs/Qorv";
const char* const kDesktop = "Users/Public/Desktop";

TEST(ShellEntries, CommandTexts) {
  CommandLine command;
  command.set_executable("C:\\Program Files\\P\\u.exe");
  command.add_arguments("/S");
  command.add_arguments("{depot}\\x y");
  EXPECT_EQ(command_line_to_string(command), "\"C:\\Program Files\\P\\u.exe\" /S \"{depot}\\x y\"");
  // The executable given is the resolved one; the arguments stay as the manifest has them.
  EXPECT_EQ(uninstall_command_text("C:\\P\\u.exe", command), "\"C:\\P\\u.exe\" /S \"{depot}\\x y\" --full --shadow");
  command.clear_arguments();
  EXPECT_EQ(uninstall_command_text("C:\\P\\u.exe", command), "\"C:\\P\\u.exe\" --full --shadow");

  // Both texts are command lines: the platform's splitters (the service's C runtime, the shell)
  // give every argument back as it was.
  const std::vector<std::vector<std::string>> argument_lists = {
      {"a b", "c\"d", "/x", "e\\"}, {""}, {"\\\"", "tab\there", "end\\\\", "\"\""}, {"C:\\Program Files\\x\\", "y"}, {}};
  for (const auto& arguments : argument_lists) {
    CommandLine listed;
    listed.set_executable("C:\\Program Files\\P\\u.exe");
    for (const auto& argument : arguments) listed.add_arguments(argument);
    std::vector<std::wstring> expected = {L"C:\\Program Files\\P\\u.exe"};
    for (const auto& argument : arguments) expected.push_back(utils::string::to_wstring(argument));
    const std::wstring service_line = utils::string::to_wstring(command_line_to_string(listed));
    SCOPED_TRACE(command_line_to_string(listed));
    EXPECT_EQ(winapi::split_command_line(service_line), expected);
    EXPECT_EQ(winapi::split_shell_command_line(service_line), expected);
    auto uninstall = expected;
    uninstall.insert(uninstall.end(), {L"--full", L"--shadow"});
    const std::wstring uninstall_line = utils::string::to_wstring(uninstall_command_text(listed.executable(), listed));
    EXPECT_EQ(winapi::split_command_line(uninstall_line), uninstall);
    EXPECT_EQ(winapi::split_shell_command_line(uninstall_line), uninstall);
  }

  EXPECT_EQ(replace_brand("{brand} by {brand}", "Acme"), "Acme by Acme");
  EXPECT_EQ(replace_brand("no brand", "Acme"), "no brand");
  // A brand that holds the placeholder itself is inserted once, not expanded again.
  EXPECT_EQ(replace_brand("{brand}!", "{brand}"), "{brand}!");
}

TEST(ShellEntries, UninstallEntryValuesAndRefusedKeyNames) {
  qorv::test::TempMachineRoot root;
  Product product;
  product.set_guid("{7F1B6A2E-1111-4C3B-9D7E-ACME00000001}");
  product.set_name("{brand} Ambit+");
  product.set_publisher("{brand} Inc.");
  product.set_link_about("https://example.test/about");
  product.set_link_help("https://example.test/help");
  product.set_version("9.9.9");  // not shown: the depository's version is
  const auto values = make_uninstall_values(product, "4.2.17", "Acme", "C:\\P\\icon.ico", "\"C:\\P\\u.exe\" --full --shadow");
  const std::string key = std::string(kUninstallKeyRoot) + "\\" + product.guid();
  util::registry::set_registry_string(key, "Comments", "kept", true);
  ASSERT_TRUE(write_uninstall_entry(product.guid(), values));

  const std::pair<const char*, const char*> expected[] = {
      {"DisplayName", "Acme Ambit+"},          {"DisplayVersion", "4.2.17"},
      {"Publisher", "Acme Inc."},              {"DisplayIcon", "C:\\P\\icon.ico"},
      {"URLInfoAbout", "https://example.test/about"}, {"HelpLink", "https://example.test/help"},
      {"UninstallString", "\"C:\\P\\u.exe\" --full --shadow"}, {"Comments", "kept"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(util::registry::get_registry_string(key, name), value) << name;
  for (const char* name : {"NoModify", "NoRepair"}) {
    std::uint32_t dword = 0;
    EXPECT_TRUE(util::registry::get_registry_dword(key, name, dword));
    EXPECT_EQ(dword, 1u) << name;
  }
  // Written again (a second depot of the same product): the same key's values are replaced.
  auto again = values;
  again.display_version = "4.3.0";
  ASSERT_TRUE(write_uninstall_entry(product.guid(), again));
  EXPECT_EQ(util::registry::get_registry_string(key, "DisplayVersion"), "4.3.0");

  // Not one plain key name: nothing is written, neither on the list's root nor below another key,
  // and no key is made (one the path grammar reads as a drive would be made at the hive's root).
  // Every member that names an entry by its guid refuses it alike.
  uninstall_entry held;
  held.strings["DisplayName"] = "put back";
  for (const char* guid : {"", "..\\Run", "a/b", "..", "C:x"}) {
    SCOPED_TRACE(guid);
    EXPECT_FALSE(write_uninstall_entry(guid, values));
    EXPECT_FALSE(put_back_uninstall_entry(guid, held));
    EXPECT_FALSE(set_uninstall_display_version(guid, "4.4"));
    EXPECT_TRUE(read_uninstall_entry(guid) == uninstall_entry{});
  }
  EXPECT_EQ(util::registry::get_registry_string(kUninstallKeyRoot, "DisplayName"), "");
  EXPECT_EQ(util::registry::get_registry_string(std::string(kUninstallKeyRoot) + "\\..\\Run", "DisplayName"), "");
  EXPECT_EQ(util::registry::get_registry_string(std::string(kUninstallKeyRoot) + "\\..", "DisplayName"), "");
  std::string list;
  const HKEY hive = util::registry::get_root_key(kUninstallKeyRoot, &list);
  for (const std::string& made : {std::string("C:x"), list + "\\C:x"}) {
    std::wstring value;
    EXPECT_FALSE(util::registry::read_string_value(hive, utils::string::to_wstring(made), L"DisplayName", 0, value).opened)
        << made;
  }
}

// An entry read is put back value for value over what another installation wrote: a text longer
// than the registry's short reads whole, a value the entry lacked deleted, values of others left
// alone; an entry that was not there is not made. A guid that is not one key name reads nothing
// and puts nothing back.
TEST(ShellEntries, AnEntryReadIsPutBackValueForValue) {
  qorv::test::TempMachineRoot root;
  Product product;
  product.set_guid("{road-one}");
  product.set_name("One");
  product.set_publisher("One Inc.");
  product.set_link_about("https://example.test/one/about");
  product.set_link_help("https://example.test/one/help");
  const std::string long_command = "\"C:\\P\\u.exe\" --" + std::string(400, 'a') + " --full --shadow";
  const auto one = make_uninstall_values(product, "1.0", "Acme", "C:\\P\\one.ico", long_command);
  const std::string key = std::string(kUninstallKeyRoot) + "\\" + product.guid();
  util::registry::set_registry_string(key, "Comments", "kept", true);
  ASSERT_TRUE(write_uninstall_entry(product.guid(), one));
  const uninstall_entry before = read_uninstall_entry(product.guid());
  ASSERT_EQ(before.strings.size() + before.numbers.size(), std::size(kUninstallEntryStrings) + std::size(kUninstallEntryNumbers));
  EXPECT_EQ(before.strings.at("UninstallString"), long_command);
  EXPECT_EQ(before.strings.at("DisplayName"), "One");

  product.set_name("Two");
  product.set_publisher("Two Inc.");
  product.set_link_about("https://example.test/two/about");
  product.set_link_help("https://example.test/two/help");
  ASSERT_TRUE(write_uninstall_entry(product.guid(), make_uninstall_values(product, "2.0", "Acme", "C:\\P\\two.ico", "two")));
  util::registry::delete_registry_value(key, "NoRepair");
  ASSERT_NE(read_uninstall_entry(product.guid()), before);
  EXPECT_TRUE(put_back_uninstall_entry(product.guid(), before));
  EXPECT_EQ(read_uninstall_entry(product.guid()), before);
  EXPECT_EQ(util::registry::get_registry_string(key, "Comments"), "kept");
  // The key gone meanwhile (the product uninstalled by hand): it is made again with the values.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, utils::string::to_wstring(key.substr(key.find('\\') + 1)).c_str()),
            ERROR_SUCCESS);
  ASSERT_TRUE(read_uninstall_entry(product.guid()).strings.empty());
  EXPECT_TRUE(put_back_uninstall_entry(product.guid(), before));
  EXPECT_EQ(read_uninstall_entry(product.guid()), before);

  // None before: what another installation wrote is deleted, value for value.
  const std::string other = "{road-other}";
  const uninstall_entry none = read_uninstall_entry(other);
  EXPECT_TRUE(none.strings.empty() && none.numbers.empty());
  ASSERT_TRUE(write_uninstall_entry(other, one));
  EXPECT_TRUE(put_back_uninstall_entry(other, none));
  EXPECT_EQ(read_uninstall_entry(other), none);
  // None then and none now: nothing is made.
  EXPECT_TRUE(put_back_uninstall_entry("{road-never}", none));
  std::uint32_t flag = 0;
  EXPECT_FALSE(util::registry::get_registry_dword(std::string(kUninstallKeyRoot) + "\\{road-never}", "NoModify", flag));

  for (const char* guid : {"", "..\\Run", "a/b"}) {
    SCOPED_TRACE(guid);
    EXPECT_TRUE(read_uninstall_entry(guid).strings.empty());
    EXPECT_FALSE(put_back_uninstall_entry(guid, before));
  }
  EXPECT_EQ(util::registry::get_registry_string(kUninstallKeyRoot, "DisplayName"), "");
}

// The field `name` of lnkinfo's report.
std::string lnkinfo_field(const std::string& report, const std::string& name) {
  auto at = report.find(name);
  if (at == std::string::npos) return "<missing>";
  at = report.find(':', at) + 1;
  while (at < report.size() && (report[at] == ' ' || report[at] == '\t')) ++at;
  return report.substr(at, report.find('\n', at) - at);
}

std::string app_id_of(const fs::path& link) {
  auto data = winapi::read_shell_link(qorv::test::read_file(link.string()));
  if (!data) return "<no link>";
  for (const auto& [key, value] : data->properties) {
    if (key.fmtid == PKEY_AppUserModel_ID.fmtid && key.pid == PKEY_AppUserModel_ID.pid) {
      return utils::string::to_utf8(value);
    }
  }
  return "<none>";
}

TEST(ShellEntries, LinksOnTheDesktopAndInTheStartMenu) {
  qorv::test::TempMachineRoot root;
  fs::create_directories(root.drive_c(kDesktop));
  const std::string app = paths::get_application_folder() + "\\app.exe";

  Shortcut shortcut;
  shortcut.set_name("{brand} Ambit {brand}");
  shortcut.set_on_start_menu(true);
  shortcut.set_on_desktop(true);
  const auto links = create_shortcut_links(shortcut, app, "Acme", true);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], "C:\\Users\\Public\\Desktop\\Acme Ambit Acme.lnk");
  EXPECT_EQ(links[1], "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Qorv\\Acme Ambit Acme.lnk");
  for (const char* folder : {kDesktop, kQorvPrograms}) {
    const fs::path file = root.drive_c(folder) / "Acme Ambit Acme.lnk";
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(app_id_of(file), kLinkAppUserModelId);
    if (!qorv::test::have_program("lnkinfo")) continue;
    const auto report = qorv::test::run_command({"lnkinfo", file.string()});
    ASSERT_EQ(report.exit_code, 0) << report.out;
    EXPECT_EQ(lnkinfo_field(report.out, "Local path"), app) << report.out;
    EXPECT_EQ(lnkinfo_field(report.out, "Working directory"), paths::get_application_folder()) << report.out;
  }
  if (!qorv::test::have_program("lnkinfo")) GTEST_SKIP() << "lnkinfo (liblnk-utils) is not installed";
}

TEST(ShellEntries, LinksTheOptionsAndTheNameAllow) {
  qorv::test::TempMachineRoot root;
  fs::create_directories(root.drive_c(kDesktop));
  Shortcut shortcut;
  shortcut.set_name("Tool");
  const std::string target = "{depot}\\tool.exe";  // taken as given
  shortcut.set_on_desktop(true);
  shortcut.set_on_start_menu(true);

  // The installer's desktop option off: the Start-menu link only.
  auto links = create_shortcut_links(shortcut, target, "Acme", false);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_FALSE(fs::exists(root.drive_c(kDesktop) / "Tool.lnk"));
  auto data = winapi::read_shell_link(qorv::test::read_file((root.drive_c(kQorvPrograms) / "Tool.lnk").string()));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->target, L"{depot}\\tool.exe");

  // Neither flag: no link at all.
  shortcut.set_on_desktop(false);
  shortcut.set_on_start_menu(false);
  EXPECT_TRUE(create_shortcut_links(shortcut, target, "Acme", true).empty());

  // A name that does not make one file name writes nothing anywhere.
  shortcut.set_on_start_menu(true);
  shortcut.set_on_desktop(true);
  for (const char* name : {"..\\..\\..\\Startup\\evil", "a/b", "C:evil", "..", "CON", "lpt1", "Aux.txt", "com9 .x", "x.",
                           "x ", "a<b|c>", "a\tb", "q?", "s*", "d\"q", "{brand}"}) {
    SCOPED_TRACE(name);
    shortcut.set_name(name);
    EXPECT_TRUE(create_shortcut_links(shortcut, target, "", true).empty());
  }
  EXPECT_EQ(shortcut_link_name(shortcut, "Acme"), "Acme.lnk");
  for (const char* name : {"COM0", "LPT10", "CONSOLE", "Connect.x", ".x", "a.b c"}) {
    SCOPED_TRACE(name);
    shortcut.set_name(name);
    EXPECT_EQ(shortcut_link_name(shortcut, ""), std::string(name) + ".lnk");
  }
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root.drive_c())) files += entry.is_regular_file() && entry.path().extension() == ".lnk";
  EXPECT_EQ(files, 1u);  // the Tool link of the first call
}

}  // namespace
}  // namespace qorv::installer
