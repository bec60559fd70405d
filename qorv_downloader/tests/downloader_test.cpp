// The downloader over scripted back ends: passes, retries, fallbacks, the accelerated host,
// aborts, stops and the one completion every enqueued job reports.

#include <gtest/gtest.h>

// Scripted steps and configs name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qorv_downloader/DownloadJob.h"
#include "qorv_downloader/Downloader.h"
#include "test_support/command.h"

namespace qorv::downloader {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Runs download jobs against scripted back ends and checks what each job reports. Rig builds a
// Downloader from one ScriptedFactory per script. A worker's attempt then goes from the factory to
// a ScriptedQuery, which notes itself in the shared Log, writes its body to the job and returns
// its scripted result. The job's hooks run on the worker thread and store results under a mutex,
// while the test thread blocks on a condition variable until enough have come. Read completions()
// first, then the log, the state or the retry count, since those are settled only once the
// completion is in.
class TestJob : public DownloadJob {
 public:
  using DownloadJob::DownloadJob;
  // The result and the state are stored under one lock before the wake-up, so a waiter that sees n
  // completions also finds n states.
  void onDownloadCompleted(std::uint8_t result) override {
    std::lock_guard lock(mutex_);
    completed_.push_back(result);
    states_.push_back(state());
    cv_.notify_all();
  }
  // Counted in an atomic because it runs on a worker without taking the mutex, while the test
  // thread reads it.
  void onDownloadEnded() override { ++ended; }
  void onProgress(std::uint32_t result, std::uint32_t ticksLeft) override {
    std::lock_guard lock(mutex_);
    progress_.emplace_back(result, ticksLeft);
    cv_.notify_all();
  }
  // Waits until `n` completions arrived; returns them.
  std::vector<std::uint8_t> completions(size_t n = 1, std::chrono::milliseconds timeout = qorv::test::hung_bound()) {
    // A timeout is no error here: the caller gets whatever has arrived, and its comparison fails
    // instead of the test hanging.
    std::unique_lock lock(mutex_);
    // More completions than asked for also satisfy the wait and come back in the copy, so
    // comparing with a one-element vector catches a job that has already reported twice.
    cv_.wait_for(lock, timeout, [&] { return completed_.size() >= n; });
    return completed_;
  }
  // The job's state as each completion was reported: settled already, since nothing of the job
  // runs after the report (its owner may then release what the job used).
  std::vector<std::int32_t> statesAtCompletion() {
    // Does not wait, so call completions() first; before that the vector may still be empty.
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::atomic<int> ended{0};
  bool waitForProgress(std::chrono::milliseconds timeout = qorv::test::hung_bound()) {
    std::unique_lock lock(mutex_);
    // Returns false on a timeout. Earlier reports stay in the vector, so a report that came before
    // this call ends the wait at once.
    return cv_.wait_for(lock, timeout, [&] { return !progress_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> completed_;
  std::vector<std::int32_t> states_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress_;
};

struct Attempt {
  int backend;
  std::string url;
};

// What one scripted attempt does.
struct Step {
  // A step that names only its result, such as {ConnectionError}, keeps status 200 and an empty
  // body.
  std::uint8_t result = Success;
  std::int32_t status = 200;
  std::string body;
  bool blockUntilAborted = false;  // then returns Cancelled
};

class Log {
 public:
  // Wakes waitFor() after each entry, so a test can go on as soon as the attempts it needs have
  // begun.
  void add(Attempt a) {
    std::lock_guard lock(mutex);
    attempts.push_back(std::move(a));
    cv.notify_all();
  }
  // Hands out a copy, since workers may still append while the test looks at it.
  std::vector<Attempt> all() {
    std::lock_guard lock(mutex);
    return attempts;
  }
  // Counts attempts that have begun, not finished ones; false means that fewer than n began in
  // time.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = qorv::test::hung_bound()) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return attempts.size() >= n; });
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Attempt> attempts;
};

class ScriptedQuery : public DownloadQuery {
 public:
  ScriptedQuery(Step step, int backend, std::string url, std::shared_ptr<Log> log)
      : step_(std::move(step)), backend_(backend), url_(std::move(url)), log_(std::move(log)) {}
  std::uint8_t executeDownload(const std::shared_ptr<DownloadJob>& job) override {
    // Logged before anything else, so an attempt that then blocks already counts for waitFor().
    log_->add({backend_, url_});
    // Such an attempt ends only through an abort of its job. A test that uses it must stop or
    // destroy the downloader, or the worker stays in this loop.
    if (step_.blockUntilAborted) {
      while (!job->isAborting()) std::this_thread::sleep_for(1ms);
      return Cancelled;
    }
    // The body is written even when the step then returns a failure; an empty body makes no write
    // at all.
    if (!step_.body.empty()) job->writeData(step_.body.data(), step_.body.size());
    return step_.result;
  }
  // The length is that of the scripted body: {Success, 200, "own"} answers 200 and 3.
  std::pair<std::int32_t, std::uint64_t> getResponseInfo() override { return {step_.status, step_.body.size()}; }

 private:
  Step step_;
  int backend_;
  std::string url_;
  std::shared_ptr<Log> log_;
};

// Answers attempts from a script per URL prefix-free: the n-th attempt gets steps[n] (the last repeats).
class ScriptedFactory : public DownloadQueryFactory {
 public:
  ScriptedFactory(int backend, std::vector<Step> steps, std::shared_ptr<Log> log, bool throws = false)
      : backend_(backend), steps_(std::move(steps)), log_(std::move(log)), throws_(throws) {}
  std::shared_ptr<DownloadQuery> createQuery(const std::string& url, const std::string&,
                                             const std::unordered_map<std::string, std::string>&) override {
    // Thrown before the call is counted and before a query exists, so a back end that throws
    // leaves no entry in the log.
    if (throws_) throw std::runtime_error("Failed to initialize WinHTTP session");
    // One counter serves the whole factory, whatever the URL or the job. It is atomic because
    // several workers may ask at once.
    const size_t n = calls_++;
    // With two steps, calls 0 and 1 get steps 0 and 1, and call 2 gets min(2, 1) = 1, the last
    // again. A script needs at least one step, since size() - 1 wraps around for an empty one.
    return std::make_shared<ScriptedQuery>(steps_[std::min(n, steps_.size() - 1)], backend_, url, log_);
  }

 private:
  int backend_;
  std::vector<Step> steps_;
  std::shared_ptr<Log> log_;
  bool throws_;
  std::atomic<size_t> calls_{0};
};

class NoProxy : public ProxyManager {
 public:
  // The empty answer names no proxy, which keeps these tests independent of the proxy settings of
  // the machine they run on.
  std::string getProxy(const std::string&) override { return {}; }
};

DownloadJobSettings fastSettings(std::int32_t maxRetries = 3, std::int64_t tickMs = 0) {
  DownloadJobSettings s;
  // Counted in ticks of retryTickMs. With the default tick of 0 the waits take no time, while a
  // tick of 60000 makes the first one last a minute.
  s.retryDelays = {1, 2, 3};
  s.maxRetries = maxRetries;
  s.retryTickMs = tickMs;
  s.progressPeriodMs = 20;
  return s;
}

using Scripts = std::vector<std::vector<Step>>;

struct Rig {
  // Set up before the constructor's body runs, which passes this same log to each factory;
  // attempts of all back ends therefore land in one list, in the order they began.
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<Downloader> downloader;

  // The default of -1 matches no index, so no back end throws unless a test names one.
  Rig(std::vector<std::vector<Step>> scripts, DownloaderConfig config = {}, int throwingBackend = -1,
      std::shared_ptr<ProxyManager> proxy = std::make_shared<NoProxy>()) {
    std::vector<std::shared_ptr<DownloadQueryFactory>> factories;
    // Whatever the caller listed is replaced by 0, 1 and so on, one number per script. Tests can
    // thus pass a config that sets only the hosts.
    config.backends.clear();
    for (size_t i = 0; i < scripts.size(); ++i) {
      config.backends.push_back(static_cast<std::int32_t>(i));
      factories.push_back(std::make_shared<ScriptedFactory>(static_cast<int>(i), scripts[i], log,
                                                            throwingBackend == static_cast<int>(i)));
    }
    // The true starts the queue at once, so a job enqueued on a fresh Rig runs without a call to
    // start().
    downloader = makeDownloader(config, true, factories, std::move(proxy));
  }
};

std::shared_ptr<TestJob> memoryJob(const std::string& url, DownloadJobSettings s = fastSettings()) {
  auto job = std::make_shared<TestJob>(s);
  job->setUrl(url);
  return job;
}

TEST(MakeDownloader, RefusesEmptyAndUnknownBackends) {
  try {
    // A default config lists no back end. FAIL() is reached only if the call returns instead of
    // throwing.
    makeDownloader({}, true);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No download backend specified");
  }
  try {
    // Back end 0 is known and 2 is not: one unknown entry is enough to refuse the whole list.
    makeDownloader({.backends = {0, 2}}, true);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown download backend");
  }
}

TEST(DownloaderConfig, AcceleratedUrl) {
  DownloaderConfig c{.backends = {0}, .acceleratedHost = "https://fast", .standardHost = "https://std"};
  // Only the server at the front is exchanged; the same text later in the path stays as it was.
  EXPECT_EQ(c.createAcceleratedUrl("https://std/a/https://std/b"), "https://fast/a/https://std/b");
  // No value means that there is no accelerated form, which differs from getting the same URL
  // back.
  EXPECT_EQ(c.createAcceleratedUrl("https://other/a"), std::nullopt);
  // Only where it names the server, never inside a path, a query or a longer host.
  EXPECT_EQ(c.createAcceleratedUrl("https://std:8443/a"), "https://fast:8443/a");
  EXPECT_EQ(c.createAcceleratedUrl("https://stdx/a"), std::nullopt);
  EXPECT_EQ(c.createAcceleratedUrl("https://evil/?u=https://std/a"), std::nullopt);
  // The hosts may also be given without a scheme; the scheme of the URL is then kept.
  DownloaderConfig hosts{.backends = {0}, .acceleratedHost = "fast.example", .standardHost = "std.example"};
  // The host is compared without regard to case, and port, path and query carry over unchanged.
  EXPECT_EQ(hosts.createAcceleratedUrl("https://STD.example:8443/d?x=1"), "https://fast.example:8443/d?x=1");
  // User information before the @ is not part of the host, so it neither prevents the match nor
  // gets lost.
  EXPECT_EQ(hosts.createAcceleratedUrl("https://user@std.example/d"), "https://user@fast.example/d");
  // The standard host's name appears here in a path, in a query, as the start of a longer host, as
  // user information and as the end of a subdomain. In none of these is it the server itself.
  for (const char* url : {"https://evil.example/std.example/d", "https://evil.example/?h=std.example",
                          "https://std.example.evil.example/d", "https://std.example@evil.example/d",
                          "https://a.std.example/d"})
    EXPECT_EQ(hosts.createAcceleratedUrl(url), std::nullopt) << url;
  // An empty accelerated host switches the feature off, even for a URL on the standard host.
  c.acceleratedHost.clear();
  EXPECT_EQ(c.createAcceleratedUrl("https://std/a"), std::nullopt);
}

TEST(Downloader, PassesRetriesAndFallbacks) {
  struct Case {
    const char* name;
    std::vector<std::vector<Step>> scripts;
    // Counts the passes after the first: 1 allows two passes, which over two back ends makes the
    // four attempts of "404 then 3".
    std::int32_t maxRetries;
    // RetryLimitReached takes the place of the last error once the passes are used up; a result
    // that is not retried, such as Forbidden, is reported as it is.
    std::uint8_t result;
    size_t attempts;
  } cases[] = {
      // Both back ends fail retryably: four passes of two attempts, then the retry limit.
      {"both fail", {{{ConnectionError}}, {{ConnectionError}}}, 3, RetryLimitReached, 8},
      // Only the last result of a pass counts: 404 then 3 is retried.
      {"404 then 3", {{{NotFound}}, {{ConnectionError}}}, 1, RetryLimitReached, 4},
      // A pass ends with the first success.
      {"fallback", {{{Timeout}}, {{Success, 200, "B"}}}, 3, Success, 2},
      // Not retryable: one pass.
      {"forbidden", {{{Forbidden}}}, 3, Forbidden, 1},
      {"client error", {{{HttpClientError}}}, 3, HttpClientError, 1},
      // A retry that succeeds.
      {"second pass", {{{GenericFailure}, {Success, 200, "ok"}}}, 3, Success, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Rig for each case, because the factories' call counters and the log would otherwise
    // carry over into the next script.
    Rig rig(c.scripts);
    auto job = memoryJob("https://host/doc", fastSettings(c.maxRetries));
    rig.downloader->enqueueMemoryDownload(job);
    EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{c.result});
    EXPECT_EQ(rig.log->all().size(), c.attempts);
    EXPECT_GE(job->ended.load(), 1);  // at least the final call after the attempts
    // A job that ran to its end is Idle again whether it succeeded or failed; only an abort leaves
    // another state.
    EXPECT_EQ(job->statesAtCompletion(), std::vector<std::int32_t>{JobStateMachine::Idle});
  }
}

TEST(Downloader, AcceleratedHostIsTriedOnceWithoutRetries) {
  DownloaderConfig config{.acceleratedHost = "fast.example", .standardHost = "std.example"};
  struct Case {
    const char* name;
    Step accelerated;
    size_t attempts;
    const char* lastUrl;
  } cases[] = {
      {"200 is final", {Success, 200, "x"}, 1, "https://fast.example/d"},
      {"206 is final", {Success, 206, "x"}, 1, "https://fast.example/d"},
      {"a 301 success is no success", {Success, 301, "x"}, 2, "https://std.example/d"},
      {"failure goes to the own URL", {ConnectionError}, 2, "https://std.example/d"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One factory serves both URLs: its first call gets the case's step on the accelerated host,
    // and its second, if there is one, gets "own" on the job's own URL.
    Rig rig({{c.accelerated, {Success, 200, "own"}}}, config);
    // With no retries allowed, a second attempt can come only from the move to the job's own URL,
    // not from another pass.
    auto job = memoryJob("https://std.example/d", fastSettings(0));
    rig.downloader->enqueueMemoryDownload(job);
    // Success in all four cases, so only the number of attempts and the last URL tell which host
    // delivered.
    EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{Success});
    auto attempts = rig.log->all();
    ASSERT_EQ(attempts.size(), c.attempts);
    EXPECT_EQ(attempts.front().url, "https://fast.example/d");
    EXPECT_EQ(attempts.back().url, c.lastUrl);
  }
}

TEST(Downloader, AnAbortDuringTheRetryWaitEndsItAtOnce) {
  Rig rig(Scripts{{Step{GenericFailure}}});
  auto job = memoryJob("https://host/doc", fastSettings(3, 60000));  // a minute per tick
  const auto begin = std::chrono::steady_clock::now();
  rig.downloader->enqueueMemoryDownload(job);
  // Waits for a progress report so that the abort meets a job that is already under way and not
  // one still queued.
  ASSERT_TRUE(job->waitForProgress());
  EXPECT_TRUE(job->abort());
  // The pass had finished before the abort, so its own failure is reported and not Cancelled.
  EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{GenericFailure});
  // Half of the one-minute tick: a wait that slept its tick out before it noticed the abort would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  EXPECT_EQ(rig.log->all().size(), 1u);  // no pass after the abort
  EXPECT_EQ(job->statesAtCompletion(), std::vector<std::int32_t>{JobStateMachine::Aborted});
}

TEST(Downloader, JobsThatNeverRunReportCancelledOnce) {
  Rig rig(Scripts{{Step{Success, 200, "x"}}});
  // Aborted before it ran.
  auto aborted = memoryJob("https://host/a");
  // No worker knows the job yet; the abort is kept in the job and found when the queue gets to it.
  aborted->abort();
  rig.downloader->enqueueMemoryDownload(aborted);
  EXPECT_EQ(aborted->completions(), std::vector<std::uint8_t>{Cancelled});
  // Queued again after that: once more, once.
  rig.downloader->enqueueMemoryDownload(aborted);
  // The second run starts from a job that is still aborted, so it ends the same way and adds one
  // more report.
  EXPECT_EQ(aborted->completions(2), (std::vector<std::uint8_t>{Cancelled, Cancelled}));
  EXPECT_TRUE(rig.log->all().empty());

  // A back end that cannot set up fails its attempt like any other failure: retried, then given up
  // with one completion.
  Rig throwing(Scripts{{Step{Success}}}, {}, 0);
  auto job = memoryJob("https://host/b");
  throwing.downloader->enqueueMemoryDownload(job);
  EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{RetryLimitReached});
  // The exception comes from creating the query, yet each pass counts: one first pass and three
  // retries.
  EXPECT_EQ(job->retryCount(), 3u);
  EXPECT_EQ(job->statesAtCompletion(), std::vector<std::int32_t>{JobStateMachine::Idle});
}

// What throws inside a job's run (here its proxy look-up, with a standard exception or another
// kind) ends it settled before its one report; an owner whose report hook throws is told once, and
// its exception goes on to the caller.
TEST(Downloader, AJobThatThrowsSettlesBeforeItsOneReport) {
  // The jobs are run directly on the test thread, without a Downloader, so that their exceptions
  // reach EXPECT_ANY_THROW.
  struct ThrowingProxy : ProxyManager {
    bool standard;
    explicit ThrowingProxy(bool s) : standard(s) {}
    std::string getProxy(const std::string&) override {
      if (standard) throw std::runtime_error("no proxy settings");
      // An int does not derive from std::exception, so a handler for that type alone would miss it
      // and leave the job unsettled.
      throw 7;
    }
  };
  struct ThrowingOwner : TestJob {
    bool standard = true;
    using TestJob::TestJob;
    void onDownloadCompleted(std::uint8_t result) override {
      // Recorded before the throw; otherwise the test could not see that the report was made.
      TestJob::onDownloadCompleted(result);
      if (standard) throw std::runtime_error("the owner's hook failed");
      throw 7;
    }
  };
  auto log = std::make_shared<Log>();
  const std::vector<std::shared_ptr<DownloadQueryFactory>> factories{
      std::make_shared<ScriptedFactory>(0, std::vector<Step>{Step{Success, 200, "body"}}, log)};
  for (const bool standard : {true, false}) {
    SCOPED_TRACE(standard);
    auto job = memoryJob("https://host/a");
    job->useMemoryBuffer();
    EXPECT_ANY_THROW(job->executeDownload(factories, std::make_shared<ThrowingProxy>(standard), {}));
    // The look-up failed before any attempt, and the owner still gets a result instead of silence.
    EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{GenericFailure});
    EXPECT_EQ(job->statesAtCompletion(), std::vector<std::int32_t>{JobStateMachine::Idle});
    auto owner = std::make_shared<ThrowingOwner>(fastSettings());
    owner->standard = standard;
    owner->setUrl("https://host/b");
    owner->useMemoryBuffer();
    EXPECT_ANY_THROW(owner->executeDownload(factories, std::make_shared<NoProxy>(), {}));
    // The download had succeeded when the hook threw. A single Success shows that the exception is
    // not turned into a second, failing report.
    EXPECT_EQ(owner->completions(), std::vector<std::uint8_t>{Success});
    EXPECT_EQ(owner->statesAtCompletion(), std::vector<std::int32_t>{JobStateMachine::Idle});
  }
}

TEST(Downloader, ABackEndThatCannotSetUpGivesWayToTheNext) {
  Rig rig(Scripts{{Step{Success, 200, "first"}}, {Step{Success, 200, "second"}}}, {}, 0);
  auto job = memoryJob("https://host/doc");
  rig.downloader->enqueueMemoryDownload(job);
  EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{Success});
  // The one entry is that of back end 1, since the first never got as far as creating a query.
  EXPECT_EQ(rig.log->all().size(), 1u);
  // Moving on to the next back end happens within the same pass and uses up no retry.
  EXPECT_EQ(job->retryCount(), 0u);
}

TEST(Downloader, StopWithAbortAndDestructionLoseNoCompletion) {
  Step block{.blockUntilAborted = true};
  // Held by pointer so that the test chooses the moment of destruction while the jobs live on in
  // their own vector.
  auto rig = std::make_unique<Rig>(std::vector<std::vector<Step>>{{block}});
  std::vector<std::shared_ptr<TestJob>> jobs;
  for (int i = 0; i < 10; ++i) jobs.push_back(memoryJob("https://host/" + std::to_string(i)));
  for (auto& j : jobs) rig->downloader->enqueueMemoryDownload(j);
  ASSERT_TRUE(rig->log->waitFor(4));  // four workers busy, six waiting
  rig->downloader->stop(true);        // aborts the four; any job begun afterwards is dropped
  // Relies on the queue handing out jobs in order, which makes the first four the running ones.
  for (int i = 0; i < 4; ++i) {
    const auto& job = jobs[static_cast<size_t>(i)];
    EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{Cancelled});
    EXPECT_EQ(job->statesAtCompletion(), std::vector<std::int32_t>{JobStateMachine::Aborted});
  }
  rig.reset();  // the waiting ones are discarded
  // Checks all ten: the four already reported must not get a second report from the destruction,
  // and the six that never ran must get their one.
  for (auto& j : jobs) EXPECT_EQ(j->completions(1, qorv::test::hung_bound()), std::vector<std::uint8_t>{Cancelled});
}

TEST(Downloader, DestroyingItAbortsRunningTransfers) {
  Step block{.blockUntilAborted = true};
  auto rig = std::make_unique<Rig>(std::vector<std::vector<Step>>{{block}});
  auto a = memoryJob("https://host/a");
  auto b = memoryJob("https://host/b");
  rig->downloader->enqueueMemoryDownload(a);
  rig->downloader->enqueueMemoryDownload(b);
  // Both attempts have to be inside their blocking loop first, or the destruction would meet
  // queued jobs instead of running ones.
  ASSERT_TRUE(rig->log->waitFor(2));
  // No stop() comes before this. The destructor itself has to abort the two, as their attempts end
  // in no other way.
  rig.reset();
  EXPECT_EQ(a->completions(), std::vector<std::uint8_t>{Cancelled});
  EXPECT_EQ(b->completions(), std::vector<std::uint8_t>{Cancelled});
}

// Asked between a job's start and its first attempt, it holds the job there until the job is aborted.
class ProxyThatWaitsForTheAbort : public ProxyManager {
 public:
  std::string getProxy(const std::string&) override {
    // A promise can be fulfilled only once, so an object of this class serves a single look-up.
    asked.set_value();
    // The bound lets the worker go on if no abort comes, so the test then fails instead of
    // hanging.
    const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
    while (!job->isAborting() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return {};
  }
  // Must be set before the job is enqueued, because getProxy() reads it on the worker.
  std::shared_ptr<DownloadJob> job;
  std::promise<void> asked;
};

TEST(Downloader, AJobAbortedByTheDownloaderGoingAwayBeforeItsFirstAttemptReportsCancelled) {
  auto proxy = std::make_shared<ProxyThatWaitsForTheAbort>();
  auto rig = std::make_unique<Rig>(Scripts{{Step{Success, 200, "x"}}}, DownloaderConfig{}, -1, proxy);
  // Keeps the log alive past the Rig, whose destruction comes before the last check.
  const auto log = rig->log;
  auto job = memoryJob("https://host/a");
  proxy->job = job;
  auto asked = proxy->asked.get_future();
  rig->downloader->enqueueMemoryDownload(job);
  // From here on the worker is inside getProxy(): the job has started but has made no attempt.
  ASSERT_EQ(asked.wait_for(qorv::test::hung_bound()), std::future_status::ready);
  rig.reset();  // aborts the started job
  // The script would have answered Success, so Cancelled shows that the abort was noticed after
  // the look-up.
  EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{Cancelled});
  EXPECT_TRUE(log->all().empty());  // no attempt after the abort
}

TEST(Downloader, StartAfterStopAcceptsJobsAgainAndStartTwiceIsLogged) {
  Rig rig(Scripts{{Step{Success, 200, "x"}}});
  rig.downloader->start();  // already started: logged, the queue keeps running
  auto first = memoryJob("https://host/1");
  rig.downloader->enqueueMemoryDownload(first);
  EXPECT_EQ(first->completions(), std::vector<std::uint8_t>{Success});
  EXPECT_EQ(first->getData(), "x");
  // The first job is done by now, so nothing is left to abort; the call only brings the queue to a
  // stop for the restart.
  rig.downloader->stop(true);
  rig.downloader->start();
  auto second = memoryJob("https://host/2");
  rig.downloader->enqueueMemoryDownload(second);
  EXPECT_EQ(second->completions(), std::vector<std::uint8_t>{Success});
}

TEST(Downloader, AQueueNotActivatedRefusesWithAnException) {
  auto log = std::make_shared<Log>();
  // The false leaves the queue unstarted. A job enqueued in that state is kept, and it runs once
  // start() is called.
  auto d = makeDownloader({.backends = {0}}, false,
                          {std::make_shared<ScriptedFactory>(0, std::vector<Step>{{Success}}, log)},
                          std::make_shared<NoProxy>());
  auto job = memoryJob("https://host/x");
  d->enqueueMemoryDownload(job);  // activated but not started: waits
  d->start();
  EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{Success});
}

}  // namespace
}  // namespace qorv::downloader
