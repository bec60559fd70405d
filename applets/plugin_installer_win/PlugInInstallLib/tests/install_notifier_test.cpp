// The status notes of a run, as an endpoint of a local router in place of the updater proxy
// receives them.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "PlugInInstallLib/InstallNotifier.h"
#include "plugin_test_support.h"
#include "protocol/integrations.pb.h"
#include "router/endpoint_base.h"
#include "router/router.h"

namespace plugin_test {
namespace {

using qorv::protocol::integrations::IntegrationKey;
using qorv::protocol::integrations::PluginInstallerStatus;

// Receives every note; answers at once unless told to hold the requests.
class StatusEndpoint : public qorv::router::endpoint_base {
 public:
  StatusEndpoint() : endpoint_base("test_updater") {}
  void register_routes() override {
    register_set_handler(
        "/updates/plugin_installer_status",
        [this](std::shared_ptr<qorv::router::request> r) {
          PluginInstallerStatus note;
          r->unpack_payload_or_throw(note);
          std::lock_guard lock(mutex_);
          // The note is stored before the hold check, so a request that is never answered still
          // shows up in notes(). UnansweredNoteCostsItsWaitAndNothingElse counts on that when it
          // expects one note.
          notes_.push_back(note);
          if (hold_) {
            // Keeping the shared pointer keeps the request alive after the handler returns, so
            // that release_held() can still complete it.
            held_.push_back(r);
            return r->detach();
          }
          return r->complete();
        },
        std::make_shared<PluginInstallerStatus>());
  }
  // Returns a copy made under the lock, so a test can walk the list while the handler may still be
  // appending to the original.
  std::vector<PluginInstallerStatus> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  // Affects only requests that arrive afterwards. Turning it off does not answer the ones already
  // in held_; release_held() does that.
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
  }
  void release_held() {
    std::lock_guard lock(mutex_);
    for (auto& r : held_) r->complete();
    held_.clear();
  }

 private:
  // Guards notes_, held_ and hold_, which both the handler and the test body reach.
  std::mutex mutex_;
  std::vector<PluginInstallerStatus> notes_;
  std::vector<std::shared_ptr<qorv::router::request>> held_;
  bool hold_ = false;
};

// One expected note, with the protocol enums as plain numbers. In the tests below, status 4 goes
// with progress texts, 0 with the installed Adobe plug-in, 2 with the failed add-in and 3 with the
// closing note.
struct Expected {
  std::string guid;
  int status;
  std::string text;
  int operation;
  std::string key_path;
  int key_type;
};

// Compares by position, so order matters as much as content. The ASSERT on the size leaves only
// this helper, before an index could run past the shorter list; the calling test carries on.
void ExpectNotes(const std::vector<PluginInstallerStatus>& notes, const std::vector<Expected>& expected) {
  ASSERT_EQ(notes.size(), expected.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(notes[i].integration_guid(), expected[i].guid);
    EXPECT_EQ(notes[i].installer_status(), expected[i].status);
    EXPECT_EQ(notes[i].installer_error(), expected[i].text);
    EXPECT_EQ(notes[i].operation(), expected[i].operation);
    // The key message must be present even in notes whose path is empty and type is 0, since
    // reading an unset protobuf submessage would give those same defaults and hide its absence.
    EXPECT_TRUE(notes[i].has_validation_key());
    EXPECT_EQ(notes[i].validation_key().path(), expected[i].key_path);
    EXPECT_EQ(notes[i].validation_key().type(), expected[i].key_type);
  }
}

// The three progress notes of one program run that started and ended with 0.
std::vector<Expected> LaunchNotes(const std::string& path, const std::string& parameters) {
  // The first text has the bare path in brackets, the second the quoted command line, the third
  // the outcome. All three have an empty identifier, so they cannot be matched to a plug-in by
  // guid. For a run that ends otherwise, the caller rewrites element 2.
  return {{"", 4, "LaunchProgramAndWait(): strPathname=[" + path + "], strParameters=[" + parameters + "]", 2, "", 0},
          {"", 4, "LaunchProgramAndWait(): \"" + path + "\" " + parameters, 2, "", 0},
          {"", 4, "LaunchProgramAndWait(): bError = 0, dwExitCode = 0, dwResult = 0", 2, "", 0}};
}

class NotifierTest : public RequestRoadTest {
 protected:
  void SetUp() override {
    machine_.set_vsto_runtime_version(L"10.0.60910");
    qorv::router::router::create("plugin_installer");
    endpoint_ = std::make_shared<StatusEndpoint>();
    // The endpoint is registered before the router starts, so its route is there for the first
    // note.
    qorv::router::register_endpoint(endpoint_);
    qorv::router::router::instance()->start();
  }
  void TearDown() override {
    // Answers whatever a test left on hold while the router still exists. With nothing held this
    // does nothing.
    endpoint_->release_held();
    qorv::router::router::instance()->stop();
    // Leaves no router instance behind, which NotifierWithoutRouterTest asserts before it begins.
    qorv::router::router::destroy();
  }
  std::shared_ptr<StatusEndpoint> endpoint_;
};

// Eight notes in all: three for adding the certificate to root, three for trustedpublisher, one
// for the plug-in itself with its folder as validation key, and the closing one.
TEST_F(NotifierTest, NotesOfAnAdobeInstallInOrder) {
  EXPECT_EQ(Run(std::wstring(L"/i ") + kIllustratorGuid), 0x2000);
  const std::string certmgr = std::string(kPayload) + "\\64\\certmgr.exe";
  const std::string certificate = std::string(kPayload) + "\\VazuDuderUzazPublisher.cer";
  std::vector<Expected> expected = LaunchNotes(certmgr, "-add " + certificate + " -s -r localMachine root");
  for (auto& e : LaunchNotes(certmgr, "-add " + certificate + " -s -r localMachine trustedpublisher"))
    expected.push_back(e);
  expected.push_back({"5c018ceeb4979712", 0, "CAdobePlugIn::Install", 2,
                      "C:\\Program Files\\Common Files\\Adobe\\CEP\\extensions\\VazuDuderUzazAdobe", 2});
  expected.push_back({"", 3, "Success", 2, "", 0});
  ExpectNotes(endpoint_->notes(), expected);
}

TEST_F(NotifierTest, NotesOfAFailedOfficeInstall) {
  // The certificate is in already: only the add-in's own notes come.
  SetRegString(HKEY_LOCAL_MACHINE, TRUST_MARKER_KEY, TRUST_CURRENT_MARKER, L"True");
  // The exit code 3 surfaces in the third launch note of the VSTO installer below, while the
  // rundll32 run of the clean-up still ends with 0.
  machine_.set_exit_code(Program::VstoInstaller, 3);
  EXPECT_EQ(Run(std::wstring(L"/i ") + kExcelGuid), 23 | 0x2000);

  const std::string guid = "6318a727d31bc5d7";
  const std::string rundll = "C:\\Windows\\System32\\rundll32.exe";
  const std::string cleanParams = "C:\\Windows\\system32\\dfshim.dll CleanOnlineAppCache";
  const std::string vsto = std::string(kPayload) + "\\VSTO\\64bit\\10.0\\VSTOInstaller.exe";
  const std::string vstoParams = "/install " + std::string("C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz") +
                                 "\\Plugins\\Excel\\VazuDuderUzazExcelAddin.vsto /silent";
  std::vector<Expected> expected = {{guid, 4, "COfficePlugIn::CleanUp()", 2, "", 0}};
  for (auto& e : LaunchNotes(rundll, cleanParams)) expected.push_back(e);
  expected.push_back({guid, 4, "COfficePlugIn::CleanUp: Launch returned 0, waiting 2 seconds", 2, "", 0});
  expected.push_back({guid, 4, "COfficePlugIn::CleanUp: called during installation", 2, "", 0});
  expected.push_back({guid, 4, "COfficePlugIn::CleanUp: done, returning Result = 0", 2, "", 0});
  auto launch = LaunchNotes(vsto, vstoParams);
  launch[2].text = "LaunchProgramAndWait(): bError = 0, dwExitCode = 3, dwResult = 3";
  for (auto& e : launch) expected.push_back(e);
  expected.push_back({guid, 4, "COfficePlugIn::Install: Failed on LaunchProgramAndWait()", 2, "", 0});
  expected.push_back({guid, 2, "COfficePlugIn::Install", 2, "", 1});
  // The closing note is the same as after a good install. The failure is told by the status 2 note
  // before it and by the 23 in the return value of Run.
  expected.push_back({"", 3, "Success", 2, "", 0});
  ExpectNotes(endpoint_->notes(), expected);
}

TEST_F(NotifierTest, UpgradeRequestCompletesWithTheUpdateOperation) {
  SetRegString(HKEY_LOCAL_MACHINE, TRUST_MARKER_KEY, TRUST_CURRENT_MARKER, L"True");
  EXPECT_EQ(Run(L"/p"), 261);
  ExpectNotes(endpoint_->notes(), {{"", 3, "Success", 3, "", 0}});
}

// The notes of an add-in reinstalled by an upgrade: its removal's carry UNINSTALL, its
// installation's UPDATE (never INSTALL), and so does the completion.
TEST_F(NotifierTest, UpgradeNotesCarryTheUpdateOperation) {
  machine_.set_vsto_runtime_version(L"10.0.60910");
  SetRegString(HKEY_LOCAL_MACHINE, TRUST_MARKER_KEY, TRUST_CURRENT_MARKER, L"True");
  machine_.register_office_addin(L"VazuDuderUzazExcelAddin", L"2.4.1100.0");
  RemoveEntryOnceUninstalled("Excel");
  EXPECT_EQ(Run(L"/p"), 261);
  const auto notes = endpoint_->notes();
  // The loop only checks notes it happens to meet, so these flags prove that both the removal and
  // the installation took place.
  bool removal = false, installation = false;
  for (const auto& note : notes) {
    if (note.integration_guid() != "6318a727d31bc5d7") continue;
    EXPECT_NE(note.operation(), PluginInstallerStatus::INSTALL) << note.installer_error();
    // rfind with position 0 is a prefix test, so the text may go on after these words; the
    // installation text below must match exactly.
    if (note.installer_error().rfind("COfficePlugIn::CleanUp: called during UnInstallation", 0) == 0) {
      removal = true;
      EXPECT_EQ(note.operation(), PluginInstallerStatus::UNINSTALL);
    }
    if (note.installer_error() == "COfficePlugIn::CleanUp: called during installation") {
      installation = true;
      EXPECT_EQ(note.operation(), PluginInstallerStatus::UPDATE);
    }
  }
  EXPECT_TRUE(removal);
  EXPECT_TRUE(installation);
  // back() on an empty vector is undefined, so the test stops here if nothing arrived.
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().operation(), PluginInstallerStatus::UPDATE);
}

TEST_F(NotifierTest, MissingProgramNotes) {
  InstallNotifier::create();
  // A missing file still gives three notes, but the second names the problem instead of the
  // command line. The result 0xFFFF appears as "ffff" because the codes are printed in
  // hexadecimal.
  EXPECT_EQ(LaunchProgramAndWait(L"C:\\nothing\\there.exe", L"-x", 0), 0xFFFFu);
  InstallNotifier::destroy();
  ExpectNotes(endpoint_->notes(),
              {{"", 4, "LaunchProgramAndWait(): strPathname=[C:\\nothing\\there.exe], strParameters=[-x]", 2, "", 0},
               {"", 4, "LaunchProgramAndWait(): C:\\nothing\\there.exe executable does not exist", 2, "", 0},
               {"", 4, "LaunchProgramAndWait(): bError = 0, dwExitCode = ffff, dwResult = ffff", 2, "", 0}});
}

TEST_F(NotifierTest, WideTextsArriveAsUtf8) {
  InstallNotifier::create();
  InstallNotifier::instance()->send_status(L"g\u00fcid", L"Z\u00fcrich \u2713 \U0001F600", 1);
  InstallNotifier::destroy();
  const auto notes = endpoint_->notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].integration_guid(), "g\xc3\xbcid");
  EXPECT_EQ(notes[0].installer_error(), "Z\xc3\xbcrich \xe2\x9c\x93 \xf0\x9f\x98\x80");
  EXPECT_EQ(notes[0].operation(), 1);
  // This overload takes no status; the note goes out as progress, 4.
  EXPECT_EQ(notes[0].installer_status(), 4);
}

TEST_F(NotifierTest, UnansweredNoteCostsItsWaitAndNothingElse) {
  endpoint_->hold(true);
  InstallNotifier::create();
  const auto start = std::chrono::steady_clock::now();
  InstallNotifier::instance()->send_status(L"", L"progress", 2);
  // Taken before destroy(), so only the wait inside send_status is measured. The lower bound shows
  // that the call really blocks for an answer, the upper one that it gives up.
  const auto waited = std::chrono::steady_clock::now() - start;
  InstallNotifier::destroy();
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
  EXPECT_EQ(endpoint_->notes().size(), 1u);
}

TEST(NotifierWithoutRouterTest, SendsNothingAndDoesNotWait) {
  ASSERT_EQ(qorv::router::router::instance(), nullptr);
  InstallNotifier::create();
  const auto start = std::chrono::steady_clock::now();
  InstallNotifier::instance()->send_status("", 3, "Success", 2, "", 0, 5);
  // The limit is half the shortest wait accepted for an unanswered note, so a send that waited
  // that long without a router would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  InstallNotifier::destroy();
}

TEST(NarrowForStatusTest, MalformedWideTextStillGivesValidUtf8) {
  std::wstring text = L"a";
  text.push_back(static_cast<wchar_t>(0xD800));  // a lone surrogate
  text += L"\u00e9";
  EXPECT_EQ(NarrowForStatus(text), "a\xef\xbf\xbd\xc3\xa9");
}

}  // namespace
}  // namespace plugin_test
