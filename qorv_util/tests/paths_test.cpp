/*
 * Checks the text of each path, file name and registry key the product builds, and how
 * placeholders in a string are filled in. Every test runs on a temporary machine root with a
 * freshly created feature flag store, since one flag changes where the card presets are looked
 * for. Expected values are written out in full and compared as plain text, so separators and
 * letter case count. The diagnostic names also depend on the temp folder and process id, which are
 * read at run time.
 */
#include "qorv_util/paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "filesystem/operations.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/feature_flags_loader.h"

namespace qorv::paths {
namespace {

class PathsTest : public ::testing::Test {
 protected:
  // The flag store is a process-wide instance. Pairing create with destroy around each test keeps
  // a flag set in one test from reaching the next. As a member, root_ is built before SetUp and
  // destroyed after TearDown, so the store lives entirely within the temporary machine root.
  void SetUp() override { qorv::util::feature_flags::features::create(); }
  void TearDown() override { qorv::util::feature_flags::features::destroy(); }
  // The tests append "\\name" directly, so they rely on this folder coming without a trailing
  // separator.
  std::string Temp() const { return qorv::filesystem::temp_directory_path().string(); }

  qorv::test::TempMachineRoot root_;
};

TEST_F(PathsTest, FoldersOnTheKnownFolders) {
  EXPECT_EQ(get_install_folder(), "C:\\Program Files\\VazuDuderUzaz");
  EXPECT_EQ(get_application_folder(), get_install_folder());
  EXPECT_EQ(get_program_data_folder(), "C:\\ProgramData\\VazuDuderUzaz");
  // Two bases are in play: data shipped with the program lies under Program Files, while the
  // caches and device lists below lie under ProgramData.
  EXPECT_EQ(get_data_folder(), "C:\\Program Files\\VazuDuderUzaz\\data");
  EXPECT_EQ(get_card_presets_folder(), "C:\\Program Files\\VazuDuderUzaz\\data\\card_presets");
  EXPECT_EQ(get_integrations_folder(), "C:\\Program Files\\VazuDuderUzaz\\integrations");
  EXPECT_EQ(get_voice_folder(), "C:\\Program Files\\VazuDuderUzaz\\qorvvoice");
  EXPECT_EQ(get_system32_folder(), "C:\\Windows\\System32");
  EXPECT_EQ(get_features_cache_path(), "C:\\ProgramData\\VazuDuderUzaz\\features_cache.json");
  EXPECT_EQ(get_installation_json_path(), "C:\\ProgramData\\VazuDuderUzaz\\installation.json");
  EXPECT_EQ(get_devices_json_path(), "C:\\ProgramData\\VazuDuderUzaz\\devices.json");
  EXPECT_EQ(get_app_permissions_json_path(), "C:\\Program Files\\VazuDuderUzaz\\app_permissions.json");
  EXPECT_EQ(get_cross_supported_devices_path(),
            "C:\\Program Files\\VazuDuderUzaz\\SharedSupportWin\\CrossSupportedDevices.json");
  EXPECT_EQ(get_main_executable_path(), "C:\\Program Files\\VazuDuderUzaz\\vazududeruzaz.exe");
  EXPECT_EQ(get_pindrel_exe_path(), "C:\\Program Files\\VazuDuderUzaz\\Pindrel.exe");
  EXPECT_EQ(get_pindrel2_exe_path(), "C:\\Program Files\\VazuDuderUzaz\\Pindrel2.exe");
  EXPECT_EQ(get_registry_key_path(), "Software\\Quorvex\\VazuDuderUzaz");
  // This key path is a wide string, unlike the narrow one above it.
  EXPECT_EQ(get_registry_data_key_path(), L"Software\\Quorvex\\VazuDuderUzaz\\Data");
  EXPECT_EQ(get_devices_json_uri(), "pipeline://vazududeruzaz/data/devices.json");
  EXPECT_EQ(get_application_name(), "ambitplus");
  EXPECT_EQ(get_updater_service_name(), "quorvex_tovrin_updater");
  EXPECT_EQ(get_product_name(), "vazududeruzaz");
  EXPECT_EQ(get_shared_support_folder_name(), "SharedSupportWin");
  EXPECT_EQ(get_agent_exe_name(), "vazududeruzaz_agent.exe");
  EXPECT_EQ(get_updater_exe_name(), "vazududeruzaz_updater.exe");
  EXPECT_EQ(get_appbroker_exe_name(), "vazududeruzaz_appbroker.exe");
}

TEST_F(PathsTest, DiagnosticNames) {
  const std::string folder = Temp() + "\\com.qorv.xlog.temp";
  // The path functions run inside this process, so its own id is the one that must appear in the
  // names.
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(get_xlog_temp_folder(), folder);
  EXPECT_EQ(get_rs_installer_logs_folder(), Temp() + "\\com.qorv.rs.installer.logs");
  // The archive name carries no process id and keeps the mixed-case product name; the names below
  // are lower case and include the id.
  EXPECT_EQ(get_logs_archive_path("high_cpu"), folder + "\\VazuDuderUzaz_high_cpu-logs.zip");
  EXPECT_EQ(get_inmemory_log_path("high_cpu"), folder + "\\vazududeruzaz_" + pid + "_high_cpu_inmemory.log");
  EXPECT_EQ(get_component_log_archive_path("t"), folder + "\\vazududeruzaz_" + pid + "_t_log.zip");
  EXPECT_EQ(get_agent_sample_meta_path("t"), folder + "\\vazududeruzaz_" + pid + "_agent_t_sample_meta.txt");
  EXPECT_EQ(get_updater_sample_meta_path("t"), folder + "\\vazududeruzaz_" + pid + "_updater_t_sample_meta.txt");
  EXPECT_EQ(get_voice_sample_meta_path("t"), folder + "\\vazududeruzaz_" + pid + "_voice_t_sample_meta.txt");
  EXPECT_EQ(get_agent_sample_dump_path("t"), folder + "\\vazududeruzaz_" + pid + "_agent_t_sample.dmp");
  EXPECT_EQ(get_updater_sample_dump_path("t"), folder + "\\vazududeruzaz_" + pid + "_updater_t_sample.dmp");
  EXPECT_EQ(get_voice_sample_dump_path("t"), folder + "\\vazududeruzaz_" + pid + "_voice_t_sample.dmp");
}

TEST_F(PathsTest, PlaceholdersAndTheSourceTreeFlag) {
  const std::string text = "{plugin_installer_path} {plugin_installer_path_as_user} {backend_root} {card_presets_dir}";
  // Four placeholders are replaced in one call, and the spaces between them survive.
  EXPECT_EQ(replace_placeholders(text, get_path_placeholders()),
            "C:\\Program Files\\VazuDuderUzaz\\Pindrel.exe C:\\Program Files\\VazuDuderUzaz\\Pindrel2.exe "
            "C:\\Program Files\\VazuDuderUzaz C:\\Program Files\\VazuDuderUzaz\\data\\card_presets");
  qorv::util::feature_flags::features::instance()->set("use_configs_from_source_enabled", true);
  // The placeholder map is fetched again after the flag is set. Only the card presets folder moves
  // to the source tree; the backend root stays installed. The expected text mixes slashes because
  // the comparison is literal.
  EXPECT_EQ(replace_placeholders("{card_presets_dir}|{backend_root}", get_path_placeholders()),
            "C:/builds/tovrin/tovrin\\depots/tovrin/data\\card_presets|C:\\Program Files\\VazuDuderUzaz");
  // Adding or removing a placeholder changes this count.
  EXPECT_EQ(get_path_placeholders().size(), 9u);
  EXPECT_EQ(replace_placeholders("no placeholder here", get_path_placeholders()), "no placeholder here");
}

TEST_F(PathsTest, ReplacementEnds) {
  // Text put in for one key is open to later keys but not to its own. The map runs in key order:
  // "{a}{a} {b}" becomes "<{a}><{a}> {b}", then "{c}" in place of "{b}", then "C". Rescanning the
  // text inserted for "{a}" would never end.
  const std::map<std::string, std::string> map = {{"{a}", "<{a}>"}, {"{b}", "{c}"}, {"{c}", "C"}};
  EXPECT_EQ(replace_placeholders("{a}{a} {b}", map), "<{a}><{a}> C");
}

}  // namespace
}  // namespace qorv::paths
