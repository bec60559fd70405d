// Installed applications on a prepared machine root: App Paths and registry detections in the
// stand-in registry, shortcuts written by our shell link writer (checked with lnkinfo), version
// resources and icons in PE files that windres built (checked with pefile, pngcheck and Pillow).

#include "qorv_util/application_path_win.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <knownfolders.h>
#include <shobjidl.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/pe_image.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/platform_win.h"
#include "qorv_util/registry_win.h"
#include "qorv_util/uwp_application_path_win.h"
#include "winapi/machine_root.h"
#include "winapi/path_mapping.h"

namespace {

namespace fs = std::filesystem;
namespace app = qorv::util::application;
using qorv::util::platform::to_utf8;

// The comparison is exact, so the caller must give the whole line, including the final newline
// where the logged text has one. Some messages checked below end in "\n" and others do not.
bool logged(const qorv::util_test::LogCapture& log, const std::string& line) {
  for (const auto& l : log.lines())
    if (l == line) return true;
  return false;
}

// Saves a shell link at `link` to `target` (Windows paths, UTF-8) with our writer.
void write_link(const std::string& link, const std::string& target) {
  // Any non-negative result is accepted, because CoInitialize answers S_FALSE when the thread
  // already has COM open. That call counts too, and the CoUninitialize at the end balances it, so
  // callers get the thread back as it was.
  ASSERT_GE(CoInitialize(nullptr), 0);
  IShellLinkW* shell_link = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             reinterpret_cast<void**>(&shell_link)),
            S_OK);
  // This is a second interface on the same link object: the target is set through IShellLinkW and
  // the file is written through IPersistFile. Each pointer holds its own reference.
  IPersistFile* file = nullptr;
  ASSERT_EQ(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
  EXPECT_EQ(shell_link->SetPath(qorv::util::platform::to_wstring(target).c_str()), S_OK);
  // The link's folder is created through the mapped Linux path first, so links can be saved in
  // subfolders such as TaskBar or Accessories that no test creates itself.
  fs::create_directories(fs::path(qorv::winapi::to_linux_path(link)).parent_path());
  EXPECT_EQ(file->Save(qorv::util::platform::to_wstring(link).c_str(), TRUE), S_OK);
  // Both references are given back before CoUninitialize, since COM objects must not be used once
  // the thread has closed COM.
  file->Release();
  shell_link->Release();
  CoUninitialize();
}

// The default two bytes make a file that exists but carries no version resource or icon. That is
// enough for tests that only ask whether a path is there.
void touch(const std::string& windows_path, const std::string& bytes = "MZ") {
  qorv::test::write_file(qorv::winapi::to_linux_path(windows_path), bytes);
}

// The shell allocates the returned path and the caller must free it with CoTaskMemFree, so the
// text is copied into a string before the buffer goes.
std::string known(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(id, 0, nullptr, &path), S_OK);
  std::string out = to_utf8(path);
  CoTaskMemFree(path);
  return out;
}

// The root is declared before the paths object, so it is built first and destroyed last. The table
// of packaged applications is global and outlives a test; without the clearing, an entry left by
// one test would answer display name and icon queries in the next.
struct ApplicationPathTest : ::testing::Test {
  qorv::test::TempMachineRoot root;
  std::unique_ptr<app::application_path> paths = app::application_path::create();
  void TearDown() override { app::uwp::uwp_executables.clear(); }
};

TEST_F(ApplicationPathTest, RegistryDetectionNamesAnExistingExecutable) {
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App";
  touch("C:\\Tools\\App\\bin\\tool.exe");
  touch("C:\\Tools\\App 2.0\\tool.exe");
  // A folder with an executable's name: the row asking for bin\folder.exe expects an empty result,
  // so mere existence of the path is not enough.
  fs::create_directories(root.drive_c("Tools/App/bin/folder.exe"));
  // C:\Tools\App\app.exe is never created. In the first row only its folder counts: app.exe is
  // dropped and bin\tool.exe appended, giving c:\tools\app\bin\tool.exe. The "App 2.0" row guards
  // against taking the dot in a folder name for a file extension.
  struct Case {
    const char* value;        // default view; nullptr: not written
    const char* value_32bit;  // 32-bit view; nullptr: not written
    const char* executable;
    const char* expected;
  } cases[] = {
      {"C:\\Tools\\App\\app.exe", nullptr, "bin\\tool.exe", "c:\\tools\\app\\bin\\tool.exe"},
      {"C:\\Tools\\App\\app.exe", nullptr, "bin\\other.exe", ""},
      // A value naming a folder: the executable is appended and must exist.
      {"C:\\Tools\\App", nullptr, "bin\\tool.exe", "c:\\tools\\app\\bin\\tool.exe"},
      {"C:\\Tools\\App", nullptr, "bin\\other.exe", ""},
      {"C:\\Tools\\App", nullptr, "", ""},
      {"C:\\Tools\\App 2.0", nullptr, "tool.exe", "c:\\tools\\app 2.0\\tool.exe"},
      {"C:\\Tools\\App", nullptr, "bin\\folder.exe", ""},
      // Only the 32-bit reading loses its quotes.
      {nullptr, "\"C:\\Tools\\App\\app.exe\"", "bin\\tool.exe", "c:\\tools\\app\\bin\\tool.exe"},
      {"\"C:\\Tools\\App\\app.exe\"", nullptr, "bin\\tool.exe", ""},
      {"C:\\Nowhere\\app.exe", "C:\\Tools\\App\\app.exe", "bin\\tool.exe", "c:\\tools\\app\\bin\\tool.exe"},
      {nullptr, nullptr, "bin\\tool.exe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "-") + " | " + (c.value_32bit ? c.value_32bit : "-") + " | " +
                 c.executable);
    // Both views are emptied before each row, because a value left by the previous row would
    // answer for one marked as not written. The results are ignored, as on the first pass there is
    // nothing to delete.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Vendor");
    if (c.value) {
      ASSERT_TRUE(qorv::util::registry::set_registry_string(key, "InstallPath", c.value, true));
    }
    // The 32-bit view is written by spelling out WOW6432Node, while the search below is given only
    // the plain key and must find the other view itself. In the C:\Nowhere row the default view
    // has a value but leads to no file, and the 32-bit one is then used.
    if (c.value_32bit) {
      ASSERT_TRUE(qorv::util::registry::set_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Vendor\\App",
                                                            "InstallPath", c.value_32bit, true));
    }
    EXPECT_EQ(paths->search_by_registry(key, "InstallPath", c.executable), c.expected);
  }
  // The last row left both views empty, so this value is the only one the free function can find.
  ASSERT_TRUE(qorv::util::registry::set_registry_string(key, "InstallPath", "C:\\Tools\\App", true));
  EXPECT_EQ(app::make_application_path(key, "InstallPath", "bin\\tool.exe"), "c:\\tools\\app\\bin\\tool.exe");
  EXPECT_EQ(app::make_application_path(key, "Missing", "bin\\tool.exe"), "");
}

TEST_F(ApplicationPathTest, AppPathsAreExpandedLowerCasedAndBounded) {
  const std::string base = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  // The registry value may hold 259 characters; longer entries come from expansion.
  setenv("QORV_TEST_LONG_505", std::string(505, 'x').c_str(), 1);  // "C:\" + 505 + ".exe" = 512
  setenv("QORV_TEST_LONG_503", std::string(503, 'y').c_str(), 1);  // 510 characters
  setenv("QORV_TEST_LONG_504", std::string(504, 'z').c_str(), 1);  // 511 characters
  ASSERT_TRUE(qorv::util::registry::set_registry_string(base + "B.exe", "", "C:\\Program Files\\B\\B.EXE", true));
  ASSERT_TRUE(qorv::util::registry::set_registry_string(base + "a.exe", "", "%SystemDrive%\\A\\a.exe", true));
  // Quotes and arguments survive: the expected entry is the whole text in lower case, not a path
  // parsed out of it.
  ASSERT_TRUE(qorv::util::registry::set_registry_string(base + "c.exe", "", "\"C:\\C\\c.exe\" /Run", true));
  ASSERT_TRUE(qorv::util::registry::set_registry_string(base + "d.exe", "Path", "C:\\D", true));  // no default
  // The stored text is short and grows only when the variable is expanded. Of the three long
  // entries, f.exe with 3 + 503 + 4 = 510 characters is kept, while g.exe with 511 and e.exe with
  // 512 are missing from the result.
  ASSERT_TRUE(qorv::util::registry::set_registry_string(base + "e.exe", "", "C:\\%QORV_TEST_LONG_505%.exe", true));
  ASSERT_TRUE(qorv::util::registry::set_registry_string(base + "f.exe", "", "C:\\%QORV_TEST_LONG_503%.exe", true));
  ASSERT_TRUE(qorv::util::registry::set_registry_string(base + "g.exe", "", "C:\\%QORV_TEST_LONG_504%.exe", true));
  // The entry for a.exe is expected as c:\a\a.exe, so the variable needs a known value before the
  // entries are read.
  setenv("SystemDrive", "C:", 1);
  // The order is that of the key names without regard to case: a.exe, B.exe, c.exe, f.exe. Sorting
  // by path would put the quoted entry first.
  const std::vector<std::string> expected = {
      "c:\\a\\a.exe", "c:\\program files\\b\\b.exe", "\"c:\\c\\c.exe\" /run",
      "c:\\" + std::string(503, 'y') + ".exe"};
  EXPECT_EQ(paths->get_app_paths(), expected);
}

// The translation pair 0x407, 1200 names the table 040704B0, as 1200 is 0x4B0. The other table is
// there to be ignored. The product version text differs from the numeric fields, so the test can
// tell which of them was read.
constexpr const char* kOneTranslation = R"RC(1 VERSIONINFO
FILEVERSION 2,0,0,1
PRODUCTVERSION 2,0,0,0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040704B0"
    BEGIN
      VALUE "FileDescription", "Werkzeug \t "
      VALUE "ProductVersion", "2.0 beta  "
    END
    BLOCK "040904E4"
    BEGIN
      VALUE "FileDescription", "Not this one"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x407, 1200
  END
END
1 ICON "app.ico"
)RC";

// The German table comes first in both the blocks and the translation list, so code that simply
// took the first one would return "Zwei".
constexpr const char* kTwoTranslations = R"RC(1 VERSIONINFO
FILEVERSION 3,0,0,0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040704B0"
    BEGIN
      VALUE "FileDescription", "Zwei"
    END
    BLOCK "040904E4"
    BEGIN
      VALUE "FileDescription", "Two languages"
      VALUE "ProductVersion", "3.0"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x407, 1200, 0x409, 1252
  END
END
)RC";

// The table has no ProductVersion, so the version query must come back empty even though
// FILEVERSION holds numbers.
constexpr const char* kNoTranslation = R"RC(1 VERSIONINFO
FILEVERSION 4,0,0,0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904E4"
    BEGIN
      VALUE "FileDescription", "Untranslated"
    END
  END
END
)RC";

// A 256-pixel icon with transparent corners, made by Pillow.
std::string make_icon(const fs::path& folder) {
  // The name must stay app.ico, since the resource script refers to the icon by it. The bytes are
  // returned so that the caller can hand them to build_pe under that same name.
  const fs::path file = folder / "app.ico";
  const auto r = qorv::test::run_command(
      {qorv::build::system_python, "-c",
       "import sys\nfrom PIL import Image\nim = Image.new('RGBA', (256, 256), (200, 30, 60, 255))\n"
       "for p in [(0, 0), (255, 0), (0, 255), (255, 255)]: im.putpixel(p, (0, 0, 0, 0))\n"
       "im.save(sys.argv[1], format='ICO', sizes=[(256, 256)])\n",
       file.string()});
  EXPECT_EQ(r.exit_code, 0);
  return qorv::test::read_file(file.string());
}

// Size and the corner and middle pixels (RGBA) of a PNG, read by Pillow after pngcheck passed it.
nlohmann::json png_facts(const fs::path& folder, const std::string& png) {
  const fs::path file = folder / "out.png";
  qorv::test::write_file(file.string(), png);
  EXPECT_EQ(qorv::test::run_command({"pngcheck", "-q", file.string()}).exit_code, 0);
  // Converting to RGBA gives every pixel four values whatever mode the PNG was stored in, so
  // callers can rely on index 3 being alpha.
  const auto r = qorv::test::run_command(
      {qorv::build::system_python, "-c",
       "import json, sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGBA')\n"
       "w, h = im.size\nprint(json.dumps({'size': [w, h], 'corner': im.getpixel((0, 0)), "
       "'middle': im.getpixel((w // 2, h // 2))}))\n",
       file.string()});
  EXPECT_EQ(r.exit_code, 0);
  return nlohmann::json::parse(r.out);
}

TEST_F(ApplicationPathTest, VersionTextsAndIconsComeFromTheFile) {
  ASSERT_TRUE(qorv::test::have_pe_tools()) << "binutils-mingw-w64-x86-64 and python3-pefile are needed";
  const fs::path tools = root.drive_c("Tools");
  qorv::test::build_pe(tools / "one.exe", kOneTranslation, {{"app.ico", make_icon(root.path())}});
  qorv::test::build_pe(tools / "two.exe", kTwoTranslations);
  qorv::test::build_pe(tools / "none.exe", kNoTranslation);
  qorv::test::write_file((tools / "plain.exe").string(), "MZ");

  // One translation picks its own table; white space at the end is cut.
  const auto one = qorv::test::pefile_version_info(tools / "one.exe");
  // An independent reader confirms that the built file really holds the trailing white space.
  // Otherwise the trimming check below could pass without anything to trim.
  EXPECT_EQ(one["strings"]["040704B0"]["FileDescription"], "Werkzeug \t ");
  EXPECT_EQ(paths->get_display_name("C:\\Tools\\one.exe"), "Werkzeug");
  EXPECT_EQ(paths->get_product_version("C:\\Tools\\one.exe"), "2.0 beta");
  // Two translations, or none, read the US English table of the Western code page.
  EXPECT_EQ(paths->get_display_name("C:\\Tools\\two.exe"), "Two languages");
  EXPECT_EQ(paths->get_product_version("C:\\Tools\\two.exe"), "3.0");
  EXPECT_EQ(paths->get_display_name("C:\\Tools\\none.exe"), "Untranslated");
  EXPECT_EQ(paths->get_product_version("C:\\Tools\\none.exe"), "");
  // A file too short to be a real image and a file that does not exist both give an empty name,
  // not an exception.
  EXPECT_EQ(paths->get_display_name("C:\\Tools\\plain.exe"), "");
  EXPECT_EQ(paths->get_display_name("C:\\Tools\\missing.exe"), "");

  // A packaged application answers from its table entry, exactly as keyed.
  app::uwp::uwp_executables["c:\\tools\\one.exe"] = {"Packaged One", "C:\\Tools\\missing-logo.png", ""};
  EXPECT_EQ(paths->get_display_name("c:\\tools\\one.exe"), "Packaged One");
  EXPECT_EQ(paths->get_display_name("C:\\Tools\\one.exe"), "Werkzeug");

  // The capital letters matter: the packaged entry is keyed in lower case, so this spelling misses
  // it and reaches the icon inside the file.
  const std::string icon = paths->get_icon(L"C:\\Tools\\one.exe");
  ASSERT_FALSE(icon.empty());
  const auto facts = png_facts(root.path(), icon);
  EXPECT_EQ(facts["size"], nlohmann::json({256, 256}));
  // Only alpha is compared, which shows that the transparent corners survived the conversion to
  // PNG.
  EXPECT_EQ(facts["corner"][3], 0);
  EXPECT_EQ(facts["middle"], nlohmann::json({200, 30, 60, 255}));

  qorv::util_test::LogCapture log;
  // The script for two.exe has no ICON statement, so there is nothing to extract.
  EXPECT_EQ(paths->get_icon(L"C:\\Tools\\two.exe"), "");
  EXPECT_TRUE(logged(log, "[error] Cannot extract HICON from exe: C:\\Tools\\two.exe!\n"));
  // A packaged application whose logo cannot be read never falls back to the file's icon.
  EXPECT_EQ(paths->get_icon(L"c:\\tools\\one.exe"), "");

  const std::string stock = paths->get_default_icon();
  ASSERT_FALSE(stock.empty());
  EXPECT_EQ(png_facts(root.path(), stock)["size"], nlohmann::json({32, 32}));
  // Checked last so that it covers every icon call above, failed ones included: no icon handle may
  // be left open.
  EXPECT_EQ(GetGuiResources(nullptr, GR_USEROBJECTS), 0u);
}

// A machine root with shortcuts in every folder a scan walks, and one packaged application.
struct DiscoveryTest : ApplicationPathTest {
  void SetUp() override {
    touch("C:\\Program Files\\X\\X.EXE");
    touch("C:\\Program Files\\Ours\\ours.exe");
    touch("C:\\Windows\\notepad.exe");
    touch("C:\\Program Files\\Zoom\\bin\\Zoom.exe");
    touch("C:\\Tools\\run.bat", "@echo off");
    touch("C:\\Program Files\\Web\\web.exe");
    const std::string desktop = known(FOLDERID_Desktop), public_desktop = known(FOLDERID_PublicDesktop),
                      programs = known(FOLDERID_Programs), common = known(FOLDERID_CommonPrograms),
                      pinned = known(FOLDERID_UserPinned), shortcuts = known(FOLDERID_ApplicationShortcuts);
    // Three links in different folders share this target, yet the result may hold it only once.
    write_link(desktop + "\\X.lnk", "C:\\Program Files\\X\\X.EXE");
    write_link(programs + "\\X again.lnk", "C:\\Program Files\\X\\X.EXE");
    write_link(pinned + "\\TaskBar\\X pinned.lnk", "C:\\Program Files\\X\\X.EXE");
    write_link(public_desktop + "\\script.lnk", "C:\\Tools\\run.bat");
    write_link(public_desktop + "\\gone.lnk", "C:\\Program Files\\Gone\\gone.exe");
    // The upper-case extension makes the scan skip this link, as the log check shows. Notepad
    // still appears in the result because other links lead to it.
    write_link(desktop + "\\CAPS.LNK", "C:\\Windows\\notepad.exe");
    write_link(programs + "\\Sub\\deep.lnk", "C:\\Windows\\notepad.exe");
    write_link(common + "\\Quorvex\\ours.lnk", "C:\\Program Files\\Ours\\ours.exe");
    write_link(common + "\\Accessories\\Notepad.lnk", "C:\\Windows\\notepad.exe");
    write_link(programs + "\\Zoom\\Zoom.lnk", "C:\\Program Files\\Zoom\\bin\\Zoom.exe");
    write_link(shortcuts + "\\web.lnk", "C:\\Program Files\\Web\\web.exe");
    touch(desktop + "\\damaged.lnk", "not a link");
    touch(desktop + "\\readme.txt", "text");
    // No shortcut points to either of these two files. Only the one in the Edge package folder is
    // expected in the list, so the folder name decides, not the file name.
    touch("C:\\Windows\\SystemApps\\Microsoft.MicrosoftEdge_8wekyb3d8bbwe\\MicrosoftEdge.exe");
    touch("C:\\Windows\\SystemApps\\Other_1\\MicrosoftEdge.exe");
    // One packaged application.
    const std::string folder = "C:\\Program Files\\WindowsApps\\Mail_1.0.0.0_x64__abc";
    touch(folder + "\\HxMail.exe");
    qorv::test::write_file(qorv::winapi::to_linux_path(folder + "\\AppxManifest.xml"),
                           "<Package><Applications><Application Executable=\"HxMail.exe\">"
                           "<uap:VisualElements DisplayName=\"Mail\"/></Application></Applications></Package>");
    // The installed location joined with the manifest's Executable must name the file created
    // above; in lower case that is the value of `mail`.
    const nlohmann::json catalogue = {
        {"packages",
         {{{"name", "Mail"}, {"full_name", "Mail_1.0.0.0_x64__abc"}, {"installed_location", folder},
           {"app_list_entries", {{{"display_name", "Mail"}}}}}}}};
    qorv::test::write_file((root.path() / "packages.json").string(), catalogue.dump());
  }
  const std::string mail = "c:\\program files\\windowsapps\\mail_1.0.0.0_x64__abc\\hxmail.exe";
};

TEST_F(DiscoveryTest, ShortcutsSpecialCasesAndPackagesMakeOneList) {
  ASSERT_TRUE(qorv::test::have_program("lnkinfo"));
  // A foreign tool reads one link back first, so a mistake shared by our link writer and reader
  // cannot hide.
  const auto info = qorv::test::run_command(
      {"lnkinfo", qorv::winapi::to_linux_path(known(FOLDERID_Desktop) + "\\X.lnk")});
  ASSERT_EQ(info.exit_code, 0);
  EXPECT_NE(info.out.find("Local path\t\t\t: C:\\Program Files\\X\\X.EXE"), std::string::npos) << info.out;

  qorv::util_test::LogCapture log;
  int asked = 0;
  const auto apps = paths->get_installed_applications([&] {
    ++asked;
    return false;
  });
  const app::application_list expected = {
      "c:\\program files\\ours\\ours.exe",
      "c:\\program files\\web\\web.exe",
      "c:\\program files\\windowsapps\\mail_1.0.0.0_x64__abc\\hxmail.exe",
      "c:\\program files\\x\\x.exe",
      "c:\\program files\\zoom\\bin\\zoom.exe",
      "c:\\windows\\notepad.exe",
      "c:\\windows\\systemapps\\microsoft.microsoftedge_8wekyb3d8bbwe\\microsoftedge.exe",
  };
  EXPECT_EQ(apps, expected);
  EXPECT_EQ(asked, 17);  // once before every entry of every folder
  const std::string desktop = known(FOLDERID_Desktop), public_desktop = known(FOLDERID_PublicDesktop);
  // The link's path keeps its case in the message while the target is already in lower case.
  EXPECT_TRUE(logged(log, "[warning] Incorrect path extension for " + public_desktop + "\\script.lnk: c:\\tools\\run.bat"));
  EXPECT_TRUE(logged(log, "[warning] Path does not exist: " + public_desktop + "\\gone.lnk"));
  EXPECT_TRUE(logged(log, "[debug] Skipping non-link file: " + desktop + "\\CAPS.LNK"));
  EXPECT_TRUE(logged(log, "[debug] Skipping non-link file: " + desktop + "\\readme.txt"));
  EXPECT_TRUE(logged(log, "[debug] Found Zoom candidate: " + known(FOLDERID_Programs) + "\\Zoom\\Zoom.lnk\n"));
  // The error code after 0x is left open, so only the start of the line is compared; rfind with
  // position 0 matches nowhere else.
  bool load_failed = false;
  for (const auto& line : log.lines())
    load_failed |= line.rfind("[warning] Load file failed for " + desktop + "\\damaged.lnk: 0x", 0) == 0;
  EXPECT_TRUE(load_failed);
  EXPECT_TRUE(logged(log, "[info] -- found application: " + mail + "\n"));
  // HxMail.exe has no version resource, so this name can only come from the table that the scan
  // filled.
  EXPECT_EQ(paths->get_display_name(mail), "Mail");
}

TEST_F(DiscoveryTest, APredicateThatAlwaysAnswersTrueLeavesOnlyPackages) {
  int asked = 0;
  const auto apps = paths->get_installed_applications([&] {
    ++asked;
    return true;
  });
  // A true answer ends the shortcut walk and also keeps Edge out, but the package is still added.
  EXPECT_EQ(apps, app::application_list({mail}));
  EXPECT_EQ(asked, 9);  // one call per folder that has entries
}

TEST_F(DiscoveryTest, WithoutComNoShortcutIsRead) {
  // A new thread starts without COM, and add_win32_apps is called directly, so nothing opens COM
  // for it. The join keeps the captured references valid until the thread ends.
  std::thread([&] {
    qorv::util_test::LogCapture log;
    app::application_list apps;
    app::add_win32_apps(apps, [] { return false; });
    EXPECT_TRUE(apps.empty());
    bool warned = false;
    for (const auto& line : log.lines()) warned |= line.rfind("[warning] Could not cocreate instance: 0x", 0) == 0;
    EXPECT_TRUE(warned);
  }).join();
}

TEST_F(DiscoveryTest, AThreadInASingleThreadedApartmentGetsDesktopApplicationsOnly) {
  std::thread([&] {
    // Exactly S_OK is required here, since S_FALSE would mean that the thread already had an
    // apartment.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    qorv::util_test::LogCapture log;
    const auto apps = paths->get_installed_applications([] { return false; });
    EXPECT_EQ(apps.count(mail), 0u);
    EXPECT_EQ(apps.count("c:\\program files\\x\\x.exe"), 1u);
    // 0x80010106 is RPC_E_CHANGED_MODE, COM's answer when a thread in one kind of apartment asks
    // for the other. It costs only the packaged applications; the shortcuts are still read.
    EXPECT_TRUE(logged(log, "[error] Failed to initialize Windows Runtime: 0x80010106."));
    CoUninitialize();
  }).join();
}

}  // namespace
