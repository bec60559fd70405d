// The depot group and the depot job: forms of a depot (plain, xz, differential), their fallbacks,
// processing, MAC checks, progress and order. Over a downloader that only records (the test
// completes jobs with prepared files) and, for whole roads, the real downloader and an HTTPS
// update server on 127.0.0.1.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "filesystem/data_folder.h"
#include "test_support/pipeline/download_test_support.h"
#include "pipeline/download/capsule_download_group.h"
#include "pipeline/download/depot_download_job.h"
#include "test_support/pipeline/services_test_support.h"
#include "signing_keys.h"
#include "test_support/command.h"
#include "test_support/https_test_server.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"
#include "test_support/update_site.h"

namespace {

using namespace qorv::pipeline;
using qorv::pipeline_test::FakeDepotSink;
using qorv::pipeline_test::LogLines;
using qorv::pipeline_test::RecordingDownloader;
using qorv::protocol::updates::Depot;
using qorv::protocol::updates::Depot_DownloadContext;
namespace dl = qorv::downloader;
namespace fs = std::filesystem;

// Files shared by the tests of this file: a 3 MiB depot, an older copy, its .xz and the delta.
struct DepotFiles {
  // Declared first and so destroyed last. The single object is static, which keeps the folder
  // until the test process ends.
  qorv::test::TempDir dir;
  fs::path depot, old_depot, xz, delta;
  std::string depot_bytes, old_bytes, mac, old_mac;

  DepotFiles() {
    // The fixed seed gives the same bytes on each run. Seven letters carry about 2.8 bits per
    // byte, so xz can shrink the content to well under half.
    std::mt19937_64 rng(5);
    // Compressible enough for xz to matter, random enough to be more than a few blocks.
    for (int i = 0; i < 3 * 1024 * 1024; ++i) depot_bytes += static_cast<char>('a' + (rng() % 7));
    old_bytes = depot_bytes;
    // 'Z' is outside the letters a to g, so each write really changes a byte: 768 places, 4099
    // bytes apart. The length stays the same, and the long equal stretches between keep the delta
    // small.
    for (size_t i = 0; i < old_bytes.size(); i += 4099) old_bytes[i] = 'Z';
    depot = dir.path() / "depot.capsule";
    old_depot = dir.path() / "old.capsule";
    qorv::test::write_file(depot.string(), depot_bytes);
    qorv::test::write_file(old_depot.string(), old_bytes);
    // This must be the name xz itself chooses, the input name plus ".xz"; -k makes it keep the
    // plain depot, which the xdelta3 call and the tests still need.
    xz = dir.path() / "depot.capsule.xz";
    delta = dir.path() / "depot.delta";
    // The fastest preset: each test process makes these files again, and the default preset takes
    // seconds over this content while any preset's output exercises the same decoder.
    if (qorv::test::run_command({"xz", "-1", "-k", "-f", depot.string()}).exit_code != 0 ||
        qorv::test::run_command({"xdelta3", "-e", "-f", "-s", old_depot.string(), depot.string(), delta.string()})
                .exit_code != 0)
      throw std::runtime_error("xz or xdelta3 failed");
    // A depot's MAC in these tests is the SHA-256 of its plain bytes, whichever form is
    // downloaded.
    mac = qorv::pipeline_test::sha256sum(depot);
    old_mac = qorv::pipeline_test::sha256sum(old_depot);
  }
};

DepotFiles& files() {
  // Built on the first call and shared afterwards. If the constructor throws, the object does not
  // count as built and the next call tries again.
  static DepotFiles f;
  return f;
}

// The depot temporaries of a data folder in `top`.
std::shared_ptr<const depot_temporaries> temporaries_in(const fs::path& top) {
  std::error_code ec;
  const auto data = (top / "data").string();
  auto temporaries = depot_temporaries::open(qorv::filesystem::open_data_folder(data, ec), data, ec);
  // Throws because the gtest ASSERT macros need a function returning void; an exception from SetUp
  // or a test body fails that test just the same.
  if (!temporaries) throw std::runtime_error("no depot temporaries: " + ec.message());
  return temporaries;
}

// Fixture that plays the downloader's part by hand. start() queues a depot with the group, the
// group gives its job to the recording downloader, job_at() fetches that job, and complete()
// supplies a file and a result code. What the job makes of it is then read from the fake sink.
class DepotJobTest : public ::testing::Test {
 protected:
  qorv::test::TempMachineRoot root;
  qorv::test::TempDir work;
  std::shared_ptr<FakeDepotSink> pipeline = std::make_shared<FakeDepotSink>();
  std::shared_ptr<RecordingDownloader> downloader = std::make_shared<RecordingDownloader>();
  // The group reads this through the lambda below, so time passes only when a test advances it. It
  // is declared before the group, as members are built in order of declaration.
  std::int64_t clock = 0;
  int copies = 0;
  // The group takes the downloader and the sink as they are at this moment. A test that replaces
  // either one must build a new group too, or the group goes on with the old ones.
  std::shared_ptr<capsule_download_group> group =
      std::make_shared<capsule_download_group>(downloader, pipeline, [this] { return clock; });

  Depot_DownloadContext context(const std::string& name = "core") {
    Depot_DownloadContext c;
    c.set_build_id("42");
    c.set_depot_name(name);
    // The address is never contacted, because the recording downloader makes no transfer. It
    // serves as the base to which the compact forms add ".xz" or ".delta-" and a MAC.
    c.set_url("https://127.0.0.1:9/depots/" + name);
    // MAC and size describe the unpacked depot for all three forms, not the bytes that are
    // transferred.
    c.set_mac(files().mac);
    c.set_size(files().depot_bytes.size());
    return c;
  }

  // The older depot as a patch needs it: a binary stream to copy from, and the MAC that becomes
  // part of the delta's URL.
  std::unique_ptr<patch_source> source(const std::string& mac = files().old_mac) {
    auto s = std::make_unique<patch_source>();
    s->stream = std::make_unique<std::ifstream>(files().old_depot, std::ios::binary);
    s->depot.set_mac(mac);
    return s;
  }

  std::shared_ptr<depot_download_job> job_at(size_t index) {
    // Jobs stay in the order in which they were handed over, so a fallback follows the job it
    // replaces. at() throws if no such job was started, and the cast gives null for a job of
    // another type.
    return std::dynamic_pointer_cast<depot_download_job>(downloader->taken().at(index).second);
  }

  void SetUp() override { pipeline->depot_folder = temporaries_in(work.path()); }

  // The downloader's end of a job: its file holds `content` (a copy), then the final result.
  void complete(const std::shared_ptr<depot_download_job>& job, const fs::path& content, std::uint8_t code) {
    // An empty path means that the transfer failed before leaving a file. Otherwise copy_file,
    // used without an overwrite option, requires that the job's target does not exist yet.
    if (!content.empty())
      fs::copy_file(content, qorv::winapi::to_linux_path(job->getFilePath()));
    // Checking, unpacking, hand-over and the start of a fallback all happen inside this call,
    // which is why the tests look at the results directly afterwards without waiting.
    job->onDownloadCompleted(code);
  }
  void complete_with_bytes(const std::shared_ptr<depot_download_job>& job, const std::string& bytes) {
    // The counter gives each prepared file its own name, so one test can complete several jobs
    // with different bytes.
    const auto file = work.path() / ("bytes-" + std::to_string(++copies));
    qorv::test::write_file(file.string(), bytes);
    complete(job, file, 200);
  }

  // Queues the depot "core" in one form and starts it: 0 is plain, 1 is xz, 2 is a delta against
  // the old depot. The first two numbers are also the group's compression types; a delta has a
  // call of its own.
  void start(int form) {
    // The state is set by hand, as the sink's owner would have done before asking for a download;
    // later expectations start from DOWNLOADING.
    pipeline->set_state("core", Depot::DOWNLOADING);
    if (form == 2)
      group->download_differential_depot_async(context(), source());
    else
      group->download_compressed_depot_async(context(), form);
    group->start_capsule_download();
  }
};

TEST_F(DepotJobTest, PlainDownloadIsCheckedAndHandedOver) {
  start(0);
  complete(job_at(0), files().depot, 200);
  EXPECT_EQ(pipeline->state_of("core"), Depot::VERIFYING);
  ASSERT_EQ(pipeline->downloaded.size(), 1u);
  EXPECT_EQ(pipeline->downloaded_bytes["core"], files().depot_bytes);
  // The text gives the depot and the numbers of its old and new state: 4 is DOWNLOADING and 5 is
  // VERIFYING.
  EXPECT_EQ(pipeline->transitions, std::vector<std::string>{"core:4>5"});
  EXPECT_TRUE(pipeline->errors.empty());
}

TEST_F(DepotJobTest, EveryFormIsCheckedAgainstItsMac) {
  // A plain download has no simpler form: the depot waits and the pipeline learns why.
  start(0);
  // The transfer itself reports success here, so only the check of the content can reject the
  // file.
  complete_with_bytes(job_at(0), "not the depot");
  EXPECT_TRUE(pipeline->downloaded.empty());
  EXPECT_EQ(pipeline->state_of("core"), Depot::REQUESTED);
  // The cache entry is dropped under the MAC that was expected, not under the one the received
  // bytes would have.
  EXPECT_EQ(pipeline->removed_from_cache, std::vector<std::string>{files().mac});
  ASSERT_EQ(pipeline->errors.size(), 1u);
  EXPECT_NE(pipeline->errors[0].message.find("SHA of depot does not match its MAC"), std::string::npos);
  EXPECT_EQ(pipeline->handler->error_events().size(), 1u) << "the MAC check reports to the handler";
}

// One row of the table below: which form fails with which code, and what must follow. An empty
// next_url_suffix means a fallback to the plain URL, which has no suffix, so "-" is needed to say
// that no second job may start.
struct FailureCase {
  int form;  // 0 plain, 1 xz, 2 differential
  std::uint8_t code;
  std::string next_url_suffix;  // "-" for no fallback
  Depot::State state;
  bool error;
};

TEST_F(DepotJobTest, FailedTransfersFallBackOrRevert) {
  const std::vector<FailureCase> cases = {
      // Transfer failures of a compact form try the next simpler one; the depot stays DOWNLOADING.
      {2, dl::Forbidden, ".xz", Depot::DOWNLOADING, false},
      {2, dl::NotFound, ".xz", Depot::DOWNLOADING, false},
      {2, dl::Timeout, ".xz", Depot::DOWNLOADING, false},
      {2, dl::RetryLimitReached, ".xz", Depot::DOWNLOADING, false},
      {2, dl::HttpClientError, ".xz", Depot::DOWNLOADING, false},
      {1, dl::NotFound, "", Depot::DOWNLOADING, false},
      {1, dl::ConnectionError, "", Depot::DOWNLOADING, false},
      {1, dl::Timeout, "", Depot::DOWNLOADING, false},
      {1, dl::ContentLengthMismatch, "", Depot::DOWNLOADING, false},
      {1, dl::CannotConnect, "", Depot::DOWNLOADING, false},
      // Disk and URL failures are no transfer problem: back to REQUESTED with the error.
      {2, dl::WriteError, "-", Depot::REQUESTED, true},
      {1, dl::WriteError, "-", Depot::REQUESTED, true},
      {1, dl::InvalidUrl, "-", Depot::REQUESTED, true},
      {2, dl::NotEnoughSpace, "-", Depot::REQUESTED, true},
      {1, dl::NotEnoughSpace, "-", Depot::REQUESTED, true},
      // A cancel is no error.
      {2, dl::Cancelled, "-", Depot::REQUESTED, false},
      {1, dl::Cancelled, "-", Depot::REQUESTED, false},
      {0, dl::Cancelled, "-", Depot::REQUESTED, false},
      {0, dl::RetryLimitReached, "-", Depot::REQUESTED, true},
      {0, dl::NotFound, "-", Depot::REQUESTED, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("form " + std::to_string(c.form) + " code " + std::to_string(c.code));
    // Sink, downloader and group are made anew for each row so that the counts start at zero. The
    // group comes last because it is built from the other two; the temporaries are opened again in
    // the same data folder.
    pipeline = std::make_shared<FakeDepotSink>();
    pipeline->depot_folder = temporaries_in(work.path());
    downloader = std::make_shared<RecordingDownloader>();
    group = std::make_shared<capsule_download_group>(downloader, pipeline, [this] { return clock; });
    start(c.form);
    // No file is supplied, so the outcome rests on the code alone.
    complete(job_at(0), {}, c.code);
    const auto taken = downloader->taken();
    if (c.next_url_suffix == "-") {
      EXPECT_EQ(taken.size(), 1u);
    } else {
      ASSERT_EQ(taken.size(), 2u);
      // For form 2 with Timeout the second job asks for the depot's URL plus ".xz"; for form 1
      // with NotFound it asks for the bare URL.
      EXPECT_EQ(taken[1].second->getUrl(), context().url() + c.next_url_suffix);
    }
    EXPECT_EQ(pipeline->state_of("core"), c.state);
    // Fatal on a mismatch, because the next check reads the first element.
    ASSERT_EQ(pipeline->errors.size(), c.error ? 1u : 0u);
    if (c.error) {
      EXPECT_EQ(pipeline->errors[0].code, c.code);
    }
  }
}

TEST_F(DepotJobTest, WithoutAPrivateFolderNoDepotIsFetched) {
  // Without a folder for temporaries a job has nowhere to write. The request must end before the
  // downloader sees it, as a write error, and no simpler form is tried since that would need the
  // folder as well.
  pipeline->depot_folder = nullptr;
  for (int form : {0, 1, 2}) {
    SCOPED_TRACE(form);
    // The three rounds share one sink, so the error of the previous form has to go before the next
    // is counted.
    pipeline->errors.clear();
    start(form);
    EXPECT_TRUE(downloader->taken().empty());
    EXPECT_EQ(pipeline->state_of("core"), Depot::REQUESTED);
    ASSERT_EQ(pipeline->errors.size(), 1u);
    EXPECT_EQ(pipeline->errors[0].code, dl::WriteError);
  }
}

TEST_F(DepotJobTest, PlainFailureTextsFollowTheirCodes) {
  // The codes are written as numbers on purpose: a renumbered code would still compile but would
  // get another text. Codes 8 and 9 share one text.
  EXPECT_EQ(depot_download_job::failure_text(7), "Failed to download data after the maximum number of retries");
  EXPECT_EQ(depot_download_job::failure_text(15), "Remote file is larger than expected");
  EXPECT_EQ(depot_download_job::failure_text(8), "Remote server reported file not found");
  EXPECT_EQ(depot_download_job::failure_text(9), "Remote server reported file not found");
  EXPECT_EQ(depot_download_job::failure_text(5), "Failed to write data to disk");
  EXPECT_EQ(depot_download_job::failure_text(18), "Not enough free disk space for the depot");
  start(0);
  complete(job_at(0), {}, dl::RetryLimitReached);
  ASSERT_EQ(pipeline->errors.size(), 1u);
  EXPECT_EQ(pipeline->errors[0].code, 7);
  EXPECT_EQ(pipeline->errors[0].message, "Failed to download data after the maximum number of retries");
}

TEST_F(DepotJobTest, EveryFailureCodeHasAText) {
  // Covers the whole range of the 8-bit code, including values without a name. The counter is an
  // int because an 8-bit one would wrap around and never reach 256.
  for (int code = 0; code < 256; ++code) {
    if (code == dl::Success) continue;
    EXPECT_FALSE(depot_download_job::failure_text(static_cast<std::uint8_t>(code)).empty()) << code;
  }
}

TEST_F(DepotJobTest, XzDownloadIsDecompressedWithProgressInLargeSteps) {
  start(1);
  EXPECT_EQ(job_at(0)->getUrl(), context().url() + ".xz");
  complete(job_at(0), files().xz, 200);
  ASSERT_EQ(pipeline->downloaded.size(), 1u);
  EXPECT_EQ(pipeline->downloaded_bytes["core"], files().depot_bytes);
  EXPECT_EQ(pipeline->unpacking_calls, 1);
  std::uint64_t last = 0;
  int uncompress_reports = 0;
  for (const auto& p : pipeline->progress) {
    // The sink records progress of several types in one list; only the unpacking reports are
    // measured here.
    if (p.type != depot_sink::progress_uncompress)
      continue;
    ++uncompress_reports;
    // Each report must lie more than one full step beyond the previous one, the first counted from
    // zero. Small advances are thus swallowed, and the last report need not equal the total.
    EXPECT_GT(p.done, last + depot_download_job::progress_step);
    EXPECT_EQ(p.rate, 0.0f);
    EXPECT_EQ(p.total, files().depot_bytes.size());
    last = p.done;
  }
  // At least one report must come, and 3 MiB may produce three at most, so a report per decoded
  // block would fail here.
  EXPECT_GE(uncompress_reports, 1);
  EXPECT_LE(uncompress_reports, 3);
  EXPECT_EQ(group->uncompressing_count(), 0u);
}

TEST_F(DepotJobTest, CorruptXzFallsBackToPlainAndTheDepotMovesAgain) {
  start(1);
  // The start of the plain depot, letters only, lacks the header of an .xz file, so the decoder
  // must refuse it although the transfer succeeded.
  auto corrupt = files().depot_bytes.substr(0, 1000);
  complete_with_bytes(job_at(0), corrupt);
  EXPECT_TRUE(pipeline->downloaded.empty());
  EXPECT_EQ(pipeline->removed_from_cache, std::vector<std::string>{files().mac});
  EXPECT_TRUE(pipeline->errors.empty()) << "a processing failure is no error yet";
  ASSERT_EQ(downloader->taken().size(), 2u);
  EXPECT_EQ(job_at(1)->getUrl(), context().url());
  EXPECT_EQ(pipeline->state_of("core"), Depot::DOWNLOADING);
  complete(job_at(1), files().depot, 200);
  ASSERT_EQ(pipeline->downloaded.size(), 1u);
  EXPECT_EQ(pipeline->downloaded_bytes["core"], files().depot_bytes);
  // The whole road in state numbers: 4>5 for checking the xz file, 5>3 back to REQUESTED after the
  // failure, 3>4 when the plain job starts, and 4>5 for checking its file.
  EXPECT_EQ(pipeline->transitions, (std::vector<std::string>{"core:4>5", "core:5>3", "core:3>4", "core:4>5"}));
}

TEST_F(DepotJobTest, DecompressedDepotWithWrongMacFallsBackToPlain) {
  // The steps of start() are repeated here because that helper offers no way to change the MAC.
  pipeline->set_state("core", Depot::DOWNLOADING);
  auto c = context();
  // Has the length of a SHA-256 in hex but is not this depot's. The .xz below is intact, so
  // unpacking succeeds and only the later comparison can fail.
  c.set_mac(std::string(64, 'a'));
  group->download_compressed_depot_async(c, 1);
  group->start_capsule_download();
  complete(job_at(0), files().xz, 200);
  EXPECT_TRUE(pipeline->downloaded.empty());
  EXPECT_EQ(pipeline->removed_from_cache, std::vector<std::string>{std::string(64, 'a')});
  ASSERT_EQ(downloader->taken().size(), 2u);
  EXPECT_EQ(job_at(1)->compression(), 0);
}

TEST_F(DepotJobTest, DeltaIsAppliedToTheCachedDepot) {
  start(2);
  // The URL names the old depot by its MAC, so the delta that arrives is the one made against
  // exactly the depot being patched.
  EXPECT_EQ(job_at(0)->getUrl(), context().url() + ".delta-" + files().old_mac);
  std::uint64_t done = 0, total = 0;
  job_at(0)->getProgress(done, total);
  EXPECT_EQ(total, files().depot_bytes.size()) << "the expected size is the full depot's";
  complete(job_at(0), files().delta, 200);
  ASSERT_EQ(pipeline->downloaded.size(), 1u);
  EXPECT_EQ(pipeline->downloaded_bytes["core"], files().depot_bytes);
}

TEST_F(DepotJobTest, FailingPatchFallsBackToXz) {
  start(2);
  // Bytes that arrive in full but cannot be applied lead to the xz form next, not straight to the
  // plain one, just as a failed transfer of the delta does.
  complete_with_bytes(job_at(0), "garbage that is no delta");
  ASSERT_EQ(downloader->taken().size(), 2u);
  EXPECT_EQ(job_at(1)->getUrl(), context().url() + ".xz");
  complete(job_at(1), files().xz, 200);
  ASSERT_EQ(pipeline->downloaded.size(), 1u);
  EXPECT_EQ(pipeline->downloaded_bytes["core"], files().depot_bytes);
}

TEST_F(DepotJobTest, ProcessedFilesGoWithTheirJobs) {
  start(1);
  complete(job_at(0), files().xz, 200);
  const auto processed = pipeline->downloaded_files.at(0).display_path();
  const fs::path linux_path = qorv::winapi::to_linux_path(processed);
  EXPECT_TRUE(fs::exists(linux_path));
  // Drops the recording downloader's hold on the job. The unpacked file must vanish with it, even
  // though the sink still has its entry for that file, so whoever uses the file has to do so while
  // the job lives.
  downloader->jobs.clear();
  EXPECT_FALSE(fs::exists(linux_path));
}

TEST_F(DepotJobTest, AnotherUserReachesNoFileOfTheDepot) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  files();  // made before the temporary folder is watched
  // The process's temporary folder is one anyone writes in: nothing of the depot goes there.
  const fs::path tmp = work.path() / "tmp";
  fs::create_directory(tmp);
  // World-writable with the sticky bit, the usual mode of a shared temporary folder: anyone may
  // create names in it, but not remove those of others.
  fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string kept_tmpdir = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  const fs::path outside = work.path() / "outside";
  // A marker: if anything wrote through a link planted by the other user, this content would
  // change.
  qorv::test::write_file(outside.string(), "kept");
  for (int form : {1, 2}) {
    SCOPED_TRACE(form);
    pipeline->downloaded.clear();
    start(form);
    // Both rounds use one downloader, so the newest job is the last one: index 0 for the xz round,
    // index 1 for the delta round.
    const auto job = job_at(downloader->taken().size() - 1);
    // The download's name is known before a byte arrives; the user tries it and the names a
    // decoder could derive from it.
    const fs::path target = qorv::winapi::to_linux_path(job->getFilePath());
    qorv::test::let_second_user_reach(work.path(), target.parent_path());
    qorv::test::let_second_user_reach(work.path(), tmp);
    // Tries two links and a FIFO at names built from the download's own and returns how many could
    // be created. The folder has to refuse all three.
    const int planted = qorv::test::run_as_second_user([&] {
      int count = 0;
      for (const std::string suffix : {"", ".decompressed"})
        count += symlink(outside.c_str(), (target.string() + suffix).c_str()) == 0;
      count += mkfifo((target.string() + ".part").c_str(), 0666) == 0;
      return count;
    });
    EXPECT_EQ(planted, 0);
    // The downloader's writes, as its back ends make them.
    const std::string body = qorv::test::read_file((form == 1 ? files().xz : files().delta).string());
    // Here the job writes its own file instead of receiving a copy through complete(), so its way
    // of creating the target is tested too. The count is cleared first, then the body goes in as
    // one piece, and the return value must be its full length.
    job->resetDataWritten();
    EXPECT_EQ(job->writeData(body.data(), body.size()), body.size());
    job->onDownloadCompleted(200);
    EXPECT_EQ(pipeline->downloaded.size(), 1u);
    EXPECT_EQ(pipeline->downloaded_bytes["core"], files().depot_bytes);
  }
  if (old_tmpdir) setenv("TMPDIR", kept_tmpdir.c_str(), 1);
  else unsetenv("TMPDIR");
  EXPECT_EQ(qorv::test::read_file(outside.string()), "kept");
  for (const auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << "left in the temporary folder: " << e.path();
  // Files go with their jobs, so the jobs are released before the folder is expected to be empty.
  downloader->jobs.clear();
  EXPECT_TRUE(fs::is_empty(work.path() / "data" / depot_temporaries::folder_name));
}

TEST_F(DepotJobTest, GonePipelineOnlyLogs) {
  LogLines log;
  start(0);
  auto job = job_at(0);
  // Shows that the fixture held the last owning pointer: were the group or the job to keep the
  // sink alive, it would not expire after the reset.
  std::weak_ptr<FakeDepotSink> weak = pipeline;
  pipeline.reset();
  // The file is complete and correct, so the missing sink is the only thing that keeps the depot
  // from being handed over.
  complete(job, files().depot, 200);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(log.has("onComplete: no pipeline"));
}

TEST_F(DepotJobTest, LargestDepotsStartFirst) {
  // Queued as a, b, c with sizes 10, 300 and 20, and expected to start as b, c, a. The order comes
  // from the sizes alone, as neither names nor order of request would give it.
  for (auto [name, size] : std::vector<std::pair<std::string, int>>{{"a", 10}, {"b", 300}, {"c", 20}}) {
    auto c = context(name);
    c.set_size(size);
    group->download_compressed_depot_async(c, 1);
  }
  EXPECT_EQ(group->count_depot_jobs(), 3);
  group->start_capsule_download();
  std::vector<std::string> order;
  for (size_t i = 0; i < 3; ++i) order.push_back(job_at(i)->get_download_context().depot_name());
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(group->count_running_depot_jobs(), 3);
}

TEST_F(DepotJobTest, RequestsOfTheGroup) {
  LogLines log;
  group->start_capsule_download();
  EXPECT_TRUE(log.has("Starting download of 0 jobs"));
  EXPECT_TRUE(downloader->taken().empty());
  group->download_compressed_depot_async(context(), 0);
  // Type 2 is not a compression type, although start() uses that number for a delta. It is logged
  // and thrown, and the count below shows that the refused request was not queued.
  EXPECT_THROW(group->download_compressed_depot_async(context(), 2), std::runtime_error);
  EXPECT_TRUE(log.has("Invalid compression type : 2"));
  EXPECT_EQ(group->count_depot_jobs(), 1);
  std::weak_ptr<FakeDepotSink> weak = pipeline;
  // From here on the sink is gone. Both kinds of request must then return without throwing and
  // without adding to the one job already queued.
  pipeline.reset();
  group->download_compressed_depot_async(context(), 1);
  group->download_differential_depot_async(context(), source());
  EXPECT_EQ(group->count_depot_jobs(), 1) << "nothing is queued for a gone pipeline";
}

TEST_F(DepotJobTest, ProgressIsReportedAboutOnceASecondWithASmoothedRate) {
  auto c = context();
  c.set_size(1000);
  group->download_compressed_depot_async(c, 0);
  group->start_capsule_download();
  auto job = job_at(0);
  // The clock counts units of 100 ns, so 4000000 of them are 0.4 s.
  constexpr std::int64_t k400ms = 4000000;
  for (int tick = 1; tick <= 6; ++tick) {
    clock += k400ms;
    job->updateProgress(100 * tick, 1000);
    job->onDownloadEnded();
  }
  // With 0.4 s per tick, 0.8 s at tick 2 is too early for a report and 1.2 s at tick 3 is enough.
  // The next comes 1.2 s later at tick 6.
  ASSERT_EQ(pipeline->progress.size(), 2u) << "ticks 3 and 6";
  EXPECT_EQ(pipeline->progress[0].done, 300u);
  // 300 of 1000 bytes at the third tick.
  EXPECT_FLOAT_EQ(pipeline->progress[0].percent, 30.0f);
  EXPECT_EQ(pipeline->progress[1].done, 600u);
  // Each tick: 100 bytes in 0.4 s is 250 B/s, averaged with the previous rate.
  EXPECT_NEAR(pipeline->progress[1].rate, 250.0f, 10.0f);
}

TEST_F(DepotJobTest, UnknownTotalGivesZeroPercentAndNothingDoneIsNotReported) {
  // A total of zero must give 0 percent and not a division by zero, whether or not bytes have
  // arrived.
  EXPECT_EQ(capsule_download_group::percent_of(500, 0), 0.0f);
  EXPECT_EQ(capsule_download_group::percent_of(0, 0), 0.0f);
  auto c = context();
  c.set_size(0);
  group->download_compressed_depot_async(c, 0);
  group->start_capsule_download();
  auto job = job_at(0);
  // Two seconds pass, more than the interval between reports, so the missing report can only be
  // due to no bytes being done.
  clock += 20000000;
  job->onDownloadEnded();
  EXPECT_TRUE(pipeline->progress.empty()) << "done 0 is never reported";
  clock += 20000000;
  // Bytes arrive while the total stays unknown: now a report is made, with its percentage held at
  // zero.
  job->updateProgress(500, 0);
  job->onDownloadEnded();
  ASSERT_EQ(pipeline->progress.size(), 1u);
  EXPECT_EQ(pipeline->progress[0].percent, 0.0f);
}

TEST_F(DepotJobTest, RetryCountdownReachesThePipeline) {
  start(0);
  job_at(0)->onProgress(3, 5);
  job_at(0)->onProgress(0, 0);
  // Both pairs arrive unchanged and in order, and the closing pair of zeros is passed on rather
  // than dropped.
  EXPECT_EQ(pipeline->countdowns, (std::vector<std::pair<std::int32_t, std::uint32_t>>{{3, 5}, {0, 0}}));
}

// Whole roads over the real downloader and the update server.
class DepotRoadTest : public ::testing::Test {
 protected:
  // In this fixture the transfers are real and finish on their own time, so tests wait on the sink
  // for a condition and read its data through read() instead of looking right after the start.
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  qorv::test::TempDir work;
  std::shared_ptr<FakeDepotSink> pipeline = std::make_shared<FakeDepotSink>();
  std::shared_ptr<dl::Downloader> downloader = dl::makeDownloader({.backends = {dl::Curl}}, true);
  // No clock is passed, so the group uses its default one.
  std::shared_ptr<capsule_download_group> group = std::make_shared<capsule_download_group>(downloader, pipeline);
  nlohmann::json site;

  void SetUp() override {
    // The server's certificate has to be trusted before the first request is made, or each HTTPS
    // transfer would fail.
    server.trust_in(root.path());
    pipeline->depot_folder = temporaries_in(work.path());
  }

  void make_site(const nlohmann::json& depots, const nlohmann::json& routes = nlohmann::json::object()) {
    // Builds the depots in the server's folder and keeps the description that comes back.
    // context(), source() and capsule_bytes() look depots up in it, so a test has to call
    // make_site() first.
    site = qorv::test::make_update_site(
        {{"out", (server.folder() / "site").string()}, {"depots", depots}, {"routes", routes}});
    server.set_routes(site["routes"]);
  }

  Depot_DownloadContext context(const std::string& name) {
    Depot_DownloadContext c;
    c.set_build_id("42");
    c.set_depot_name(name);
    c.set_url(server.url("/depots/" + name));
    c.set_mac(site["depots"][name]["mac"]);
    c.set_size(site["depots"][name]["size"]);
    return c;
  }

  std::unique_ptr<patch_source> source(const std::string& name) {
    auto s = std::make_unique<patch_source>();
    // Old path and old MAC belong to depots built with an older version; ask only for depots made
    // with with_old set.
    s->stream = std::make_unique<std::ifstream>(site["depots"][name]["old_path"].get<std::string>(), std::ios::binary);
    s->depot.set_mac(site["depots"][name]["old_mac"].get<std::string>());
    return s;
  }

  static nlohmann::json depot(const std::string& name, int bytes, bool with_old) {
    std::string hex;
    // Each byte is written as two hex digits, a 6 and a digit that steps by 7 modulo 16: 60, 67,
    // 6e, 65, 6c and so on. Since 7 and 16 share no factor, all sixteen digits occur before the
    // row repeats.
    for (int i = 0; i < bytes; ++i) hex += "6" + std::string(1, "0123456789abcdef"[(i * 7) % 16]);
    nlohmann::json d = {{"name", name}, {"files", {{{"name", name + ".txt"}, {"data_hex", hex}}}}};
    // The older version holds the first half of the content. The hex text has two characters per
    // byte, so its half has as many characters as there are bytes; that number must be even, or
    // the cut would split a byte. For 20000 bytes the old file has 10000.
    if (with_old)
      d["old_files"] = {{{"name", name + ".txt"}, {"data_hex", hex.substr(0, hex.size() / 2)}}};
    return d;
  }

  std::string capsule_bytes(const std::string& name) {
    return qorv::test::read_file(site["depots"][name]["path"].get<std::string>());
  }
};

TEST_F(DepotRoadTest, DeltaMissingThenXzMissingThenPlain) {
  make_site(nlohmann::json::array({depot("core", 20000, true)}),
            {{"/depots/core.xz", {{"status", 404}}}});
  // The delta's route contains the old depot's MAC, which is known only once the site is built.
  // Its 404 is therefore added afterwards to a copy of the routes, which is then set as a whole so
  // that the others stay in place.
  const std::string delta_route = "/depots/core.delta-" + site["depots"]["core"]["old_mac"].get<std::string>();
  auto routes = site["routes"];
  routes[delta_route] = {{"status", 404}};
  server.set_routes(routes);
  pipeline->set_state("core", Depot::DOWNLOADING);
  group->download_differential_depot_async(context("core"), source("core"));
  group->start_capsule_download();
  // An error also ends the wait, so a broken road fails at the next check instead of running into
  // the time limit.
  ASSERT_TRUE(pipeline->wait_for([&] { return !pipeline->downloaded.empty() || !pipeline->errors.empty(); }));
  EXPECT_EQ(pipeline->read<std::string>([&] { return pipeline->downloaded_bytes["core"]; }), capsule_bytes("core"));
  // One request for each form: a 404 leads directly to the next simpler form and is not tried
  // again.
  EXPECT_EQ(server.requests(delta_route).size(), 1u);
  EXPECT_EQ(server.requests("/depots/core.xz").size(), 1u);
  EXPECT_EQ(server.requests("/depots/core").size(), 1u);
}

TEST_F(DepotRoadTest, EveryFormArrivesAsTheCapsuleUnderManyJobsAtOnce) {
  nlohmann::json depots = nlohmann::json::array();
  // Sizes run from 3000 to 35000 bytes. The remainder of i by 3 is the form: d0, d3, d6 plain, d1,
  // d4, d7 as xz, and d2, d5, d8 as deltas, the only ones that need an older version.
  for (int i = 0; i < 9; ++i) depots.push_back(depot("d" + std::to_string(i), 3000 + 4000 * i, i % 3 == 2));
  make_site(depots);
  for (int i = 0; i < 9; ++i) {
    const auto name = "d" + std::to_string(i);
    pipeline->set_state(name, Depot::DOWNLOADING);
    if (i % 3 == 2)
      group->download_differential_depot_async(context(name), source(name));
    else
      group->download_compressed_depot_async(context(name), i % 3);
  }
  group->start_capsule_download();
  ASSERT_TRUE(pipeline->wait_for([&] { return pipeline->downloaded.size() == 9 || !pipeline->errors.empty(); }));
  for (int i = 0; i < 9; ++i) {
    const auto name = "d" + std::to_string(i);
    EXPECT_EQ(pipeline->read<std::string>([&] { return pipeline->downloaded_bytes[name]; }), capsule_bytes(name)) << name;
  }
  // A fallback would also have delivered the right bytes, so the absence of a plain request is
  // what shows that the delta was used.
  EXPECT_EQ(server.requests("/depots/d2").size(), 0u) << "the delta sufficed";
}

TEST_F(DepotRoadTest, CancelMidDownloadIsNoError) {
  // The server sends 1000 bytes every 50 ms, about 20000 a second, which is slow enough for a
  // progress report to come before the end.
  make_site(nlohmann::json::array({depot("slow", 200000, false)}),
            {{"/depots/slow", {{"trickle", {{"bytes", 1000}, {"interval_ms", 50}}}}}});
  pipeline->set_state("slow", Depot::DOWNLOADING);
  group->download_compressed_depot_async(context("slow"), 0);
  group->start_capsule_download();
  // Cancelling earlier could hit a job that has not yet received anything; a first report proves
  // that bytes are flowing.
  ASSERT_TRUE(pipeline->wait_for([&] { return !pipeline->progress.empty(); })) << "the transfer is under way";
  group->cancel();
  // The job learns of the cancel in its own time, so the return to REQUESTED is waited for. Only
  // after it do the missing error and the missing hand-over mean anything.
  ASSERT_TRUE(pipeline->wait_for([&] { return pipeline->states["slow"] == Depot::REQUESTED; }));
  EXPECT_TRUE(pipeline->read<bool>([&] { return pipeline->errors.empty() && pipeline->downloaded.empty(); }));
  EXPECT_EQ(group->running_count(), 0u);
}

}  // namespace
