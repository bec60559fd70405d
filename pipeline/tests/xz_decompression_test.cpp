// xz decompression, whole files and as a chain stage, against the xz program.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/file_handler.h"
#include "pipeline/capsule/xz_decompression.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace qorv::pipeline {
namespace {

using qorv::test::read_file;
using qorv::test::run_command;
using qorv::test::write_file;

std::string sample(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += "record " + std::to_string(rng() % 1000) + " ";
    if (rng() % 4 == 0) s += static_cast<char>(rng() & 0xFF);
  }
  s.resize(n);
  return s;
}

class XzTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // Compresses `data` with xz and the given options into `name`.
  std::string compress(const std::string& data, const std::vector<std::string>& options, const std::string& name) {
    write_file(path("plain"), data);
    std::vector<std::string> argv{"xz", "-c", "-k"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path("plain"));
    const auto r = run_command(argv);
    EXPECT_EQ(r.exit_code, 0);
    write_file(path(name), r.out);
    return r.out;
  }

  // Decompresses through a chain (reader pieces -> decompression stage) as the unpacker does.
  std::string through_chain(const std::string& file, std::uint32_t piece) {
    auto reader = std::make_shared<file_reader>(path(file), piece);
    auto head = std::make_shared<decompression_transfo>("xz", reader);
    std::string out;
    while (reader->read(piece)) {
      while (head->next()) out.append(reinterpret_cast<const char*>(head->data()), head->size());
    }
    head->end_of_input();
    while (head->next()) out.append(reinterpret_cast<const char*>(head->data()), head->size());
    return out;
  }

  qorv::test::TempDir dir_;
};

TEST_F(XzTest, DecodesWhatXzMakes) {
  struct xz_case {
    const char* name;
    std::vector<std::string> options;
    std::size_t size;
  };
  const std::vector<xz_case> cases = {
      {"default", {}, 500000},
      {"no check", {"--check=none"}, 200000},
      {"crc32", {"--check=crc32"}, 200000},
      {"crc64", {"--check=crc64"}, 200000},
      {"sha256", {"--check=sha256"}, 200000},
      {"multi-block", {"--block-size=65536"}, 1000000},
      {"empty", {}, 0},
      // Past what a step may decode at its largest (64 KiB doubling to 1 MiB) more than once; the
      // fastest preset, since the default one takes seconds at this size.
      {"level 0", {"-0"}, 3000000},
      {"level 9 extreme", {"-9e"}, 500000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = sample(c.size, 3);
    compress(data, c.options, "in.xz");
    const auto oracle = run_command({"xz", "-dc", path("in.xz")});
    ASSERT_TRUE(oracle.out == data);
    EXPECT_EQ(xz_decompress_file(path("in.xz"), path("out")), data.size());
    EXPECT_TRUE(read_file(path("out")) == data);
    EXPECT_TRUE(through_chain("in.xz", 65536) == data);
    EXPECT_TRUE(through_chain("in.xz", 1048576) == data);
  }
}

TEST_F(XzTest, ConcatenatedStreamsDecodeAsOne) {
  const std::string a = sample(300000, 1);
  const std::string b = sample(200000, 2);
  const std::string both = compress(a, {"--check=crc32"}, "a.xz") + compress(b, {"--check=sha256"}, "b.xz");
  write_file(path("both.xz"), both);
  xz_decompress_file(path("both.xz"), path("out"));
  EXPECT_TRUE(read_file(path("out")) == a + b);
  EXPECT_TRUE(through_chain("both.xz", 4096) == a + b);
}

TEST_F(XzTest, RefusesOtherFormatsTruncationAndFlips) {
  const std::string data = sample(100000, 4);
  const std::string not_xz = "LZMA Decompressor: File format not recognized, ensure this is a .xz file!";
  for (const char* format : {"--format=lzma", "--format=raw"}) {
    SCOPED_TRACE(format);
    compress(data, {format}, "other");
    try {
      xz_decompress_file(path("other"), path("out"));
      FAIL() << "accepted";
    } catch (const xz_exception& e) {
      EXPECT_EQ(e.what(), not_xz);
    }
  }

  const std::string good = compress(data, {"--check=crc64"}, "good.xz");
  for (std::size_t n = 0; n < good.size(); n += (n < 64 || n + 64 > good.size()) ? 1 : 97) {
    write_file(path("cut.xz"), good.substr(0, n));
    EXPECT_THROW(xz_decompress_file(path("cut.xz"), path("out")), xz_exception) << "length " << n;
    EXPECT_THROW(through_chain("cut.xz", 4096), xz_exception) << "length " << n;
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    std::string broken = good;
    broken[rng() % broken.size()] ^= static_cast<char>(1u << (rng() % 8));
    write_file(path("flip.xz"), broken);
    EXPECT_THROW(xz_decompress_file(path("flip.xz"), path("out")), xz_exception) << "flip " << i;
  }
}

TEST_F(XzTest, RefusesADamagedIntegrityCheck) {
  // Only the stored check of the block is changed: the compressed data still decodes, so the
  // stored check is the one thing that tells.
  const std::string data = sample(50000, 8);
  for (const char* check : {"--check=crc32", "--check=crc64", "--check=sha256"}) {
    SCOPED_TRACE(check);
    std::string xz = compress(data, {check}, "good.xz");
    // The check ends where the index begins: the footer's backward size (stored as size / 4 - 1)
    // gives the index length.
    const std::size_t footer = xz.size() - 12;
    std::uint32_t backward = 0;
    for (int i = 3; i >= 0; --i) backward = backward << 8 | static_cast<unsigned char>(xz[footer + 4 + i]);
    const std::size_t index = footer - (backward + 1) * 4;
    xz[index - 1] ^= 0x40;
    write_file(path("flip.xz"), xz);
    try {
      xz_decompress_file(path("flip.xz"), path("out"));
      FAIL() << "accepted";
    } catch (const xz_exception& e) {
      EXPECT_EQ(std::string(e.what()), "LZMA Decompressor: File data is corrupted!");
    }
    EXPECT_THROW(through_chain("flip.xz", 4096), xz_exception);
  }
}

TEST_F(XzTest, TruncatedInputGivesTheTruncationText) {
  const std::string good = compress(sample(100000, 6), {}, "good.xz");
  write_file(path("cut.xz"), good.substr(0, good.size() - 10));
  try {
    xz_decompress_file(path("cut.xz"), path("out"));
    FAIL() << "accepted";
  } catch (const xz_exception& e) {
    EXPECT_EQ(std::string(e.what()), "LZMA Decompressor: File data is truncated/incomplete!");
  }
}

TEST_F(XzTest, MemoryLimitRefusesAHugeDictionary) {
  compress(sample(1000, 7), {"--check=crc32"}, "small.xz");
  // Raise the LZMA2 dictionary in the block header to 1.5 GiB and fix the header's CRC32.
  const auto r = run_command({"python3", "-c",
                              "import sys, zlib\n"
                              "d = bytearray(open(sys.argv[1], 'rb').read())\n"
                              "b = 12; size = (d[b] + 1) * 4\n"
                              "assert d[b + 2] == 0x21 and d[b + 3] == 1\n"
                              "d[b + 4] = 37\n"
                              "d[b + size - 4:b + size] = zlib.crc32(bytes(d[b:b + size - 4])).to_bytes(4, 'little')\n"
                              "open(sys.argv[2], 'wb').write(d)\n",
                              path("small.xz"), path("big-dict.xz")});
  ASSERT_EQ(r.exit_code, 0);
  try {
    xz_decompress_file(path("big-dict.xz"), path("out"));
    FAIL() << "accepted";
  } catch (const xz_exception& e) {
    EXPECT_EQ(std::string(e.what()), "LZMA Decompressor: Memory usage limit reached!");
  }
  // Without our limit liblzma would take it: the file is otherwise sound.
  xz_decompression unlimited(UINT64_MAX);
  const std::string bytes = read_file(path("big-dict.xz"));
  unlimited.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  EXPECT_NO_THROW(while (unlimited.step()) {});
}

TEST_F(XzTest, OutputLimitAndProgress) {
  const std::string data(5 << 20, 'z');
  compress(data, {}, "bomb.xz");
  std::vector<std::uint64_t> seen;
  EXPECT_EQ(xz_decompress_file(path("bomb.xz"), path("out"), [&](std::uint64_t n) { seen.push_back(n); }, data.size()),
            data.size());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), data.size());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_THROW(xz_decompress_file(path("bomb.xz"), path("out"), nullptr, data.size() - 1), xz_exception);
}

TEST_F(XzTest, ChainFactoryAndReaderEdges) {
  write_file(path("plain"), "abc");
  auto reader = std::make_shared<file_reader>(path("plain"), 16);
  EXPECT_THROW(decompression_transfo("lzma", reader), capsule_exception);
  EXPECT_THROW(decompression_transfo("XZ", reader), capsule_exception);
  EXPECT_THROW(file_reader(path("missing"), 16), io_exception);
  // A stream somebody else owns (a temporary's) must be there to be written through.
  EXPECT_THROW(file_handler(static_cast<std::FILE*>(nullptr)), io_exception);
  // A read that reaches the end is one fresh (short) block; the next read says no more.
  EXPECT_TRUE(reader->read(16));
  EXPECT_TRUE(reader->next());
  EXPECT_EQ(reader->size(), 3u);
  EXPECT_FALSE(reader->next());
  EXPECT_FALSE(reader->read(16));
  // Not xz at all: the first step fails with the format text.
  write_file(path("text"), "this is plain text, not an xz stream at all");
  auto rd = std::make_shared<file_reader>(path("text"), 64);
  auto h = std::make_shared<decompression_transfo>("xz", rd);
  rd->read(64);
  EXPECT_THROW(h->next(), xz_exception);
}

}  // namespace
}  // namespace qorv::pipeline
