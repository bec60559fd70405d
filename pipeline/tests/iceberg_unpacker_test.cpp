// Capsules made by the test writer (Python, python3-cryptography and lzma) read back by the
// unpacker; hostile capsules refused with nothing written outside the depot folder.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "filesystem/temporary_file.h"
#include "pipeline/capsule/aes_gcm_decryptor.h"
#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/iceberg_unpacker.h"
#include "pipeline/pipeline_read_only_storage.h"
#include "pipeline/storage_error.h"
#include "test_support/build_paths.h"
#include "test_support/pipeline/fake_key_storage.h"
#include "test_support/command.h"
#include "test_support/random_bytes.h"
#include "test_support/temp_machine_root.h"

namespace qorv::pipeline {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qorv::test::read_file;
using qorv::test::run_command;
using qorv::test::write_file;


// Gives two lower-case digits for each byte, the form in which recipes carry file contents, since
// raw bytes need not be valid text for JSON. For the byte 0xAF the high half is 10, "a", and the
// low half 15, "f".
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a plain char may be negative from 0x80 up, and the shift would then
  // give an index before the start of the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

using qorv::test::random_bytes;

using Key = qorv::protocol::updates::Key;
// The same Base64 text goes to the capsule writer in a recipe and to the key storage in SetUp, so
// both sides hold one key. It decodes to 16 bytes, the key length of AES-128.
const json kKey = {{"name", "content-key-1"}, {"key", "MDEyMzQ1Njc4OWFiY2RlZg=="}};  // "0123456789abcdef"

// A test describes capsules as JSON recipes, the writer script makes them beside the work folder,
// and an unpacker opened on one of them with the shared key storage unpacks into work/depot. What
// came out is then compared through written() and by reading the files.
class IcebergUnpackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_shared<fake_key_storage>();
    Key key;
    key.set_name(kKey["name"].get<std::string>());
    key.set_version(1);
    key.set_key(kKey["key"].get<std::string>());
    storage_->keys[key.name()] = key;
    Key short_key = key;
    // Differs from the good key only in its name and its length, so a refusal can only be about
    // the length.
    short_key.set_name("short");
    short_key.set_key("MDEyMzQ1Njc=");  // 8 bytes
    storage_->keys["short"] = short_key;
    // The bytes are those of the good key; only the version is one that the unpacker must refuse.
    Key v2 = key;
    v2.set_name("v2");
    v2.set_version(2);
    storage_->keys["v2"] = v2;
    // Has to exist before written() is called, since the directory iterator throws on a missing
    // folder. The depot folder is not made here: that is left to the unpacker or to a test that
    // needs something in it.
    fs::create_directories(work());
  }

  fs::path work() const { return dir_.path() / "work"; }
  fs::path folder() const { return work() / "depot"; }
  // Lies beside the work folder, so that the capsule does not show up in written(). Tests with
  // several capsules use this path as a stem and add a number or a word to it.
  std::string capsule() const { return (dir_.path() / "capsule").string(); }

  void write_capsule(json recipe) {
    recipe["out"] = capsule();
    write_capsules(json::array({recipe}));
  }
  // Specs with their own "out" paths, in one start of the writer.
  static void write_capsules(const json& recipes) {
    const auto r = run_command({"python3", std::string(qorv::build::source_dir) + "/test_support/capsule_writer/capsule_writer.py"},
                               recipes.dump());
    // A failed ASSERT leaves only this function and the caller goes on. A test that must stop
    // there has to wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(r.exit_code, 0);
  }

  // Whether the last element of `p` is the file layer's temporary of some name.
  static bool is_temporary(const std::string& p) {
    const std::string name = fs::path(p).filename().string();
    // Splits the name into the target's name and a suffix of 13 characters, and asks the file
    // layer whether the two belong together. The size is checked first, as the subtraction would
    // wrap around for a shorter name.
    return name.size() > 13 && qorv::filesystem::is_temporary_name(name.substr(0, name.size() - 13), name);
  }

  // Everything under the work folder, which holds only the depot folder.
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(work())) out.push_back(fs::relative(e.path(), work()).string());
    // Directory iteration has no fixed order, so the list is sorted before it can be compared with
    // an expected one.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Paths on a Windows drive land under this root, and drive_c() gives the real place of such a
  // file.
  qorv::test::TempMachineRoot root_;
  qorv::test::TempDir dir_;
  std::shared_ptr<fake_key_storage> storage_;
};

TEST_F(IcebergUnpackerTest, EveryKindRoundTrips) {
  // 8388608 + 70000 bytes, so one full piece and a part of a second. The last argument picks the
  // sequence: the same size and number give the same bytes again, which is how the expected
  // content of tool.exe is made below.
  const std::string big = random_bytes((8 << 20) + 70000, 1);  // more than one 8 MiB piece
  write_file((dir_.path() / "big").string(), big);
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i) + "\n";
  // One list for all five forms. It holds a nested name, an empty file, a link written with a
  // backslash, modes that are not whole numbers, and one name given twice.
  const json files = json::array({
      {{"name", "bin/tool.exe"}, {"mode", 493}, {"data_hex", hex(random_bytes(70000, 2))}, {"sha", "pw-tool"}},
      {{"name", "empty.txt"}, {"mode", 420}, {"data_hex", ""}},
      {{"name", "bin\\link-to-tool"}, {"mode", 511}, {"link", "tool.exe"}, {"sha", "unused"}},
      {{"name", "docs/readme.txt"}, {"mode", 1.9}, {"data_hex", hex(text)}, {"sha", "pw-readme"}},
      {{"name", "docs/readme.txt"}, {"mode", true}, {"data_hex", hex("second copy wins")}, {"sha", "pw-2"}},
  });
  struct kind_case {
    const char* name;
    json recipe;
  };
  const std::vector<kind_case> cases = {
      {"v1", {{"kind", "v1"}, {"files", files}}},
      {"v2 plain", {{"kind", "v2"}, {"files", files}}},
      {"v2 xz", {{"kind", "v2"}, {"compression", "xz"}, {"files", files}}},
      {"v2 keyed", {{"kind", "v2"}, {"key", kKey}, {"header_sha", "index-pw"}, {"files", files}}},
      {"v2 keyed xz", {{"kind", "v2"}, {"key", kKey}, {"header_sha", "index-pw"}, {"compression", "xz"}, {"files", files}}},
  };
  json recipes = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json recipe = cases[i].recipe;
    // The number ties each capsule to its case, and the loop below opens it by the same index.
    recipe["out"] = capsule() + std::to_string(i);
    recipes.push_back(recipe);
  }
  // One large file through every piece boundary, keyed.
  recipes.push_back({{"kind", "v2"}, {"key", kKey}, {"header_sha", "i"}, {"out", capsule() + "big"},
                   {"files", {{{"name", "big.bin"}, {"mode", 0}, {"data_path", (dir_.path() / "big").string()}, {"sha", "b"}}}}});
  // The same stored as it is, between two small files: each block starts where the last ended.
  recipes.push_back({{"kind", "v2"}, {"out", capsule() + "bigplain"},
                     {"files", {{{"name", "a.txt"}, {"mode", 0}, {"data_hex", hex("before")}},
                                {{"name", "big.bin"}, {"mode", 0}, {"data_path", (dir_.path() / "big").string()}},
                                {{"name", "z.txt"}, {"mode", 0}, {"data_hex", hex("after")}}}}});
  write_capsules(recipes);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Clears what the previous form unpacked, as its files have the same names and contents and
    // would hide one that was not written this time.
    fs::remove_all(folder());
    iceberg_unpacker unpacker(capsule() + std::to_string(i), storage_);
    const auto entries = unpacker.unpack_capsule(folder().string());
    // Five entries come back although only three files are made: the link and both copies of
    // docs/readme.txt are listed too.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, "bin/tool.exe");
    EXPECT_EQ(entries[0].mode, 493);
    EXPECT_EQ(entries[0].sha, "pw-tool");
    EXPECT_EQ(entries[2].link, "tool.exe");
    EXPECT_EQ(entries[2].sha, "unused");
    // The recipe gives 1.9 for this entry and true for the next; both are accepted and end as 1.
    EXPECT_EQ(entries[3].mode, 1);
    EXPECT_EQ(entries[4].mode, 1);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 70000 raw bytes.
    EXPECT_TRUE(read_file((folder() / "bin/tool.exe").string()) == random_bytes(70000, 2));
    EXPECT_EQ(fs::file_size(folder() / "empty.txt"), 0u);
    // The first copy is over a megabyte long and the second has 16 bytes, so the equality also
    // shows that nothing of the longer text is left behind the shorter one.
    EXPECT_EQ(read_file((folder() / "docs/readme.txt").string()), "second copy wins");
    // A link is reported in its entry but not made on disk.
    EXPECT_FALSE(fs::exists(folder() / "bin/link-to-tool"));
    EXPECT_EQ(written(), (std::vector<std::string>{"depot", "depot/bin", "depot/bin/tool.exe", "depot/docs",
                                                   "depot/docs/readme.txt", "depot/empty.txt"}));
  }

  fs::remove_all(folder());
  iceberg_unpacker unpacker(capsule() + "big", storage_);
  unpacker.unpack_capsule(folder().string());
  EXPECT_TRUE(read_file((folder() / "big.bin").string()) == big);

  fs::remove_all(folder());
  iceberg_unpacker plain(capsule() + "bigplain", storage_);
  plain.unpack_capsule(folder().string());
  EXPECT_EQ(read_file((folder() / "a.txt").string()), "before");
  EXPECT_TRUE(read_file((folder() / "big.bin").string()) == big);
  EXPECT_EQ(read_file((folder() / "z.txt").string()), "after");
}

TEST_F(IcebergUnpackerTest, SingleFileContainers) {
  const std::string data = random_bytes(200000, 3);
  write_capsules({{{"kind", "single"}, {"key", kKey}, {"file_sha", "f"}, {"data_hex", hex(data)}, {"out", capsule() + "0"}},
                  {{"kind", "single"}, {"key", kKey}, {"file_sha", "f"}, {"compression", "xz"}, {"data_hex", hex(data)}, {"out", capsule() + "1"}},
                  {{"kind", "single"}, {"data_hex", hex(data)}, {"out", capsule() + "2"}},
                  {{"kind", "v1"}, {"files", json::array()}, {"out", capsule() + "v1"}}});
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    iceberg_unpacker unpacker(capsule() + std::to_string(i), storage_);
    // Asked of the same unpacker that then unpacks: looking at the start of the file must not
    // disturb the read that follows.
    EXPECT_TRUE(unpacker.is_individual_file());
    std::ostringstream out;
    unpacker.unpack_file(out);
    EXPECT_TRUE(out.str() == data);
  }

  write_file(capsule(), "plain bytes, no magic");
  EXPECT_FALSE(iceberg_unpacker(capsule(), storage_).is_individual_file());
  // Too short to hold the magic. This is a failed read and throws, unlike the longer text above,
  // which is simply not a container and gives false.
  write_file(capsule(), "ab");
  try {
    iceberg_unpacker(capsule(), storage_).is_individual_file();
    FAIL();
  } catch (const io_exception& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to read_size");
  }
  // The third answer: a whole capsule is neither true nor false but an exception, so a caller
  // cannot take it for a plain file.
  fs::rename(capsule() + "v1", capsule());
  try {
    iceberg_unpacker(capsule(), storage_).is_individual_file();
    FAIL();
  } catch (const capsule_exception& e) {
    EXPECT_EQ(std::string(e.what()), "Is a capsule, not an individual file");
  }
  std::ostringstream out;
  EXPECT_THROW(iceberg_unpacker(capsule(), storage_).unpack_file(out), capsule_exception);
  // A file that cannot be opened already fails in the constructor, before any method is called.
  EXPECT_THROW(iceberg_unpacker((dir_.path() / "missing").string(), storage_), io_exception);
}

// The key a container names (what the keymaster keeps for the builds' files) comes from the header
// of either keyed form, the capsule's and the single file's; a container without a key, of the
// first form, with another magic or a key name that is no text names none.
TEST_F(IcebergUnpackerTest, TheKeyAContainerNamesIsReadFromEitherKeyedHeader) {
  const json files = json::array({{{"name", "a.txt"}, {"mode", 420}, {"data_hex", hex("a")}}});
  const struct {
    const char* name;
    json recipe;
    std::string key;
  } cases[] = {
      {"capsule with a key", {{"kind", "v2"}, {"key", kKey}, {"header_sha", "h"}, {"files", files}}, "content-key-1"},
      {"single file with a key", {{"kind", "single"}, {"key", kKey}, {"file_sha", "f"}, {"data_hex", hex("a")}}, "content-key-1"},
      {"capsule without a key", {{"kind", "v2"}, {"files", files}}, ""},
      {"single file without a key", {{"kind", "single"}, {"data_hex", hex("a")}}, ""},
      {"first form", {{"kind", "v1"}, {"files", files}}, ""},
      {"another magic", {{"kind", "v2"}, {"key", kKey}, {"files", files}, {"magic", 0x12345678}}, ""},
      {"key name no text", {{"kind", "single"}, {"data_hex", hex("a")}, {"header_extra", {{"key-id", 7}}}}, ""},
  };
  json recipes = json::array();
  for (const auto& c : cases) {
    json recipe = c.recipe;
    // The size is read before the push, so the first recipe gets 0 and each number equals the
    // index of its case.
    recipe["out"] = capsule() + std::to_string(recipes.size());
    recipes.push_back(recipe);
  }
  ASSERT_NO_FATAL_FAILURE(write_capsules(recipes));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string named;
    // No key storage is given, since the name is read from the header without opening anything.
    // EXPECT_NO_THROW keeps a container that names no key apart from one whose reading failed;
    // even the other magic, which unpack_capsule refuses, must not throw here.
    EXPECT_NO_THROW(named = iceberg_unpacker(capsule() + std::to_string(i), nullptr).named_key());
    EXPECT_EQ(named, cases[i].key);
  }
}

TEST_F(IcebergUnpackerTest, HostileCapsulesAreRefusedWithNothingOutside) {
  // The name under test comes second, after a proper entry. The checks below allow ok.txt to stay
  // in the depot folder, so they do not depend on whether names are judged before the first write.
  const auto one = [](const std::string& name) {
    return json::array({{{"name", "ok.txt"}, {"mode", 0}, {"data_hex", hex("fine")}},
                        {{"name", name}, {"mode", 0}, {"data_hex", hex("escaped")}}});
  };
  const json good_files = one("inner/file.txt");
  struct hostile_case {
    const char* name;
    json recipe;
    std::string text;  // what() must contain it
    // Has a default so that the rows can leave it out; only the unknown key sets it.
    bool key_missing = false;
  };
  // The numbers in length_delta count the length fields in file order: in a v2 capsule 0 is the
  // header's and 2 the first file's. The last block holds "escaped", 7 bytes: cutting 3 leaves a
  // block shorter than its length, while cutting 9 also takes 2 bytes of the length itself. The
  // corrupt xz row cuts 20 bytes and lowers length 3 by 20, so the read succeeds and the decoder
  // is what fails.
  const std::vector<hostile_case> cases = {
      {"parent climb", {{"kind", "v2"}, {"files", one("..\\..\\x")}}, "Invalid file name"},
      {"parent climb, slashes", {{"kind", "v1"}, {"files", one("a/../../x")}}, "Invalid file name"},
      {"dots Windows trims", {{"kind", "v1"}, {"files", one("a\\.. \\..\\x")}}, "Invalid file name"},
      {"drive", {{"kind", "v2"}, {"files", one("C:\\x")}}, "Invalid file name"},
      {"drive relative", {{"kind", "v2"}, {"files", one("C:x")}}, "Invalid file name"},
      {"UNC", {{"kind", "v2"}, {"files", one("\\\\server\\share\\x")}}, "Invalid file name"},
      {"rooted", {{"kind", "v2"}, {"files", one("/etc/x")}}, "Invalid file name"},
      {"stream", {{"kind", "v2"}, {"files", one("a:stream")}}, "Invalid file name"},
      {"empty name", {{"kind", "v2"}, {"files", one("")}}, "Invalid file name"},
      {"wrong magic", {{"kind", "v2"}, {"magic", 0x20210507}, {"files", good_files}}, "Capsule magic header mismatch!"},
      {"bad header JSON", {{"kind", "v2"}, {"header_raw", "{\"key-id\": "}, {"files", good_files}}, "Failed to parse header!"},
      {"header with comments", {{"kind", "v2"}, {"header_raw", "{} // x"}, {"files", good_files}}, "Failed to parse header!"},
      {"bad index JSON", {{"kind", "v1"}, {"index_raw", "{\"files\": [}"}, {"files", good_files}}, "Failed to parse header!"},
      {"index without files", {{"kind", "v1"}, {"index_raw", "{}"}, {"files", good_files}}, "Index has no files"},
      {"index not an object", {{"kind", "v1"}, {"index_raw", "\"text\""}, {"files", good_files}}, "cannot use operator[] with a string argument with string"},
      {"name not a string", {{"kind", "v1"}, {"index_raw", "{\"files\":[{\"name\":1,\"mode\":0}]}"}, {"files", good_files}}, "type must be string, but is number"},
      {"mode missing", {{"kind", "v1"}, {"index_raw", "{\"files\":[{\"name\":\"a\"}]}"}, {"files", good_files}}, "type must be number, but is null"},
      {"huge index length", {{"kind", "v1"}, {"length_delta", {{"0", 0x7FFFFFF0}}}, {"files", good_files}}, "runs past the end"},
      {"huge header length", {{"kind", "v2"}, {"length_delta", {{"0", 0x7FFFFFF0}}}, {"files", good_files}}, "runs past the end"},
      {"huge file length", {{"kind", "v2"}, {"length_delta", {{"2", 0x7FFFFFF0}}}, {"files", good_files}}, "runs past the end"},
      {"short last block", {{"kind", "v2"}, {"truncate", 3}, {"files", good_files}}, "runs past the end"},
      {"missing length", {{"kind", "v2"}, {"truncate", 9}, {"files", good_files}}, "Failed to read_size"},
      {"unknown key", {{"kind", "v2"}, {"key", {{"name", "nobody"}, {"key", kKey["key"]}}}, {"files", good_files}}, "Key nobody not found", true},
      {"short key", {{"kind", "v2"}, {"key", kKey}, {"header_extra", {{"key-id", "short"}}}, {"files", good_files}}, "Invalid key length"},
      {"key version 2", {{"kind", "v2"}, {"key", {{"name", "v2"}, {"key", kKey["key"]}}}, {"files", good_files}}, "Unsupported key version"},
      {"no password", {{"kind", "v2"}, {"header_raw", "{\"key-id\": \"content-key-1\"}"}, {"files", good_files}}, "Missing header-sha in header"},
      {"unsupported compression", {{"kind", "v2"}, {"header_extra", {{"compression", "gzip"}}}, {"files", good_files}}, "Unsupported compression"},
      {"corrupt xz", {{"kind", "v2"}, {"compression", "xz"}, {"truncate", 20}, {"length_delta", {{"3", -20}}}, {"files", good_files}}, "LZMA Decompressor"},
  };
  json recipes = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json recipe = cases[i].recipe;
    recipe["out"] = capsule() + std::to_string(i);
    recipes.push_back(recipe);
  }
  write_capsules(recipes);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Every case starts from an empty work folder, so whatever is found afterwards was left by
    // this capsule.
    fs::remove_all(work());
    fs::create_directories(work());
    fs::rename(capsule() + std::to_string(i), capsule());
    try {
      iceberg_unpacker(capsule(), storage_).unpack_capsule(folder().string());
      // Does not leave the test, unlike FAIL, so an accepted capsule is still checked for files
      // outside and the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      if (c.key_missing) {
        // The type is checked as well as the words, so that callers can tell a missing key from a
        // broken capsule.
        EXPECT_NE(dynamic_cast<const key_not_found*>(&e), nullptr);
      }
    }
    // Nothing but the depot folder and what it may hold; no partial files.
    for (const auto& p : written()) {
      EXPECT_EQ(p.rfind("depot", 0), 0u) << p;
      EXPECT_FALSE(is_temporary(p)) << p;
    }
    // Where "..\..\x" would lead from work/depot. It lies above the work folder, so written()
    // could not see it.
    EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  }
}

TEST_F(IcebergUnpackerTest, UnpacksUnderADriveFolder) {
  write_capsule({{"kind", "v2"}, {"compression", "xz"},
                 {"files", {{{"name", "a\\b.txt"}, {"mode", 0}, {"data_hex", hex("drive")}},
                            {{"name", "./c/./d.txt"}, {"mode", 0}, {"data_hex", hex("dots")}}}}});
  // The target is a Windows path. The backslash in the name "a\b.txt" separates folders as well,
  // and the "." parts of "./c/./d.txt" are dropped, which gives a/b.txt and c/d.txt.
  const auto entries = iceberg_unpacker(capsule(), storage_).unpack_capsule("C:\\ProgramData\\Depots\\d1");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(read_file((root_.drive_c("ProgramData/Depots/d1/a/b.txt")).string()), "drive");
  EXPECT_EQ(read_file((root_.drive_c("ProgramData/Depots/d1/c/d.txt")).string()), "dots");
}

// Each file is written to the file layer's temporary beside its name and kept onto it: a link or a
// FIFO standing at the name is replaced (never written through, never waited on), a name of the
// old ".part" scheme is left as it is, and the file has exactly its bits whatever the umask.
TEST_F(IcebergUnpackerTest, FilesReplaceWhatStandsAtTheirNamesWithExactBits) {
  write_capsule({{"kind", "v2"},
                 {"files", {{{"name", "linked"}, {"mode", 0}, {"data_hex", hex("one")}},
                            {{"name", "fifo"}, {"mode", 0}, {"data_hex", hex("two")}}}}});
  // The link's target stands outside the work folder. If the unpacker wrote through the link, this
  // file would change and the link would remain.
  const fs::path victim = dir_.path() / "victim";
  // With a plain creation mode of 0666 these masks would give 0600, 0664 and 0644. Only the last
  // matches the bits expected below, so the first two show that the bits are set explicitly.
  for (const mode_t mask : {mode_t{0077}, mode_t{0002}, mode_t{0022}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(folder());
    fs::create_directories(folder());
    write_file(victim.string(), "victim");
    fs::create_symlink(victim, folder() / "linked");
    // Nobody reads from this FIFO, so opening it for writing would block and the test would hang
    // instead of failing.
    ASSERT_EQ(::mkfifo((folder() / "fifo").c_str(), 0666), 0);
    write_file((folder() / "linked.a1b2c3d4.part").string(), "left by an earlier build");
    const mode_t previous = ::umask(mask);
    // The mask belongs to the whole process. Catching an exception here makes sure that the next
    // line restores it, before the checks and the next round create files of their own.
    EXPECT_NO_THROW(iceberg_unpacker(capsule(), storage_).unpack_capsule(folder().string()));
    ::umask(previous);
    EXPECT_EQ(read_file(victim.string()), "victim");
    EXPECT_EQ(written(), (std::vector<std::string>{"depot", "depot/fifo", "depot/linked", "depot/linked.a1b2c3d4.part"}));
    for (const auto& [name, text] : {std::pair{"linked", "one"}, std::pair{"fifo", "two"}}) {
      // symlink_status looks at the name itself. status would follow a link that was left in place
      // and report the regular file behind it.
      EXPECT_EQ(fs::symlink_status(folder() / name).type(), fs::file_type::regular) << name;
      EXPECT_EQ(read_file((folder() / name).string()), text);
      EXPECT_EQ(fs::status(folder() / name).permissions(), fs::perms(0644)) << name;
    }
  }
}

TEST_F(IcebergUnpackerTest, AFileThatCannotBeWrittenFailsTheUnpack) {
  // The second entry's target is the folder the first one made: its file cannot be put there.
  write_capsule({{"kind", "v2"},
                 {"files", {{{"name", "d/x"}, {"mode", 0}, {"data_hex", hex("x")}},
                            {{"name", "d"}, {"mode", 0}, {"data_hex", hex("not a folder")}}}}});
  EXPECT_ANY_THROW(iceberg_unpacker(capsule(), storage_).unpack_capsule(folder().string()));
  // What was unpacked before the failure stays, and the failed second file leaves no temporary
  // beside it.
  EXPECT_EQ(written(), (std::vector<std::string>{"depot", "depot/d", "depot/d/x"}));
}

// What a failed unpack says of its key: a folder that cannot be made, a file that cannot be
// written or read is not the key's failure (the key stays); the cipher's, the decoder's or a
// decrypted block that is no capsule's content is.
TEST_F(IcebergUnpackerTest, OnlyAFailureOfWhatTheKeyOpenedIsTheKeys) {
  // The second capsule is encrypted with the password "h", but its header is changed to say
  // "other", so its key is found and the decryption still goes wrong.
  write_capsules({{{"kind", "v2"}, {"key", kKey}, {"header_sha", "h"}, {"out", capsule()},
                   {"files", {{{"name", "sub/file.txt"}, {"mode", 0}, {"data_hex", hex("x")}, {"sha", "f"}}}}},
                  {{"kind", "v2"}, {"key", kKey}, {"header_sha", "h"}, {"header_extra", {{"header-sha", "other"}}},
                   {"files", json::array()}, {"out", capsule() + "wrong"}}});
  // A folder on the way that cannot be made (a file holds its name).
  write_file((folder() / "sub").string(), "taken");
  // Kept as a named object because its key_name() is asked after the failure. The name must still
  // be known then, so that a caller can tell which key was in use.
  iceberg_unpacker unpacker(capsule(), storage_);
  try {
    unpacker.unpack_capsule(folder().string());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(unpacker.key_name(), kKey["name"].get<std::string>());
    EXPECT_FALSE(iceberg_unpacker::is_key_failure(e)) << e.what();
    EXPECT_NE(std::string(e.what()).find("Failed to create folder"), std::string::npos) << e.what();
  }
  // The depot folder that cannot be made.
  write_file((work() / "blocked").string(), "taken");
  try {
    iceberg_unpacker(capsule(), storage_).unpack_capsule((work() / "blocked" / "depot").string());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_FALSE(iceberg_unpacker::is_key_failure(e)) << e.what();
  }
  // A wrong password decrypts to noise, which is the key's failure.
  try {
    // This capsule has no files and its key is in the storage, so the password is the one thing
    // wrong with it.
    iceberg_unpacker(capsule() + "wrong", storage_).unpack_capsule(folder().string());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(iceberg_unpacker::is_key_failure(e)) << e.what();
  }
  // The exception's type decides: io_exception and unrelated errors say nothing about the key,
  // while cipher, decoder and capsule errors count against it. New code that reports a disk error
  // as a capsule_exception would therefore blame the key.
  EXPECT_FALSE(iceberg_unpacker::is_key_failure(io_exception("Write error:28")));
  EXPECT_FALSE(iceberg_unpacker::is_key_failure(io_exception("Read error:5")));
  EXPECT_FALSE(iceberg_unpacker::is_key_failure(std::runtime_error("other")));
  EXPECT_TRUE(iceberg_unpacker::is_key_failure(evp_exception("cipher")));
  EXPECT_TRUE(iceberg_unpacker::is_key_failure(xz_exception("decoder")));
  EXPECT_TRUE(iceberg_unpacker::is_key_failure(capsule_exception("Invalid key length")));
}

TEST_F(IcebergUnpackerTest, KeyedCapsuleNeedsKeyStorage) {
  write_capsules({{{"kind", "v2"}, {"key", kKey}, {"header_sha", "h"}, {"files", json::array()}, {"out", capsule()}},
                  {{"kind", "v2"}, {"key", kKey}, {"header_sha", "h"}, {"header_extra", {{"header-sha", "other"}}},
                   {"files", json::array()}, {"out", capsule() + "wrong"}}});
  try {
    // The constructor accepts a null storage, and the lack of one is reported only when a keyed
    // capsule is unpacked.
    iceberg_unpacker(capsule(), nullptr).unpack_capsule(folder().string());
    FAIL();
  } catch (const capsule_exception& e) {
    EXPECT_EQ(std::string(e.what()), "Null key storage");
  }
  // A wrong password decrypts to noise, which is no JSON.
  EXPECT_THROW(iceberg_unpacker(capsule() + "wrong", storage_).unpack_capsule(folder().string()), capsule_exception);
}

TEST(AesGcmDecryptorTest, MatchesTheCounterModeKeystreamOfOpenssl) {
  // GCM without its tag is CTR from IV || 00000002 for a 12-byte IV.
  const std::string key = "0123456789abcdef";
  // Exactly 12 bytes, the length for which GCM forms its first counter block by appending a 32-bit
  // counter to the IV. Value 1 is kept for the tag, so the data starts at 2. The 24 hex digits of
  // the IV and the 8 of the counter make up the 16-byte block passed to openssl.
  const std::string iv = "twelve bytes";
  const std::string plain = random_bytes(100000, 9);
  qorv::test::TempDir dir;
  write_file((dir.path() / "plain").string(), plain);
  const auto r = run_command({"openssl", "enc", "-aes-128-ctr", "-nopad", "-K", hex(key), "-iv", hex(iv) + "00000002",
                              "-in", (dir.path() / "plain").string()});
  ASSERT_EQ(r.exit_code, 0);
  aes_gcm_decryptor d;
  d.init(key, iv, std::string());
  // In two pieces, as a chain would hand them over; the second through the bytes' overload.
  std::string got = d.update(r.out.substr(0, 12345));
  // The cut at 12345 falls inside a block: 771 blocks of 16 make 12336, and 9 bytes are left over.
  // The second call must go on at the tenth byte of that block's keystream, so the decryptor has
  // to keep its position between calls.
  const std::vector<std::uint8_t> rest(r.out.begin() + 12345, r.out.end());
  const std::vector<std::uint8_t> tail = d.update(rest);
  got.append(tail.begin(), tail.end());
  EXPECT_TRUE(got == plain);

  aes_gcm_decryptor bad;
  // Keys of 9 and of 17 bytes are both refused: a short one is not padded and a long one is not
  // cut to 16.
  EXPECT_THROW(bad.init("short key", iv, std::string()), evp_exception);
  EXPECT_THROW(bad.init(key + "x", iv, std::string()), evp_exception);
}

}  // namespace
}  // namespace qorv::pipeline
