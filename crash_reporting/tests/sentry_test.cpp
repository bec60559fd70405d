/*
 * Drives the crash reporter from its calls down to the envelope files it leaves on disk, and
 * checks what those files hold. The fixture captures log lines in a ring buffer and points the
 * reporter at a temporary folder; a test builds a reporter, reports something, then reads the
 * folder back through a separate Python parser, so a mistake in the writer cannot hide behind the
 * same mistake in a reader. Reporter, kit, feature flags and default logger are process-wide, so
 * they are set up and torn down around each fixture test. The anonymizing tests need none of this
 * and call a static function on plain strings. The last tests cover hostile folders and event ids
 * that cannot serve as file names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash_reporting/report.h"
#include "crash_reporting/sentry.h"
#include "crash_reporting/sentry_kit.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/other_user.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"
#include "feature_flags/features.h"

namespace qorv::crash_reporting {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

// Reads every envelope of a folder with the system Python, independently of our writer: a JSON
// header line, then items of a JSON header line carrying "type" and "length", that many payload
// bytes and a line feed. Prints one JSON document: a list of envelopes, each with its header and
// its items (type and parsed payload).
const char* const kEnvelopeReader = R"PY(
import json, os, sys
out = []
folder = sys.argv[1]
for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
    data = open(os.path.join(folder, name), 'rb').read()
    end = data.index(b'\n')
    header = json.loads(data[:end])
    pos = end + 1
    items = []
    while pos < len(data):
        end = data.index(b'\n', pos)
        item = json.loads(data[pos:end])
        start = end + 1
        payload = data[start:start + item['length']]
        assert len(payload) == item['length'], 'short payload'
        assert data[start + item['length']:start + item['length'] + 1] == b'\n', 'no line feed after payload'
        items.append({'type': item['type'], 'payload': json.loads(payload)})
        pos = start + item['length'] + 1
    out.append({'file': name, 'header': header, 'items': items})
print(json.dumps(out))
)PY";

// Shared ground for tests that need a live reporter. The usual path is Config, Make, some reports,
// then Events, Sessions or Logged to see what came out.
class SentryTest : public ::testing::Test {
 protected:
  // The capturing logger becomes the default before a reporter exists, so messages from its
  // creation onwards land in the ring. Trace level keeps the logger from filtering out the
  // low-level lines that tests look for.
  void SetUp() override {
    ring_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    auto logger = std::make_shared<spdlog::logger>("capture", ring_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    qorv::util::feature_flags::features::create();
  }
  // Takes down the reporter first, then the kit under it, then the flags, and the logger last so
  // the earlier steps can still log. These calls also run after tests that never made a reporter
  // or have already closed the kit, so they must tolerate having nothing to do.
  void TearDown() override {
    sentry::destroy();
    sentry_close();
    qorv::util::feature_flags::features::destroy();
    spdlog::shutdown();
  }

  // The two bounds limit the random sampling roll. Passing the same number for both removes the
  // chance: Config(0, 0) gives a roll of 0, at which an error event is sent.
  sentry_config Config(double lower, double upper, bool opted_in = true) {
    sentry_config config;
    config.database_path = (dir_.path() / "reports").string();
    // The .invalid domain is reserved and never resolves, so the address cannot reach a real host.
    config.dsn = "https://public@reports.invalid/42";
    config.release = "ambitplus@1.2.3";
    config.opted_in = opted_in;
    config.distribution_lower = lower;
    config.distribution_upper = upper;
    return config;
  }
  // Replaces the process-wide reporter and returns a reference into it, valid until
  // sentry::destroy(). With initialise false the reporter stays in its queueing state until the
  // test calls initialise() itself.
  sentry::impl& Make(const sentry_config& config, bool initialise = true) {
    sentry::create(config);
    if (initialise) sentry::instance()->get_impl().initialise();
    return sentry::instance()->get_impl();
  }

  // Reads the folder afresh at each call, so a test can look before and after a step. A folder
  // that does not exist yet gives an empty list rather than an error, which lets the tests for
  // "nothing sent" use the same path.
  json Envelopes() {
    const auto result = qorv::test::run_command(
        {qorv::build::system_python, "-c", kEnvelopeReader, (dir_.path() / "reports" / "envelopes").string()});
    // This expectation records a failed reader but does not stop; if the output is then not JSON,
    // the parse throws and the test fails there.
    EXPECT_EQ(result.exit_code, 0) << result.out;
    return json::parse(result.out);
  }
  // Payloads come in the order of their file names, which are ids, not in the order of reporting.
  // Tests with several events therefore sort them or tell them apart by content.
  std::vector<json> Events() {
    std::vector<json> events;
    for (const json& envelope : Envelopes()) {
      for (const json& item : envelope["items"]) {
        if (item["type"] == "event") events.push_back(item["payload"]);
      }
    }
    return events;
  }
  std::vector<json> Sessions() {
    std::vector<json> sessions;
    for (const json& envelope : Envelopes()) {
      for (const json& item : envelope["items"]) {
        if (item["type"] == "session") sessions.push_back(item["payload"]);
      }
    }
    // Files are named by random ids; the session's own sequence gives the order.
    std::sort(sessions.begin(), sessions.end(),
              [](const json& a, const json& b) { return a["seq"].get<int>() < b["seq"].get<int>(); });
    return sessions;
  }
  // Looks for a substring because the formatted lines also carry the logger's time and level
  // prefix. Expected texts that end in a line feed match too, as the message brings its own before
  // the one the formatter adds.
  bool Logged(const std::string& text) {
    for (const std::string& line : ring_->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Shared with the default logger. The sampling test swaps in a new one, so Logged must read
  // through this member and not a saved copy.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_;
  qorv::test::TempMachineRoot root_;
  // As a member it outlives TearDown, so the folder is still there while the kit writes its
  // closing session.
  qorv::test::TempDir dir_;
};

// Checks one event of each kind field by field, then the session that counts them. The numeric
// levels show up as names: the breadcrumb's 1 becomes "warning" and the event's 2 becomes "error".
TEST_F(SentryTest, EnvelopesParseAsTheKitsFormat) {
  sentry::impl& reporter = Make(Config(0, 0));
  reporter.breadcrumb(1, "router_watchdog", "Request 7 has not completed in a long time");
  reporter.simple_event(2, "pipeline_storage", "could not store", "", json());
  reporter.exception_event(2, "router message handler", "std::runtime_error", "handler for /x raised", "", json());

  const json envelopes = Envelopes();
  std::vector<json> events;
  for (const json& envelope : envelopes) {
    EXPECT_EQ(envelope["header"]["dsn"], "https://public@reports.invalid/42");
    EXPECT_TRUE(envelope["header"].contains("sent_at"));
    for (const json& item : envelope["items"]) {
      if (item["type"] != "event") continue;
      // The id has to agree in three places: envelope header, event payload and file name.
      EXPECT_EQ(envelope["header"]["event_id"], item["payload"]["event_id"]);
      EXPECT_EQ(envelope["file"], item["payload"]["event_id"].get<std::string>() + ".envelope");
      events.push_back(item["payload"]);
    }
  }
  ASSERT_EQ(events.size(), 2u);
  // False sorts before true, so the event without an "exception" key comes first whatever the ids
  // were.
  std::sort(events.begin(), events.end(),
            [](const json& a, const json& b) { return a.contains("exception") < b.contains("exception"); });
  const json& simple = events[0];
  EXPECT_EQ(simple["level"], "error");
  EXPECT_EQ(simple["logger"], "sentry_singleton");
  EXPECT_EQ(simple["message"]["formatted"], "could not store");
  EXPECT_EQ(simple["transaction"], "pipeline_storage");
  EXPECT_EQ(simple["release"], "ambitplus@1.2.3");
  EXPECT_EQ(simple["platform"], "native");
  EXPECT_FALSE(simple["threads"]["values"][0]["stacktrace"]["frames"].empty());
  ASSERT_EQ(simple["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(simple["breadcrumbs"]["values"][0]["category"], "router_watchdog");
  EXPECT_EQ(simple["breadcrumbs"]["values"][0]["level"], "warning");
  EXPECT_EQ(simple["breadcrumbs"]["values"][0]["type"], "default");

  const json& exception = events[1];
  // The second argument lands in "module" for an exception, whereas for a simple event it becomes
  // "transaction".
  EXPECT_EQ(exception["exception"],
            json({{"type", "std::runtime_error"}, {"value", "handler for /x raised"}, {"module", "router message handler"}}));
  EXPECT_FALSE(exception.contains("transaction"));

  // The session: started opted in, and the two error events counted.
  const std::vector<json> sessions = Sessions();
  // At least three updates: one for the start and one for each of the two errors.
  ASSERT_GE(sessions.size(), 3u);
  EXPECT_EQ(sessions.front()["init"], true);
  EXPECT_EQ(sessions.front()["status"], "ok");
  EXPECT_EQ(sessions.front()["attrs"]["release"], "ambitplus@1.2.3");
  int errors = 0;
  // Each update carries the running count, so the largest value is the total.
  for (const json& session : sessions) errors = std::max(errors, session["errors"].get<int>());
  EXPECT_EQ(errors, 2);
  // Closing the kit ends the session, which adds an update with status "exited"; the files must be
  // read again to see it.
  sentry_close();
  const std::vector<json> closed = Sessions();
  bool exited = false;
  for (const json& session : closed) exited = exited || session["status"] == "exited";
  EXPECT_TRUE(exited);
}

// One row of the sampling table; a null `logged` means that no log line is checked.
struct SamplingCase {
  double bound;  // both bounds of the roll
  int level;
  bool sent;
  const char* logged;
};

// With a roll of 0 everything but debug goes; with a roll of 1 only fatal events do.
TEST_F(SentryTest, SamplingAtZeroAndOne) {
  // The roll in the log is the one after adjustment for the level. At bound 1, level 0 logs 10.000
  // where levels 1 and 2 log 1.000, so it is the less likely to pass the 0.100 limit. Level -1
  // logs 1.000 at bound 0 as well, so no bound lets it through.
  const SamplingCase cases[] = {
      {0, -1, false, "Sentry roll 1.000 > 0.100 - not sending."},
      {0, 0, true, nullptr},
      {0, 1, true, nullptr},
      {0, 2, true, nullptr},
      {0, 3, true, nullptr},
      {1, -1, false, "Sentry roll 1.000 > 0.100 - not sending."},
      {1, 0, false, "Sentry roll 10.000 > 0.100 - not sending."},
      {1, 1, false, "Sentry roll 1.000 > 0.100 - not sending."},
      {1, 2, false, "Sentry roll 1.000 > 0.100 - not sending."},
      {1, 3, true, nullptr},
  };
  for (const SamplingCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bound) + " level " + std::to_string(c.level));
    std::error_code ec;
    // Cases share one fixture, so the envelopes of the case before have to go or they would be
    // counted again.
    stdfs::remove_all(dir_.path() / "reports", ec);
    spdlog::default_logger()->sinks().clear();
    // A fresh ring keeps an earlier case's refusal, often the same text, from satisfying this one.
    ring_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    spdlog::default_logger()->sinks().push_back(ring_);
    Make(Config(c.bound, c.bound)).simple_event(c.level, "sampling", "a message", "", json());
    EXPECT_EQ(Events().size(), c.sent ? 1u : 0u);
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged));
    }
    // Reporter and kit are taken down within the loop so that the next case starts with its own
    // bounds and an empty folder.
    sentry::destroy();
    sentry_close();
  }
}

// Level 3 at a roll of 0 would pass sampling, so missing consent is the sole reason for the
// refusal here.
TEST_F(SentryTest, NothingLeavesWithoutOptIn) {
  sentry::impl& reporter = Make(Config(0, 0, false));
  reporter.simple_event(3, "fatal", "crash", "", json());
  reporter.exception_event(2, "m", "t", "boom", "", json());
  EXPECT_TRUE(Logged("Sentry not opted in, not sending Sentry event.\n"));
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Sessions().empty());  // sessions follow the same consent

  reporter.set_opted_in(true);
  reporter.simple_event(3, "fatal", "crash", "", json());
  // One event, not three: what was reported before consent was dropped, not held back for later.
  EXPECT_EQ(Events().size(), 1u);
}

// Opted in, initialised and with a fatal event at roll 0, everything else favours sending, so the
// flag alone must stop it.
TEST_F(SentryTest, FeatureFlagSwitchesReportingOff) {
  qorv::util::feature_flags::features::instance()->set("sentry_disabled", true);
  Make(Config(0, 0)).simple_event(3, "fatal", "crash", "", json());
  EXPECT_TRUE(Logged("Sentry disabled through feature flag, not sending Sentry event.\n"));
  EXPECT_TRUE(Events().empty());
}

TEST_F(SentryTest, QueuedBeforeInitialisationThenReplayed) {
  sentry_config config = Config(0, 0);
  // Room for two while three are reported: "one", the oldest, gives way and "two" and "three"
  // stay.
  config.max_pending_events = 2;
  sentry::impl& reporter = Make(config, false);
  reporter.breadcrumb(0, "early", "first note");
  for (const char* message : {"one", "two", "three"}) reporter.simple_event(2, "queued", message, "", json());
  EXPECT_EQ(reporter.pending_event_count(), 2u);
  EXPECT_EQ(reporter.pending_breadcrumb_count(), 1u);
  EXPECT_TRUE(Logged("Breadcrumb pushed to queue (1)\n"));
  EXPECT_TRUE(Events().empty());

  reporter.initialise();
  std::vector<std::string> sent;
  for (const json& event : Events()) {
    sent.push_back(event["message"]["formatted"]);
    // The queued breadcrumb has to be replayed before the queued events, or they would go out
    // without it.
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "first note");
  }
  std::sort(sent.begin(), sent.end());
  // Sorted as text, "three" precedes "two".
  EXPECT_EQ(sent, (std::vector<std::string>{"three", "two"}));
}

TEST_F(SentryTest, ExtraJsonProvidersAndExtraBlocks) {
  sentry::impl& reporter = Make(Config(0, 0));
  // 0x100000005 is 2^32 + 5, so keeping the low 32 bits leaves 5, as expected further down.
  reporter.add_extra_json_provider("state", [] { return json{{"queue", 3}, {"big", 0x100000005LL}}; });
  // A provider that throws must cost only its own entry: the event still goes out, with the
  // exception's text in place of the state.
  reporter.add_extra_json_provider("broken", []() -> json { throw std::runtime_error("no state"); });
  reporter.add_extra_json_provider("slow", [] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return json{{"late", true}};
  });
  const auto begin = std::chrono::steady_clock::now();
  // The last two arguments are a key and its JSON, stored under "extra" for this event alone. The
  // null inside the array checks that an unsupported value becomes a text while its neighbours
  // survive.
  reporter.simple_event(2, "with extras", "m", "call", json{{"values", json::array({1, nullptr, "x"})}});
  const auto waited = std::chrono::steady_clock::now() - begin;
  // The slow provider answers after 5 s: far enough from the 1 s limit for a loaded machine.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
  // A null extra adds no entry, even though a key is given.
  reporter.simple_event(2, "null extra", "m", "ignored", json());

  std::vector<json> events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (const json& event : events) {
    const json& extra = event["extra"];
    EXPECT_EQ(extra["state"], json({{"queue", 3}, {"big", 5}}));  // low 32 bits
    EXPECT_EQ(extra["broken"], json({{"error", "exception"}, {"what", "no state"}}));
    EXPECT_EQ(extra["slow"], json({{"error", "timeout"}}));
    EXPECT_FALSE(extra.contains("ignored"));
    // The files come in no useful order, so the transaction tells which event this is.
    if (event["transaction"] == "with extras") {
      EXPECT_EQ(extra["call"], json({{"values", json::array({1, "unsupported type 'null': null", "x"})}}));
    } else {
      EXPECT_FALSE(extra.contains("call"));  // removed again after its event
    }
  }
}

// Many threads report while the kit starts: every event is either queued and replayed or sent,
// never lost twice or sent twice (checked under the thread sanitizer in its build).
TEST_F(SentryTest, ConcurrentReportsAroundInitialisation) {
  sentry_config config = Config(0, 0);
  // Far above the 120 events reported, so the queue limit cannot drop one and any shortfall is a
  // lost event.
  config.max_pending_events = 1000;
  sentry::impl& reporter = Make(config, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&reporter, t] {
      for (int i = 0; i < 20; ++i) {
        reporter.breadcrumb(0, "stress", "note " + std::to_string(t));
        reporter.simple_event(2, "stress", "event " + std::to_string(t) + "-" + std::to_string(i), "", json());
      }
    });
  }
  // Runs while the threads are reporting, so some events may meet the queue, some the replay and
  // some the started kit.
  reporter.initialise();
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> messages;
  for (const json& event : Events()) messages.push_back(event["message"]["formatted"]);
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages.size(), 120u);
  // With the list sorted, duplicates would be neighbours and unique would return an earlier
  // position than the end. The count is checked first because unique may shuffle the elements.
  EXPECT_EQ(std::unique(messages.begin(), messages.end()), messages.end());
}

// Swaps the release in one thread while another reports. Each event must carry one whole value,
// not a mix of two.
TEST_F(SentryTest, ReleaseChangedWhileEventsAreReported) {
  sentry::impl& reporter = Make(Config(0, 0));
  // Different lengths and letters make a torn read visible: a mixed string equals neither. Both
  // are also too long for a string's inline buffer, so each change touches heap memory.
  const std::string first(200, 'a'), second(400, 'b');
  std::vector<std::string> releases;
  std::mutex seen;
  reporter.set_observer([&](const char* text) {
    // Parsing without exceptions turns text that is not JSON into a discarded value, which fails
    // is_object() and is skipped.
    const json value = json::parse(text, nullptr, false);
    if (value.is_object() && value.contains("release")) {
      std::lock_guard lock(seen);
      releases.push_back(value["release"].get<std::string>());
    }
  });
  std::thread setter([&] {
    for (int i = 0; i < 200; ++i) reporter.set_release(i % 2 ? first : second);
  });
  for (int i = 0; i < 200; ++i) reporter.simple_event(2, "race", "event", "", json());
  setter.join();
  // One release per event. A session payload would not add to this, since it keeps its release
  // under "attrs", not at the top level.
  ASSERT_EQ(releases.size(), 200u);
  // The configured release is allowed too, because events can be reported before the setter's
  // first change. Only the size is printed on failure, to spare the log hundreds of repeated
  // letters.
  for (const std::string& release : releases)
    EXPECT_TRUE(release == first || release == second || release == "ambitplus@1.2.3") << release.size();
}

// A message and the exact text that must come out of it.
struct AnonymizeCase {
  const char* in;
  const char* out;
};

TEST(AnonymizeTest, Rules) {
  // A sensitive word clips the rest of its line but not the next one, and is quoted in the case it
  // was found in. The first such word decides: in the third row TOKEN clips the line, so
  // "username" is never reached. The row without anything private must come back unchanged.
  const AnonymizeCase cases[] = {
      {"login failed for password hunter2 now\nnext line", "login failed for [line clipped after 'password']\nnext line"},
      {"bad Password: x", "bad [line clipped after 'Password']"},
      {"the TOKEN=abc and username=me", "the [line clipped after 'TOKEN']"},
      {"cannot open C:\\Users\\me\\file.txt", "cannot open path#b85a1c58f5db7db6"},
      {"<b>bold</b> text", "<html_tag_removed>bold<html_tag_removed> text"},
      {"in /Users/alice/Library/x", "in /Users/<name>/Library/x"},
      {"mail jane.doe@mail.example.org please", "mail user@example.com please"},
      {"Mon Feb 12 2026 2 17:32:49.123 1.5 2.5 MY-PC rest",
       "Mon Feb 12 2026 2 17:32:49.123 1.5 2.5 [machine-name] rest"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const AnonymizeCase& c : cases) EXPECT_EQ(sentry::impl::anonymize(c.in), c.out) << c.in;
  // Spaces, dots and parentheses belong to the path: it runs to the last word character.
  const std::string hashed = sentry::impl::anonymize("at D:\\Program Files (x86)\\a.b c; done");
  // Finding the text at position 0, with the search limited to that position, is a prefix test.
  // The hash itself is left open; what matters is that the path swallowed its spaces and
  // parentheses and stopped at the semicolon.
  EXPECT_EQ(hashed.rfind("at path#", 0), 0u) << hashed;
  EXPECT_NE(hashed.find("; done"), std::string::npos) << hashed;
}

// Texts on which a backtracking pattern engine overflows its stack; their time is measured in
// bench/sentry_bench.cpp, not here, where a loaded machine would decide the outcome.
TEST(AnonymizeTest, LongHostileMessagesTakeLinearTime) {
  const std::string long_line = "password " + std::string(200000, 'a') + "\nkept";
  EXPECT_EQ(sentry::impl::anonymize(long_line), "[line clipped after 'password']\nkept");
  const std::string open_tag = "<" + std::string(200000, 'x');
  // Without a closing bracket it is no tag and stays as it was. Comparing inside EXPECT_TRUE keeps
  // a failure from printing both huge strings.
  EXPECT_TRUE(sentry::impl::anonymize(open_tag) == open_tag);
  const std::string path = "C:\\" + std::string(200000, 'p');
  EXPECT_EQ(sentry::impl::anonymize(path).rfind("path#", 0), 0u);
  const std::string email = std::string(100000, 'a') + "@" + std::string(100000, 'b') + ".com";
  EXPECT_EQ(sentry::impl::anonymize(email), "user@example.com");
  std::string dotted = "a@";
  for (int i = 0; i < 50000; ++i) dotted += "b.";
  // The text ends in "b.", so there are 50,000 places where an address might end and none where it
  // does. Adding "com" in the next check makes the whole text one address.
  EXPECT_TRUE(sentry::impl::anonymize(dotted) == dotted);  // no top-level part of two letters
  EXPECT_TRUE(sentry::impl::anonymize(dotted + "com") == "user@example.com");
  std::string drives;
  for (int i = 0; i < 20000; ++i) drives += "C:\\";
  // Each "C:\" could start a path of its own; the result has to begin with a single replaced path.
  drives += "folder";
  EXPECT_EQ(sentry::impl::anonymize(drives).rfind("path#", 0), 0u);
  std::string words;
  for (int i = 0; i < 50000; ++i) words += "Mon 12 ";
  // Each weekday looks like the start of the dated line that ends in a machine name, but none is
  // completed, so nothing may change.
  EXPECT_TRUE(sentry::impl::anonymize(words) == words);
}

TEST_F(SentryTest, ReportFunctionsWithoutAReporterDoNothing) {
  // The format expects arguments it never gets: it must not be read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  simple_event(2, "none", "%s %s %s");
  breadcrumb(1, "none", "%s");
  exception_event(2, "none", "t", "%n");
#pragma GCC diagnostic pop
  // Not even a log line appears, so the calls return without a trace when no reporter has been
  // created.
  EXPECT_TRUE(ring_->last_raw().empty());
}

TEST_F(SentryTest, ReportFunctionsFormatAndForward) {
  Make(Config(0, 0));
  simple_event(2, "installer", "Error while securing directory - %s: %d\n", "C:\\x", 5);
  simple_event(2, "empty", "%s", "");
  // When formatting fails, a fixed message is sent in its place, so the event is still reported.
  simple_event(2, "bad", "%ls", L"\U0001F600");  // not representable in the C locale
  // The text variant takes its argument literally: percent signs pass through and no arguments are
  // looked for.
  simple_event_text(2, "text", "100% literal %s %n");
  std::vector<std::string> messages;
  for (const json& event : Events()) messages.push_back(event["message"]["formatted"]);
  // Sorting puts the empty string first, then the digit, then the two that begin with "Error",
  // which differ first at "o" against "w".
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"", "100% literal %s %n", "Error occurred during format string!",
                                                "Error while securing directory - C:\\x: 5\n"}));
}


// The database folder may sit where a second user can make its name first. What that user put
// there (their own folder with a link as the envelopes' folder or at the consent file, a link to a
// folder only root may change) is moved aside unread, and the kit writes in a folder of its own.
TEST_F(SentryTest, WhatAnotherUserPutsAtTheDatabaseIsMovedAside) {
  // Playing the second user means switching identity, which takes root; elsewhere the test is
  // skipped, not failed.
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to be a second user";
  const stdfs::path open = dir_.path() / "open";    // anyone may write here
  const stdfs::path vault = dir_.path() / "vault";  // only root may change it
  const stdfs::path database = open / "reports";
  stdfs::create_directories(open);
  stdfs::permissions(open, stdfs::perms::all);
  qorv::test::let_second_user_reach(dir_.path(), open);
  const auto theirs_with_link = [&](const stdfs::path& target, const char* name) {
    // The returned function runs after this call has ended, so it holds its own copies of `target`
    // and `name`; `database` belongs to the test and can be held by reference. It answers 0 for
    // success, like an exit status.
    return [&, target, name] {
      return ::mkdir(database.c_str(), 0777) == 0 && ::symlink(target.c_str(), (database / name).c_str()) == 0 ? 0 : 1;
    };
  };
  const struct {
    const char* what;
    std::function<int()> plant;
  } cases[] = {
      {"their folder with a link as the envelopes' folder", theirs_with_link(vault, "envelopes")},
      {"their folder with a link at the consent file", theirs_with_link(vault / "precious.txt", "user-consent")},
      {"a link to a folder only root may change",
       [&] { return ::symlink(vault.c_str(), database.c_str()) == 0 ? 0 : 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the reporter's folder of the case before and also whatever was moved aside next to
    // it.
    for (const auto& entry : stdfs::directory_iterator(open)) stdfs::remove_all(entry.path());
    stdfs::remove_all(vault);
    // The vault gets an "envelopes" folder of its own, so that following the link to the vault
    // would find a place to write and show up as a change.
    stdfs::create_directories(vault / "envelopes");
    qorv::test::write_file((vault / "precious.txt").string(), "keep me");
    const auto before = qorv::test::what_is_below(vault);
    ASSERT_EQ(qorv::test::run_as_second_user(c.plant), 0);
    sentry_config config = Config(0, 0);
    config.database_path = database.string();
    // Without session envelopes the single fatal event accounts for the whole count checked below.
    config.auto_session_tracking = false;
    Make(config).simple_event(3, "fatal", "crash", "", json());
    // Everything is closed before the folders are compared, so writes made on the way out are
    // covered too.
    sentry::destroy();
    sentry_close();
    EXPECT_EQ(qorv::test::what_is_below(vault), before);
    EXPECT_TRUE(qorv::test::is_roots_private_folder(database));
    EXPECT_TRUE(qorv::test::is_roots_private_folder(database / "envelopes"));
    // The consent file holds "1" for opted in, the default of Config, and must be the reporter's
    // own file, not the planted link.
    EXPECT_EQ(qorv::test::read_file((database / "user-consent").string()), "1");
    std::size_t envelopes = 0;
    for (const auto& entry : stdfs::directory_iterator(database / "envelopes")) {
      EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << entry.path();
      ++envelopes;
    }
    EXPECT_EQ(envelopes, 1u);
  }
}

// An event's id names its envelope file: one that cannot name a file (a path, a dot name, one too
// long) gets a new one, so the envelope stays in the envelopes' folder and is stored at all.
TEST_F(SentryTest, EventIdThatIsAPathStaysInTheEnvelopesFolder) {
  // Talks to the kit directly, since the reporter's calls offer no way to choose an event id.
  sentry_options_t* options = sentry_options_new();
  sentry_options_set_database_path(options, (dir_.path() / "reports").string().c_str());
  ASSERT_EQ(sentry_init(options), 0);
  const std::string long_id(300, 'f');
  // A step up, a bare dot name, a nested path, and 300 characters, more than the 255 bytes that
  // common Linux file systems allow for a name.
  for (const std::string& id : {std::string("../escaped"), std::string(".."), std::string("a/b"), long_id}) {
    sentry_value_t event = sentry_value_new_message_event(SENTRY_LEVEL_ERROR, "test", "odd id");
    sentry_value_set_by_key(event, "event_id", sentry_value_new_string(id.c_str()));
    sentry_capture_event(event);
  }
  sentry_close();
  // Where "../escaped" would have landed, one level above the envelopes' folder.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "reports" / "escaped.envelope"));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "reports" / "envelopes" / "a"));
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir_.path() / "reports" / "envelopes"))
    names.push_back(entry.path().filename().string());
  // All four are stored: an unusable id costs an event its id, not its place.
  ASSERT_EQ(names.size(), 4u);
  // 32 characters of new id and the 9 of ".envelope".
  for (const std::string& name : names) EXPECT_EQ(name.size(), 32u + 9u) << name;
}

}  // namespace
}  // namespace qorv::crash_reporting
