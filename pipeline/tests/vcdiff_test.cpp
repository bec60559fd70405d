// The VCDIFF decoder against the xdelta3 program: deltas it makes must decode to exactly what it
// decodes them to; broken deltas must fail cleanly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/vcdiff_decoder.h"
#include "pipeline/capsule/xdelta_patcher.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/random_bytes.h"
#include "test_support/temp_machine_root.h"
#include "test_support/vcdiff_writer.h"

namespace qorv::pipeline {
namespace {

using qorv::test::read_file;
using qorv::test::run_command;
using qorv::test::write_file;

using qorv::test::random_bytes;

// A target that shares most of its bytes with the source, in another order, with insertions and
// runs: it exercises every instruction and address mode.
std::string related_target(const std::string& source, std::uint32_t seed, bool reversed_blocks) {
  std::mt19937 rng(seed);
  std::string target;
  const std::size_t block = 4096;
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at + block <= source.size(); at += block) starts.push_back(at);
  if (reversed_blocks) std::reverse(starts.begin(), starts.end());
  else std::shuffle(starts.begin(), starts.end(), rng);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    target += source.substr(starts[i], block - (rng() % 64));
    if (i % 3 == 0) target += random_bytes(rng() % 300, rng());
    if (i % 5 == 0) target += std::string(rng() % 500, static_cast<char>('a' + i % 26));
    if (i % 7 == 0) target += target.substr(target.size() / 2, 700);  // copy from the target itself
  }
  return target;
}

class VcdiffTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kSmallestSourceWindow = 524288;  // xdelta3's least -B

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // Encodes with xdelta3 and the given options; returns the delta's path.
  std::string encode(const std::string& source, const std::string& target, const std::vector<std::string>& options,
                     bool with_source = true) {
    write_file(path("source"), source);
    write_file(path("target"), target);
    std::vector<std::string> argv{"xdelta3", "-e", "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    // By default xdelta3 readies buffers and hash tables for a 64 MiB source window, most of an
    // encode's time here; a source within its smallest window gives the same delta, byte for byte.
    if (with_source && source.size() <= kSmallestSourceWindow &&
        std::find(options.begin(), options.end(), "-B") == options.end())
      argv.insert(argv.end(), {"-B", std::to_string(kSmallestSourceWindow)});
    if (with_source) argv.insert(argv.end(), {"-s", path("source")});
    argv.insert(argv.end(), {path("target"), path("delta")});
    EXPECT_EQ(run_command(argv).exit_code, 0);
    return path("delta");
  }

  // What xdelta3 itself decodes.
  std::string oracle(bool with_source) {
    std::vector<std::string> argv{"xdelta3", "-d", "-f"};
    if (with_source) argv.insert(argv.end(), {"-s", path("source")});
    argv.insert(argv.end(), {path("delta"), path("oracle")});
    EXPECT_EQ(run_command(argv).exit_code, 0);
    return read_file(path("oracle"));
  }

  static std::string apply(const std::string& source, const std::string& delta,
                           std::optional<std::uint64_t> limit = std::nullopt) {
    std::istringstream src(source);
    std::istringstream d(delta);
    std::ostringstream out;
    xdelta_patcher().patch(src, d, out, nullptr, limit);
    return out.str();
  }

  // The same with the source as a file stream, which the patcher maps.
  std::string apply_from_file(const std::string& source, const std::string& delta) const {
    write_file(path("mapped-source"), source);
    std::ifstream src(path("mapped-source"), std::ios::binary);
    std::istringstream d(delta);
    std::ostringstream out;
    xdelta_patcher().patch(src, d, out);
    return out.str();
  }

  qorv::test::TempDir dir_;
};

struct encode_case {
  const char* name;
  std::vector<std::string> options;
  std::size_t source_size;
  bool with_source;
  bool empty_target;
  bool reversed;
};

TEST_F(VcdiffTest, DecodesWhatXdelta3Encodes) {
  ASSERT_TRUE(qorv::test::have_program("xdelta3"));
  const std::vector<encode_case> cases = {
      {"plain sections", {"-S", "none"}, 200000, true, false, false},
      {"plain, no app header", {"-S", "none", "-A"}, 200000, true, false, false},
      {"plain, no checksum", {"-S", "none", "-n"}, 200000, true, false, false},
      {"plain, neither", {"-S", "none", "-A", "-n"}, 200000, true, false, false},
      {"lzma sections", {"-S", "lzma"}, 200000, true, false, false},
      {"lzma, no app header, no checksum", {"-S", "lzma", "-A", "-n"}, 200000, true, false, false},
      {"level 0", {"-0", "-S", "none"}, 200000, true, false, false},
      {"level 1", {"-1"}, 200000, true, false, false},
      {"level 2", {"-2", "-S", "none"}, 200000, true, false, true},
      {"level 3", {"-3", "-S", "lzma"}, 200000, true, false, false},
      {"level 4", {"-4", "-S", "none"}, 200000, true, false, true},
      {"level 5", {"-5", "-S", "lzma"}, 200000, true, false, false},
      {"level 6", {"-6", "-S", "none"}, 200000, true, false, false},
      {"level 7", {"-7", "-S", "lzma"}, 200000, true, false, true},
      {"level 8", {"-8", "-S", "none"}, 200000, true, false, false},
      {"level 9", {"-9", "-S", "lzma"}, 200000, true, false, false},
      {"small windows", {"-W", "16384", "-S", "none"}, 300000, true, false, false},
      {"small windows, lzma", {"-W", "16384", "-S", "lzma"}, 300000, true, false, false},
      {"small source blocks", {"-B", "524288", "-W", "16384", "-S", "lzma"}, 1200000, true, false, true},
      {"copies out of order", {"-S", "none"}, 400000, true, false, true},
      {"no source", {"-S", "none"}, 200000, false, false, false},
      {"no source, lzma", {"-S", "lzma"}, 200000, false, false, false},
      {"empty target", {"-S", "none"}, 50000, true, true, false},
      {"empty target, lzma", {"-S", "lzma"}, 50000, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = random_bytes(c.source_size, 7);
    const std::string target = c.empty_target ? std::string() : related_target(source, 11, c.reversed);
    encode(source, target, c.options, c.with_source);
    const std::string expected = oracle(c.with_source);
    ASSERT_TRUE(expected == target);
    const std::string delta = read_file(path("delta"));
    const std::string got = apply(c.with_source ? source : std::string(), delta);
    EXPECT_TRUE(got == expected) << "sizes " << got.size() << " vs " << expected.size();
    EXPECT_TRUE(apply_from_file(c.with_source ? source : std::string(), delta) == expected);
  }
}

TEST_F(VcdiffTest, DecodesFullSizeTargetWindows) {
  // Windows of 16 MiB, the largest xdelta3 makes; a compressible target keeps the encoder quick.
  std::string source;
  for (std::uint64_t i = 0; source.size() < (18u << 20); ++i) source += "line " + std::to_string(i * 7919 % 100003) + "\n";
  std::string target = source.substr(1 << 20) + random_bytes(5000, 3) + source.substr(0, 1 << 20);
  encode(source, target, {"-W", "16777216", "-S", "lzma"});
  EXPECT_TRUE(oracle(true) == target);
  EXPECT_TRUE(apply(source, read_file(path("delta"))) == target);
}

TEST_F(VcdiffTest, RefusesHuffmanSecondaryCompressors) {
  const std::string source = random_bytes(100000, 5);
  const std::string target = related_target(source, 6, false);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"djw", "unavailable secondary compressor: DJW Static Huffman"},
      {"fgk", "unavailable secondary compressor: FGK Adaptive Huffman"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    encode(source, target, {"-S", name});
    try {
      apply(source, read_file(path("delta")));
      FAIL() << "accepted";
    } catch (const xdelta_exception& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("XDelta library error ", 0), 0u) << e.what();
    }
  }
}

TEST_F(VcdiffTest, TruncatedDeltasFailAtEveryLength) {
  const std::string source = random_bytes(40000, 8);
  const std::string target = related_target(source, 9, false);
  for (const auto& options : std::vector<std::vector<std::string>>{{"-S", "none", "-W", "16384"}, {"-S", "lzma", "-W", "16384"}}) {
    encode(source, target, options);
    const std::string delta = read_file(path("delta"));
    ASSERT_TRUE(apply(source, delta) == target);
    // The format has no end marker: a cut between windows is a shorter valid delta, which gives
    // a prefix of the target (the caller's size check refuses it). Any other cut is an error.
    int window_cuts = 0;
    for (std::size_t n = 0; n < delta.size(); ++n) {
      try {
        const std::string got = apply(source, delta.substr(0, n));
        EXPECT_LT(got.size(), target.size()) << "length " << n;
        EXPECT_TRUE(target.compare(0, got.size(), got) == 0) << "length " << n;
        ++window_cuts;
      } catch (const xdelta_exception&) {
      }
    }
    EXPECT_LT(window_cuts, 20);
  }
}

TEST_F(VcdiffTest, RandomBitFlipsFailOrDecodeWithinBounds) {
  const std::string source = random_bytes(30000, 12);
  const std::string target = related_target(source, 13, true);
  std::mt19937 rng(99);
  for (const auto& options : std::vector<std::vector<std::string>>{{"-S", "none", "-W", "16384"}, {"-S", "lzma"}}) {
    encode(source, target, options);
    const std::string delta = read_file(path("delta"));
    for (int i = 0; i < 2000; ++i) {
      std::string broken = delta;
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; ++f) broken[rng() % broken.size()] ^= static_cast<char>(1u << (rng() % 8));
      try {
        // A flip in the data may still decode; the output can never exceed the limit.
        const std::string got = apply(source, broken, target.size());
        EXPECT_LE(got.size(), target.size());
      } catch (const xdelta_exception&) {
      }
    }
  }
}

TEST_F(VcdiffTest, OutputBeyondTheLimitStops) {
  const std::string source = random_bytes(50000, 14);
  const std::string target = std::string(3 << 20, 'x');  // a small delta that expands a lot
  encode(source, target, {"-S", "none"});
  const std::string delta = read_file(path("delta"));
  EXPECT_EQ(apply(source, delta, target.size()).size(), target.size());
  EXPECT_THROW(apply(source, delta, target.size() - 1), xdelta_exception);
}

TEST_F(VcdiffTest, MissingOrShortSourceFails) {
  const std::string source = random_bytes(100000, 15);
  const std::string target = related_target(source, 16, false);
  encode(source, target, {"-S", "none"});
  const std::string delta = read_file(path("delta"));
  EXPECT_THROW(apply(source.substr(0, 20000), delta), xdelta_exception);
  EXPECT_THROW(apply(std::string(), delta), xdelta_exception);
}

TEST_F(VcdiffTest, ProgressCountsTargetBytes) {
  const std::string source = random_bytes(100000, 17);
  const std::string target = related_target(source, 18, false);
  encode(source, target, {"-S", "none", "-W", "16384"});
  std::istringstream src(source);
  std::istringstream d(read_file(path("delta")));
  std::ostringstream out;
  std::vector<std::uint64_t> seen;
  xdelta_patcher().patch(src, d, out, [&](std::uint64_t n) { seen.push_back(n); });
  ASSERT_GT(seen.size(), 1u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), target.size());
}

TEST_F(VcdiffTest, DeltaApplyProgram) {
  const std::string source = random_bytes(100000, 19);
  const std::string target = related_target(source, 20, false);
  encode(source, target, {});
  EXPECT_EQ(run_command({qorv::build::delta_apply, path("source"), path("delta"), path("out")}).exit_code, 0);
  EXPECT_TRUE(read_file(path("out")) == target);
  write_file(path("broken"), read_file(path("delta")).substr(0, 200));
  EXPECT_EQ(run_command({qorv::build::delta_apply, path("source"), path("broken"), path("out2")}).exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(path("out2")));
  EXPECT_FALSE(std::filesystem::exists(path("out2") + ".partial"));
  EXPECT_EQ(run_command({qorv::build::delta_apply, path("missing"), path("delta"), path("out3")}).exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(path("out3")));
  EXPECT_EQ(run_command({qorv::build::delta_apply, path("source")}).exit_code, 2);
  // An existing OUTPUT is replaced by a good patch and left as it was by a failed one.
  write_file(path("out"), "older");
  EXPECT_EQ(run_command({qorv::build::delta_apply, path("source"), path("broken"), path("out")}).exit_code, 1);
  EXPECT_EQ(read_file(path("out")), "older");
  EXPECT_EQ(run_command({qorv::build::delta_apply, path("source"), path("delta"), path("out")}).exit_code, 0);
  EXPECT_TRUE(read_file(path("out")) == target);
}

// xdelta3 -d run on a delta; its exit status and what it printed on standard error.
qorv::test::CommandResult xdelta3_decode(const std::string& source, const std::string& delta, const std::string& out) {
  std::string command = "exec xdelta3 -d -f -c";
  if (!source.empty()) command += " -s \"$1\"";
  command += " \"$2\" 2>&1 >\"$3\"";
  return run_command({"sh", "-c", command, "sh", source, delta, out});
}

// Every setting of the encoder that changes the delta's form; each delta decodes byte for byte, and
// of its damaged copies, each that xdelta3 refuses for a window checksum we refuse too (status 1, no
// output), and each that both accept gives the same bytes. Two halves, so that neither holds a
// busy core for long.
struct SettingsCase {
  const char* name;
  std::vector<std::string> options;
  bool with_source;
};

class VcdiffSettingsTest : public VcdiffTest {
 protected:
  // The damaged copies xdelta3 refused for a window checksum.
  int refused_for_checksum(const std::vector<SettingsCase>& cases, unsigned seed) {
    std::mt19937 rng(seed);
    int refused = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + std::string(" ") + c.options[0]);
      const std::string source = random_bytes(50000, 21);
      const std::string target = related_target(source, 22, false);
      encode(source, target, c.options, c.with_source);
      const std::string src = c.with_source ? path("source") : path("empty");
      write_file(path("empty"), "");
      EXPECT_EQ(run_command({qorv::build::delta_apply, src, path("delta"), path("ours")}).exit_code, 0);
      EXPECT_TRUE(read_file(path("ours")) == target);
      const std::string delta = read_file(path("delta"));
      for (int i = 0; i < 6; ++i) {
        std::string broken = delta;
        broken[16 + rng() % (broken.size() - 16)] ^= static_cast<char>(1 + rng() % 255);
        write_file(path("broken"), broken);
        const auto theirs = xdelta3_decode(c.with_source ? path("source") : "", path("broken"), path("theirs"));
        std::filesystem::remove(path("ours"));
        const int ours = run_command({qorv::build::delta_apply, src, path("broken"), path("ours")}).exit_code;
        if (theirs.exit_code != 0 && theirs.out.find("checksum mismatch") != std::string::npos) {
          ++refused;
          EXPECT_EQ(ours, 1) << "damage " << i << ": " << theirs.out;
          EXPECT_FALSE(std::filesystem::exists(path("ours")));
        } else if (theirs.exit_code == 0 && ours == 0) {
          EXPECT_TRUE(read_file(path("ours")) == read_file(path("theirs"))) << "damage " << i;
        }
      }
    }
    return refused;
  }
};

TEST_F(VcdiffSettingsTest, RefusesWhatXdelta3RefusesForAChecksumAtEachLevel) {
  ASSERT_TRUE(qorv::test::have_program("xdelta3"));
  std::vector<SettingsCase> cases;
  for (int level = 0; level <= 9; ++level)
    cases.push_back({"level", {"-" + std::to_string(level), "-S", level % 2 ? "lzma" : "none"}, level != 3});
  const int refused = refused_for_checksum(cases, 2024);
  EXPECT_GT(refused, 20);
}

TEST_F(VcdiffSettingsTest, RefusesWhatXdelta3RefusesForAChecksumWithEachWindowAndChecksumSetting) {
  ASSERT_TRUE(qorv::test::have_program("xdelta3"));
  const std::vector<SettingsCase> cases = {
      {"no app header", {"-A"}, true},
      {"no checksum", {"-n", "-S", "none"}, true},
      {"no checksum, lzma", {"-n", "-S", "lzma"}, true},
      {"source window 512 KiB, windows 16 KiB", {"-B", "524288", "-W", "16384", "-S", "none"}, true},
      {"source window 1 MiB, lzma", {"-B", "1048576", "-S", "lzma"}, true},
      {"source window 64 MiB", {"-B", "67108864", "-S", "none"}, true},
      {"windows 16 KiB", {"-W", "16384", "-S", "none"}, true},
      {"windows 64 KiB, lzma", {"-W", "65536", "-S", "lzma"}, true},
      {"windows 1 MiB, no source", {"-W", "1048576", "-S", "none"}, false},
      {"windows 16 MiB", {"-W", "16777216", "-S", "lzma"}, true},
      {"windows 16 MiB, no source", {"-W", "16777216", "-S", "none"}, false},
  };
  const int refused = refused_for_checksum(cases, 2025);
  EXPECT_GT(refused, 20);
}

TEST_F(VcdiffTest, ChecksumMismatchNamesTheWindow) {
  // A wrong source of the right length decodes to other bytes: only the window checksum tells.
  const std::string source = random_bytes(60000, 23);
  const std::string target = related_target(source, 24, false);
  const std::string delta = read_file(encode(source, target, {"-S", "none"}));
  std::string other = source;
  other[30000] ^= 1;
  try {
    apply(other, delta);
    FAIL() << "accepted";
  } catch (const xdelta_exception& e) {
    EXPECT_NE(std::string(e.what()).find("target window checksum mismatch"), std::string::npos) << e.what();
  }
  // Without the checksum the same mistake cannot be seen here (the depot's MAC catches it later).
  const std::string unchecked = read_file(encode(source, target, {"-S", "none", "-n"}));
  EXPECT_FALSE(apply(other, unchecked) == target);
}

TEST_F(VcdiffTest, RefusesDeltasOfDecompressedInputsAtTheHeader) {
  // xdelta3 decompresses a gzip, bzip2 or xz input before encoding and notes it in the application
  // header; the delta then describes bytes that are in neither file as stored.
  const std::string source = random_bytes(40000, 25);
  const std::string target = related_target(source, 26, false);
  write_file(path("plain-source"), source);
  write_file(path("plain-target"), target);
  struct compressed_case {
    const char* name;
    const char* program;
    const char* suffix;
    bool source_compressed;
    const char* text;
  };
  const std::vector<compressed_case> cases = {
      {"gzip source", "gzip", ".gz", true, "gzip-compressed source"},
      {"bzip2 source", "bzip2", ".bz2", true, "bzip2-compressed source"},
      {"xz source", "xz", ".xz", true, "xz-compressed source"},
      {"gzip target", "gzip", ".gz", false, "gzip-compressed target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!qorv::test::have_program(c.program)) continue;
    const std::string s = path(std::string("s") + (c.source_compressed ? c.suffix : ""));
    const std::string t = path(std::string("t") + (c.source_compressed ? "" : c.suffix));
    write_file(s, c.source_compressed ? run_command({c.program, "-c", path("plain-source")}).out : source);
    write_file(t, c.source_compressed ? target : run_command({c.program, "-c", path("plain-target")}).out);
    ASSERT_EQ(run_command({"xdelta3", "-e", "-f", "-s", s, t, path("delta")}).exit_code, 0);
    std::ifstream src(s, std::ios::binary);
    std::istringstream d(read_file(path("delta")));
    std::ostringstream out;
    try {
      xdelta_patcher().patch(src, d, out);
      FAIL() << "accepted";
    } catch (const xdelta_exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    EXPECT_TRUE(out.str().empty());
  }
  // Names alone, or an application header in another form, are no reason to refuse.
  encode(source, target, {"-S", "none"});
  EXPECT_TRUE(apply(source, read_file(path("delta"))) == target);
}

TEST_F(VcdiffTest, OwnWriterDeltasDecodeHereAndInXdelta3) {
  // The test writer is checked against xdelta3 before the fuzz target relies on it.
  const std::string source = random_bytes(70000, 27);
  const std::string target = related_target(source, 28, true);
  write_file(path("source"), source);
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    qorv::test::vcdiff_writer_options options;
    options.window = seed % 2 ? 4096 : 100000;
    options.adler32 = seed % 3 != 0;
    options.app_header = seed % 2 ? "t//s/" : "";
    options.lzma = seed > 3;
    options.seed = seed;
    SCOPED_TRACE(seed);
    const std::string delta = qorv::test::vcdiff_encode(source, target, options);
    EXPECT_TRUE(apply(source, delta) == target);
    write_file(path("delta"), delta);
    if (!options.lzma) {
      EXPECT_TRUE(oracle(true) == target);
    }
  }
}

TEST_F(VcdiffTest, BoundsOfWindowsAndSecondarySections) {
  const std::string source = random_bytes(20000, 29);
  struct bound_case {
    const char* name;
    std::string target;
    qorv::test::vcdiff_writer_options options;
    const char* refusal;  // null: decodes
  };
  qorv::test::vcdiff_writer_options whole;
  whole.window = SIZE_MAX;
  qorv::test::vcdiff_writer_options longer;
  longer.lzma = true;
  longer.skew_first_secondary_size = -1;
  qorv::test::vcdiff_writer_options shorter = longer;
  qorv::test::vcdiff_writer_options compressed;
  compressed.lzma = true;
  shorter.skew_first_secondary_size = 1;
  std::string edited = source;
  edited.replace(5000, 10, "0123456789");
  const std::vector<bound_case> cases = {
      {"window of 16 MiB", std::string(16u << 20, 'w'), whole, nullptr},
      {"window of 16 MiB and one byte", std::string((16u << 20) + 1, 'w'), whole, "target window too large"},
      {"secondary section as declared", edited, compressed, nullptr},
      {"secondary section longer than declared", edited, longer, "secondary section longer than declared"},
      {"secondary section shorter than declared", edited, shorter, "secondary section stops short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string delta = qorv::test::vcdiff_encode(source, c.target, c.options);
    if (!c.refusal) {
      EXPECT_TRUE(apply(source, delta) == c.target);
      continue;
    }
    try {
      apply(source, delta);
      FAIL() << "accepted";
    } catch (const xdelta_exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

// The decoder over a plain in-memory source: what the patcher with its source cache must match.
class memory_source : public vcdiff_source {
 public:
  explicit memory_source(const std::string& bytes) : bytes_(bytes) {}
  void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override {
    if (offset > bytes_.size() || size > bytes_.size() - offset)
      throw vcdiff_error(vcdiff_error::source_error, "short source");
    std::memcpy(out, bytes_.data() + offset, size);
  }

 private:
  const std::string& bytes_;
};

std::optional<std::string> decode_in_memory(const std::string& source, const std::string& delta) {
  memory_source src(source);
  std::string out;
  try {
    vcdiff_decoder d(&src, [&](const std::uint8_t* p, std::size_t n) { out.append(reinterpret_cast<const char*>(p), n); });
    d.feed(reinterpret_cast<const std::uint8_t*>(delta.data()), delta.size());
    d.finish();
  } catch (const vcdiff_error&) {
    return std::nullopt;
  }
  return out;
}

TEST_F(VcdiffTest, PatcherDecodesTheFuzzCorporaAsTheBareDecoder) {
  // Every stored input of the delta fuzz targets, cut as those targets cut it: the patcher (source
  // cache, 16 KiB pieces; or the source file mapped) gives the same bytes as the decoder reading
  // the source directly, or refuses where it refuses.
  int decoded = 0;
  for (const char* corpus : {"vcdiff_fuzz", "delta_patcher_fuzz"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(qorv::build::source_dir) + "/fuzz/corpus/" + corpus)) {
      SCOPED_TRACE(entry.path().string());
      const std::string input = read_file(entry.path().string());
      const std::size_t skip = std::string(corpus) == "vcdiff_fuzz" ? 1 : 2;  // the targets' leading option bytes
      if (input.size() < skip + 1) continue;
      const std::size_t announced = static_cast<unsigned char>(input[skip]);
      const std::size_t length = std::min(announced, input.size() - skip - 1);
      const std::string source = input.substr(skip + 1, length);
      const std::string delta = input.substr(skip + 1 + length);
      const auto expected = decode_in_memory(source, delta);
      for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped file" : "stream");
        std::optional<std::string> got;
        try {
          got = mapped ? apply_from_file(source, delta) : apply(source, delta);
        } catch (const xdelta_exception&) {
        }
        EXPECT_EQ(got.has_value(), expected.has_value());
        if (got && expected) {
          EXPECT_TRUE(*got == *expected);
        }
      }
      decoded += expected.has_value();
    }
  }
  EXPECT_GT(decoded, 3);
}

TEST_F(VcdiffTest, CopiesScatteredOverASourceLargerThanTheCache) {
  // Pieces from all over a source larger than the patcher's cache, each taken twice far apart, so
  // that runs are dropped and read again.
  const std::size_t size = xdelta_patcher::kSourceCacheBytes / 2 * 3;
  const std::string source = random_bytes(size, 30);
  std::mt19937 rng(31);
  std::vector<std::size_t> starts;
  // Enough pieces to touch more blocks than the cache holds.
  const std::size_t pieces = 3 * xdelta_patcher::kSourceCacheBytes / xdelta_patcher::kBlockSize;
  for (std::size_t i = 0; i < pieces; ++i) starts.push_back(rng() % (size - 800));
  std::string target;
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t at : starts) target += source.substr(at, 300) + static_cast<char>(pass);
  qorv::test::vcdiff_writer_options options;
  options.window = 1 << 20;
  const std::string delta = qorv::test::vcdiff_encode(source, target, options);
  ASSERT_LT(delta.size(), target.size() / 4);  // the pieces are copies, not literals
  EXPECT_TRUE(apply(source, delta) == target);
  EXPECT_THROW(apply(source.substr(0, size / 2), delta), xdelta_exception);
  EXPECT_TRUE(apply_from_file(source, delta) == target);
  EXPECT_THROW(apply_from_file(source.substr(0, size / 2), delta), xdelta_exception);
}

// A delta of one window over the whole source whose instructions copy `pieces` (place, size) in
// order (COPY with its size after it, self mode: absolute source addresses); `target` gets what it
// decodes to.
std::string copies_delta(const std::string& source, const std::vector<std::pair<std::size_t, std::size_t>>& pieces,
                         std::string& target) {
  using qorv::test::vcdiff_writer_detail::put_int;
  std::string inst, addr;
  target.clear();
  for (const auto& [at, size] : pieces) {
    target += source.substr(at, size);
    inst += static_cast<char>(19);
    put_int(inst, size);
    put_int(addr, at);
  }
  std::string body;
  put_int(body, target.size());
  body += '\0';  // no secondary compression
  put_int(body, 0);
  put_int(body, inst.size());
  put_int(body, addr.size());
  body += inst + addr;
  std::string delta("\xD6\xC3\xC4\x00\x00\x01", 6);  // header; a window over the source
  put_int(delta, source.size());
  put_int(delta, 0);
  put_int(delta, body.size());
  return delta + body;
}

TEST_F(VcdiffTest, LargeCopiesAreReadStraightFromASourceStream) {
  // Copies at and around the size read straight from a source stream into the target, beside small
  // ones that go through the cached blocks of the same stretches (before and after them), and at
  // the source's very end: the stream gives what the decoder reading the source directly gives, and
  // a source one byte short of the last copy is refused.
  constexpr std::size_t kDirect = xdelta_patcher::kDirectCopy;
  const std::string source = random_bytes(3 * kDirect + (1 << 20), 51);
  std::string target;
  const std::string delta = copies_delta(
      source,
      {{100, 64}, {0, kDirect}, {7, kDirect - 1}, {5, kDirect + 1}, {kDirect - 3, 600}, {12345, 1u << 20},
       {12345 + 17, 40}, {1u << 20, 3000}, {source.size() - kDirect, kDirect}, {source.size() - 64, 64}},
      target);
  const auto bare = decode_in_memory(source, delta);
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(*bare == target);
  EXPECT_TRUE(apply(source, delta) == target);
  EXPECT_THROW(apply(source.substr(0, source.size() - 1), delta), xdelta_exception);
  EXPECT_TRUE(apply_from_file(source, delta) == target);
}

// A source stream that is no file (never mapped) and says it is `claimed` bytes long, but gives only
// the bytes it holds: as a source that shrank after its size was taken.
class short_source : public std::streambuf {
 public:
  short_source(std::string bytes, std::size_t claimed) : bytes_(std::move(bytes)), claimed_(claimed) {}

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? at_ : claimed_;
    at_ = static_cast<std::size_t>(base + off);
    return static_cast<pos_type>(at_);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(static_cast<off_type>(pos), std::ios_base::beg, which);
  }
  std::streamsize xsgetn(char* out, std::streamsize n) override {
    const std::size_t given = at_ < bytes_.size() ? std::min(static_cast<std::size_t>(n), bytes_.size() - at_) : 0;
    std::memcpy(out, bytes_.data() + std::min(at_, bytes_.size()), given);
    at_ += given;
    return static_cast<std::streamsize>(given);
  }
  int_type underflow() override {
    return at_ < bytes_.size() ? traits_type::to_int_type(bytes_[at_]) : traits_type::eof();
  }
  int_type uflow() override {
    return at_ < bytes_.size() ? traits_type::to_int_type(bytes_[at_++]) : traits_type::eof();
  }

 private:
  std::string bytes_;
  std::size_t claimed_;
  std::size_t at_ = 0;
};

// A source stream one byte short of what it claims fails a patch whose copy reaches that byte, a
// large copy read straight into the target as well as a small one through the cached blocks; the
// whole stream decodes.
TEST_F(VcdiffTest, ASourceStreamShorterThanItClaimsFailsACopyPastItsEnd) {
  constexpr std::size_t kDirect = xdelta_patcher::kDirectCopy;
  const std::string source = random_bytes(2 * kDirect, 52);
  for (const std::size_t copy : {kDirect, std::size_t{64}}) {
    SCOPED_TRACE(copy);
    std::string target;
    const std::string delta = copies_delta(source, {{0, 64}, {source.size() - copy, copy}}, target);
    for (const bool whole : {true, false}) {
      short_source buffer(whole ? source : source.substr(0, source.size() - 1), source.size());
      std::istream src(&buffer);
      std::istringstream d(delta);
      std::ostringstream out;
      if (whole) {
        xdelta_patcher().patch(src, d, out);
        EXPECT_TRUE(out.str() == target);
      } else {
        EXPECT_THROW(xdelta_patcher().patch(src, d, out), xdelta_exception);
      }
    }
  }
}

// A source stream its caller read to the end before (its end, or its end and a failed read, still
// set) is patched from its start, whether it is read through the cache or mapped.
TEST_F(VcdiffTest, ASourceStreamReadToItsEndBeforeIsPatchedWhole) {
  const std::string source = random_bytes(1 << 20, 53);
  std::string target;
  const std::string delta = copies_delta(source, {{0, 64}, {7, xdelta_patcher::kDirectCopy}, {source.size() - 64, 64}},
                                         target);
  write_file(path("read-source"), source);
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "end and a failed read" : "end");
    std::istringstream text(source);
    std::ifstream file(path("read-source"), std::ios::binary);
    for (std::istream* src : {static_cast<std::istream*>(&text), static_cast<std::istream*>(&file)}) {
      src->ignore(std::numeric_limits<std::streamsize>::max());
      if (failed) src->get();
      ASSERT_TRUE(src->eof());
      ASSERT_EQ(src->fail(), failed);
      std::istringstream d(delta);
      std::ostringstream out;
      xdelta_patcher().patch(*src, d, out);
      EXPECT_TRUE(out.str() == target);
    }
  }
}

// The source cache holds kSourceCacheBytes / kBlockSize blocks and gives each new block the oldest
// slot. A source one block larger, read so that the block read last is the one whose slot goes
// next: every later read of it, or of the block that took its slot, must give that block's bytes.
TEST_F(VcdiffTest, SourceCacheEvictingTheBlockReadLast) {
  constexpr std::size_t kBlock = xdelta_patcher::kBlockSize;
  constexpr std::size_t kSlots = xdelta_patcher::kSourceCacheBytes / kBlock;
  const std::string source = random_bytes((kSlots + 1) * kBlock, 41);
  // Blocks in order until every slot is taken (block n in slot n), then block 0 again (the last
  // read, in the slot given next), the one block left (which takes that slot), and each again.
  std::vector<std::size_t> order;
  for (std::size_t b = 0; b < kSlots; ++b) order.push_back(b);
  for (std::size_t b : {std::size_t{0}, kSlots, std::size_t{0}, kSlots, std::size_t{1}, kSlots}) order.push_back(b);
  // One window of 16-byte copies.
  constexpr std::size_t kPiece = 16;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  for (std::size_t b : order) pieces.emplace_back(b * kBlock + 100 + b % 1000, kPiece);
  std::string target;
  const std::string delta = copies_delta(source, pieces, target);

  const auto bare = decode_in_memory(source, delta);
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(*bare == target);
  EXPECT_TRUE(apply(source, delta) == target);
}

TEST_F(VcdiffTest, SourceFileChangedWhileMappedFailsCleanlyOrDecodes) {
  // A mapped page past the file's end faults the process: a source file cut short after it was
  // opened must end the patch with an error, whenever the cut happens; a removed one stays whole.
  const std::string source = random_bytes(1 << 20, 32);
  const std::string target = related_target(source, 33, false);
  qorv::test::vcdiff_writer_options options;
  options.window = 1 << 16;  // many windows, each copying from all over the source
  const std::string delta = qorv::test::vcdiff_encode(source, target, options);
  enum class change { cut_before, cut_between_windows, cut_to_one_page, removed_between_windows };
  struct change_case {
    const char* name;
    change what;
    bool decodes;
  };
  const std::vector<change_case> cases = {
      {"cut to half after opening", change::cut_before, false},
      {"cut to nothing after the first window", change::cut_between_windows, false},
      {"cut to one page after the first window", change::cut_to_one_page, false},
      {"removed after the first window", change::removed_between_windows, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("changing-source");
    write_file(file, source);
    std::ifstream src(file, std::ios::binary);
    if (c.what == change::cut_before) std::filesystem::resize_file(file, source.size() / 2);
    bool changed = false;
    const auto after_window = [&](std::uint64_t) {
      if (changed) return;
      changed = true;
      if (c.what == change::cut_between_windows) std::filesystem::resize_file(file, 0);
      if (c.what == change::cut_to_one_page) std::filesystem::resize_file(file, 4096);
      if (c.what == change::removed_between_windows) std::filesystem::remove(file);
    };
    std::istringstream d(delta);
    std::ostringstream out;
    if (c.decodes) {
      xdelta_patcher().patch(src, d, out, after_window);
      EXPECT_TRUE(out.str() == target);
    } else {
      EXPECT_THROW(xdelta_patcher().patch(src, d, out, after_window), xdelta_exception);
    }
  }
}

TEST(VcdiffDecoderTest, HandMadeWindowsAndFaults) {
  // Header without indicators, then one window of 6 bytes: ADD "ab" (index 3), RUN 4 of 'z' (index 0).
  const std::string header("\xD6\xC3\xC4\x00\x00", 5);
  auto window = [](const std::string& body_after_target_len) {
    std::string w;
    w += '\x00';                                                     // no source
    w += static_cast<char>(body_after_target_len.size());            // delta encoding length
    w += body_after_target_len;
    return w;
  };
  // target 6, indicator 0, data 3 ("abz"), inst 3 (ADD2 idx 3, RUN idx 0 size 4), addr 0
  const std::string good = window(std::string("\x06\x00\x03\x03\x00" "abz" "\x03\x00\x04", 11));
  std::string out;
  vcdiff_decoder dec(nullptr, [&](const std::uint8_t* p, std::size_t n) { out.append(reinterpret_cast<const char*>(p), n); });
  const std::string all = header + good;
  for (char ch : all) dec.feed(reinterpret_cast<const std::uint8_t*>(&ch), 1);  // byte by byte
  dec.finish();
  EXPECT_EQ(out, "abzzzz");

  struct bad_case {
    const char* name;
    std::string delta;
  };
  const std::vector<bad_case> bad = {
      {"bad magic", std::string("\xD6\xC3\xC5\x00\x00", 5) + good},
      {"code table", std::string("\xD6\xC3\xC4\x00\x02", 5) + good},
      {"unknown window bits", header + std::string("\x10", 1) + good.substr(1)},
      {"target-sourced window", header + std::string("\x02\x01\x00", 3) + good.substr(1)},
      {"run past target", header + window(std::string("\x05\x00\x03\x03\x00" "abz" "\x03\x00\x04", 11))},
      {"unused data", header + window(std::string("\x06\x00\x04\x03\x00" "abzq" "\x03\x00\x04", 12))},
      {"copy before anything", header + window(std::string("\x04\x00\x00\x02\x01" "\x13\x04" "\x00", 8))},
      {"source copy without a source", header + std::string("\x01\x10\x00", 3) + good.substr(1)},
      {"huge target window", header + window(std::string("\x88\x80\x80\x01\x00\x00\x00\x00", 8))},
      {"overflowing integer", header + std::string("\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 12)},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    vcdiff_decoder d(nullptr, [](const std::uint8_t*, std::size_t) {});
    EXPECT_THROW(
        {
          d.feed(reinterpret_cast<const std::uint8_t*>(c.delta.data()), c.delta.size());
          d.finish();
        },
        vcdiff_error);
  }
}

}  // namespace
}  // namespace qorv::pipeline
