#include "pipeline/cache_manager.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "filesystem/data_folder.h"
#include "test_support/pipeline/services_test_support.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace {

using qorv::pipeline::simple_cache_manager;
using qorv::pipeline_test::LogLines;
using namespace std::chrono_literals;

const std::string kMacA(64, 'a');
const std::string kMacB = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

// A clock the test moves by hand.
struct ManualClock {
  qorv::filesystem::file_time now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  simple_cache_manager::clock_function function() {
    return [this] { return now; };
  }
};

class CacheTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return root_.path() / "cache"; }
  // The data folder the cache is in, opened as a process's start opens it.
  static std::shared_ptr<const qorv::filesystem::folder_handle> data(const qorv::filesystem::path& p) {
    std::error_code ec;
    return qorv::filesystem::open_data_folder(p, ec);
  }
  std::shared_ptr<const qorv::filesystem::folder_handle> data() const { return data(root_.path().string()); }
  std::filesystem::path entry(const std::string& name) const { return folder() / name; }
  bool add(simple_cache_manager& cache, const std::string& name, const std::string& bytes) {
    std::istringstream in(bytes);
    return cache.add(name, in);
  }
  static qorv::filesystem::folder_handle opened(const std::filesystem::path& p) {
    std::error_code ec;
    auto folder = qorv::filesystem::open_folder_no_follow(qorv::filesystem::path(p.string()), ec);
    EXPECT_TRUE(folder) << ec.message();
    return folder;
  }
  static std::string slurp(std::istream& in) {
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  qorv::test::TempDir root_;
  ManualClock clock_;
};

TEST_F(CacheTest, AddFindRemove) {
  simple_cache_manager cache(data(), folder().string(), clock_.function());
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
  EXPECT_EQ(cache.find(kMacA), nullptr);
  EXPECT_TRUE(add(cache, kMacA, "first"));
  EXPECT_EQ(qorv::test::read_file(entry(kMacA).string()), "first");
  {
    LogLines log;
    EXPECT_FALSE(add(cache, kMacA, "second"));
    EXPECT_TRUE(log.has("already exists, not overwriting."));
  }
  auto stream = cache.find(kMacA);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(slurp(*stream), "first");
  stream.reset();
  EXPECT_TRUE(add(cache, kMacB, std::string(3 * 1024 * 1024, 'x')));
  EXPECT_EQ(std::filesystem::file_size(entry(kMacB)), 3u * 1024 * 1024);
  EXPECT_TRUE(cache.remove(kMacA));
  EXPECT_FALSE(std::filesystem::exists(entry(kMacA)));
  EXPECT_TRUE(cache.remove(kMacA));  // a missing entry counts as removed
  EXPECT_TRUE(std::filesystem::exists(entry(kMacB)));
}

TEST_F(CacheTest, HostileNamesAreRefusedEverywhere) {
  simple_cache_manager cache(data(), folder().string(), clock_.function());
  ASSERT_TRUE(add(cache, kMacA, "kept"));
  qorv::test::write_file((root_.path() / "outside").string(), "outside");
  const std::string names[] = {
      "", ".", "..", "../outside", "..\\outside", kMacA + ".tmp", kMacA.substr(1), kMacA + "a",
      std::string(63, 'a') + "-", std::string(63, 'a') + "g", std::string(63, 'a') + "/", "C:\\x", "/etc/passwd",
      std::string(63, 'a') + std::string(1, '\0')};
  LogLines log;
  for (const auto& name : names) {
    EXPECT_FALSE(add(cache, name, "x")) << name;
    EXPECT_EQ(cache.find(name), nullptr) << name;
    EXPECT_FALSE(cache.remove(name)) << name;
  }
  EXPECT_EQ(log.count("Invalid depot hash: "), 3 * std::size(names));
  EXPECT_TRUE(std::filesystem::exists(entry(kMacA)));
  EXPECT_EQ(qorv::test::read_file((root_.path() / "outside").string()), "outside");
}

// Fails after `good` bytes, as a download that breaks off would.
class BrokenStreamBuf : public std::streambuf {
 public:
  explicit BrokenStreamBuf(size_t good) : left_(good) {}

 protected:
  int_type underflow() override {
    if (left_ == 0) throw std::ios_base::failure("connection lost");
    const size_t n = std::min(left_, sizeof(chunk_));
    std::fill(chunk_, chunk_ + n, 'z');
    left_ -= n;
    setg(chunk_, chunk_, chunk_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  size_t left_;
  char chunk_[4096];
};

TEST_F(CacheTest, AFailedCopyLeavesNoEntry) {
  simple_cache_manager cache(data(), folder().string(), clock_.function());
  BrokenStreamBuf buf(200000);
  std::istream in(&buf);
  LogLines log;
  EXPECT_FALSE(cache.add(kMacA, in));
  EXPECT_TRUE(log.has("Failed to add cache entry"));
  EXPECT_FALSE(std::filesystem::exists(entry(kMacA)));
  EXPECT_EQ(cache.find(kMacA), nullptr);
  // Nothing half-written is left beside the entries either.
  EXPECT_TRUE(std::filesystem::is_empty(folder()));
  EXPECT_TRUE(add(cache, kMacA, "whole"));
}

// A missing entry is the common answer of a look-up and no error; a link or a FIFO in an entry's
// place is found as nothing and named in the log, since someone planted it there.
TEST_F(CacheTest, OnlyWhatIsPlantedAtAnEntryIsAnErrorOfTheLookUp) {
  simple_cache_manager cache(data(), folder().string(), clock_.function());
  qorv::test::write_file((root_.path() / "outside").string(), "outside");
  const struct {
    const char* what;
    void (*plant)(const std::filesystem::path& at, const std::filesystem::path& root);
    bool error;
  } cases[] = {
      {"nothing", [](auto&, auto&) {}, false},
      {"a link", [](auto& at, auto& root) { std::filesystem::create_symlink(root / "outside", at); }, true},
      {"a FIFO", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(entry(kMacA));
    c.plant(entry(kMacA), root_.path());
    LogLines log;
    EXPECT_EQ(cache.find(kMacA), nullptr);
    EXPECT_EQ(log.count("Cannot retrieve entry " + kMacA), c.error ? 1u : 0u);
  }
}

// A verified capsule becomes an entry without being copied: on one file system the entry is a
// second name of the same file, which outlives the capsule's own name. Nothing else is left in
// the folder; an existing entry stays as it is.
TEST_F(CacheTest, AddFileNamesTheSameFileWithoutCopying) {
  simple_cache_manager cache(data(), folder().string(), clock_.function());
  const auto capsule = root_.path() / "capsule";
  const std::string bytes(3 * 1024 * 1024 + 7, 'c');
  qorv::test::write_file(capsule.string(), bytes);
  const auto capsules = opened(root_.path());
  EXPECT_TRUE(cache.add_file(kMacA, capsules, "capsule"));
  EXPECT_TRUE(std::filesystem::equivalent(capsule, entry(kMacA)));
  std::filesystem::remove(capsule);
  EXPECT_EQ(qorv::test::read_file(entry(kMacA).string()), bytes);
  qorv::test::write_file(capsule.string(), "other");
  {
    LogLines log;
    EXPECT_FALSE(cache.add_file(kMacA, capsules, "capsule"));
    EXPECT_TRUE(log.has("already exists, not overwriting."));
  }
  EXPECT_EQ(qorv::test::read_file(entry(kMacA).string()), bytes);
  auto stream = cache.find(kMacA);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(slurp(*stream), bytes);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), std::filesystem::directory_iterator()), 1);
}

// The cache takes only a regular file of the folder it is given, by its single name: what is
// missing, no regular file, a link at the name (to a file elsewhere) or a name that leads out of
// the folder adds nothing and leaves the cache as it was.
TEST_F(CacheTest, AddFileTakesOnlyARegularFileOfTheFolder) {
  simple_cache_manager cache(data(), folder().string(), clock_.function());
  const auto capsules = root_.path() / "capsules";
  std::filesystem::create_directories(capsules / "sub");
  const auto outside = root_.path() / "outside";
  qorv::test::write_file(outside.string(), "outside the folder");
  qorv::test::write_file((capsules / "sub" / "deeper").string(), "below the folder");
  std::filesystem::create_symlink(outside, capsules / "planted");
  const auto held = opened(capsules);
  LogLines log;
  for (const std::string name : {"missing", "sub", "planted", "../outside", "sub/deeper", ".", ""}) {
    EXPECT_FALSE(cache.add_file(kMacA, held, name)) << name;
    EXPECT_TRUE(std::filesystem::is_empty(folder())) << name;
  }
  EXPECT_EQ(log.count("Failed to add cache entry"), 7u);
  EXPECT_EQ(qorv::test::read_file(outside.string()), "outside the folder");
  // The same folder's regular file is taken.
  qorv::test::write_file((capsules / "capsule").string(), "checked");
  EXPECT_TRUE(cache.add_file(kMacA, held, "capsule"));
  EXPECT_EQ(qorv::test::read_file(entry(kMacA).string()), "checked");
}

// Another writer takes the entry's name after the add looked and before it links the file in: the
// link fails, the add refuses (it does not go on to copy the file over the other's entry), and the
// other's entry stays as it was. The adder runs in a child stopped at its link by the test.
TEST_F(CacheTest, AnEntryTakenBetweenTheLookAndTheLinkIsKept) {
  simple_cache_manager cache(data(), folder().string(), clock_.function());
  qorv::test::write_file((root_.path() / "capsule").string(), "checked capsule");
  const auto capsules = opened(root_.path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
    ::raise(SIGSTOP);
    ::_exit(cache.add_file(kMacA, capsules, "capsule") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status)) GTEST_SKIP() << "no tracing here";
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
  bool planted = false;
  while (!planted) {
    ASSERT_EQ(::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    __ptrace_syscall_info info{};
    ASSERT_GT(::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info), 0);
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_linkat) continue;
    qorv::test::write_file(entry(kMacA).string(), "the other writer's");
    planted = true;
    ASSERT_EQ(::ptrace(PTRACE_DETACH, child, nullptr, nullptr), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  ASSERT_TRUE(planted) << "the add never linked";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the add took the name";
  EXPECT_EQ(qorv::test::read_file(entry(kMacA).string()), "the other writer's");
}

TEST_F(CacheTest, UnwritableFolderFailsTheAdd) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  simple_cache_manager cache(data(), folder().string(), clock_.function());
  std::filesystem::permissions(folder(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_FALSE(add(cache, kMacA, "x"));
  std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(entry(kMacA)));
}

TEST_F(CacheTest, PruneByAgeAndFindTouches) {
  simple_cache_manager cache(data(), folder().string(), clock_.function());
  const std::string exact(64, '1'), older(64, '2'), used(64, '3'), fresh(64, '4');
  for (const auto& name : {exact, older, used, fresh}) ASSERT_TRUE(add(cache, name, name));
  // Ages are whole seconds, truncated; half a second more keeps the file layer's millisecond
  // rounding off the boundary.
  const auto set_age = [&](const std::string& name, std::chrono::milliseconds age) {
    std::error_code ec;
    qorv::filesystem::last_write_time(entry(name).string(), clock_.now - age, ec);
    ASSERT_FALSE(ec);
  };
  set_age(exact, 604800s + 500ms);
  set_age(older, 604801s + 500ms);
  set_age(used, 30 * 86400s);
  set_age(fresh, 3600s);
  ASSERT_NE(cache.find(used), nullptr);  // a use counts the age from now
  EXPECT_TRUE(cache.prune());
  EXPECT_TRUE(std::filesystem::exists(entry(exact)));
  EXPECT_FALSE(std::filesystem::exists(entry(older)));
  EXPECT_TRUE(std::filesystem::exists(entry(used)));
  EXPECT_TRUE(std::filesystem::exists(entry(fresh)));
  // Found every day for a month: never pruned.
  for (int day = 0; day < 30; ++day) {
    clock_.now += 24h;
    auto s = cache.find(used);
    ASSERT_NE(s, nullptr);
    s.reset();
    EXPECT_TRUE(cache.prune());
  }
  EXPECT_TRUE(std::filesystem::exists(entry(used)));
  EXPECT_FALSE(std::filesystem::exists(entry(exact)));
  EXPECT_FALSE(std::filesystem::exists(entry(fresh)));
}

TEST_F(CacheTest, PruneWaitsForOpenStreams) {
  simple_cache_manager cache(data(), folder().string(), clock_.function());
  ASSERT_TRUE(add(cache, kMacA, "a"));
  clock_.now += 8 * 24h;
  auto stream = cache.find(kMacA);  // touched now, so only age moves it out later
  ASSERT_NE(stream, nullptr);
  clock_.now += 8 * 24h;
  {
    LogLines log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cache.prune());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_TRUE(log.has("Files from the cache are still in use, cannot prune."));
    EXPECT_TRUE(std::filesystem::exists(entry(kMacA)));
  }
  // Dropped on another thread, as the pipeline's download jobs drop theirs.
  std::thread([&] { stream.reset(); }).join();
  EXPECT_TRUE(cache.prune());
  EXPECT_FALSE(std::filesystem::exists(entry(kMacA)));
}

TEST_F(CacheTest, StreamsMayOutliveTheCache) {
  std::unique_ptr<std::istream> stream;
  {
    simple_cache_manager cache(data(), folder().string(), clock_.function());
    ASSERT_TRUE(add(cache, kMacA, "still readable"));
    stream = cache.find(kMacA);
  }
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(slurp(*stream), "still readable");
}

// An entry read as a delta's source is: seeks, reads of a few bytes and reads of megabytes straight
// into the caller's memory, each after the buffer holds part of what it asks for or none of it.
TEST_F(CacheTest, AnEntryStreamReadsEveryByteInPlaceWhateverTheSizesOfItsReads) {
  simple_cache_manager cache(data(), folder().string(), clock_.function());
  std::string bytes(3 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(add(cache, kMacA, bytes));
  auto stream = cache.find(kMacA);
  ASSERT_NE(stream, nullptr);
  struct read_case {
    std::int64_t seek;  // -1: go on from where the last read ended, from what the buffer holds
    std::size_t size;
    bool tell;  // asking the position empties the buffer, so only some rows ask
  };
  const read_case reads[] = {
      {0, 10, false},      {-1, 1 << 20, false},  // a large read after the buffer holds a part of it
      {-1, 100, true},     {5000, 65536, false},  // exactly the buffer's size
      {-1, 65535, false},  {-1, 200000, false},  {-1, 7, true}, {70000, 2 << 20, false}, {-1, 1, true},
      {123, 3 << 20, false},  // from the middle of a filled buffer to near the end
      {static_cast<std::int64_t>(bytes.size()) - 70000, 100000, false},  // past the end: what is there
      {1000, 10, false},  {-1, 70000, true},  // more than the buffer holds, by less than its size
  };
  std::uint64_t at = 0;
  for (const auto& r : reads) {
    if (r.seek >= 0) {
      stream->clear();
      stream->seekg(r.seek);
      at = static_cast<std::uint64_t>(r.seek);
    }
    std::string got(r.size, '\0');
    stream->read(got.data(), static_cast<std::streamsize>(got.size()));
    const std::size_t want = std::min<std::size_t>(r.size, bytes.size() - at);
    ASSERT_FALSE(stream->bad()) << r.seek << " " << r.size;
    ASSERT_EQ(static_cast<std::size_t>(stream->gcount()), want) << r.seek << " " << r.size;
    ASSERT_TRUE(got.compare(0, want, bytes, at, want) == 0) << r.seek << " " << r.size;
    at += want;
    if (r.tell) {
      ASSERT_EQ(static_cast<std::uint64_t>(stream->tellg()), at) << r.seek << " " << r.size;
    }
  }
  // A byte put back after a read that went past the buffer is the one read last, or none is.
  stream->clear();
  stream->seekg(0);
  std::string got(10 + (1 << 20), '\0');
  ASSERT_TRUE(stream->read(got.data(), 10));
  ASSERT_TRUE(stream->read(got.data() + 10, 1 << 20));
  if (stream->unget()) {
    EXPECT_EQ(stream->get(), static_cast<unsigned char>(bytes[got.size() - 1]));
  }
}

TEST_F(CacheTest, WindowsFormFolderUnderTheMachineRoot) {
  qorv::test::TempMachineRoot machine;
  simple_cache_manager cache(data("C:\\ProgramData\\Qorvshrd\\pipeline"), "C:\\ProgramData\\Qorvshrd\\pipeline\\cache");
  ASSERT_TRUE(add(cache, kMacA, "on drive c"));
  EXPECT_EQ(qorv::test::read_file(machine.drive_c("ProgramData/Qorvshrd/pipeline/cache/" + kMacA).string()),
            "on drive c");
  auto stream = cache.find(kMacA);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(slurp(*stream), "on drive c");
}

}  // namespace

namespace {

// What a write cut short by the process's end leaves: "<mac>.XXXXXX". It is never an entry, and
// it goes when the cache opens once nobody can still be writing it; a fresh one may belong to
// another process adding the same entry now, and stays.
TEST_F(CacheTest, LeftOverTemporariesAreNeverEntriesAndStaleOnesGoAtOpening) {
  std::filesystem::create_directories(folder());
  const auto at = [&](const std::string& name, std::chrono::minutes age) {
    qorv::test::write_file(entry(name).string(), "torn");
    std::error_code ec;
    qorv::filesystem::last_write_time(qorv::filesystem::path(entry(name).string()), clock_.now - age, ec);
    EXPECT_FALSE(ec) << name;
  };
  at(kMacA + ".Ab12Cd", 61min);      // stale
  at(kMacB + ".x9Y8z7", 59min);      // perhaps still being written
  at(kMacB + ".Zz00aa", 24h);        // stale (upper-case MAC letters)
  at("notes.txt.Ab12Cd", 24h);       // not ours
  at(kMacA + ".Ab12C", 24h);         // not a temporary's name
  at(kMacA + ".Ab-2Cd", 24h);
  at(kMacB, 24h * 3);                // an entry: only pruning removes entries
  simple_cache_manager cache(data(), folder().string(), clock_.function());
  EXPECT_FALSE(std::filesystem::exists(entry(kMacA + ".Ab12Cd")));
  EXPECT_FALSE(std::filesystem::exists(entry(kMacB + ".Zz00aa")));
  for (const auto& kept : {kMacB + ".x9Y8z7", std::string("notes.txt.Ab12Cd"), kMacA + ".Ab12C", kMacA + ".Ab-2Cd", kMacB})
    EXPECT_TRUE(std::filesystem::exists(entry(kept))) << kept;

  EXPECT_EQ(cache.find(kMacA), nullptr);
  EXPECT_EQ(cache.find(kMacB + ".x9Y8z7"), nullptr);
  EXPECT_FALSE(cache.remove(kMacB + ".x9Y8z7"));
  EXPECT_TRUE(add(cache, kMacA, "whole"));
  auto stream = cache.find(kMacA);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(slurp(*stream), "whole");
  EXPECT_TRUE(std::filesystem::exists(entry(kMacB + ".x9Y8z7")));
}

}  // namespace
