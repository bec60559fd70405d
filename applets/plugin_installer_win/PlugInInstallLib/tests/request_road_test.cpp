// Requests on a prepared machine: result code, registry, files and the programs the library ran.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "PlugInInstallLib/CTrustVarMgr.h"
#include "plugin_test_support.h"
#include "test_support/command.h"

namespace plugin_test {
namespace {

// Sends request strings to the plug-in library on a prepared machine and judges them by what they
// leave behind. A test arranges machine_ first, since the library reads registry, payload and exit
// codes while Run works. Run builds an application object on the current trust_, whereas RunAgain
// replaces both, so only registry and files carry over to a second request. Recorded program calls
// add up over the runs of one test until clear_calls, which is why some expectations cover two
// runs. Answers mix a plain result with flag bits, so failures are written as the result or'ed
// with 0x2000.
const std::wstring kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kAdobeExtension = qorv::test::PluginMachine::kAdobeExtensionFolder;
constexpr const char* kClassicModule = qorv::test::PluginMachine::kLightroomClassicModule;
constexpr const char* kClassicCcModule = qorv::test::PluginMachine::kLightroomClassicCcModule;

// Base for the cases that start with the VSTO runtime present. The parameterised suites derive
// from RequestRoadTest directly and so have to set the runtime version in their own bodies.
class RequestTest : public RequestRoadTest {
 protected:
  using RequestRoadTest::RequestRoadTest;
  // 10.0.60910 is the lowest version that counts as present: with 10.0.60909 the library runs the
  // redistributable, which would add a call to the expected lists. Tests that need another state
  // overwrite the value before Run.
  void SetUp() override { machine_.set_vsto_runtime_version(L"10.0.60910"); }
  // An empty optional means the marker value is absent, which is how the tests tell a failed or
  // skipped import from a finished one, whose value is "True".
  std::optional<std::wstring> Marker() {
    return RegString(HKEY_LOCAL_MACHINE, TRUST_MARKER_KEY, TRUST_CURRENT_MARKER);
  }
};

// The app part also names the payload folder: "Excel" makes VstoCall expect
// Plugins\Excel\VazuDuderUzazExcelAddin.vsto. The addin part is the name under which the add-in is
// registered.
struct OfficeCase {
  const wchar_t* guid;
  const char* app;
  const wchar_t* addin;
};

const OfficeCase kOfficeCases[] = {
    {kExcelGuid, "Excel", L"VazuDuderUzazExcelAddin"},
    {kPowerPointGuid, "PowerPoint", L"VazuDuderUzazPowerPointAddin"},
    {kWordGuid, "Word", L"VazuDuderUzazWordAddin"},
};

class OfficeInstallTest : public RequestRoadTest, public ::testing::WithParamInterface<OfficeCase> {};

TEST_P(OfficeInstallTest, AddInIsInstalledThroughTheVstoInstaller) {
  const OfficeCase& c = GetParam();
  machine_.set_vsto_runtime_version(L"10.0.60910");
  // A zone with a prompting level before the request gets it back at the end: while the add-in is
  // installed the saved copy holds it, and the restore writes it back over whatever the level
  // became meanwhile.
  SetRegString(HKEY_LOCAL_MACHINE, TRUST_PROMPTING_LEVEL_KEY, L"MyComputer", L"Enabled");
  // The pause callback writes to this local by reference, so the request that pauses must run
  // inside this test body.
  std::optional<std::wstring> saved_during;
  // The library pauses once in this request, after saving the level and before restoring it, so
  // the callback sees the intermediate state. Writing "Disabled" here makes the final "Enabled"
  // proof of a real write-back and not of an untouched value.
  on_sleep_ = [&](DWORD) {
    saved_during = RegString(HKEY_CURRENT_USER, TRUST_SAVED_COPIES_KEY, L"MyComputer");
    SetRegString(HKEY_LOCAL_MACHINE, TRUST_PROMPTING_LEVEL_KEY, L"MyComputer", L"Disabled");
  };

  // 0x2000 is or'ed onto the result of an "/i" request that names an identifier, so plain success
  // is 0x2000 and failure 23 becomes 0x2017.
  EXPECT_EQ(Run(std::wstring(L"/i ") + c.guid), 0x2000);

  // Comparing the whole list fixes the order as well: both certificate stores come before the
  // add-in, and the cache is cleaned before the VSTO installer starts. It also shows that the
  // redistributable did not run.
  EXPECT_EQ(machine_.calls(), (std::vector<ProgramCall>{CertMgrCall("root"), CertMgrCall("trustedpublisher"),
                                                         CleanUpCall(), VstoCall("/install", c.app)}));
  EXPECT_EQ(sleeps_, std::vector<DWORD>{2000});
  EXPECT_EQ(RegString(HKEY_LOCAL_MACHINE, TRUST_MARKER_KEY, TRUST_CURRENT_MARKER), L"True");
  EXPECT_EQ(saved_during, L"Enabled");
  EXPECT_EQ(RegString(HKEY_LOCAL_MACHINE, TRUST_PROMPTING_LEVEL_KEY, L"MyComputer"), L"Enabled");
  // The saved copy is used up by the restore. Left behind, it would be written over a newer level
  // by a later restore.
  EXPECT_FALSE(RegValueExists(HKEY_CURRENT_USER, TRUST_SAVED_COPIES_KEY, L"MyComputer"));
  // The Internet zone had no level before the request, so none may remain afterwards.
  EXPECT_FALSE(RegValueExists(HKEY_LOCAL_MACHINE, TRUST_PROMPTING_LEVEL_KEY, L"Internet"));
}

TEST_P(OfficeInstallTest, InstalledAddInIsNotInstalledAgain) {
  const OfficeCase& c = GetParam();
  machine_.set_vsto_runtime_version(L"10.0.60910");
  // The registered 2.4.1187.0 belongs to the fixture's default payload 2.4.1187. An add-in that is
  // already there counts as success without a start of the installer.
  machine_.register_office_addin(c.addin, L"2.4.1187.0");
  EXPECT_EQ(Run(std::wstring(L"/i ") + c.guid), 0x2000);
  EXPECT_TRUE(machine_.calls_of(Program::VstoInstaller).empty());
}

// The app name becomes the test name suffix, which works because GoogleTest accepts only letters,
// digits and underscores there.
INSTANTIATE_TEST_SUITE_P(ExcelPowerPointWord, OfficeInstallTest, ::testing::ValuesIn(kOfficeCases),
                         [](const ::testing::TestParamInfo<OfficeCase>& info) { return std::string(info.param.app); });

TEST_F(RequestTest, AdobeExtensionWithTheIllustratorFileForThePresentVersionsOnly) {
  // This prepares Illustrator 2022 without placing the plug-in file, so a file found there after
  // the request was put there by the library.
  machine_.add_illustrator(2022);
  EXPECT_EQ(Run(std::wstring(L"/i ") + kIllustratorGuid), 0x2000);

  EXPECT_TRUE(Exists(std::string(kAdobeExtension) + "\\CSXS\\manifest.xml"));
  EXPECT_TRUE(Exists(std::string(kAdobeExtension) + "\\index.html"));
  // One identifier has two effects: the shared Adobe extension is copied, and the Illustrator file
  // goes to the version that is present.
  EXPECT_TRUE(std::filesystem::exists(machine_.illustrator_plugin_file(2022)));
  for (int version : {2020, 2021, 2023}) EXPECT_FALSE(std::filesystem::exists(machine_.illustrator_plugin_file(version)));
  // The Adobe extension needs no certificate: only the start of the request imported it.
  EXPECT_EQ(machine_.calls(), (std::vector<ProgramCall>{CertMgrCall("root"), CertMgrCall("trustedpublisher")}));
  EXPECT_EQ(Marker(), L"True");
}

TEST_F(RequestTest, AdobeExtensionByItsOwnIdentifierLeavesIllustratorAlone) {
  machine_.add_illustrator(2021);
  // The same plug-in object answers to both the Adobe and the Illustrator identifier. Which of
  // them was requested decides whether the Illustrator file is copied, so 2021 stays without one
  // although it is present.
  EXPECT_EQ(Run(std::wstring(L"/i ") + kAdobeGuid), 0x2000);
  EXPECT_TRUE(Exists(std::string(kAdobeExtension) + "\\CSXS\\manifest.xml"));
  EXPECT_FALSE(std::filesystem::exists(machine_.illustrator_plugin_file(2021)));
}

TEST_F(RequestTest, LightroomModuleIntoBothModulesFolders) {
  EXPECT_EQ(Run(std::wstring(L"/i ") + kLightroomGuid), 0x2000);
  EXPECT_TRUE(Exists(std::string(kClassicModule) + "\\Info.lua"));
  EXPECT_TRUE(Exists(std::string(kClassicCcModule) + "\\Info.lua"));
  EXPECT_EQ(machine_.calls_of(Program::VstoInstaller).size(), 0u);
}

TEST_F(RequestTest, LightroomInstallFailureIsReported) {
  // The Classic folder cannot be made: its Lightroom path is taken by a file. The good copy into
  // Classic CC that follows must not hide the failure.
  const auto blocker = machine_.linux_path("C:\\Program Files\\Adobe\\Adobe Lightroom Classic");
  // Only the parent may be created as a folder. The last path element has to be free for the file
  // that then blocks the creation of the module folder.
  std::filesystem::create_directories(blocker.parent_path());
  std::ofstream(blocker) << "not a folder";
  // 30 is the answer for the failed copy, giving 0x201E together with the install flag.
  EXPECT_EQ(Run(std::wstring(L"/i ") + kLightroomGuid), 30 | 0x2000);
  EXPECT_TRUE(Exists(std::string(kClassicCcModule) + "\\Info.lua"));
}

TEST_F(RequestTest, QueryReportsTheInstalledPlugInsBits) {
  // A query answers bare bits without 0x2000, so 0 means that no plug-in was found.
  EXPECT_EQ(Run(L"/q"), 0);
  machine_.register_office_addin(L"VazuDuderUzazWordAddin", L"2.4.1187.0");
  machine_.register_office_addin(L"VazuDuderUzazExcelAddin", L"2.4.1187.0");
  // Word is bit 4 and Excel bit 2, together 6. The entries were added after the first request, so
  // the new process reads the registry afresh.
  EXPECT_EQ(RunAgain(L"/q"), 6);
  machine_.install_lightroom_module(2, "2", "4", "1187");
  machine_.install_adobe_extension("2.4.1187");
  // Lightroom adds 16 and Adobe 8, which makes 30. The module in the Classic CC folder alone is
  // enough for the Lightroom bit.
  EXPECT_EQ(RunAgain(L"/q"), 6 | 16 | 8);
}

TEST_F(RequestTest, QueryUpgradeNeededCountsOnlyInstalledPlugInsThatDiffer) {
  // Against payload 2.4.1187, Excel at build 1186 counts with bit 2 and Lightroom at build 1180
  // with bit 16. Word and Adobe match and add nothing, and the absent PowerPoint is not reported
  // as needing an upgrade, so the answer is 18.
  machine_.register_office_addin(L"VazuDuderUzazExcelAddin", L"2.4.1186.0");
  machine_.register_office_addin(L"VazuDuderUzazWordAddin", L"2.4.1187.0");
  machine_.install_adobe_extension("2.4.1187");
  machine_.install_lightroom_module(1, "2", "4", "1180");
  EXPECT_EQ(Run(L"/qnu"), 2 | 16);
  // Nothing was changed by the query.
  EXPECT_EQ(machine_.calls_of(Program::VstoInstaller).size(), 0u);
  EXPECT_TRUE(Exists(std::string(kClassicModule) + "\\Info.lua"));
}

TEST_F(RequestTest, UninstallAllRemovesEveryPlugIn) {
  machine_.register_office_addin(L"VazuDuderUzazExcelAddin", L"2.4.1187.0");
  machine_.register_office_addin(L"VazuDuderUzazWordAddin", L"2.4.1187.0");
  SetRegBinary(HKEY_CURRENT_USER, L"Software\\Microsoft\\Office\\16.0\\Word\\AddInLoadTimes", L"VazuDuderUzazWordAddin",
               {1, 2, 3});
  machine_.install_adobe_extension("2.4.1187");
  machine_.add_illustrator(2020);
  // add_illustrator does not place the plug-in file, so the test writes one to have something to
  // remove.
  std::ofstream(machine_.illustrator_plugin_file(2020)) << "aip";
  machine_.install_lightroom_module(1, "2", "4", "1187");
  machine_.install_lightroom_module(2, "2", "4", "1187");

  // Removing everything answers 0 without the 0x2000 flag that installs carry.
  EXPECT_EQ(Run(L"/au"), 0);

  EXPECT_FALSE(Exists(kAdobeExtension));
  EXPECT_FALSE(std::filesystem::exists(machine_.illustrator_plugin_file(2020)));
  EXPECT_FALSE(Exists(kClassicModule));
  EXPECT_FALSE(Exists(kClassicCcModule));
  // Excel comes before Word, as in the library's plug-in list. PowerPoint is not registered and
  // therefore causes no call.
  EXPECT_EQ(machine_.calls_of(Program::VstoInstaller),
            (std::vector<ProgramCall>{VstoCall("/Uninstall", "Excel"), VstoCall("/Uninstall", "Word")}));
  // The cache clean-up runs after each removal, which deletes the add-in's load time.
  EXPECT_EQ(machine_.calls_of(Program::Rundll32).size(), 2u);
  EXPECT_FALSE(RegValueExists(HKEY_CURRENT_USER, L"Software\\Microsoft\\Office\\16.0\\Word\\AddInLoadTimes",
                              L"VazuDuderUzazWordAddin"));
}

TEST_F(RequestTest, UninstallAllReportsTheFirstFailure) {
  machine_.register_office_addin(L"VazuDuderUzazExcelAddin", L"2.4.1187.0");
  machine_.install_adobe_extension("2.4.1187");
  machine_.set_exit_code(Program::VstoInstaller, 1);
  // A VSTO installer that fails gives 24 on removal and 23 on install; its own exit code 1 does
  // not reach the caller.
  EXPECT_EQ(Run(L"/au"), 24);
  // The walk went on after the failure.
  EXPECT_FALSE(Exists(kAdobeExtension));
}

TEST_F(RequestTest, ImportCertsOncePerMachine) {
  EXPECT_EQ(Run(L"/c"), 0x4000);  // the runtime is present: its step answers 19
  // The import is due at the start of the request and again for "/c" itself, yet only one pair of
  // calls appears, because the marker set by the first import stops the second.
  EXPECT_EQ(machine_.calls_of(Program::CertMgr),
            (std::vector<ProgramCall>{CertMgrCall("root"), CertMgrCall("trustedpublisher")}));
  EXPECT_EQ(Marker(), L"True");
  // The record would otherwise still hold the first run's calls and the check for none below would
  // fail.
  machine_.clear_calls();
  EXPECT_EQ(RunAgain(L"/c"), 0x4000);
  EXPECT_TRUE(machine_.calls_of(Program::CertMgr).empty());
}

TEST_F(RequestTest, OldImportMarkersAreTidiedAway) {
  SetRegString(HKEY_LOCAL_MACHINE, TRUST_MARKER_KEY, L"QorvAmbitCertificatesImported7", L"True");
  SetRegString(HKEY_LOCAL_MACHINE, TRUST_MARKER_KEY, L"QorvAmbitCertificatesImported", L"True");
  EXPECT_EQ(Run(L"/c"), 0x4000);
  EXPECT_FALSE(RegValueExists(HKEY_LOCAL_MACHINE, TRUST_MARKER_KEY, L"QorvAmbitCertificatesImported7"));
  EXPECT_FALSE(RegValueExists(HKEY_LOCAL_MACHINE, TRUST_MARKER_KEY, L"QorvAmbitCertificatesImported"));
  // Two calls show that neither old name was taken for a finished import: both stores were filled
  // again.
  EXPECT_EQ(machine_.calls_of(Program::CertMgr).size(), 2u);
}

TEST_F(RequestTest, FailedRootImportStopsBeforeTheSecondStore) {
  machine_.set_exit_code(Program::CertMgr, 1);
  // 0x4019 is the "/c" flag 0x4000 with failure 25 (0x19).
  EXPECT_EQ(Run(L"/c"), 0x4019);
  // Once at the start of the request, once for "/c": each stops after the root store.
  EXPECT_EQ(machine_.calls_of(Program::CertMgr), (std::vector<ProgramCall>{CertMgrCall("root"), CertMgrCall("root")}));
  // No marker is left after a failure, so the next request tries the import again.
  EXPECT_FALSE(Marker().has_value());
}

TEST_F(RequestTest, ImportCertsAndInstallWithTheRuntimeMissing) {
  // An empty version stands for a machine without the runtime.
  machine_.set_vsto_runtime_version(L"");
  // When "/ic" has to run the runtime installer and this succeeds, the answer is 0. With the
  // runtime already present, as in the second request below, it is 0x2000.
  EXPECT_EQ(Run(std::wstring(L"/ic ") + kAdobeGuid), 0);
  EXPECT_EQ(machine_.calls(),
            (std::vector<ProgramCall>{CertMgrCall("root"), CertMgrCall("trustedpublisher"), RedistCall()}));
  EXPECT_TRUE(Exists(std::string(kAdobeExtension) + "\\CSXS\\manifest.xml"));
  machine_.clear_calls();
  // The runtime counts as present now; the import is not repeated on this machine.
  machine_.set_vsto_runtime_version(L"10.0.60910.0");
  EXPECT_EQ(RunAgain(std::wstring(L"/ic ") + kAdobeGuid), 0x2000);
  EXPECT_TRUE(machine_.calls().empty());
}

TEST_F(RequestTest, RestoreTrustVariablesFromTheSavedCopies) {
  // Saved copies live under the current user, the levels in force under the local machine. The
  // restore moves values from the first to the second and deletes each copy it used.
  SetRegString(HKEY_CURRENT_USER, TRUST_SAVED_COPIES_KEY, L"MyComputer", L"Enabled");
  SetRegString(HKEY_CURRENT_USER, TRUST_SAVED_COPIES_KEY, L"TrustedSites", L"AuthenticodeRequired");
  SetRegString(HKEY_LOCAL_MACHINE, TRUST_PROMPTING_LEVEL_KEY, L"Internet", L"Disabled");
  EXPECT_EQ(Run(L"/r"), 0);
  EXPECT_EQ(RegString(HKEY_LOCAL_MACHINE, TRUST_PROMPTING_LEVEL_KEY, L"MyComputer"), L"Enabled");
  EXPECT_EQ(RegString(HKEY_LOCAL_MACHINE, TRUST_PROMPTING_LEVEL_KEY, L"TrustedSites"), L"AuthenticodeRequired");
  EXPECT_FALSE(RegValueExists(HKEY_CURRENT_USER, TRUST_SAVED_COPIES_KEY, L"MyComputer"));
  EXPECT_FALSE(RegValueExists(HKEY_CURRENT_USER, TRUST_SAVED_COPIES_KEY, L"TrustedSites"));
  // A zone without a saved copy keeps its value.
  EXPECT_EQ(RegString(HKEY_LOCAL_MACHINE, TRUST_PROMPTING_LEVEL_KEY, L"LocalIntranet"), std::nullopt);
}

TEST_F(RequestTest, MissingRuntimeIsInstalledBeforeTheAddIn) {
  // One build below the minimum is treated like a missing runtime.
  machine_.set_vsto_runtime_version(L"10.0.60909");
  EXPECT_EQ(Run(std::wstring(L"/i ") + kWordGuid), 0x2000);
  // The redistributable has to come before the clean-up and the add-in, because the add-in is not
  // installed when the runtime step fails.
  EXPECT_EQ(machine_.calls(), (std::vector<ProgramCall>{CertMgrCall("root"), CertMgrCall("trustedpublisher"),
                                                         RedistCall(), CleanUpCall(), VstoCall("/install", "Word")}));
}

TEST_F(RequestTest, FailingRuntimeInstallerStopsTheAddIn) {
  machine_.set_vsto_runtime_version(L"");
  machine_.set_exit_code(Program::VstorRedist, 5);
  // The installer's exit code 5 is turned into failure 20, and the add-in step is never reached.
  EXPECT_EQ(Run(std::wstring(L"/i ") + kWordGuid), 20 | 0x2000);
  EXPECT_TRUE(machine_.calls_of(Program::VstoInstaller).empty());
}

TEST_F(RequestTest, FailingVstoInstallerGivesTheInstallFailure) {
  machine_.set_exit_code(Program::VstoInstaller, 3);
  EXPECT_EQ(Run(std::wstring(L"/i ") + kExcelGuid + L" " + kWordGuid), 23 | 0x2000);
  // Both identifiers were tried.
  EXPECT_EQ(machine_.calls_of(Program::VstoInstaller),
            (std::vector<ProgramCall>{VstoCall("/install", "Excel"), VstoCall("/install", "Word")}));
}

// Several identifiers with different failures: each is tried, and the first failure's code is the
// answer, in either order.
TEST_F(RequestTest, SeveralIdentifiersAnswerTheFirstFailure) {
  machine_.set_exit_code(Program::VstoInstaller, 3);  // Excel fails with 23
  const auto blocker = machine_.linux_path("C:\\Program Files\\Adobe\\Adobe Lightroom Classic");
  std::filesystem::create_directories(blocker.parent_path());
  std::ofstream(blocker) << "not a folder";  // Lightroom fails with 30
  EXPECT_EQ(Run(std::wstring(L"/i ") + kExcelGuid + L" " + kLightroomGuid), 23 | 0x2000);
  // Both causes are still in place for the second request: the blocking file remains, and the
  // failed installer left Excel unregistered. Only the order differs, so the answer changes from
  // 23 to 30.
  EXPECT_EQ(RunAgain(std::wstring(L"/i ") + kLightroomGuid + L" " + kExcelGuid), 30 | 0x2000);
  // One start per request, which shows that Excel was tried even after Lightroom had failed.
  EXPECT_EQ(machine_.calls_of(Program::VstoInstaller).size(), 2u);
}

TEST_F(RequestTest, MissingVstoInstallerCountsAsAFailedInstall) {
  machine_.remove_program(Program::VstoInstaller);
  // The launcher answers 0xFFFF for a program that is not there. The request below turns this into
  // the same 23 as an installer that ran and failed.
  EXPECT_EQ(LaunchProgramAndWait(FormatString(L"%s\\Plugins\\VSTO\\64bit\\10.0\\VSTOInstaller.exe", PLUGIN_DATA_FOLDER),
                                 L"/install x /silent", 0),
            0xFFFFu);
  EXPECT_EQ(Run(std::wstring(L"/i ") + kExcelGuid), 23 | 0x2000);
  EXPECT_TRUE(machine_.calls_of(Program::VstoInstaller).empty());
}

TEST_F(RequestTest, MissingCertificateToolFailsTheImport) {
  machine_.remove_program(Program::CertMgr);
  // A missing tool and a tool that fails give the same answer, 25 with the "/c" flag.
  EXPECT_EQ(Run(L"/c"), 0x4019);
  EXPECT_FALSE(Marker().has_value());
}

TEST_F(RequestTest, PayloadProgramOthersCanChangeIsNotRun) {
  machine_.make_world_writable(machine_.program_path(Program::VstoInstaller));
  // The launcher's refusal is reported as an ordinary install failure, so only the empty call
  // record shows that the program was not started.
  EXPECT_EQ(Run(std::wstring(L"/i ") + kExcelGuid), 23 | 0x2000);
  EXPECT_TRUE(machine_.calls_of(Program::VstoInstaller).empty());
}

TEST_F(RequestTest, CertificateInAWritableFolderIsNotImported) {
  // The folder is opened to others and the certificate itself is left as it is: a writable folder
  // is enough to stop the import before certmgr.exe runs.
  machine_.make_world_writable(machine_.payload());
  EXPECT_EQ(Run(L"/c"), 0x4019);
  EXPECT_TRUE(machine_.calls_of(Program::CertMgr).empty());
  EXPECT_FALSE(Marker().has_value());
}

TEST_F(RequestTest, EmptyOrMarkerOnlyParametersAnswerMinusOne) {
  // Run puts "/priv-admin" in front, so this hands over the marker with nothing behind it.
  EXPECT_EQ(Run(L""), -1);
  app_ = std::make_unique<CPlugInInstallLibApp>(*trust_);
  EXPECT_EQ(app_->RunInstallPlugIns(L""), -1);
  // A valid install request without the leading "/priv-admin" is turned away like an empty one.
  EXPECT_EQ(app_->RunInstallPlugIns(L"/i 6318a727d31bc5d7"), -1);
  // Nothing was parsed or imported.
  EXPECT_TRUE(machine_.calls().empty());
  EXPECT_FALSE(Marker().has_value());
}

TEST_F(RequestTest, UnknownSwitchOrIdentifierAfterTheImport) {
  // The certificates are imported before the switch is looked at, so the marker is set even though
  // the request fails with 2.
  EXPECT_EQ(Run(L"/zz"), 2);
  EXPECT_EQ(Marker(), L"True");
  // An unknown identifier gives 263 with the install flag, whereas "/i" with no identifier at all
  // fails like an unknown switch, with a plain 2.
  EXPECT_EQ(RunAgain(L"/i 0000000000000000"), 263 | 0x2000);
  EXPECT_EQ(RunAgain(L"/i"), 2);
}

TEST_F(RequestTest, ForcedInstallResultSkipsTheInstallation) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, FORCE_INSTALL_RESULT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // A DWORD stored under a plug-in's identifier is taken as its install result, so 0 reports
  // success for Excel without any installer run.
  const DWORD zero = 0;
  RegSetValueExW(key, kExcelGuid, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof(zero));
  // Eight bytes do not fit the 4-byte result, so this value is ignored and Word takes the normal
  // way.
  const BYTE eight[8] = {};
  RegSetValueExW(key, kWordGuid, 0, REG_BINARY, eight, sizeof(eight));
  RegCloseKey(key);
  EXPECT_EQ(Run(std::wstring(L"/i ") + kExcelGuid + L" " + kWordGuid), 0x2000);
  // Only Word, whose value does not fit 4 bytes, was installed.
  EXPECT_EQ(machine_.calls_of(Program::VstoInstaller), (std::vector<ProgramCall>{VstoCall("/install", "Word")}));
}

// "/p" with the installed plug-ins one version apart from the payload, both ways: any difference
// counts, and every plug-in ends at the payload's version.
class UpgradeTest : public RequestRoadTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // GoogleTest sets the parameter before it constructs the fixture, so GetParam can already choose
  // the payload version here.
  UpgradeTest() : RequestRoadTest(GetParam()) {}
};

TEST_P(UpgradeTest, ReinstallsEveryPlugInWhoseVersionDiffers) {
  machine_.set_vsto_runtime_version(L"10.0.60910");
  // The installed version stays 2.4.1187 in both runs, while the payload is 2.4.1180 or 2.4.1190.
  machine_.register_office_addin(L"VazuDuderUzazExcelAddin", L"2.4.1187.0");
  machine_.install_adobe_extension("2.4.1187");
  machine_.add_illustrator(2023);
  std::ofstream(machine_.illustrator_plugin_file(2023)) << "old aip";
  machine_.install_lightroom_module(1, "2", "4", "1187");
  // An add-in that is still registered is not installed again, so the entry has to disappear
  // between the removal and the reinstall.
  RemoveEntryOnceUninstalled("Excel");

  // 261 is also the answer when there was nothing to upgrade, so the checks below have to prove
  // the work by its effects.
  EXPECT_EQ(Run(L"/p"), 261);

  EXPECT_EQ(machine_.calls_of(Program::VstoInstaller),
            (std::vector<ProgramCall>{VstoCall("/Uninstall", "Excel"), VstoCall("/install", "Excel")}));
  const std::string payload_version = GetParam();
  const auto manifest = machine_.linux_path(std::string(kAdobeExtension) + "\\CSXS\\manifest.xml");
  EXPECT_NE(qorv::test::read_file(manifest.string()).find("Qorv Ambit+ v" + payload_version), std::string::npos);
  const auto lua = machine_.linux_path(std::string(kClassicModule) + "\\Info.lua");
  // The build is the part after the last dot: "2.4.1180" gives "build=1180".
  EXPECT_NE(qorv::test::read_file(lua.string()).find("build=" + payload_version.substr(payload_version.rfind('.') + 1)),
            std::string::npos);
  // The Illustrator file went back where it had been, from the payload.
  EXPECT_EQ(qorv::test::read_file(machine_.illustrator_plugin_file(2023).string()), "AIP plug-in " + payload_version + "\n");
  // Excel, Adobe and Lightroom differ from the payload, and three pauses of 400 ms go with them.
  // Pauses of other lengths are not counted.
  EXPECT_EQ(std::count(sleeps_.begin(), sleeps_.end(), 400u), 3);
}

INSTANTIATE_TEST_SUITE_P(OlderAndNewerPayload, UpgradeTest, ::testing::Values("2.4.1180", "2.4.1190"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // GoogleTest does not take dots in names, so "2.4.1180" becomes
                           // "v2_4_1180".
                           std::string name = std::string("v") + info.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

TEST_F(RequestTest, UpgradeWithNothingToDoAnswersNoResult) {
  machine_.register_office_addin(L"VazuDuderUzazExcelAddin", L"2.4.1187.0");
  machine_.install_adobe_extension("2.4.1187");
  EXPECT_EQ(Run(L"/p"), 261);
  EXPECT_TRUE(machine_.calls_of(Program::VstoInstaller).empty());
  // No pause shows that not even one removal was begun, which the answer 261 alone cannot tell.
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(RequestTest, SilentUpdateAnswersTheBitsOfTheUpgradedPlugIns) {
  machine_.register_office_addin(L"VazuDuderUzazWordAddin", L"2.4.1100.0");
  machine_.install_lightroom_module(2, "2", "4", "1100");
  RemoveEntryOnceUninstalled("Word");
  // Unlike "/p", a silent update tells what it upgraded: Word 4 and Lightroom 16, together 20.
  EXPECT_EQ(Run(L"/su"), 4 | 16);
}

}  // namespace
}  // namespace plugin_test
