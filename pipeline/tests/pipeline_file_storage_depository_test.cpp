// Depositories: look-ups, the changing operations and what reaches current.json and next.json.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../src/storage/state_file.h"
#include "filesystem/operations.h"
#include "pipeline/storage_error.h"
#include "test_support/pipeline/storage_fixture.h"
#include "test_support/command.h"
#include "test_support/log_capture.h"

namespace qorv::pipeline::test {
namespace {

using qorv::test::read_file;
using qorv::test::write_file;

// Drives one file-backed storage through look-ups, changes and restarts, checking results in
// memory through the same object and on disk through read_file() or a second storage from
// reload(). SetUp() leaves build b2 as CURRENT and b3 as NEXT, and the tests on this fixture count
// on those names, depots, states and dependencies. The tests on plain StorageTest start without
// these builds, and several write the state files by hand before a storage reads them. Where a
// write has to fail, a hook in state_file refuses it by file name and is taken out again before
// the test goes on.
class DepositoryTest : public StorageTest {
 protected:
  void SetUp() override {
    storage_ = make_storage();
    storage_->prepare();
    // A build becomes CURRENT by being saved as NEXT and then promoted, so b2 has to go through
    // both steps before b3 is saved; b3 saved earlier would take its place as NEXT. The links a ->
    // b, a -> c and c -> b are the ones the removal test cuts.
    ASSERT_TRUE(storage_->save_next_depository(
        make_depository("b2", "1.2", {make_depot("a", Depot::DOWNLOADING, {"b", "c"}), make_depot("b", Depot::PRESENT),
                                      make_depot("c", Depot::REQUESTED, {"b"})})));
    ASSERT_TRUE(storage_->promote_next_to_current());
    ASSERT_TRUE(storage_->save_next_depository(
        make_depository("b3", "1.3", {make_depot("a", Depot::ABSENT), make_depot("d", Depot::VERIFIED)})));
  }
  std::shared_ptr<pipeline_file_storage> storage_;
};

TEST_F(DepositoryTest, QueriesByUsageAndBuildId) {
  EXPECT_EQ(storage_->get_build_id(Depot::CURRENT), "b2");
  EXPECT_EQ(storage_->get_build_id(Depot::NEXT), "b3");
  const auto info = storage_->get_depository_info(Depot::NEXT);
  EXPECT_EQ(info.version(), "1.3");
  EXPECT_EQ(info.branch(), "main");
  EXPECT_TRUE(info.app_id().empty());
  EXPECT_EQ(storage_->get_depository_by_build_id("b3").depots_size(), 2);
  EXPECT_EQ(storage_->get_depot("b2", "c").state(), Depot::REQUESTED);
  EXPECT_EQ(storage_->get_depot_state("b3", "d"), Depot::VERIFIED);
  EXPECT_EQ(storage_->get_depots("b2").size(), 3u);
  // Asserted rather than expected, because the next line indexes element 0 and must not run on an
  // empty list.
  ASSERT_EQ(storage_->get_depots_by_state("b2", Depot::PRESENT).size(), 1u);
  EXPECT_EQ(storage_->get_depots_by_state("b2", Depot::PRESENT)[0].name(), "b");

  // update_depot() finds its target by the build id and depot name in the context. The folder and
  // the file set here are what later tells the two forms of depot info apart: with true they are
  // filled in, with false they stay empty. Depot b is at index 1 because the list keeps the stored
  // order a, b, c.
  qorv::protocol::updates::Depot::DownloadContext context;
  context.set_build_id("b2");
  context.set_depot_name("b");
  context.set_local_folder("C:\\depots\\b");
  context.add_files("one.dll");
  ASSERT_TRUE(storage_->update_depot(context));
  const auto list = storage_->get_depots_info("b2", true);
  ASSERT_EQ(list.depot_size(), 3);
  EXPECT_EQ(list.depot(1).local_folder(), "C:\\depots\\b");
  EXPECT_EQ(list.depot(1).build_id(), "b2");
  const auto bare = storage_->get_depots_info_by_state("b2", Depot::PRESENT, false);
  ASSERT_EQ(bare.depot_size(), 1);
  EXPECT_TRUE(bare.depot(0).local_folder().empty());
  EXPECT_EQ(bare.depot(0).files_size(), 0);
  EXPECT_EQ(storage_->get_depot_info("b2", "b", true).files(0), "one.dll");
}

// Each case pairs a call with the exact text of its exception, so a reworded message fails here.
// Changing operations stand in the table beside plain look-ups because they have to reject a bad
// usage or name before they touch anything. An unknown depot throws even from set_depot_state(),
// whereas a state that merely differs from the expected one gives false.
TEST_F(DepositoryTest, LookUpsThatFindNothingThrowWithTheirTexts) {
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  // Neither value is CURRENT or NEXT; the casts are needed to hand a usage to the storage that its
  // enumeration does not name.
  const Usage bad0 = static_cast<Usage>(0), bad3 = static_cast<Usage>(3);
  const Case cases[] = {
      {[&] { storage_->get_depository(bad0); }, "Unsupported depository usage"},
      {[&] { storage_->get_depository_info(bad3); }, "Unsupported depository usage"},
      {[&] { storage_->get_region(bad3); }, "Unsupported depository usage"},
      {[&] { storage_->remove_depot(bad0, "a"); }, "Unsupported depository usage"},
      {[&] { storage_->remove_dependency(bad3, "a"); }, "Unsupported depository usage"},
      // These used to act on NEXT for any usage but CURRENT.
      {[&] { storage_->clear_depository(bad0); }, "Unsupported depository usage"},
      {[&] { storage_->set_all_depot_states(bad3, Depot::PRESENT); }, "Unsupported depository usage"},
      {[&] { storage_->fixup_depot_states(bad0); }, "Unsupported depository usage"},
      {[&] { storage_->get_depots("zz"); }, "Unknown depository : zz"},
      {[&] { storage_->get_depot("b2", "zz"); }, "zz : unknown depot in b2"},
      {[&] { storage_->get_depot_state("b3", "b"); }, "b : unknown depot in b3"},
      {[&] { storage_->set_depot_state("b2", "q", Depot::ABSENT, Depot::PRESENT); }, "q : unknown depot in b2"},
  };
  for (const auto& c : cases) {
    // A call that returns runs into ADD_FAILURE() and the loop goes on to the next case. An
    // exception of another type is not caught here: it leaves the test body, so the remaining
    // cases would not run.
    try {
      c.call();
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const pipeline_file_storage_exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // Nothing of it reached memory or the files.
  EXPECT_EQ(reload()->get_depository(Depot::NEXT).SerializeAsString(),
            storage_->get_depository(Depot::NEXT).SerializeAsString());
  // The comparison above would also hold if memory and file had been emptied alike; the count pins
  // the two depots that SetUp() gave b3.
  EXPECT_EQ(storage_->get_depository(Depot::NEXT).depots_size(), 2);
}

// The expected old state decides whether anything happens. Depot a starts as DOWNLOADING, so a
// change from REQUESTED returns false and one from DOWNLOADING to DOWNLOADED goes through and is
// found again by a fresh storage.
TEST_F(DepositoryTest, CompareAndSetSavesTheDepositoryOfTheBuild) {
  const std::string next_before = read_file(file("next.json"));
  EXPECT_FALSE(storage_->set_depot_state("b2", "a", Depot::REQUESTED, Depot::DOWNLOADED));
  EXPECT_TRUE(storage_->set_depot_state("b2", "a", Depot::DOWNLOADING, Depot::DOWNLOADED));
  // b2 is CURRENT, so its change must leave next.json byte for byte as it was.
  EXPECT_EQ(read_file(file("next.json")), next_before);
  EXPECT_EQ(reload()->get_depot_state("b2", "a"), Depot::DOWNLOADED);

  // When both carry the same build id, the current one is the build's.
  auto same = make_depository("b2", "9", {make_depot("a", Depot::ABSENT)});
  ASSERT_TRUE(storage_->save_next_depository(same));
  const std::string next_same = read_file(file("next.json"));
  // CURRENT's a is DOWNLOADED by now and NEXT's a is ABSENT, so this compare-and-set can succeed
  // only on the current record.
  EXPECT_TRUE(storage_->set_depot_state("b2", "a", Depot::DOWNLOADED, Depot::PRESENT));
  EXPECT_EQ(read_file(file("next.json")), next_same);
  EXPECT_EQ(reload()->get_depository(Depot::CURRENT).depots(0).state(), Depot::PRESENT);
}

// The two arrays run in parallel, one depot per entry, d0 to d10. INVALID turns into ABSENT;
// DOWNLOADING, DOWNLOADED, VERIFYING and VERIFIED fall back to REQUESTED; the others keep their
// state. A state added to one array needs its partner at the same index in the other, because both
// loops take their length from states alone.
TEST_F(DepositoryTest, FixupRepairsInMemoryOnly) {
  auto depository = make_depository("b4", "2", {});
  const Depot::State states[] = {Depot::INVALID,     Depot::LOCKED,   Depot::ABSENT,    Depot::REQUESTED,
                                 Depot::DOWNLOADING, Depot::DOWNLOADED, Depot::VERIFYING, Depot::VERIFIED,
                                 Depot::PRESENT,     Depot::DOWNLOADING_SIGNATURE, Depot::SIGNATURE_PRESENT};
  const Depot::State expected[] = {Depot::ABSENT,    Depot::LOCKED,    Depot::ABSENT,    Depot::REQUESTED,
                                   Depot::REQUESTED, Depot::REQUESTED, Depot::REQUESTED, Depot::REQUESTED,
                                   Depot::PRESENT,   Depot::DOWNLOADING_SIGNATURE, Depot::SIGNATURE_PRESENT};
  for (std::size_t i = 0; i < std::size(states); ++i) *depository.add_depots() = make_depot("d" + std::to_string(i), states[i]);
  ASSERT_TRUE(storage_->save_next_depository(depository));
  const std::string before = read_file(file("next.json"));
  storage_->fixup_depot_states(Depot::NEXT);
  EXPECT_EQ(read_file(file("next.json")), before);
  const auto fixed = storage_->get_depository(Depot::NEXT);
  for (std::size_t i = 0; i < std::size(states); ++i) EXPECT_EQ(fixed.depots(static_cast<int>(i)).state(), expected[i]) << i;
}

// CURRENT gets its region from the storage's country function, here DE, and NEXT copies the region
// of CURRENT, so the order of the calls matters. Asked first, NEXT finds nothing to copy and still
// reports success with an empty region; asked again once CURRENT holds DE, it gets DE.
TEST_F(DepositoryTest, FillRegionTakesTheCountryThenCopiesIt) {
  EXPECT_TRUE(storage_->fill_region(Depot::NEXT));  // current has none yet: next.json gets an empty one
  EXPECT_EQ(reload()->get_region(Depot::NEXT), "");
  EXPECT_TRUE(storage_->fill_region(Depot::CURRENT));
  EXPECT_EQ(storage_->get_region(Depot::CURRENT), "DE");
  // Empties the region explicitly and saves it, so that the following call has a gap to fill
  // whatever the first call left behind.
  auto next = storage_->get_depository(Depot::NEXT);
  next.set_region("");
  ASSERT_TRUE(storage_->save_next_depository(next));
  EXPECT_TRUE(storage_->fill_region(Depot::NEXT));
  auto fresh = reload();
  EXPECT_EQ(fresh->get_region(Depot::CURRENT), "DE");
  EXPECT_EQ(fresh->get_region(Depot::NEXT), "DE");
  // A region already there stays, whatever the country now says.
  auto other = std::make_shared<pipeline_file_storage>(make_configuration(data_), [] { return std::string("FR"); });
  // This storage works on the same data folder but its country function answers FR. prepare()
  // makes it read the files first, so the DE it reports can only come from current.json.
  other->prepare();
  EXPECT_TRUE(other->fill_region(Depot::CURRENT));
  EXPECT_EQ(other->get_region(Depot::CURRENT), "DE");
  // A usage that is neither CURRENT nor NEXT gives true here and no exception, unlike the calls in
  // the look-up table, so the result does not tell a caller that the usage was wrong.
  EXPECT_TRUE(other->fill_region(static_cast<Usage>(7)));
}

// remove_dependency() cuts links to a name and leaves the depot itself: a keeps c out of {b, c}, c
// loses its single link, and b is still there for remove_depot() to take out.
TEST_F(DepositoryTest, RemovalsAndWholeDepositoryChanges) {
  ASSERT_TRUE(storage_->remove_dependency(Depot::CURRENT, "b"));
  EXPECT_EQ(storage_->get_depot("b2", "a").depends_on_size(), 1);
  EXPECT_EQ(storage_->get_depot("b2", "c").depends_on_size(), 0);
  ASSERT_TRUE(storage_->remove_depot(Depot::CURRENT, "b"));
  EXPECT_TRUE(storage_->remove_depot(Depot::CURRENT, "nope"));  // logged, nothing written
  auto fresh = reload();
  // Of a, b and c the depots a and c are left in their old order, so c moves up from index 2 to
  // index 1.
  ASSERT_EQ(fresh->get_depots("b2").size(), 2u);
  EXPECT_EQ(fresh->get_depots("b2")[1].name(), "c");
  EXPECT_EQ(fresh->get_depot("b2", "a").depends_on(0), "c");

  // b3 held one ABSENT and one VERIFIED depot; both become REQUESTED, since this call compares no
  // old state, and the fresh storage shows that the change was saved.
  ASSERT_TRUE(storage_->set_all_depot_states(Depot::NEXT, Depot::REQUESTED));
  EXPECT_EQ(reload()->get_depots_by_state("b3", Depot::REQUESTED).size(), 2u);

  // Replaces NEXT in memory without a write, so memory says b9 while next.json still says b3.
  // clear_depository() does write: afterwards the file gives an empty build id, and CURRENT keeps
  // b2.
  storage_->set_next_depository(make_depository("b9", "9", {}));
  EXPECT_EQ(storage_->get_build_id(Depot::NEXT), "b9");
  EXPECT_EQ(reload()->get_build_id(Depot::NEXT), "b3");  // memory only

  ASSERT_TRUE(storage_->clear_depository(Depot::NEXT));
  EXPECT_EQ(reload()->get_build_id(Depot::NEXT), "");
  EXPECT_EQ(reload()->get_build_id(Depot::CURRENT), "b2");
}

// Text that is not UTF-8 would be printed without its bad bytes ("core\xff" as "core"), so the file
// would name another depot than memory: the change is refused, file and memory stay as they were.
TEST_F(DepositoryTest, TextThatIsNotUtf8IsRefusedAndChangesNothing) {
  // Both files are read once, before any case runs, so every refused change is held against the
  // same untouched text.
  const std::string next_before = read_file(file("next.json"));
  const std::string current_before = read_file(file("current.json"));
  qorv::protocol::updates::Depot::DownloadContext context;
  context.set_build_id("b2");
  context.set_depot_name("b");
  context.set_local_folder("C:\\depots\\\xff");
  // The byte \xc3 opens a two-byte sequence whose second byte is missing here, while \xff and \xfe
  // cannot occur in UTF-8 at all, so text cut short and impossible bytes are both tried.
  auto bad_dependency = make_depository("b3", "1.3", {make_depot("a", Depot::ABSENT, {"d\xc3"})});
  const std::pair<const char*, std::function<bool()>> changes[] = {
      {"depot name", [&] { return storage_->save_next_depository(make_depository("b4", "1", {make_depot("core\xff", Depot::REQUESTED)})); }},
      {"build id", [&] { return storage_->save_next_depository(make_depository("b\xfe", "1", {})); }},
      {"dependency", [&] { return storage_->save_next_depository(bad_dependency); }},
      {"download context", [&] { return storage_->update_depot(context); }},
  };
  for (const auto& [what, change] : changes) {
    // A new capture for each case means the line found below was logged by that change and not by
    // an earlier one.
    qorv::test::LogCapture log;
    EXPECT_FALSE(change()) << what;
    EXPECT_EQ(read_file(file("next.json")), next_before) << what;
    EXPECT_EQ(read_file(file("current.json")), current_before) << what;
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("is not UTF-8") != std::string::npos; }))
        << what;
  }
  EXPECT_EQ(storage_->get_build_id(Depot::NEXT), "b3");
  // The refused record had the same build id b3 and the same depot a, so the build id alone would
  // not show whether it had slipped into memory; the missing dependency does.
  EXPECT_EQ(storage_->get_depot("b3", "a").depends_on_size(), 0);
  EXPECT_TRUE(storage_->get_depot_info("b2", "b", true).local_folder().empty());
}

// Without a country function of its own the storage uses the region that
// read_user_country_region() takes from geo_name in machine.json, so the file has to be written
// before fill_region() asks for it. fill_region() needs no prepare() beforehand.
TEST_F(StorageTest, DefaultCountryIsTheMachinesRegion) {
  write_file((root_.path() / "machine.json").string(), R"({"region": {"geo_name": "PL", "geo_id": 191}})");
  EXPECT_EQ(read_user_country_region(), "PL");
  pipeline_file_storage storage(make_configuration(data_));
  ASSERT_TRUE(storage.fill_region(Depot::CURRENT));
  EXPECT_EQ(storage.get_region(Depot::CURRENT), "PL");
  // A null configuration is refused in the constructor, so no storage object comes into being
  // without one.
  EXPECT_THROW(pipeline_file_storage(nullptr), std::invalid_argument);
}

// With no files read, both depositories are empty records and their build id is the empty text.
// Asking for the depots of "" therefore gives an empty list, while b1 names no known build and
// throws. A serialized size of 0 means that not one field is set.
TEST_F(StorageTest, UnpreparedStorageAnswersFromEmptyState) {
  auto storage = make_storage();
  EXPECT_TRUE(storage->get_depots("").empty());
  EXPECT_THROW(storage->get_depots("b1"), pipeline_file_storage_exception);
  EXPECT_TRUE(storage->get_additional_groups().empty());
  EXPECT_THROW(storage->get_key("k"), key_not_found);
  EXPECT_EQ(storage->get_depository(Depot::CURRENT).ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace qorv::pipeline::test

namespace qorv::pipeline::test {
namespace {

// What the log says about reading the depositories (keys.json, never written here, has its own).
std::vector<std::string> complaints(const qorv::test::LogCapture& log) {
  std::vector<std::string> found;
  // rfind(prefix, 0) looks at position 0 only, which makes it a starts-with test: a line that
  // merely mentions [error] further on is not counted.
  for (const auto& line : log.lines())
    if ((line.rfind("[warning]", 0) == 0 || line.rfind("[error]", 0) == 0) &&
        line.find("keys.json") == std::string::npos)
      found.push_back(line);
  return found;
}

// The files the storage writes load without a parser's complaint, however often they are read;
// only a file that is in neither form is complained about, once.
TEST_F(DepositoryTest, StoredFilesLoadWithoutComplaint) {
  // With the nested signatures and the required flag the round trip covers a list of messages
  // inside a message as well as plain names and states.
  auto signed_depot = make_depot("signed", Depot::PRESENT);
  signed_depot.mutable_signatures()->set_version(2);
  signed_depot.mutable_signatures()->add_signatures()->set_signature("c2ln");
  signed_depot.set_required(true);
  ASSERT_TRUE(storage_->save_next_depository(make_depository("b4", "1.4", {signed_depot})));
  ASSERT_TRUE(storage_->promote_next_to_current());
  ASSERT_TRUE(storage_->save_next_depository(make_depository("b5", "1.5", {make_depot("a", Depot::REQUESTED)})));
  {
    // The inner scope ends this capture before next.json is spoiled, so the second capture below
    // holds the complaints about that file alone.
    qorv::test::LogCapture log;
    for (int i = 0; i < 3; ++i) {
      auto again = reload();
      EXPECT_EQ(again->get_depository(Depot::CURRENT).SerializeAsString(),
                storage_->get_depository(Depot::CURRENT).SerializeAsString());
      EXPECT_EQ(again->get_depository(Depot::NEXT).SerializeAsString(),
                storage_->get_depository(Depot::NEXT).SerializeAsString());
    }
    EXPECT_TRUE(complaints(log).empty()) << ::testing::PrintToString(complaints(log));
  }
  // The text is valid JSON and fails on its shape, a string where the list of depots belongs. NEXT
  // is then dropped whole, even its readable build id b6, while CURRENT still loads from its own
  // file.
  write_file(file("next.json"), R"({"buildId": "b6", "depots": "not a list"})");
  qorv::test::LogCapture log;
  auto broken = reload();
  EXPECT_TRUE(broken->get_build_id(Depot::NEXT).empty());
  EXPECT_EQ(broken->get_build_id(Depot::CURRENT), "b4");
  const auto lines = complaints(log);
  // One warning from the parser and one error from the storage, in that order; a further warning
  // from trying the file in the other form would make it three and fail here.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("[warning] Couldn't parse json string to proto: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("[error] The prepared build's record cannot be read", 0), 0u) << lines[1];
}

}  // namespace
}  // namespace qorv::pipeline::test

namespace qorv::pipeline::test {
namespace {

// A state-file write cut short leaves "<file>.XXXXXX" beside it: stale ones go when the storage
// reads the folder, fresh ones (another process of the same data folder may be writing) stay.
TEST_F(StorageTest, StaleTemporariesOfStateFilesGoWhenTheFolderIsRead) {
  const auto now = std::chrono::system_clock::now();
  // Writes a torn file and then sets its modification time back by the given age. The order
  // matters, because writing afterwards would make the file fresh again. All ages count from the
  // single time taken above.
  const auto at = [&](const std::string& name, std::chrono::minutes age) {
    write_file(file(name), "{\"torn");
    std::error_code ec;
    qorv::filesystem::last_write_time(qorv::filesystem::path(file(name)), now - age, ec);
    EXPECT_FALSE(ec) << name;
  };
  // The 90 minutes here and the 5 minutes of next.json below enclose the age at which a temporary
  // counts as stale.
  at("current.json.Ab12Cd", std::chrono::minutes(90));
  at("groups.json.QQ11zz", std::chrono::hours(48));
  at("build_channels.json.a1b2c3", std::chrono::hours(2));
  at("next.json.Zz99Yy", std::chrono::minutes(5));
  // At 48 hours this is as old as the groups temporary that goes, yet it stays: age alone is not
  // enough, the name must also belong to a state file that the storage cleans up after.
  at("devices.json.Ab12Cd", std::chrono::hours(48));
  write_file(file("current.json"), "");
  reload();
  for (const char* gone : {"current.json.Ab12Cd", "groups.json.QQ11zz", "build_channels.json.a1b2c3"})
    EXPECT_FALSE(std::filesystem::exists(file(gone))) << gone;
  for (const char* kept : {"next.json.Zz99Yy", "devices.json.Ab12Cd", "current.json"})
    EXPECT_TRUE(std::filesystem::exists(file(kept))) << kept;
}

// Records written while a depot carried the key its capsule named ("capsuleKey") still load whole,
// and their keys move beside the key store: kept when the record is next written without them, and
// through a restart. A name that is no key name is not taken; a build neither installed nor
// prepared loses its entries at the next write.
TEST_F(StorageTest, ACapsuleKeyThatAnEarlierRecordHeldIsKeptBesideTheKeyStore) {
  // Gives the text of a record in the earlier form with two depots: the first carries the key
  // passed in, the second, "other", carries text that is not accepted as a key name.
  const auto record = [](const std::string& build, const std::string& depot, const nlohmann::json& key) {
    return nlohmann::json({{"buildId", build},
                           {"version", "4.2"},
                           {"depots", {{{"name", depot}, {"state", "PRESENT"}, {"mac", std::string(64, 'a')},
                                        {"capsuleKey", key}},
                                       {{"name", "other"}, {"state", "ABSENT"}, {"capsuleKey", "no key name!"}}}}})
        .dump();
  };
  write_file(file("current.json"), record("42", "core", "content-key-1"));
  write_file(file("next.json"), record("43", "extra", "content-key-2"));
  auto storage = reload();
  ASSERT_FALSE(storage->installed_record_unreadable());
  ASSERT_EQ(storage->get_depots("42").size(), 2u);
  EXPECT_EQ(storage->get_depots("42").at(0).mac(), std::string(64, 'a'));
  EXPECT_EQ(storage->get_depot_state("43", "extra"), Depot::PRESENT);
  EXPECT_EQ(storage->get_capsule_key("42", "core"), "content-key-1");
  EXPECT_EQ(storage->get_capsule_key("43", "extra"), "content-key-2");
  EXPECT_EQ(storage->get_capsule_key("42", "other"), "");
  // Both records written again, in the schema's own form: the keys stay, here and after a restart.
  ASSERT_TRUE(storage->set_depot_state("42", "other", Depot::ABSENT, Depot::LOCKED));
  ASSERT_TRUE(storage->set_depot_state("43", "other", Depot::ABSENT, Depot::LOCKED));
  // Changing one depot's state rewrote the whole record, current.json for build 42 and next.json
  // for 43, and the capsule field is gone from both. After the restart the keys can therefore come
  // only from the file beside the key store.
  EXPECT_EQ(read_file(file("current.json")).find("capsule"), std::string::npos);
  EXPECT_EQ(read_file(file("next.json")).find("capsule"), std::string::npos);
  storage = reload();
  EXPECT_EQ(storage->get_capsule_key("42", "core"), "content-key-1");
  EXPECT_EQ(storage->get_capsule_key("43", "extra"), "content-key-2");
  // Build 43 promoted: 42 is neither installed nor prepared, and its entry goes at the next write.
  ASSERT_TRUE(storage->promote_next_to_current());
  EXPECT_FALSE(storage->set_capsule_key("43", "extra", "no key name!"));
  // The refused name just above returned false and is not this write. The accepted key replaces
  // content-key-2 and, in the same write, the entry of build 42 is dropped.
  ASSERT_TRUE(storage->set_capsule_key("43", "extra", "content-key-3"));
  storage = reload();
  EXPECT_EQ(storage->get_capsule_key("42", "core"), "");
  EXPECT_EQ(storage->get_capsule_key("43", "extra"), "content-key-3");
  // An entry is filed under build and depot together, so an empty text for either one is refused.
  EXPECT_FALSE(storage->set_capsule_key("", "extra", "content-key-4"));
  EXPECT_FALSE(storage->set_capsule_key("43", "", "content-key-4"));
  // A file that is not JSON, or entries that are no key names, give no key and no failure.
  for (const std::string& text : {std::string("{"), std::string(R"({"43": {"extra": "no key name!", "other": 7}})")}) {
    // The first text is JSON cut short; the second parses, but one value is no key name and the
    // other is a number. The rewritten current.json has no capsule field left, so nothing there
    // can supply the key again.
    write_file(file("capsule_keys.json"), text);
    ASSERT_NO_THROW(storage = reload());
    EXPECT_EQ(storage->get_capsule_key("43", "extra"), "") << text;
  }
  // A record in the earlier form under the parser's other spelling (beside a depot of no name),
  // and one of no build.
  write_file(file("next.json"),
             nlohmann::json({{"buildId", "44"}, {"depots", {{{"capsuleKey", "k7"}}, {{"name", "x"}, {"capsule_key", "k4"}}}}})
                 .dump());
  write_file(file("current.json"), nlohmann::json({{"depots", {{{"name", "y"}, {"capsuleKey", "k5"}}}}}).dump());
  storage = reload();
  EXPECT_EQ(storage->get_capsule_key("44", "x"), "k4");
  // The key k7 has no depot name and k5 no build id to be filed under, so asking with the empty
  // text returns no key instead of one of these.
  EXPECT_EQ(storage->get_capsule_key("44", ""), "");
  EXPECT_EQ(storage->get_capsule_key("", "y"), "");
  // A write that fails changes nothing; a storage prepared again takes the files as they are now.
  qorv::pipeline::state_file::set_write_hook([](const std::string& name) { return name != "capsule_keys.json"; });
  EXPECT_FALSE(storage->set_capsule_key("44", "x", "k6"));
  qorv::pipeline::state_file::set_write_hook(nullptr);
  EXPECT_EQ(storage->get_capsule_key("44", "x"), "k4");
  // Both sources of k4 are taken away: the key file is deleted and next.json no longer has a
  // capsule field. prepare() on the same object must then forget the key held in memory, or k4
  // would still come back.
  std::filesystem::remove(file("capsule_keys.json"));
  write_file(file("next.json"), nlohmann::json({{"buildId", "44"}, {"depots", {{{"name", "x"}}}}}).dump());
  storage->prepare();
  EXPECT_EQ(storage->get_capsule_key("44", "x"), "");
}

// Keys still to be proved outlive a restart; a file that is no list, names that are no key
// names, and a write that fails leave what is known as it was.
TEST_F(StorageTest, UnprovenKeysOutliveARestartAndABadFileGivesNone) {
  auto storage = reload();
  EXPECT_TRUE(storage->get_unproven_keys().empty());
  // One unacceptable name does not fail the call: the two good ones are stored and the third is
  // left out.
  ASSERT_TRUE(storage->add_unproven_keys({"content-key-1", "content-key-2", "no key name!"}));
  storage = reload();
  EXPECT_EQ(storage->get_unproven_keys(), (std::set<std::string>{"content-key-1", "content-key-2"}));
  // content-key-9 was never added; asking to remove it is no failure, and content-key-1 goes all
  // the same.
  ASSERT_TRUE(storage->remove_unproven_keys({"content-key-1", "content-key-9"}));
  // While this file cannot be written, both calls return false and memory stays at
  // {content-key-2}: content-key-3 does not appear and content-key-2 does not vanish. The reload
  // afterwards finds the same set on disk.
  qorv::pipeline::state_file::set_write_hook([](const std::string& name) { return name != "unproven_keys.json"; });
  EXPECT_FALSE(storage->add_unproven_keys({"content-key-3"}));
  EXPECT_FALSE(storage->remove_unproven_keys({"content-key-2"}));
  qorv::pipeline::state_file::set_write_hook(nullptr);
  EXPECT_EQ(storage->get_unproven_keys(), std::set<std::string>{"content-key-2"});
  storage = reload();
  EXPECT_EQ(storage->get_unproven_keys(), std::set<std::string>{"content-key-2"});
  for (const std::string& text : {std::string("["), std::string(R"({"content-key-2": 1})"), std::string(R"([7, "no key name!"])")}) {
    // Each text replaces a file that held content-key-2: JSON cut short, an object where a list
    // belongs, and a list of a number and an unacceptable name. In each case the result is an
    // empty set and not an exception.
    write_file(file("unproven_keys.json"), text);
    ASSERT_NO_THROW(storage = reload());
    EXPECT_TRUE(storage->get_unproven_keys().empty()) << text;
  }
}

}  // namespace
}  // namespace qorv::pipeline::test
