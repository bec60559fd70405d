/*
 * Checks the discovery of packaged Windows apps against a made-up machine: a temporary folder
 * holds its C: drive, and a packages.json there plays the system's package catalogue. Tests
 * describe packages in memory, write them out, then let add_uwp_apps read the catalogue and the
 * manifests. It fills the caller's set with paths and the process-wide uwp_executables table with
 * names and logos, which look-ups read afterwards. The later tests go below discovery, to the
 * indirect strings and to a catalogue that is absent, malformed, too large or out of reach.
 */
#include "qorv_util/uwp_application_path_win.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <shlwapi.h>

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "test_support/command.h"
#include "test_support/other_user.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/application_path_win.h"
#include "qorv_util/platform_win.h"
#include "winapi/machine_root.h"
#include "winapi/packages.h"

namespace {

namespace uwp = qorv::util::application::uwp;
namespace ap = qorv::util::application::uwp::application_path;
using qorv::util::platform::to_utf8;

bool logged_part(const qorv::util_test::LogCapture& log, const std::string& part) {
  for (const auto& line : log.lines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// One Application element of a manifest. With exe_exists false the manifest names an executable
// that is not put on disk; visual_prefix is the XML prefix of its VisualElements.
struct App {
  std::string executable;      // empty: no Executable attribute
  std::string display_name;
  std::string logo{};
  bool exe_exists = true;
  std::string visual_prefix = "uap";
};

struct UwpTest : ::testing::Test {
  qorv::test::TempMachineRoot root;
  // Held in memory only: a change to it is not seen by the code under test until save() or scan()
  // writes it out.
  nlohmann::json catalogue = {{"packages", nlohmann::json::array()}, {"indirect_strings", nlohmann::json::object()}};

  // The table outlives a test, so entries left in it would upset the size checks of the next one.
  void TearDown() override { uwp::uwp_executables.clear(); }

  // A package installed under C:\Program Files\WindowsApps\<name>, its manifest holding `apps`.
  void add_package(const std::string& name, const std::vector<App>& apps, const std::vector<std::string>& entries,
                   const std::vector<std::string>& users = {}) {
    const std::string folder = "Program Files/WindowsApps/" + name + "_1.0.0.0_x64__abc";
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Package><Applications>\n<!-- apps -->\n";
    for (const auto& app : apps) {
      xml += "<Application Id=\"A\"";
      if (!app.executable.empty()) xml += " Executable=\"" + app.executable + "\"";
      xml += "><" + app.visual_prefix + ":VisualElements DisplayName=\"" + app.display_name + "\" Square44x44Logo=\"" +
             app.logo + "\"/></Application>\n";
      std::string relative = app.executable;
      // The manifest keeps the Windows separators, while the file is created through a path with
      // "/": "sub\Real.exe" becomes "sub/Real.exe".
      for (char& c : relative) c = c == '\\' ? '/' : c;
      if (!app.executable.empty() && app.exe_exists) qorv::test::write_file(root.drive_c(folder + "/" + relative).string(), "MZ");
    }
    qorv::test::write_file(root.drive_c(folder + "/AppxManifest.xml").string(), xml + "</Applications></Package>\n");
    nlohmann::json package = {{"name", name},
                              {"full_name", name + "_1.0.0.0_x64__abc"},
                              {"installed_location", "C:\\Program Files\\WindowsApps\\" + name + "_1.0.0.0_x64__abc"},
                              {"app_list_entries", nlohmann::json::array()}};
    // The list entries are what the system would show, kept apart from the manifest's own names so
    // that a test can make the two differ in number or text.
    for (const auto& entry : entries) package["app_list_entries"].push_back({{"display_name", entry}});
    // Without the "users" key the scan finds the package; with only a foreign SID in it the
    // package is passed over, as the "Other" package shows.
    if (!users.empty()) package["users"] = users;
    catalogue["packages"].push_back(package);
  }
  // The package's folder as discovery lists it (lower case, "\" at the end).
  static std::string folder_of(std::string name) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "c:\\program files\\windowsapps\\" + name + "_1.0.0.0_x64__abc\\";
  }
  void save() { qorv::test::write_file((root.path() / "packages.json").string(), catalogue.dump()); }
  std::set<std::string> scan() {
    // Saving first makes each scan see the catalogue as it stands now. Only the set is new each
    // time; the table carries over from scan to scan.
    save();
    std::set<std::string> apps;
    ap::add_uwp_apps(apps);
    return apps;
  }
};


// Calc has one application and one entry, so they pair by position and the entry's "Calculator"
// replaces the manifest's resource name. Mail has two applications for one entry, so names decide:
// "Contoso Mail" holds "Mail", "Contoso Calendar" does not. Photos also has two for one, but
// neither name fits "Photos", so nothing is listed and a warning is logged.
TEST_F(UwpTest, ApplicationsPairWithListEntriesByPositionOrByName) {
  add_package("Calc", {{"Calculator.exe", "ms-resource:AppName"}}, {"Calculator"});
  add_package("Mail", {{"Cal.exe", "Contoso Calendar"}, {"HxMail.EXE", "Contoso Mail"}}, {"Mail"});
  add_package("Photos", {{"One.exe", "One"}, {"Two.exe", "Two"}}, {"Photos"});
  add_package("Silent", {{"Quiet.exe", "Quiet"}}, {});
  add_package("Other", {{"Foreign.exe", "Foreign"}}, {"Foreign"}, {"S-1-5-21-9-9-9-9999"});
  qorv::util_test::LogCapture log;
  const auto apps = scan();
  const std::set<std::string> expected = {folder_of("Calc") + "calculator.exe", folder_of("Mail") + "hxmail.exe"};
  EXPECT_EQ(apps, expected);
  // The size is checked before the look-ups below, since indexing a map with a missing key adds
  // that key.
  ASSERT_EQ(uwp::uwp_executables.size(), 2u);
  EXPECT_EQ(uwp::uwp_executables[folder_of("Calc") + "calculator.exe"].display_name, "Calculator");
  EXPECT_EQ(uwp::uwp_executables[folder_of("Mail") + "hxmail.exe"].display_name, "Mail");
  // The table leaves this field empty, the path being its key already; get_package_executables,
  // tested further down, does fill it.
  EXPECT_EQ(uwp::uwp_executables[folder_of("Mail") + "hxmail.exe"].executable_path, "");
  EXPECT_TRUE(logged_part(log, "[warning] Number of apps in manifest doesn't match with number of display names for package "
                          "C:\\Program Files\\WindowsApps\\Photos_1.0.0.0_x64__abc\n"));
  int warnings = 0;
  // rfind with position 0 matches only at the start of the line, so each line that begins with
  // "[warning]" adds one.
  for (const auto& line : log.lines()) warnings += line.rfind("[warning]", 0) == 0;
  EXPECT_EQ(warnings, 1);  // the package without list entries says nothing

  // A second run after a package went keeps what the first found.
  catalogue["packages"] = nlohmann::json::array();
  EXPECT_TRUE(scan().empty());
  EXPECT_EQ(uwp::uwp_executables.size(), 2u);
}

// The router's threads discover and look up at once: the table and the process-wide instance are
// shared (run under the thread sanitizer to see a race).
TEST_F(UwpTest, DiscoveryAndLookUpsOnSeveralThreads) {
  add_package("Calc", {{"Calculator.exe", "Calculator"}}, {"Calculator"});
  add_package("Mail", {{"HxMail.exe", "Mail"}}, {"Mail"});
  // Saved once, before any thread starts. The threads call add_uwp_apps directly, because scan()
  // would rewrite the file while others read it.
  save();
  const std::string calc = folder_of("Calc") + "calculator.exe";
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) {
        std::set<std::string> apps;
        ap::add_uwp_apps(apps);
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&calc] {
      auto lookup = qorv::util::application::application_path::create();
      for (int i = 0; i < 200; ++i) {
        // The answer is not checked here, as a look-up may run before the first scan has filled
        // the table. The name is checked after the join.
        lookup->get_display_name(calc);
        qorv::util::application::make_application_path("HKEY_LOCAL_MACHINE\\SOFTWARE\\None", "Path", "x.exe");
      }
    });
  for (auto& thread : threads) thread.join();
  // Forty scans have run by now, twenty on each of two threads, and the table still holds one
  // entry for each application.
  EXPECT_EQ(uwp::uwp_executables.size(), 2u);
  EXPECT_EQ(qorv::util::application::application_path::create()->get_display_name(calc), "Calculator");
}

TEST_F(UwpTest, ManifestApplicationsWithoutUsableExecutablesOrVisualsAreHandled) {
  // Of the four applications two are dropped, one without an Executable and one whose file is
  // absent. Plain.exe stays although its "foo" prefix hides its name and logo, and Real.exe shows
  // that a subfolder is allowed.
  add_package("Pkg", {{"", "No exe"}, {"Gone.exe", "Gone", "", false}, {"Plain.exe", "Plain", "Assets\\Logo.png", true, "foo"},
                      {"sub\\Real.exe", "Real"}},
              {});
  qorv::util_test::LogCapture log;
  const auto& pkg = catalogue["packages"][0];
  // The package is built by hand and the catalogue is not saved: get_package_executables needs
  // only the manifest in the installed folder.
  ap::package package{qorv::util::platform::to_wstring(pkg["name"]), qorv::util::platform::to_wstring(pkg["full_name"]),
                      qorv::util::platform::to_wstring(pkg["installed_location"]), {}};
  const auto found = ap::get_package_executables(package);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].display_name, "");  // another prefix: no visual elements read
  EXPECT_EQ(found[0].image_path, "");
  EXPECT_EQ(found[0].executable_path, "C:\\Program Files\\WindowsApps\\Pkg_1.0.0.0_x64__abc\\Plain.exe");
  EXPECT_EQ(found[1].display_name, "Real");
  EXPECT_EQ(found[1].executable_path, "C:\\Program Files\\WindowsApps\\Pkg_1.0.0.0_x64__abc\\sub\\Real.exe");
  EXPECT_TRUE(logged_part(log, "Could not get app's .exe in xml package manifest: "));
  EXPECT_TRUE(logged_part(log, ".exe file not found under package folder: "));

  // The same package is asked again after its manifest is cut short. The empty answer shows that
  // the manifest is read anew on each call.
  qorv::test::write_file(root.drive_c("Program Files/WindowsApps/Pkg_1.0.0.0_x64__abc/AppxManifest.xml").string(), "<Package><Applic");
  EXPECT_TRUE(ap::get_package_executables(package).empty());
  EXPECT_TRUE(logged_part(log, "Could not load xml package manifest: "));
}

TEST_F(UwpTest, LogosComeFromTheResourceTableElseFromTheLargestScaleOfTheirOwnName) {
  add_package("Art", {{"Art.exe", "Art", "Assets\\Logo.png"}, {"Wide.exe", "Wide", "Assets\\Square.png"}}, {"Art", "Wide"});
  const std::string assets = "Program Files/WindowsApps/Art_1.0.0.0_x64__abc/Assets/";
  // Only the first two files count for Logo.png, and 200 beats 100. The others have another base
  // name, another extension or no number after "scale-". Letter case does not matter, and the name
  // found is returned as it is spelled on disk.
  for (const char* file : {"Logo.scale-100.png", "logo.SCALE-200.png", "Wide.scale-400.png", "Logo.scale-800.jpg",
                           "Logo.scale-x.png", "Logo.scale-.png"})
    qorv::test::write_file(root.drive_c(assets + file).string(), "png");
  // The key is built from the package's full name, its short name and the logo as the manifest
  // spells it. Only Square.png has an entry, so Logo.png takes the way through the files.
  catalogue["indirect_strings"]["@{Art_1.0.0.0_x64__abc?ms-resource://Art/Files/Assets\\Square.png}"] =
      "C:\\Resolved\\Square.scale-150.png";
  qorv::util_test::LogCapture log;
  scan();
  EXPECT_EQ(uwp::uwp_executables[folder_of("Art") + "art.exe"].image_path,
            "C:\\Program Files\\WindowsApps\\Art_1.0.0.0_x64__abc\\Assets\\logo.SCALE-200.png");
  EXPECT_EQ(uwp::uwp_executables[folder_of("Art") + "wide.exe"].image_path, "C:\\Resolved\\Square.scale-150.png");
  // This comes from Art.exe: the failed look-up is logged as an error even though a scaled file is
  // then found.
  EXPECT_TRUE(logged_part(log, "[error] Could not load package image from indirect string."));

  // Logos2 falls back to the plain file, as no scale of its own name is there. In Logos3 the
  // scales are compared as numbers: 0125 is 125 and beats 100, though as text it would sort first.
  // A missing folder gives an empty path, not an exception.
  struct Case {
    const char* folder;
    std::vector<const char*> files;
    const char* expected;
  } cases[] = {
      {"Logos1", {"Wide.scale-400.png"}, ""},  // only another image's scale
      {"Logos2", {"Logo.png", "Wide.scale-400.png"}, "C:\\Logos2\\Logo.png"},
      {"Logos3", {"Logo.scale-100.png", "Logo.scale-0125.png"}, "C:\\Logos3\\Logo.scale-0125.png"},
      {"NoFolder", {}, ""},
  };
  for (const auto& c : cases) {
    for (const char* file : c.files) qorv::test::write_file(root.drive_c(std::string(c.folder) + "/" + file).string(), "png");
    const std::wstring image = L"C:\\" + qorv::util::platform::to_wstring(c.folder) + L"\\Logo.png";
    EXPECT_EQ(to_utf8(ap::find_scaled_image(qorv::filesystem::path(image)).wstring()), c.expected) << c.folder;
  }
}

TEST_F(UwpTest, ACatalogueThatCannotBeReadEndsTheScanQuietly) {
  // This is valid JSON with a number where the name should be a string. The failure is reported as
  // 0x8007000d, which is Win32 error 13, invalid data, and the closing line is still logged.
  qorv::test::write_file((root.path() / "packages.json").string(), "{\"packages\": [{\"name\": 5}]}");
  qorv::util_test::LogCapture log;
  std::set<std::string> apps;
  ap::add_uwp_apps(apps);
  EXPECT_TRUE(apps.empty());
  EXPECT_TRUE(logged_part(log, "[debug] FindPackagesForUser failed, error code: 0x8007000d"));
  EXPECT_TRUE(logged_part(log, "[debug] Finished scanning installed UWP apps "));
}

TEST_F(UwpTest, IndirectStringsAnswerFromTheTable) {
  catalogue["indirect_strings"]["@{A?ms-resource://A/Files/x.png}"] = "C:\\x.png";
  save();
  wchar_t out[16];
  EXPECT_EQ(SHLoadIndirectString(L"@{A?ms-resource://A/Files/x.png}", out, 16, nullptr), S_OK);
  EXPECT_EQ(std::wstring(out), L"C:\\x.png");
  // "C:\x.png" has 8 characters and needs a ninth place for the ending null, so a buffer of 8 is
  // one too small while 16 is enough.
  EXPECT_EQ(SHLoadIndirectString(L"@{A?ms-resource://A/Files/x.png}", out, 8, nullptr),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(SHLoadIndirectString(L"@{B?ms-resource://B/Files/x.png}", out, 16, nullptr),
            HRESULT_FROM_WIN32(ERROR_MRM_NAMED_RESOURCE_NOT_FOUND));
}

// Only nothing at the catalogue's name is no catalogue. What stands there and cannot be read whole
// (a link, to a good catalogue or to nothing, a folder, a FIFO, one byte past 8 MiB, a name that
// cannot be looked at) is the runtime's read fault with the reason, and it is kept as it is; a
// catalogue of exactly 8 MiB is read.
TEST_F(UwpTest, OnlyNothingAtTheCatalogueNameIsNoCatalogue) {
  const auto file = root.path() / "packages.json";
  const auto good = root.path() / "good.json";
  const wchar_t* const key = L"@{A?ms-resource://A/Files/x.png}";
  wchar_t out[16];
  // Nothing there: no packages, no strings, no error.
  EXPECT_EQ(SHLoadIndirectString(key, out, 16, nullptr), HRESULT_FROM_WIN32(ERROR_MRM_NAMED_RESOURCE_NOT_FOUND));
  EXPECT_TRUE(qorv::winapi::packages::find_packages_for_user(L"S-1-5-21-1").empty());
  catalogue["indirect_strings"]["@{A?ms-resource://A/Files/x.png}"] = "C:\\x.png";
  const std::string text = catalogue.dump();
  // Spaces after a JSON text do not change its meaning, so the file can be brought to an exact
  // size and stay readable. The size must not be below that of the text, or the unsigned
  // subtraction would wrap.
  const auto padded = [&](std::size_t size) { return text + std::string(size - text.size(), ' '); };
  qorv::test::write_file(good.string(), text);
  // The first link names itself, through a relative target. All three links give the same reason,
  // even the one to a good catalogue, so a link is refused for being one and not for where it
  // leads. The FIFO has no writer: an open that waited for one would hang the test.
  const struct {
    const char* what;
    std::function<void()> make;
    const char* why;  // empty: read
  } cases[] = {
      {"a loop of links", [&] { std::filesystem::create_symlink(file.filename(), file); },
       "Too many levels of symbolic links"},
      {"a link to nothing", [&] { std::filesystem::create_symlink("gone.json", file); },
       "Too many levels of symbolic links"},
      {"a link to a good catalogue", [&] { std::filesystem::create_symlink(good, file); },
       "Too many levels of symbolic links"},
      {"a folder", [&] { std::filesystem::create_directory(file); }, "not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"one past 8 MiB", [&] { qorv::test::write_file(file.string(), padded((8 << 20) + 1)); },
       "larger than 8388608 bytes"},
      {"at 8 MiB", [&] { qorv::test::write_file(file.string(), padded(8 << 20)); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    // Taken before the reads and compared after them, so a read that moved, replaced or rewrote
    // the entry would be noticed.
    const auto before = qorv::test::what_is_at(root.path(), "packages.json");
    if (*c.why == '\0') {
      EXPECT_EQ(SHLoadIndirectString(key, out, 16, nullptr), S_OK);
      EXPECT_EQ(std::wstring(out), L"C:\\x.png");
    } else {
      // One fault shows in two ways: the Windows-style call can only return E_FAIL, while
      // find_packages_for_user throws with a code and a message that names the file and the
      // reason.
      EXPECT_EQ(SHLoadIndirectString(key, out, 16, nullptr), E_FAIL);
      try {
        qorv::winapi::packages::find_packages_for_user(L"S-1-5-21-1");
        ADD_FAILURE() << "read";
      } catch (const qorv::winapi::packages::runtime_error& e) {
        EXPECT_EQ(e.code(), HRESULT_FROM_WIN32(ERROR_READ_FAULT));
        EXPECT_EQ(std::string(e.what()), "the package catalogue: cannot read " + file.string() + ": " + c.why);
      }
    }
    EXPECT_EQ(qorv::test::what_is_at(root.path(), "packages.json"), before);
    // remove_all deletes a link itself and not its target, and it also handles the folder case,
    // leaving the name free for the next round.
    std::filesystem::remove_all(file);
  }
  // A file where the machine root's folder was (its check is made once): the name cannot be
  // looked at, which is not nothing there.
  std::filesystem::rename(root.path(), root.path().string() + ".moved");
  qorv::test::write_file(root.path().string(), "x");
  EXPECT_EQ(SHLoadIndirectString(key, out, 16, nullptr), E_FAIL);
  // The file must go first, since a folder cannot be renamed onto a regular file. The root is then
  // back in place before the fixture is torn down.
  std::filesystem::remove(root.path());
  std::filesystem::rename(root.path().string() + ".moved", root.path());
}

// A catalogue on a way this user cannot search (a real second user, the root's search bit taken
// from her) is the runtime's read fault that says why, never "no catalogue"; it is kept, and the
// scan of applications ends with the code in its line.
TEST_F(UwpTest, ACatalogueThisUserCannotReachIsAReadFaultNotNone) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  const auto file = root.path() / "packages.json";
  const wchar_t* const key = L"@{A?ms-resource://A/Files/x.png}";
  catalogue["indirect_strings"]["@{A?ms-resource://A/Files/x.png}"] = "C:\\x.png";
  save();
  wchar_t out[16];
  ASSERT_EQ(SHLoadIndirectString(key, out, 16, nullptr), S_OK);  // the root's folder is checked here, once
  qorv::test::let_second_user_reach(root.path(), root.path());
  // This must follow the call that opens the way for the second user, as it takes the search right
  // on the root back from everyone but its owner.
  ASSERT_EQ(::chmod(root.path().c_str(), 0700), 0);
  const auto before = qorv::test::what_is_at(root.path(), "packages.json");
  // Each check that fails returns its own number from 1 to 5, so the status tells which one it
  // was; 0 means that all held.
  const int status = qorv::test::run_as_second_user([&] {
    wchar_t answer[16];
    if (SHLoadIndirectString(key, answer, 16, nullptr) != E_FAIL) return 1;
    try {
      qorv::winapi::packages::find_packages_for_user(L"S-1-5-21-1");
      return 2;
    } catch (const qorv::winapi::packages::runtime_error& e) {
      if (e.code() != HRESULT_FROM_WIN32(ERROR_READ_FAULT)) return 3;
      if (std::string(e.what()) != "the package catalogue: cannot read " + file.string() + ": Permission denied") return 4;
    }
    qorv::util_test::LogCapture log;
    std::set<std::string> apps;
    ap::add_uwp_apps(apps);
    // 0x8007001e is Win32 error 30, the read fault, unlike the 0x8007000d that a malformed
    // catalogue gives.
    return logged_part(log, "[debug] FindPackagesForUser failed, error code: 0x8007001e") ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(qorv::test::what_is_at(root.path(), "packages.json"), before);
}

}  // namespace
