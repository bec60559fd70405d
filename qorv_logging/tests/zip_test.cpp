/*
 * Tests ZipWriter and the readers ZipReader, ExtractFileFromZip and read_zip_entry against known
 * bytes, the unzip, zipinfo and zip programs, and Python's zipfile. Samples mostly come from
 * BuildArchive; the damage tests then patch header fields in a copy with Set16 and Set32, at
 * offsets worked out from the end record. These offsets rely on the writer's plain layout: a local
 * header of 30 bytes, a directory header of 46, an end record of 22, and no comment or extra
 * field. Tests that need zip or python3 skip, or leave that part out, when it is missing.
 */
#include "qorv_logging/zip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace qorv::logging {
namespace {

using qorv::test::run_command;
using qorv::test::TempDir;

// Reads little-endian by starting at the highest byte: 50 4B 03 04 gives 0x04034b50. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended into the higher ones. The caller
// makes sure that four bytes exist at the offset.
uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
uint16_t Get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
// Overwrites four bytes in place, lowest first, so the archive keeps its length and the other
// offsets stay valid.
void Set32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Set16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

// The same size and seed give the same bytes on every call, so a test can build the expected
// content anew instead of keeping it. Such data hardly compresses, which makes it the counterpart
// of Compressible.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::string Compressible(size_t n) {
  std::string out;
  while (out.size() < n) out += "[2026-02-12] [13:05:01.123] [ControllerImplLogger:42] [info] line\r\n";
  // The loop overshoots by up to a line; this cuts the text to exactly n bytes, often in the
  // middle of a line.
  out.resize(n);
  return out;
}

struct NamedData {
  std::string name;
  std::string data;
};

// Covers long text, an empty file, binary data, a backslash in a name and two names that differ
// only in case. Built afresh on each call with equal content, so one call can feed the writer and
// another serve as the expectation.
std::vector<NamedData> SampleFiles() {
  return {{"app.log", Compressible(200000)},
          {"empty.log", ""},
          {"binary.bin", RandomBytes(70000, 7)},
          {"sub\\nested.log", "nested line\n"},
          {"APP.LOG", "other case, other entry"}};
}

std::string BuildArchive(const std::vector<NamedData>& files) {
  ZipWriter writer;
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failure is
  // recorded and the caller goes on.
  for (const NamedData& file : files) EXPECT_TRUE(writer.AddFile(file.name, file.data).has_value());
  Expected<std::string> archive = writer.Finish();
  EXPECT_TRUE(archive.has_value());
  return archive.has_value() ? archive.value() : std::string();
}

// Gives a fixed text on success, so a test that expects an error message fails with a readable
// difference instead of asking a successful result for its error.
std::string ErrorText(const Expected<std::string>& result) {
  return result.has_value() ? std::string("<no error>") : result.error().message;
}

TEST(ZipWriterTest, ArchivePassesUnzipTestAndZipinfo) {
  TempDir dir;
  const std::string path = (dir.path() / "logs.zip").string();
  qorv::test::write_file(path, BuildArchive(SampleFiles()));

  // unzip -t inflates the entries and compares their CRCs, so data and checksums are judged by a
  // program that shares no code with the writer.
  const auto tested = run_command({"unzip", "-t", path});
  EXPECT_EQ(tested.exit_code, 0) << tested.out;
  EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;

  const auto listed = run_command({"zipinfo", "-1", path});
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  // Names come out in the order they were added, not sorted, with the backslash kept and both
  // spellings of app.log present.
  EXPECT_EQ(listed.out, "app.log\nempty.log\nbinary.bin\nsub\\nested.log\nAPP.LOG\n");

  // unzip itself extracts the same bytes.
  const auto piped = run_command({"unzip", "-p", path, "binary.bin"});
  EXPECT_EQ(piped.out, RandomBytes(70000, 7));
}

TEST(ZipWriterTest, ReadsBackEveryFileWithZeroTimes) {
  const std::string archive = BuildArchive(SampleFiles());
  for (const NamedData& file : SampleFiles()) {
    // A new reader for each file, so no extraction can depend on an earlier one.
    ZipReader reader(archive);
    Expected<std::string> data = reader.ExtractFile(file.name);
    ASSERT_TRUE(data.has_value()) << file.name << ": " << ErrorText(data);
    EXPECT_EQ(data.value(), file.data) << file.name;
  }
  // First local header: version 20, flags 0, method 8, time and date 0.
  EXPECT_EQ(Get32(archive, 0), 0x04034b50u);
  EXPECT_EQ(Get16(archive, 4), 20);
  EXPECT_EQ(Get16(archive, 6), 0);
  EXPECT_EQ(Get16(archive, 8), 8);
  EXPECT_EQ(Get16(archive, 10), 0);
  EXPECT_EQ(Get16(archive, 12), 0);
}

TEST(ZipWriterTest, EmptyWriterGivesTheEndRecordAlone) {
  ZipWriter writer;
  Expected<std::string> archive = writer.Finish();
  ASSERT_TRUE(archive.has_value());
  const std::string& bytes = archive.value();
  // 22 bytes is the end record's fixed part; an archive comment would add to it.
  ASSERT_EQ(bytes.size(), 22u);
  EXPECT_EQ(Get32(bytes, 0), 0x06054b50u);
  // Offsets 8 and 10 hold the entry counts, for this disk and in total; offset 16 below holds
  // where the directory starts, here 0 because nothing precedes it.
  EXPECT_EQ(Get16(bytes, 8), 0);
  EXPECT_EQ(Get16(bytes, 10), 0);
  EXPECT_EQ(Get32(bytes, 16), 0u);
  ZipReader reader(bytes);
  // With no entries at all, HasFile answers with an error, not with false.
  EXPECT_EQ(reader.HasFile("x").error().message, "No files found in the ZIP archive.");
}

TEST(ZipWriterTest, EmptyFileHasCrcAndSizeZero) {
  // The first local header starts at byte 0, so the field offsets below are also offsets into the
  // archive.
  const std::string archive = BuildArchive({{"e", ""}});
  EXPECT_EQ(Get32(archive, 14), 0u);  // CRC-32
  EXPECT_EQ(Get32(archive, 22), 0u);  // uncompressed size
  // A block header of 3 bits and an end-of-block code of 7 bits make 10 bits, which fill 2 bytes.
  EXPECT_EQ(Get32(archive, 18), 2u);  // raw deflate of nothing: one empty final block
}

TEST(ZipWriterTest, SameNameTwiceKeepsTheFirstAndSpentWriterRefuses) {
  ZipWriter writer;
  ASSERT_TRUE(writer.AddFile("a.log", "first").has_value());
  // The refusal leaves the writer usable: the next AddFile and Finish still succeed, and the first
  // content is the one kept.
  Expected<bool> again = writer.AddFile("a.log", "second");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "ZipWriter: cannot add the same file twice!");
  EXPECT_TRUE(writer.AddFile("A.log", "case differs").has_value());
  Expected<std::string> archive = writer.Finish();
  ASSERT_TRUE(archive.has_value());
  ZipReader reader(archive.value());
  EXPECT_EQ(reader.ExtractFile("a.log").value(), "first");
  EXPECT_EQ(reader.ExtractFile("A.log").value(), "case differs");

  // Finish has spent the writer, so adding and finishing again both report the same error.
  EXPECT_EQ(writer.AddFile("b", "x").error().message, "Zip writer already created output stream!");
  EXPECT_EQ(writer.Finish().error().message, "Zip writer already created output stream!");
}

// Archives made by the zip program read back byte for byte, deflated and stored.
TEST(ZipReaderTest, ReadsArchivesOfTheZipProgram) {
  if (!qorv::test::have_program("zip")) GTEST_SKIP() << "zip not installed";
  TempDir dir;
  const std::vector<NamedData> files = {{"text.log", Compressible(300000)},
                                        {"random.bin", RandomBytes(100000, 3)},
                                        {"tiny.txt", "x"},
                                        {"empty.txt", ""}};
  std::vector<std::string> names;
  for (const NamedData& file : files) {
    qorv::test::write_file((dir.path() / file.name).string(), file.data);
    names.push_back((dir.path() / file.name).string());
  }
  // Level -6 deflates and -0 stores, which takes the reader through both compression methods.
  for (const char* level : {"-6", "-0"}) {
    const std::string archive = (dir.path() / (std::string("made") + level + ".zip")).string();
    // -j drops the folder from the names, so entries can be asked for by file name alone; -X
    // leaves out extra file attributes.
    std::vector<std::string> argv = {"zip", "-X", "-q", "-j", level, archive};
    argv.insert(argv.end(), names.begin(), names.end());
    ASSERT_EQ(run_command(argv).exit_code, 0);
    for (const NamedData& file : files) {
      Expected<std::string> data = ExtractFileFromZip(archive, file.name);
      ASSERT_TRUE(data.has_value()) << level << " " << file.name << ": " << ErrorText(data);
      EXPECT_EQ(data.value(), file.data) << level << " " << file.name;
    }
    EXPECT_EQ(ErrorText(read_zip_entry(archive, "missing.txt")), "Cannot extract unknown file!");
  }
}

// The zip program writing from a stream leaves the local header's sizes to a Zip64 field
// (0xFFFFFFFF) or to a data descriptor; the central directory's sizes and CRC are the ones read.
TEST(ZipReaderTest, ReadsArchivesTheZipProgramWroteFromAStream) {
  if (!qorv::test::have_program("zip") || !qorv::test::have_program("unzip")) GTEST_SKIP() << "zip not installed";
  TempDir dir;
  const std::string text = Compressible(150000);
  const std::string file = (dir.path() / "f.log").string();
  qorv::test::write_file(file, text);
  // zip names an entry read from standard input "-", which is why the first case looks for that
  // name while the others look for f.log.
  struct Case {
    const char* what;
    std::vector<std::string> argv;  // archive on standard output
    bool from_stdin;
    const char* entry;
  } cases[] = {
      {"input from a pipe", {"zip", "-q", "-", "-"}, true, "-"},
      {"output to a pipe", {"zip", "-q", "-j", "-", file}, false, "f.log"},
      {"stored, output to a pipe", {"zip", "-q", "-0", "-j", "-", file}, false, "f.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto made = run_command(c.argv, c.from_stdin ? text : std::string());
    ASSERT_EQ(made.exit_code, 0);
    const std::string archive = (dir.path() / "streamed.zip").string();
    qorv::test::write_file(archive, made.out);
    // unzip has to read the archive first; if the reader then fails, the archive itself is not the
    // cause.
    ASSERT_EQ(run_command({"unzip", "-p", archive, c.entry}).out, text) << "unzip reads it";
    Expected<std::string> data = ExtractFileFromZip(archive, c.entry);
    ASSERT_TRUE(data.has_value()) << ErrorText(data);
    EXPECT_EQ(data.value(), text);
  }
  // The same with the file written in place: the local header holds 0xFFFFFFFF sizes and a
  // Zip64 field, the central directory the sizes themselves.
  const std::string archive = (dir.path() / "from_stdin.zip").string();
  ASSERT_EQ(run_command({"zip", "-q", archive, "-"}, text).exit_code, 0);
  const std::string bytes = qorv::test::read_file(archive);
  // The fixed part of a local header is 30 bytes; the check keeps the read at offset 22 within the
  // string.
  ASSERT_GE(bytes.size(), 30u);
  EXPECT_EQ(Get32(bytes, 22), 0xFFFFFFFFu) << "the local header leaves the size to its Zip64 field";
  Expected<std::string> data = ExtractFileFromZip(archive, "-");
  ASSERT_TRUE(data.has_value()) << ErrorText(data);
  EXPECT_EQ(data.value(), text);
}

TEST(ZipReaderTest, FileLevelFailures) {
  TempDir dir;
  const std::string missing = (dir.path() / "nothing.zip").string();
  EXPECT_EQ(ErrorText(ExtractFileFromZip(missing, "a")), "Failed to read zip archive: " + missing);

  const std::string text = (dir.path() / "text.zip").string();
  // The text is 46 bytes, longer than an end record, so it is refused for its content and not
  // merely for being too short.
  qorv::test::write_file(text, "this is not an archive at all, just some words");
  EXPECT_EQ(ErrorText(ExtractFileFromZip(text, "a")), "No files found in the ZIP archive.");
}

// Entries whose data overlap (one small archive inflating many times over) are refused each; the
// others read as before.
TEST(ZipReaderTest, EntriesWhoseDataOverlapAreRefused) {
  const std::string good = BuildArchive({{"a.log", Compressible(3000)}, {"b.bin", RandomBytes(300, 5)}});
  // The end record is the last 22 bytes because BuildArchive writes no comment; its field at
  // offset 16 gives the start of the directory.
  const size_t end = good.size() - 22;
  const size_t first = Get32(good, end + 16);
  // The next directory header follows the 46 fixed bytes and the name. For "a.log" that is 46 + 5,
  // so b's header starts 51 bytes after a's.
  const size_t second = first + 46 + Get16(good, first + 28);
  // The cases patch two directory fields: offset 20, the compressed size, and offset 42, where the
  // local header starts. Adding 1 to a size makes the data run one byte into whatever follows. In
  // the last-byte case, 30 and 5 stand for b's local header and name, so the claimed size reaches
  // exactly to the end of the file. When both entries point at one header, neither may be read.
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    bool a_read, b_read;
  } cases[] = {
      {"as written", [](std::string&) {}, true, true},
      {"a's data into b's header", [&](std::string& a) { Set32(a, first + 20, Get32(a, first + 20) + 1); }, false, true},
      {"b's data into the directory", [&](std::string& a) { Set32(a, second + 20, Get32(a, second + 20) + 1); }, true,
       false},
      {"b's data to the archive's last byte",
       [&](std::string& a) { Set32(a, second + 20, static_cast<uint32_t>(a.size() - 30 - Get32(a, second + 42) - 5)); },
       true, false},
      {"both at one header", [&](std::string& a) { Set32(a, second + 42, Get32(a, first + 42)); }, false, false},
  };
  for (const Case& c : cases) {
    // Each case damages its own copy, so damage never adds up and the offsets taken from the
    // undamaged archive stay right.
    std::string archive = good;
    c.damage(archive);
    ZipReader reader(archive);
    EXPECT_EQ(reader.ExtractFile("a.log").has_value(), c.a_read) << c.what;
    EXPECT_EQ(reader.ExtractFile("b.bin").has_value(), c.b_read) << c.what;
  }
}

// A single-entry archive whose fields a case damages.
struct DamageCase {
  const char* what;
  // central is the offset of the entry's directory header and end that of the end record, both
  // measured before the damage.
  std::function<void(std::string& archive, size_t central, size_t end)> damage;
  // The exact message expected, or null when only its prefix is compared.
  const char* error;
};

TEST(ZipReaderTest, DamagedArchivesAreRejected) {
  const std::string data = Compressible(5000);
  const std::string good = BuildArchive({{"a.log", data}});
  const size_t end = good.size() - 22;
  const size_t central = Get32(good, end + 16);
  // Taken from the local header at offset 18. One more than this is the smallest size that makes
  // the data touch the directory.
  const uint32_t compressed = Get32(good, 18);
  // The compressed data begins after the 30 fixed bytes and the 5 of "a.log", at byte 35.
  const size_t data_start = 30 + 5;

  const DamageCase cases[] = {
      {"cut inside the compressed data",
       [&](std::string& a, size_t c, size_t) {
         // Keep a valid directory but claim more compressed bytes than the file holds.
         Set32(a, c + 20, static_cast<uint32_t>(a.size()));
       },
       "UncompressData : Failed to read compressed data!"},
      {"data running into the directory",
       [&](std::string& a, size_t c, size_t) { Set32(a, c + 20, compressed + 1); },
       "UncompressData : Entry overlaps the next one (possible zip bomb)!"},
      {"crc mismatch",
       [](std::string& a, size_t c, size_t) {
         // Both copies of the CRC get the same flipped bit, so the headers still agree with each
         // other and only the comparison with the inflated data can fail.
         Set32(a, 14, Get32(a, 14) ^ 1);
         Set32(a, c + 16, Get32(a, c + 16) ^ 1);
       },
       "UncompressData : CRC mismatch!"},
      {"inflates past its declared size",
       [](std::string& a, size_t c, size_t) {
         // 100 is declared for data that inflates to 5000 bytes, so inflating has to stop with an
         // error once the declared size is passed.
         Set32(a, 22, 100);
         Set32(a, c + 24, 100);
       },
       "UncompressData : Entry inflates past its declared size!"},
      {"declared size beyond the reader's cap",
       [](std::string& a, size_t c, size_t) {
         // 0x30000000 is 768 MiB. The message differs from that of a wrong size, so the test can
         // tell that the cap was what refused the entry.
         Set32(a, 22, 0x30000000u);
         Set32(a, c + 24, 0x30000000u);
       },
       "UncompressData : Entry is too large!"},
      {"declared size larger than the content",
       [](std::string& a, size_t c, size_t) {
         // The opposite of the case with 100: the data ends after 5000 of the 6000 declared bytes.
         Set32(a, 22, 6000);
         Set32(a, c + 24, 6000);
       },
       "UncompressData : Entry size does not match the archive's record!"},
      {"unknown method",
       [](std::string& a, size_t c, size_t) {
         // The method is changed in both headers, so they agree and the method itself is what gets
         // refused.
         Set16(a, 8, 12);
         Set16(a, c + 10, 12);
       },
       "UncompressData : Unrecognized compression type!"},
      {"several disks",
       [](std::string& a, size_t, size_t e) { Set16(a, e + 4, 1); },
       "No files found in the ZIP archive."},
      {"directory offset past the end record",
       [](std::string& a, size_t, size_t e) { Set32(a, e + 16, 0x7FFFFFF0u); },
       "No files found in the ZIP archive."},
      {"local header offset out of the file",
       [](std::string& a, size_t c, size_t) { Set32(a, c + 42, 0xFFFFFF00u); },
       "UncompressData : Failed to read compressed data!"},
      {"local header signature damaged",
       [](std::string& a, size_t, size_t) { a[0] = 'X'; },
       "ReadFromStream : Did not find local header signature"},
      {"central header signature damaged",
       [](std::string& a, size_t c, size_t) { a[c] = 'X'; },
       "No files found in the ZIP archive."},
      {"name length runs past the directory",
       [](std::string& a, size_t c, size_t) { Set16(a, c + 28, 0xFFFF); },
       "No files found in the ZIP archive."},
      {"corrupt deflate data",
       [&](std::string& a, size_t, size_t) { a[data_start] = static_cast<char>(0xFF); },
       nullptr},  // zlib's own message, after the prefix
  };
  (void)compressed;
  for (const DamageCase& c : cases) {
    std::string archive = good;
    c.damage(archive, central, end);
    ZipReader reader(archive);
    Expected<bool> has = reader.HasFile("a.log");
    // Damage to the directory or the end record already shows in HasFile; damage to the entry
    // shows only on extraction. Taking whichever error comes first lets one table hold both kinds.
    std::string error = has.has_value() ? ErrorText(reader.ExtractFile("a.log")) : has.error().message;
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error) << c.what;
    } else {
      // rfind with position 0 tests for a prefix only. This prefix has no space before the colon,
      // unlike the exact messages in the table.
      EXPECT_EQ(error.rfind("UncompressData: ", 0), 0u) << c.what << ": " << error;
    }
  }
}

// The directory lists "b.log" but its local header names another file: that data is not b.log.
// Python's zipfile refuses such an entry too.
TEST(ZipReaderTest, LocalHeaderNamingAnotherFileIsRefused) {
  const std::string good = BuildArchive({{"a.log", "first"}, {"b.log", "second"}});
  const size_t end = good.size() - 22;
  // Skips a.log's directory header, 46 bytes and a name of 5, to reach b.log's; its field at
  // offset 42 then gives the local header.
  const size_t second_central = Get32(good, end + 16) + 46 + 5;
  const size_t second_local = Get32(good, second_central + 42);
  struct Case {
    // Each name is exactly five bytes long. "b.lo" with a NUL as its fifth byte checks that names
    // are compared over their full length and not as C strings.
    const char* local_name;
    bool refused;
  } cases[] = {{"b.log", false}, {"a.log", true}, {"B.log", true}, {"b.lo\0", true}};
  TempDir dir;
  for (const auto& c : cases) {
    std::string archive = good;
    // Five bytes replace five, so no offset moves. The explicit length of 5 keeps the NUL in the
    // last case.
    archive.replace(second_local + 30, 5, std::string(c.local_name, 5));
    ZipReader reader(archive);
    const Expected<std::string> data = reader.ExtractFile("b.log");
    EXPECT_EQ(!data.has_value(), c.refused) << c.local_name;
    if (c.refused) {
      EXPECT_EQ(ErrorText(data), "UncompressData : File name in directory and local header differ!");
    } else {
      EXPECT_EQ(data.has_value() ? data.value() : std::string(), "second");
    }
    // The damaged second entry must not take the first one down with it.
    const Expected<std::string> first = ZipReader(archive).ExtractFile("a.log");
    EXPECT_EQ(first.has_value() ? first.value() : std::string(), "first");
    if (!qorv::test::have_program("python3")) continue;
    const std::string path = (dir.path() / "archive.zip").string();
    qorv::test::write_file(path, archive);
    const auto python = run_command(
        {"python3", "-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).read('b.log')", path});
    // An exception in the Python command ends it with a non-zero exit code, so refusal there is
    // compared with refusal here.
    EXPECT_EQ(python.exit_code != 0, c.refused) << c.local_name;
  }
}

TEST(ZipReaderTest, TruncatedArchivesAreRejectedAtEveryLength) {
  const std::string good = BuildArchive({{"a.log", Compressible(3000)}, {"b.bin", RandomBytes(700, 9)}});
  // Starts at 0, so the empty archive is included, and stops one byte short of the whole. The end
  // record sits at the end, so every cut takes away at least part of it.
  for (size_t length = 0; length < good.size(); ++length) {
    ZipReader reader(good.substr(0, length));
    for (const char* name : {"a.log", "b.bin"}) {
      Expected<bool> has = reader.HasFile(name);
      // An error from HasFile is already a rejection; if the directory is accepted all the same,
      // extraction has to fail.
      if (!has.has_value()) continue;
      EXPECT_FALSE(reader.ExtractFile(name).has_value()) << "length " << length;
    }
  }
}

// The end record is the last one in the file: the same signature bytes inside a stored entry or
// a comment do not mislead the reader.
TEST(ZipReaderTest, FindsTheLastEndRecord) {
  std::string decoy = "PK\x05\x06";
  // The 4 signature bytes and 18 zeros make 22, a complete end record that claims no entries. A
  // reader that settled on it would find no files.
  decoy += std::string(18, '\0');
  std::string archive = BuildArchive({{"decoy.bin", decoy + RandomBytes(100, 1)}, {"x.txt", "real"}});
  // A comment with a further decoy signature.
  std::string comment = std::string("note ") + "PK\x05\x06" + "tail";
  // The last two bytes of the end record hold the comment's length, here 5 + 4 + 4 = 13. It has to
  // match what is appended, so that the comment ends where the file does. From the decoy's
  // signature only 8 bytes remain, too few for an end record.
  Set16(archive, archive.size() - 2, static_cast<uint16_t>(comment.size()));
  archive += comment;
  ZipReader reader(archive);
  ASSERT_TRUE(reader.HasFile("x.txt").has_value());
  EXPECT_TRUE(reader.HasFile("x.txt").value());
  EXPECT_EQ(reader.ExtractFile("x.txt").value(), "real");
}

// Random damage never crashes or reads outside the archive (run under ASan).
TEST(ZipReaderTest, RandomDamageGivesResultsNotCrashes) {
  const std::string good = BuildArchive({{"a.log", Compressible(4000)}, {"b.bin", RandomBytes(300, 2)}});
  // A fixed seed makes a failing round repeatable.
  std::mt19937 gen(1234);
  for (int round = 0; round < 3000; ++round) {
    std::string archive = good;
    // Between 1 and 4 bytes are overwritten; a random byte may equal the old one, so a round can
    // leave the archive unchanged.
    const int flips = 1 + static_cast<int>(gen() % 4);
    for (int i = 0; i < flips; ++i) archive[gen() % archive.size()] = static_cast<char>(gen() & 0xFF);
    ZipReader reader(archive);
    for (const char* name : {"a.log", "b.bin"}) {
      Expected<bool> has = reader.HasFile(name);
      if (has.has_value() && has.value()) {
        Expected<std::string> data = reader.ExtractFile(name);
        if (data.has_value()) {
          // 4000 is the size of the larger original file. An entry that still reads after the
          // damage must not have grown beyond it.
          EXPECT_LE(data.value().size(), 4000u);
        }
      }
    }
  }
}

std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The high digit comes first, so byte 0x80 becomes "80". Looping over unsigned char keeps the
  // shift and the index within 0 to 15.
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // Takes two digits at a time and ignores a single one left at the end; std::stoi throws on text
  // that is not a number.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The names the archive's directory appears to hold, by a plain scan for central headers.
std::vector<std::string> ScannedNames(const std::string& archive) {
  std::vector<std::string> names;
  const std::string central("PK\x01\x02", 4);
  for (size_t at = archive.find(central); at != std::string::npos && at + 46 <= archive.size();
       at = archive.find(central, at + 1)) {
    // The name's length is at offset 28 of the header and the name starts at offset 46. The search
    // then moves on by one byte, not by a whole header, so damaged lengths cannot make it miss a
    // later one. A chance match merely adds a name to ask for.
    const size_t length = Get16(archive, at + 28);
    if (at + 46 + length <= archive.size()) names.push_back(archive.substr(at + 46, length));
  }
  return names;
}

// Python's zipfile as the reference: every entry the reader gives is one zipfile reads with the
// same bytes, over the fuzz targets' stored archives and damaged forms of our own: local headers
// naming other files, changed bytes anywhere, cut ends. zipfile refusing an entry the reader gives
// is a fault of the reader.
TEST(ZipReaderTest, EveryEntryReadIsWhatPythonsZipfileReads) {
  if (!qorv::test::have_program("python3")) GTEST_SKIP() << "python3 not installed";
  std::vector<std::string> archives;
  // Stored fuzz inputs come first, then the undamaged archive, then the damaged forms of it.
  for (const char* corpus : {"zip_reader_fuzz", "offline_archive_fuzz"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(qorv::build::source_dir) + "/fuzz/corpus/" + corpus)) {
      const std::string input = qorv::test::read_file(entry.path().string());
      // Both targets take the rest of an input with an even first byte as an archive.
      if (!input.empty() && (static_cast<unsigned char>(input[0]) & 1) == 0) archives.push_back(input.substr(1));
    }
  }
  const std::string good = BuildArchive({{"a.log", Compressible(3000)}, {"b.bin", RandomBytes(300, 5)}, {"c.txt", "c"}});
  archives.push_back(good);
  const size_t end = good.size() - 22;
  // Walks the directory from its start to the end record, each step being the 46 fixed bytes and
  // the name.
  for (size_t central = Get32(good, end + 16); central < end; central += 46 + Get16(good, central + 28)) {
    const size_t local = Get32(good, central + 42);
    const size_t length = Get16(good, local + 26);
    // A letter, a capital and a byte outside ASCII. Each replaces one byte, so the lengths in the
    // headers stay right.
    for (const char* other : {"x", "A", "\x80"}) {
      std::string archive = good;
      archive.replace(local + 30, 1, other);  // the local header's name, its first byte changed
      archives.push_back(archive);
    }
    std::string archive = good;
    // Flipping bit 0x20 changes a letter's case: "a.log" becomes "a.loG" in the local header while
    // the directory keeps the old name.
    archive[local + 30 + length - 1] ^= 0x20;  // its last one
    archives.push_back(archive);
  }
  std::mt19937 gen(46);
  for (int round = 0; round < 400; ++round) {
    std::string archive = good;
    for (int i = 1 + static_cast<int>(gen() % 3); i > 0; --i) archive[gen() % archive.size()] = static_cast<char>(gen());
    archives.push_back(archive);
  }
  // Every 37th length, from the empty file on, keeps the number of archives small.
  for (size_t length = 0; length < good.size(); length += 37) archives.push_back(good.substr(0, length));

  TempDir dir;
  std::string paths;
  for (size_t i = 0; i < archives.size(); ++i) {
    // Each file is named by its index and the paths are passed in that order, so line i of the
    // answer belongs to archives[i].
    const std::string path = (dir.path() / std::to_string(i)).string();
    qorv::test::write_file(path, archives[i]);
    paths += path + "\n";
  }
  const auto python = run_command({"python3", std::string(qorv::build::test_data_dir) + "/zip_entries.py"}, paths);
  ASSERT_EQ(python.exit_code, 0);
  std::istringstream lines(python.out);
  size_t agreed = 0, both_refused = 0;
  for (size_t i = 0; i < archives.size(); ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "no answer for archive " << i;
    // "entries" is an object when zipfile could open the archive: names in hex, each with its
    // bytes in hex, or null where zipfile refused the entry.
    const nlohmann::json reference = nlohmann::json::parse(line)["entries"];
    ZipReader reader(archives[i]);
    std::set<std::string> names;
    // Names from the scan and from zipfile are joined, so the reader is also asked for entries
    // that zipfile does not list.
    for (const std::string& name : ScannedNames(archives[i])) names.insert(name);
    if (reference.is_object())
      for (const auto& [hex, bytes] : reference.items()) names.insert(FromHex(hex));
    for (const std::string& name : names) {
      const Expected<std::string> ours = reader.ExtractFile(name);
      // Without an object there is nothing to compare with. The extraction above has run all the
      // same, so the reader still meets these archives.
      if (!reference.is_object()) continue;
      const auto theirs = reference.find(ToHex(name));
      if (!ours.has_value()) {
        // Adds 1 only when zipfile lists the entry and refuses it. An entry that only the reader
        // refuses is not a failure: it may be stricter than zipfile, never more lenient.
        both_refused += theirs != reference.end() && theirs->is_null();
        continue;
      }
      if (theirs == reference.end() || theirs->is_null()) {
        ADD_FAILURE() << "archive " << i << ": the reader gives \"" << name << "\", which zipfile "
                      << (theirs == reference.end() ? "does not list" : "refuses");
      } else if (FromHex(theirs->get<std::string>()) != ours.value()) {
        ADD_FAILURE() << "archive " << i << ": \"" << name << "\" differs from zipfile's";
      } else {
        ++agreed;
      }
    }
  }
  // Lower limits on both counts, so the test cannot pass by comparing next to nothing.
  EXPECT_GT(agreed, 100u);
  EXPECT_GT(both_refused, 10u);
}

}  // namespace
}  // namespace qorv::logging
