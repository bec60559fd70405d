// A depot installed end to end through install_depot: its uninstall entry and shortcut links,
// with the brand from a local brand end point.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>

#include "depot_fixture.h"
#include "installer/resolved_section.h"
#include "installer/shell_entries.h"
#include "test_support/command.h"
#include "test_support/crafted_elf.h"
#include "test_support/https_test_server.h"
#include "test_support/second_user.h"
#include "qorv_util/paths.h"
#include "qorv_util/registry_win.h"
#include "utils/string/string_utils.h"
#include "winapi/shell_link.h"

namespace qorv::installer::test {
namespace {

namespace fs = std::filesystem;
using protocol::installer::Installer;

const char* const kGuid = "{5D1E07A2-0C41-4F8B-9A3E-QORV00000001}";

class ShellSteps : public DepotTest {
 protected:
  void SetUp() override { ::setenv("QORV_BRAND_ENDPOINT", brand_server_.http_url("/brand").c_str(), 1); }
  void TearDown() override { ::unsetenv("QORV_BRAND_ENDPOINT"); }
  void answer_brand(const std::string& brand) {
    brand_server_.set_routes({{"/brand", {{"status", 200}, {"body", brand}}}});
  }

  static Installer product_section() {
    Installer section;
    auto* product = section.mutable_product();
    product->set_guid(kGuid);
    product->set_name("{brand} Ambit+");
    product->set_publisher("{brand}");
    product->set_icon("{frontend_root}/app.ico");
    product->set_link_about("https://example.test/about");
    auto* uninstaller = section.mutable_uninstaller();
    uninstaller->set_executable("{backend_root}/uninstall.exe");
    uninstaller->add_arguments("/S");
    uninstaller->add_arguments("{depot}\\log");
    auto* shortcut = section.add_shortcuts();
    shortcut->set_name("{brand} Ambit");
    shortcut->set_path("{frontend_root}\\app.exe");
    shortcut->set_on_desktop(true);
    shortcut->set_on_start_menu(true);
    return section;
  }

  std::string uninstall_value(const std::string& name) const {
    return util::registry::get_registry_string(std::string(kUninstallKeyRoot) + "\\" + kGuid, name);
  }

  qorv::test::HttpsTestServer brand_server_{{.plain_http = true}};
};

TEST_F(ShellSteps, UninstallEntryAndLinksOfAnInstalledDepot) {
  answer_brand("Acme");
  fs::create_directories(root_.drive_c("Users/Public/Desktop"));
  installer_options options;
  options.desktop_shortcuts = true;
  test_installer inst(depository_, options);
  const auto depot = make_depot("ambit_ui", product_section(), {});
  ASSERT_TRUE(inst.install_depot(depot, {}, {}, true, nullptr));

  const std::string app_folder = paths::get_application_folder();
  EXPECT_EQ(uninstall_value("DisplayName"), "Acme Ambit+");
  EXPECT_EQ(uninstall_value("Publisher"), "Acme");
  EXPECT_EQ(uninstall_value("DisplayVersion"), "2.3.4");  // the depository's, not the product's
  EXPECT_EQ(uninstall_value("DisplayIcon"), app_folder + "\\app.ico");
  EXPECT_EQ(uninstall_value("URLInfoAbout"), "https://example.test/about");
  EXPECT_EQ(uninstall_value("HelpLink"), "");
  EXPECT_EQ(uninstall_value("UninstallString"),
            "\"" + paths::get_install_folder() + "\\uninstall.exe\" /S {depot}\\log --full --shadow");

  for (const char* folder : {"Users/Public/Desktop", "ProgramData/Microsoft/Windows/Start Menu/Programs/Qorv"}) {
    const fs::path link = root_.drive_c(folder) / "Acme Ambit.lnk";
    ASSERT_TRUE(fs::exists(link)) << link;
    if (!qorv::test::have_program("lnkinfo")) continue;
    const auto report = qorv::test::run_command({"lnkinfo", link.string()});
    ASSERT_EQ(report.exit_code, 0);
    EXPECT_NE(report.out.find("Local path\t\t\t: " + app_folder + "\\app.exe\n"), std::string::npos) << report.out;
  }

  // The Start-menu folder the installation made is recorded for the uninstaller.
  std::set<std::string> folders;
  const auto record = inst.installation();
  for (const auto& folder : record.folders()) folders.insert(folder.path());
  EXPECT_EQ(folders.count("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Qorv"), 1u);

  // Installed again: the same key and links are written over, and the record lists the shortcut once.
  answer_brand("Acme2");
  ASSERT_TRUE(inst.install_depot(depot, {}, {}, true, nullptr));
  EXPECT_EQ(uninstall_value("DisplayName"), "Acme2 Ambit+");
  EXPECT_EQ(inst.installation().shortcuts_size(), 1);
  EXPECT_TRUE(fs::exists(root_.drive_c("ProgramData/Microsoft/Windows/Start Menu/Programs/Qorv/Acme2 Ambit.lnk")));
}

TEST_F(ShellSteps, BrandWithSeparatorsNeverReachesNamesOrValues) {
  fs::create_directories(root_.drive_c("Users/Public/Desktop"));
  installer_options options;
  options.desktop_shortcuts = true;
  test_installer inst(depository_, options);
  const auto depot = make_depot("ambit_ui", product_section(), {});
  for (const std::string brand : {"..\\..\\..\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\x",
                                  "../../evil", "C:\\Windows\\x", "x\" /c calc"}) {
    SCOPED_TRACE(brand);
    answer_brand(brand);
    ASSERT_TRUE(inst.install_depot(depot, {}, {}, true, nullptr));
    EXPECT_EQ(uninstall_value("DisplayName"), "Quorvex Ambit+");
    EXPECT_EQ(uninstall_value("Publisher"), "Quorvex");
  }
  std::vector<std::string> links;
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    if (entry.path().extension() == ".lnk") links.push_back(fs::relative(entry.path(), root_.drive_c()).string());
  }
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"ProgramData/Microsoft/Windows/Start Menu/Programs/Qorv/Quorvex Ambit.lnk",
                                             "Users/Public/Desktop/Quorvex Ambit.lnk"}));
  EXPECT_EQ(inst.installation().shortcuts_size(), 1);
}

// A link in place of the product's Start-menu folder, or of a folder above it, is not followed:
// no shortcut lands in the folder it points to, and the link is neither made nor recorded as ours.
TEST_F(ShellSteps, StartMenuFolderThroughALinkGetsNoShortcut) {
  answer_brand("Acme");
  const fs::path outside = root_.path() / "outside";
  const fs::path programs = root_.drive_c("ProgramData/Microsoft/Windows/Start Menu/Programs");
  for (const fs::path& planted : {programs / "Qorv", programs}) {
    SCOPED_TRACE(planted.string());
    fs::remove_all(root_.drive_c("ProgramData/Microsoft"));
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::create_directories(planted.parent_path());
    fs::create_symlink(outside, planted);
    test_installer inst(depository_);
    inst.install_depot(make_depot("ambit_ui", product_section(), {}), {}, {}, true, nullptr);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(planted));
    const auto record = inst.installation();
    for (const auto& folder : record.folders()) EXPECT_EQ(folder.path().find("Start Menu"), std::string::npos);
  }
}

// A link's target is the shortcut's path with every placeholder put in as a launchable's command
// has them ("{depot}" the depot's folder, then the depot's map), slashes kept (the link itself
// holds backslashes), judged where it lies when the link is made: a program, or a place for one
// not there yet, that only root could have put there. A target that still names a placeholder, or
// lies where another user may put a program (her folder in ProgramData, a name she may add to
// ProgramData), or leads there when started (its interpreter, its library folder), gets no link:
// she would choose what every user's click starts.
TEST_F(ShellSteps, LinkTargetsAreResolvedWholeAndJudgedWhereTheyLie) {
  answer_brand("Acme");
  write(host("C:\\Hosts\\Paint\\paint.exe"), "exe");
  fs::create_directories(root_.drive_c("ProgramData/Host"));
  fs::permissions(root_.drive_c("ProgramData/Host"), fs::perms(0755));
  const bool her_folder = qorv::test::can_run_as_second_user();
  if (her_folder) {
    qorv::test::let_second_user_reach(root_.path(), root_.drive_c("ProgramData"));
    ASSERT_EQ(qorv::test::run_as_second_user([&] {
                std::error_code ec;
                fs::create_directory(root_.drive_c("ProgramData/Hers"), ec);
                qorv::test::write_file(root_.drive_c("ProgramData/Hers/evil.exe").string(), "hers");
                return ec ? 1 : 0;
              }),
              0);
  }
  // Root's programs in root's folder that lead to hers when started: a script whose interpreter is
  // hers, a program whose library folder is hers; and root's script that leads to root's shell.
  fs::create_directories(root_.drive_c("Tools"));
  fs::permissions(root_.drive_c("Tools"), fs::perms(0755));
  const std::string her_folder_linux = root_.drive_c("ProgramData/Hers").string();
  qorv::test::write_file(root_.drive_c("Tools/her-interpreter.exe").string(), "#!" + her_folder_linux + "/evil.exe\n");
  qorv::test::write_file(root_.drive_c("Tools/her-library-folder.exe").string(),
                         qorv::test::craft(qorv::test::elf(true, "", {{29, her_folder_linux}})));
  qorv::test::write_file(root_.drive_c("Tools/root-script.exe").string(), "#!/bin/sh\nexit 0\n");
  struct Case {
    const char* name;
    std::string path;
    std::string text;  // the resolved target
    bool linked;
  };
  const std::string app = paths::get_application_folder(), install = paths::get_install_folder();
  const Case cases[] = {
      {"Front", "{frontend_root}\\app.exe", app + "\\app.exe", true},
      {"Slashes", "{backend_root}/bin/tool.exe", install + "/bin/tool.exe", true},
      {"Twice", "{frontend_root}\\{backend_root}", app + "\\" + install, true},
      {"Depot", "{depot}\\tool.exe", "C:\\depots\\ambit_ui\\tool.exe", true},
      {"Caller", "{plugin_path}\\x.exe", "C:\\ProgramData\\Host\\x.exe", true},
      {"Detected", "{host_app}", "C:\\Hosts\\Paint\\paint.exe", true},
      {"Fixed", "C:\\Tools\\fixed.exe", "C:\\Tools\\fixed.exe", true},
      {"Unknown", "{nowhere}\\x.exe", "{nowhere}\\x.exe", false},
      {"Relative", "tools\\x.exe", "tools\\x.exe", false},
      {"Not yet in ProgramData", "C:\\ProgramData\\Later\\x.exe", "C:\\ProgramData\\Later\\x.exe", false},
      {"Hers", "C:\\ProgramData\\Hers\\evil.exe", "C:\\ProgramData\\Hers\\evil.exe", !her_folder},
      {"Her interpreter", "C:\\Tools\\her-interpreter.exe", "C:\\Tools\\her-interpreter.exe", !her_folder},
      {"Her library folder", "C:\\Tools\\her-library-folder.exe", "C:\\Tools\\her-library-folder.exe", !her_folder},
      {"Root's script", "C:\\Tools\\root-script.exe", "C:\\Tools\\root-script.exe", true},
  };
  Installer section;
  auto* detection = section.add_detection();
  detection->set_tag("host_app");
  detection->set_file_path("C:\\Hosts\\Paint\\paint.exe");
  for (const Case& c : cases) {
    auto* shortcut = section.add_shortcuts();
    shortcut->set_name(c.name);
    shortcut->set_path(c.path);
    shortcut->set_on_start_menu(true);
  }
  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(make_depot("ambit_ui", section, {}), {{"{plugin_path}", "C:\\ProgramData\\Host"}},
                                 {}, true, nullptr));
  // Resolved as the installation resolves its section.
  const resolved_section resolved(section, "C:\\depots\\ambit_ui",
                                  {{"{plugin_path}", "C:\\ProgramData\\Host"}, {"{host_app}", "C:\\Hosts\\Paint\\paint.exe"}});
  ASSERT_EQ(resolved.shortcuts().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolved.shortcuts()[i].target, c.text);
    const fs::path link = root_.drive_c("ProgramData/Microsoft/Windows/Start Menu/Programs/Qorv") / (std::string(c.name) + ".lnk");
    EXPECT_EQ(fs::exists(link), c.linked);
    if (!c.linked || !fs::exists(link)) continue;
    std::string in_link = c.text;
    std::replace(in_link.begin(), in_link.end(), '/', '\\');
    const auto data = winapi::read_shell_link(qorv::test::read_file(link.string()));
    ASSERT_TRUE(data);
    EXPECT_EQ(utils::string::to_utf8(data->target), in_link);
  }
  // Every shortcut is recorded, linked or not: the uninstaller removes what is there.
  EXPECT_EQ(inst.installation().shortcuts_size(), static_cast<int>(std::size(cases)));
}

}  // namespace
}  // namespace qorv::installer::test
