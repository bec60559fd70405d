// "installation.json" against Python's protobuf json_format, unreadable records kept aside, and
// which depots have a manifest.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "depot_fixture.h"
#include "installer/installation_records.h"
#include "installer/installer.h"
#include "installer/resolved_section.h"
#include "json_text.h"
#include "record_folder.h"
#include "test_support/command.h"
#include "test_support/log_capture.h"
#include "test_support/other_user.h"

namespace qorv::installer::test {
namespace {

using protocol::installer::Installation;

Installation full_record() {
  Installation record;
  auto* product = record.mutable_product();
  product->set_guid("{6A1B-42}");
  product->set_name("Ambit+ \"{brand}\" Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5 \\ \t\x01");
  record.mutable_uninstaller()->set_executable("C:\\Program Files\\VazuDuderUzaz\\uninstall.exe");
  record.mutable_uninstaller()->add_arguments("/S");
  auto* file = record.add_files();
  file->set_path("C:\\Program Files\\VazuDuderUzaz\\bin\\a.dll");
  file->set_sha256(std::string(64, 'a'));
  file->set_register_library(true);
  record.add_folders()->set_path("C:\\Program Files\\VazuDuderUzaz\\bin");
  auto* service = record.add_services();
  service->set_service("qsvc");
  service->mutable_command()->set_executable("C:\\x.exe");
  auto* driver = record.add_drivers();
  driver->set_package_name("pkg");
  driver->add_drivers()->set_type(protocol::installer::DriverPackage_Driver::INF);
  record.add_shortcuts()->set_name("{brand} Ambit");
  auto* uninstall = record.add_uninstall_commands();
  uninstall->mutable_command()->set_executable("C:\\u.exe");
  uninstall->set_run_during_the_upgrade(true);
  record.mutable_process_control()->add_identifiers("vazududeruzaz");
  auto* identifier = record.mutable_process_control_ex()->add_process_identifiers();
  identifier->set_process_name("vazududeruzaz_agent");
  identifier->set_type(protocol::installer::ProcessIdentifier::DONT_KILL);
  (*record.mutable_extensions())["ext"];
  record.mutable_will_connect_to_qus_ipc()->set_identifier("qus");
  record.mutable_will_connect_to_qus_ipc()->set_with_feature_flag("flag");
  return record;
}

// Many files and folders, their names with the characters JSON escapes and a few it need not.
Installation listed_record() {
  Installation record = full_record();
  const char* const names[] = {"plain.dll", "quote\"d", "back\\slash", "Gr\xC3\xBC\xC3\x9F\xE6\x97\xA5",
                               "tab\tnew\nline\x01\x1f", "<&>/", ""};
  for (int i = 0; i < 40; ++i) {
    auto* file = record.add_files();
    file->set_path(std::string("C:\\Program Files\\VazuDuderUzaz\\") + names[i % 7] + std::to_string(i));
    if (i % 3 != 0) file->set_sha256(std::string(64, static_cast<char>('a' + i % 6)));
    file->set_register_library(i % 4 == 1);
    if (i % 5 == 0) record.add_folders()->set_path(std::string("C:\\Data\\") + names[i % 7]);
  }
  return record;
}

// Values that equal the marks the writer puts where the file and folder lists go (the byte 0x01
// then "files" or "folders", and the byte 0x1F then "iles" or "olders" an older writer used), in
// members printed before the lists and in the file list before the folder list.
Installation marks_record() {
  Installation record = full_record();
  const std::string marks[] = {std::string("\x01") + "files", std::string("\x01") + "folders", "\x1F" "iles",
                               "\x1F" "olders"};
  for (const std::string& mark : marks) {
    (*record.mutable_extensions())[mark];
    record.add_drivers()->set_package_name(mark);
    record.add_autostartables()->set_name(mark);
    record.add_files()->set_path(mark);
    record.add_folders()->set_path(mark);
  }
  return record;
}

class RecordsTest : public DepotTest {
 protected:
  std::string path() const { return "C:\\ProgramData\\VazuDuderUzaz\\installation.json"; }
};

TEST_F(RecordsTest, SavedTextEqualsPythonsFormAndLoadsBack) {
  if (!qorv::test::have_program("protoc")) GTEST_SKIP() << "protoc is not installed";
  for (const Installation& record : {Installation(), full_record(), listed_record(), marks_record()}) {
    installer::save_installation(record, path());
    const std::string saved = read(installation_json());
    EXPECT_EQ(saved, python_form(record));
    const Installation loaded = installer::load_installation(path());
    // Equal field by field: a map's entries may serialize in any order.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(loaded, record)) << saved;
    installer::save_installation(loaded, path());
    EXPECT_EQ(read(installation_json()), saved);  // a second save is byte-identical
  }
}

// A record whose values equal the writer's marks saves and loads back as it was.
TEST_F(RecordsTest, ValuesEqualToTheWritersMarksReadBack) {
  const Installation record = marks_record();
  ASSERT_TRUE(installer::save_installation(record, path()));
  const std::string saved = read(installation_json());
  const Installation loaded = installer::load_installation(path());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(loaded, record)) << saved;
  installer::save_installation(loaded, path());
  EXPECT_EQ(read(installation_json()), saved);
}

TEST_F(RecordsTest, UnknownFieldsAreIgnoredAndDroppedOnSave) {
  write(installation_json(), R"({"product": {"guid": "g", "newer": 1}, "comesLater": [1, 2]})");
  const Installation loaded = installer::load_installation(path());
  EXPECT_EQ(loaded.product().guid(), "g");
  installer::save_installation(loaded, path());
  EXPECT_EQ(read(installation_json()).find("comesLater"), std::string::npos);
}

TEST_F(RecordsTest, UnreadableRecordIsKeptAsideNotOverwritten) {
  for (const std::string bad : {"{\"files\": [", "{\"files\": 5}", "[1, 2]", "{\"product\": {\"guid\": 7}}"}) {
    SCOPED_TRACE(bad);
    const auto folder = installation_json().parent_path();
    std::filesystem::remove_all(folder);
    write(installation_json(), bad);
    const Installation loaded = installer::load_installation(path());
    EXPECT_EQ(loaded.ByteSizeLong(), 0u);
    EXPECT_FALSE(std::filesystem::exists(installation_json()));
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename().string().rfind("installation.json.unreadable-", 0) == 0) {
        ++kept;
        EXPECT_EQ(read(entry.path()), bad);
      }
    }
    EXPECT_EQ(kept, 1);
  }
}

TEST_F(RecordsTest, SecondUnreadableRecordGetsAnotherName) {
  write(installation_json(), "{");
  installer::load_installation(path());
  write(installation_json(), "[");
  installer::load_installation(path());
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(installation_json().parent_path())) {
    kept += entry.path().filename().string().rfind("installation.json.unreadable-", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(kept, 2);
}

TEST_F(RecordsTest, MissingOrEmptyRecordIsEmpty) {
  EXPECT_EQ(installer::load_installation(path()).ByteSizeLong(), 0u);
  write(installation_json(), "");
  EXPECT_EQ(installer::load_installation(path()).ByteSizeLong(), 0u);
  EXPECT_TRUE(std::filesystem::exists(installation_json()));  // nothing to keep aside
}

// Only no folder on the way (nothing or a file at a folder's name) is no record. A folder on the way that this user may not search (a
// real second user, ProgramData closed to her) may hold the installed build's record: refused.
TEST_F(RecordsTest, OnlyNoFolderOnTheWayIsNoRecord) {
  const std::string elsewhere = "C:\\Nowhere\\VazuDuderUzaz\\installation.json";
  EXPECT_EQ(installer::load_installation(elsewhere).ByteSizeLong(), 0u) << "no folder on the way";
  write(host("C:\\Nowhere"), "a file");
  EXPECT_EQ(installer::load_installation(elsewhere).ByteSizeLong(), 0u) << "a file in a folder's place";
  const std::filesystem::path program_data = installation_json().parent_path().parent_path();
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  write(installation_json(), R"({"product": {"guid": "g"}})");
  qorv::test::let_second_user_reach(root_.path(), program_data.parent_path());
  ASSERT_EQ(::chmod(program_data.c_str(), 0700), 0);
  // 0: refused; 1: taken for no record; 2: read.
  EXPECT_EQ(qorv::test::run_as_second_user([&] {
              try {
                return installer::load_installation(path()).product().guid().empty() ? 1 : 2;
              } catch (const std::runtime_error&) {
                return 0;
              }
            }),
            0);
  EXPECT_EQ(installer::load_installation(path()).product().guid(), "g");
}

// What stands at the record's name and is none of the files a save writes (a link, to a good
// record or to nothing, a folder, a FIFO) is refused by the reader too, as an installation refuses
// it: thrown with its reason, and left as it is, never moved aside nor taken for no record.
TEST_F(RecordsTest, NoRegularFileAtTheRecordsNameIsRefusedAndKept) {
  namespace sfs = std::filesystem;
  const sfs::path good = root_.path() / "good.json";
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* says;
  } cases[] = {
      {"a link to a good record", [&] { sfs::create_symlink(good, installation_json()); }, "' is a link"},
      {"a link to nothing", [&] { sfs::create_symlink(good.string() + ".none", installation_json()); }, "' is a link"},
      {"a folder", [&] { sfs::create_directory(installation_json()); }, "' is no regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(installation_json().c_str(), 0600), 0); }, "' is no regular file"},
  };
  write(good, R"({"product": {"guid": "g"}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sfs::remove_all(installation_json().parent_path());
    sfs::create_directories(installation_json().parent_path());
    sfs::permissions(installation_json().parent_path(), sfs::perms(0755));
    c.plant();
    const auto before = qorv::test::what_is_below(installation_json().parent_path());
    qorv::test::LogCapture log;
    EXPECT_THROW(installer::load_installation(path()), std::runtime_error);
    int said = 0;
    for (const std::string& line : log.lines()) said += line.find(c.says) != std::string::npos ? 1 : 0;
    EXPECT_EQ(said, 1);
    EXPECT_EQ(qorv::test::what_is_below(installation_json().parent_path()), before) << "kept as it is, nothing moved aside";
  }
}

// Another process (an installation) saves the record again and again while this one reads it: each
// read finds the one record or the other, whole; never none, never a torn text that the reader would
// take for a damaged record and keep aside. The saver has saved before the first read and saves on
// until after the last.
TEST_F(RecordsTest, ARecordAnotherProcessSavesMeanwhileIsReadWhole) {
  Installation first = full_record();
  Installation second = listed_record();
  second.mutable_product()->set_guid("second");
  ASSERT_TRUE(installer::save_installation(first, path()));
  int saved[2] = {-1, -1};
  int stop[2] = {-1, -1};
  ASSERT_EQ(::pipe(saved), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t saver = ::fork();
  ASSERT_GE(saver, 0);
  if (saver == 0) {
    ::close(saved[0]);
    ::close(stop[1]);
    if (::fcntl(stop[0], F_SETFL, O_NONBLOCK) != 0) ::_exit(3);
    for (long n = 0;; ++n) {
      if (!installer::save_installation(n % 2 == 0 ? second : first, path())) ::_exit(1);
      if (n == 1 && ::write(saved[1], "s", 1) != 1) ::_exit(2);
      char byte = 0;
      if (::read(stop[0], &byte, 1) == 0) ::_exit(0);  // the reader is done
    }
  }
  ::close(saved[1]);
  ::close(stop[0]);
  char byte = 0;
  const bool saving = ::read(saved[0], &byte, 1) == 1;
  int wrong = 0;
  for (int reads = 0; saving && reads < 400 && wrong == 0; ++reads) {
    try {
      const std::string found = installer::load_installation(path()).SerializeAsString();
      wrong += found == first.SerializeAsString() || found == second.SerializeAsString() ? 0 : 1;
    } catch (const std::exception&) {
      ++wrong;
    }
  }
  ::close(stop[1]);
  ::close(saved[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(saver, &status, 0), saver);
  ASSERT_TRUE(saving);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(wrong, 0);
  const auto below = qorv::test::what_is_below(installation_json().parent_path());
  EXPECT_EQ(below.size(), 1u) << "nothing kept aside, no temporary left";
}

// The record's reader trusts nothing in a folder that is not settled: another user's, one its group
// or others may write to (where a user could have put or swapped the record), or one that cannot be
// opened (a link in its place) and so is not a folder without a record. Each is refused (thrown and
// logged) and the record, damaged or whole, stays as it is, nothing moved aside. At the edge, a
// folder only its owner may write to is read.
TEST_F(RecordsTest, ARecordInAFolderNotSettledIsRefusedAndKept) {
  namespace sfs = std::filesystem;
  const struct {
    const char* what;
    unsigned mode;
    bool hers;
    bool link;
  } cases[] = {
      {"open to all", 0777, false, false},
      {"open to its group alone", 0775, false, false},
      {"open to others alone", 0757, false, false},
      {"another user's", 0755, true, false},
      {"a link in the folder's place", 0755, false, true},
      {"its owner's alone", 0755, false, false},
  };
  const sfs::path folder = installation_json().parent_path();
  const sfs::path elsewhere = root_.path() / "elsewhere";
  for (const auto& c : cases) {
    if (c.hers && ::geteuid() != 0) continue;  // a folder is given away by root only
    for (const std::string text : {"{\"files\": [", R"({"product": {"guid": "g"}})"}) {
      SCOPED_TRACE(std::string(c.what) + ": " + text);
      sfs::remove_all(folder.parent_path());
      sfs::remove_all(elsewhere);
      write(installation_json(), text);
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
      if (c.hers) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
      }
      if (c.link) {
        sfs::rename(folder, elsewhere);
        sfs::create_directory_symlink(elsewhere, folder);
      }
      // What the record's folder holds (the machine's folders above it are the stand-in's).
      const sfs::path held = c.link ? elsewhere : folder;
      const auto before = qorv::test::what_is_below(held);
      const bool refused = c.hers || c.link || (c.mode & 022) != 0;
      if (!refused) {
        EXPECT_EQ(installer::load_installation(path()).product().guid(), text[2] == 'p' ? "g" : "");
        continue;
      }
      qorv::test::LogCapture log;
      EXPECT_THROW(installer::load_installation(path()), std::runtime_error);
      int said = 0;
      for (const std::string& line : log.lines())
        said += line.find("The folder of the installation record '") != std::string::npos ? 1 : 0;
      EXPECT_EQ(said, 1);
      EXPECT_EQ(qorv::test::what_is_below(held), before) << "kept as it is, nothing moved aside";
    }
  }
}

TEST_F(RecordsTest, OnlyPresentDepotsListingTheManifestHaveOne) {
  protocol::installer::Installer section;
  section.mutable_product()->set_guid("g");
  auto depot = make_depot("d", section, {{"sub/manifest.json", "{}"}});
  EXPECT_EQ(load_depot_manifest(depot).installer().product().guid(), "g");

  struct Case {
    const char* what;
    protocol::updates::Depot::State state;
    std::vector<std::string> files;
  };
  for (const Case& c : {Case{"verified", protocol::updates::Depot::VERIFIED, {"manifest.json"}},
                        Case{"in a subfolder", protocol::updates::Depot::PRESENT, {"sub/manifest.json"}},
                        Case{"other case", protocol::updates::Depot::PRESENT, {"Manifest.json"}}}) {
    SCOPED_TRACE(c.what);
    auto other = depot;
    other.set_state(c.state);
    other.clear_files();
    for (const auto& f : c.files) other.add_files(f);
    EXPECT_FALSE(load_depot_manifest(other).has_installer());
  }
  write(host("C:\\depots\\d\\manifest.json"), "{}");
  EXPECT_EQ(load_depot_manifest(depot).ByteSizeLong(), 0u);
  // A later build's members, at the top and in the section, are no damage.
  write(host("C:\\depots\\d\\manifest.json"), R"({"installer": {"product": {"guid": "g"}, "later": 1}, "later": [2]})");
  EXPECT_EQ(load_depot_manifest(depot).installer().product().guid(), "g");
  write(host("C:\\depots\\d\\manifest.json"), "{\"installer\": 3}");
  EXPECT_THROW(load_depot_manifest(depot), std::runtime_error);
  // The depot lists it: a manifest gone from it is a damaged depot, not one without a manifest.
  std::filesystem::remove(host("C:\\depots\\d\\manifest.json"));
  EXPECT_THROW(load_depot_manifest(depot), std::runtime_error);
}

}  // namespace
// A save of the record last saved is left out only while the file still holds its text.
TEST_F(RecordsTest, SameRecordIsWrittenAgainWhenTheFileWentAwayOrChanged) {
  const Installation record = full_record();
  ASSERT_TRUE(installer::save_installation(record, path()));
  const std::string text = read(installation_json());
  ASSERT_TRUE(std::filesystem::remove(installation_json()));
  EXPECT_TRUE(installer::save_installation(record, path()));
  EXPECT_EQ(read(installation_json()), text);
  write(installation_json(), std::string(text.size(), ' '));
  EXPECT_TRUE(installer::save_installation(record, path()));
  EXPECT_EQ(read(installation_json()), text);
  EXPECT_TRUE(installer::save_installation(record, path()));
  EXPECT_EQ(read(installation_json()), text);
}

// One installation's folder writes a record once: saving it again unchanged neither writes nor reads
// the file (nobody else writes in the held folder), while any change an installation makes to the
// record, whatever part it touches, is written.
TEST_F(RecordsTest, AFolderWritesEachChangeOnceAndTheSameRecordNotAgain) {
  using change = std::function<void(Installation&)>;
  const std::vector<std::pair<const char*, change>> changes = {
      {"product", [](Installation& r) { r.mutable_product()->set_version("2"); }},
      {"shortcut", [](Installation& r) { r.add_shortcuts()->set_name("more"); }},
      {"uninstaller", [](Installation& r) { r.mutable_uninstaller()->add_arguments("/quiet"); }},
      {"uninstall command", [](Installation& r) { r.add_uninstall_commands()->mutable_command()->set_executable("C:\\v.exe"); }},
      {"driver", [](Installation& r) { r.add_drivers()->set_package_name("pkg2"); }},
      {"process control", [](Installation& r) { r.mutable_process_control()->add_identifiers("other"); }},
      {"process control ex", [](Installation& r) { r.mutable_process_control_ex()->add_process_identifiers()->set_process_name("x"); }},
      {"file's library flag", [](Installation& r) { r.mutable_files(0)->set_register_library(false); }},
      {"file", [](Installation& r) { r.add_files()->set_path("C:\\Program Files\\VazuDuderUzaz\\b.dll"); }},
      {"folder", [](Installation& r) { r.add_folders()->set_path("C:\\Program Files\\VazuDuderUzaz\\lib"); }},
      {"service", [](Installation& r) { r.mutable_services(0)->set_as_console_user(true); }},
      {"cleared", [](Installation& r) { r.Clear(); }},
  };
  Installation record = listed_record();
  const detail::record_folder folder(path());
  ASSERT_TRUE(folder.save(record));
  for (const auto& [what, apply] : changes) {
    SCOPED_TRACE(what);
    write(installation_json(), "kept");  // what the file holds now is seen only if it is written
    ASSERT_TRUE(folder.save(record));
    EXPECT_EQ(read(installation_json()), "kept");
    apply(record);
    ASSERT_TRUE(folder.save(record));
    EXPECT_EQ(read(installation_json()), installation_to_text(record));
  }
  // Once the folder forgets its saves (the record read again, the lock taken anew), the same
  // record is compared with the file and written over what changed there.
  write(installation_json(), "kept");
  folder.forget_saved();
  ASSERT_TRUE(folder.save(record));
  EXPECT_EQ(read(installation_json()), installation_to_text(record));
}

// The installer's steps as an installation runs them, on a record folder the test opens.
class recording_installer : public installer {
 public:
  using installer::installer;
  using installer::_add_installed_file;
  using installer::_add_installed_folder;
  using installer::_add_uninstall_commands;
  using installer::_open_record_folder;
  using installer::_record_drivers_and_processes;
  using installer::_record_product_entries;
  using installer::_save_installation;
  using installer::installation_;
};

// Each step that changes the record marks it changed, so that the next save writes it; a save
// that finds nothing changed since the last one writes nothing (nor prints or reads the record).
TEST_F(RecordsTest, EachStepThatChangesTheRecordHasItWrittenAndNoChangeWritesNothing) {
  const auto section_with = [](const std::function<void(protocol::installer::Installer&)>& fill) {
    protocol::installer::Installer section;
    fill(section);
    return resolved_section(section, "C:\\depots\\d", {});
  };
  protocol::updates::Depot depot;
  depot.set_name("d");
  using step = std::function<void(recording_installer&)>;
  const std::vector<std::pair<const char*, step>> steps = {
      {"new file", [](recording_installer& i) { i._add_installed_file("C:\\Program Files\\VazuDuderUzaz\\a.dll", false); }},
      {"file's library flag", [](recording_installer& i) { i._add_installed_file("C:\\Program Files\\VazuDuderUzaz\\a.dll", true); }},
      {"folder", [](recording_installer& i) { i._add_installed_folder("C:\\Program Files\\VazuDuderUzaz\\lib"); }},
      {"product", [&](recording_installer& i) {
         i._record_product_entries(section_with([](auto& s) { s.mutable_product()->set_guid("{6A1B-42}"); }));
       }},
      {"uninstaller", [&](recording_installer& i) {
         i._record_product_entries(section_with([](auto& s) { s.mutable_uninstaller()->set_executable("C:\\u.exe"); }));
       }},
      {"uninstall command", [&](recording_installer& i) {
         i._add_uninstall_commands(depot, section_with([](auto& s) {
           s.add_uninstall_commands()->mutable_command()->set_executable("C:\\v.exe");
         }));
       }},
      {"driver", [&](recording_installer& i) {
         i._record_drivers_and_processes(section_with([](auto& s) { s.add_driver_packages()->set_package_name("pkg"); }));
       }},
      {"process control", [&](recording_installer& i) {
         i._record_drivers_and_processes(section_with([](auto& s) { s.mutable_process_control()->add_identifiers("agent"); }));
       }},
      {"process control ex", [&](recording_installer& i) {
         i._record_drivers_and_processes(section_with([](auto& s) {
           s.mutable_process_control_ex()->add_process_identifiers()->set_process_name("agent");
         }));
       }},
      {"record replaced", [](recording_installer& i) {
         Installation other = i.installation();
         other.mutable_product()->set_version("2");
         i.installation_.replace(other);
       }},
      {"record edited", [](recording_installer& i) { i.installation_.edit().add_services()->set_service("qsvc"); }},
  };
  recording_installer inst(nullptr);
  inst._open_record_folder();
  ASSERT_TRUE(inst._save_installation());
  for (const auto& [what, apply] : steps) {
    SCOPED_TRACE(what);
    write(installation_json(), "kept");  // seen again only when nothing is written over it
    ASSERT_TRUE(inst._save_installation());
    EXPECT_EQ(read(installation_json()), "kept");
    const Installation before = inst.installation();
    apply(inst);
    ASSERT_FALSE(google::protobuf::util::MessageDifferencer::Equals(before, inst.installation())) << "no change made";
    ASSERT_TRUE(inst._save_installation());
    EXPECT_EQ(read(installation_json()), installation_to_text(inst.installation()));
  }
}

// The uninstaller is recorded from the first section that names one, and from no other section.
TEST_F(RecordsTest, TheUninstallerIsRecordedOnceAndOnlyFromASectionThatNamesOne) {
  const auto section_with_uninstaller = [](const std::string& executable) {
    protocol::installer::Installer section;
    section.mutable_product()->set_guid("{6A1B-42}");
    if (!executable.empty()) section.mutable_uninstaller()->set_executable(executable);
    return resolved_section(section, "C:\\depots\\d", {});
  };
  recording_installer inst(nullptr);
  inst._open_record_folder();
  inst._record_product_entries(section_with_uninstaller(""));
  EXPECT_FALSE(inst.installation().has_uninstaller());
  inst._record_product_entries(section_with_uninstaller("C:\\u.exe"));
  EXPECT_EQ(inst.installation().uninstaller().executable(), "C:\\u.exe");
  inst._record_product_entries(section_with_uninstaller("C:\\other.exe"));
  EXPECT_EQ(inst.installation().uninstaller().executable(), "C:\\u.exe");
}

// A folder's save of the record in memory stops at the count of changes it last wrote, until it
// forgets its saves: then the record is written over what changed in the file.
TEST_F(RecordsTest, AFolderThatForgotItsSavesWritesTheUnchangedRecordAgain) {
  detail::tracked_installation record;
  record.replace(full_record());
  const detail::record_folder folder(path());
  ASSERT_TRUE(folder.save(record));
  write(installation_json(), "kept");
  ASSERT_TRUE(folder.save(record));
  EXPECT_EQ(read(installation_json()), "kept");
  folder.forget_saved();
  ASSERT_TRUE(folder.save(record));
  EXPECT_EQ(read(installation_json()), installation_to_text(record.get()));
}

// Paths and digests printed by hand read as the JSON printer writes them: a quote or a backslash
// escaped wherever it stands, first and last included; text beyond printable ASCII is the printer's.
TEST(JsonText, HandPrintedStringsAreThePrintersText) {
  for (const std::string& text : {std::string(), std::string("C:\\Program Files\\a.txt"), std::string("\"q"),
                                 std::string("\\lead"), std::string("tail\\"), std::string("mid\"dle"),
                                 std::string("\"\\\""), std::string("tab\there"), std::string("caf\xc3\xa9")}) {
    std::string out = "x";
    detail::append_json_string(out, text);
    EXPECT_EQ(out, "x" + nlohmann::json(text).dump()) << text;
  }
}

}  // namespace qorv::installer::test
