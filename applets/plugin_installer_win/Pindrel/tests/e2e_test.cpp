// The built program started as a process on a temporary machine root.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <windows.h>

#include <nlohmann/json.hpp>

#include "Pindrel/pindrel.h"
#include "program_run.h"
#include "qorv_logging/logging_settings.h"
#include "qorv_logging/memory_ring_sink.h"
#include "router/endpoint_updater_proxy.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/eventually.h"
#include "test_support/fake_updater_service.h"
#include "test_support/other_user.h"
#include "test_support/plugin_machine.h"
#include "test_support/temp_machine_root.h"
#include "winapi/named_pipe.h"

namespace pindrel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* CLOSING_LINE = "Finished executing plugin install function: ";
constexpr const char* LOCK_OBTAINED = "Unique process lock acquisition status: 0x00000000";
constexpr const char* SERVICE_ABSENT = "pindrel: the updater service is not running (nothing serves \\\\.\\pipe\\";
constexpr const char* NOTE_TIMEOUT_WARNING = "Failed to finish the status SET request within the supplied timeout";

// The last lines of a run's output, for failure messages.
std::string tail(const std::string& out, size_t bytes = 4000) {
  return out.size() <= bytes ? out : "..." + out.substr(out.size() - bytes);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A machine prepared for the plug-in installer (payload, stand-in programs) on a temporary root,
// with console logging switched on through the JSON flag cache, so that each run's log lines land
// in its output file; log files go below the root.
class PindrelProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    qorv::test::write_flag_cache(root(), R"({"featureFlags": ["logging_enabled"]})");
    std::filesystem::create_directories(root("tmp"));
  }

  std::filesystem::path root(const std::string& relative = {}) const { return machine_.root() / relative; }

  std::unique_ptr<program_run> start(const std::vector<std::string>& arguments, const std::string& name,
                                     const std::string& program = qorv::build::pindrel,
                                     std::vector<std::string> environment = {}) {
    environment.push_back("TMPDIR=" + root("tmp").string());
    return std::make_unique<program_run>(program, arguments, root(name + ".out"), environment);
  }

  // The fake updater service on the pipe the utility's proxy connects to.
  std::unique_ptr<qorv::test::FakeUpdaterService> start_service() {
    qorv::test::FakeUpdaterService::Options options;
    options.socket_path = qorv::winapi::pipe_socket_path(UPDATER_SERVICE);
    return std::make_unique<qorv::test::FakeUpdaterService>(options);
  }

  static constexpr const char* UPDATER_SERVICE = "quorvex_tovrin_updater";
  qorv::test::PluginMachine machine_;
};

TEST_F(PindrelProcess, EmptyParameterTextExits255WithMinusOneInClosingLine) {
  auto run = start({}, "empty");
  ASSERT_EQ(run->wait(qorv::test::hung_bound()), 255) << tail(run->output());
  const std::string out = run->output();
  EXPECT_NE(out.find("Command line parameters = \n"), std::string::npos) << tail(out);
  EXPECT_NE(out.find(std::string(CLOSING_LINE) + "-1\n"), std::string::npos) << tail(out);
  // The exit status cannot hold the result: standard error has it.
  EXPECT_NE(out.find("result: -1 (0xFFFFFFFF)\n"), std::string::npos) << tail(out);
  // No completion note is sent for a text without a switch behind the marker.
  EXPECT_EQ(count_of(out, NOTE_TIMEOUT_WARNING), 0u);
}

// Without flag files the sink mask is 68 (console and in-memory, logging itself off): the console
// sink is not made, so no log line reaches the output (nothing is logged before the logging
// controller exists), and no log file is written.
TEST_F(PindrelProcess, NoFlagFilesLeaveTheConsoleQuiet) {
  std::filesystem::remove(root("drive_c/ProgramData/VazuDuderUzaz/features_cache.json"));
  auto run = start({}, "quiet");
  ASSERT_EQ(run->wait(qorv::test::hung_bound()), 255) << tail(run->output());
  const std::string out = run->output();
  EXPECT_EQ(out.find("Initializing background queue"), std::string::npos) << tail(out);
  EXPECT_EQ(out.find("Unique process lock"), std::string::npos) << tail(out);
  EXPECT_EQ(out.find(CLOSING_LINE), std::string::npos) << tail(out);
  EXPECT_NE(out.find("result: -1 (0xFFFFFFFF)\n"), std::string::npos) << "seen without any logging: " << tail(out);
  EXPECT_FALSE(std::filesystem::exists(root("tmp/com.qorv.ambitplus.plugin_installer.logs")));
}

TEST_F(PindrelProcess, StartUpAndShutdownLinesInOrder) {
  auto run = start({}, "order");
  ASSERT_EQ(run->wait(qorv::test::hung_bound()), 255);
  const std::string out = run->output();
  const char* const in_order[] = {
      "Initializing background queue",
      "Trying to acquire unique process lock (iterations: 6, timeout seconds: 10)",
      LOCK_OBTAINED,
      "Command line parameters = ",
      "Running plugin install function...",
      "InstallPlugIns()",
      "Shutting down background queue",
      CLOSING_LINE,
  };
  size_t at = 0;
  for (const char* line : in_order) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << tail(out);
    at = found;
  }
  // The updates endpoint that lends the proxy its routes is released beside the request, and is
  // gone before the router stops.
  const size_t released = out.find("destructor: endpoint updates");
  const size_t stopping = out.find("stopping endpoint_proxy");
  ASSERT_NE(released, std::string::npos) << tail(out);
  ASSERT_NE(stopping, std::string::npos) << tail(out);
  EXPECT_LT(released, stopping) << tail(out);
}

// With nothing answering on the updater service's pipe every note waits its time out and warns:
// the first request on a machine imports the publisher certificate, two certificate-tool runs of
// three 1-second progress notes each, then the 5-second completion note. The request still ends
// with its own result.
TEST_F(PindrelProcess, QueryWithoutUpdaterServiceFinishesAfterTheNoteWaits) {
  const auto begin = std::chrono::steady_clock::now();
  auto run = start({"/q"}, "no-service");
  ASSERT_EQ(run->wait(qorv::test::hung_bound()), 0) << tail(run->output());
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  const std::string out = run->output();
  EXPECT_EQ(count_of(out, NOTE_TIMEOUT_WARNING), 7u) << tail(out);
  EXPECT_NE(out.find(std::string(CLOSING_LINE) + "0\n"), std::string::npos) << tail(out);
  // One line says why, whatever the log tells of each connection attempt.
  EXPECT_EQ(count_of(out, SERVICE_ABSENT), 1u) << tail(out);
  EXPECT_GE(elapsed, 11s);
  EXPECT_LT(elapsed, 40s);

  // The certificate is imported once per machine: the next request sends only its completion.
  const auto second_begin = std::chrono::steady_clock::now();
  auto second = start({"/q"}, "no-service-again");
  ASSERT_EQ(second->wait(qorv::test::hung_bound()), 0) << tail(second->output());
  EXPECT_EQ(count_of(second->output(), NOTE_TIMEOUT_WARNING), 1u) << tail(second->output());
  EXPECT_GE(std::chrono::steady_clock::now() - second_begin, 5s);
}

// Each wait of these tests on a run (for its output, for its end), with the run stopped before it
// began for longer than the wait's old bound, then continued: each wait holds all the same, and
// none gives up while the run is stopped. The holds overlap.
TEST_F(PindrelProcess, EachWaitOnARunHoldsWhenTheRunIsStoppedPastItsOldBound) {
  struct Case {
    const char* what;
    std::chrono::seconds old_bound;
    std::vector<std::string> arguments;
    std::function<bool(program_run&)> wait;
  };
  const std::vector<Case> cases = {
      {"its output", 30s, {"/q"},
       [](program_run& run) { return run.wait_for_output(LOCK_OBTAINED, qorv::test::hung_bound()); }},
      {"its end", 20s, {}, [](program_run& run) { return run.wait(qorv::test::hung_bound()) == 255; }}};
  std::chrono::seconds hold(0);
  for (const auto& c : cases) hold = std::max(hold, c.old_bound + 5s);
  ASSERT_LT(hold, qorv::test::hung_bound());
  // Each run stops itself before the program starts.
  std::vector<std::unique_ptr<program_run>> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> arguments = {"-c", "kill -STOP $$ && exec \"$@\"", "sh", qorv::build::pindrel};
    arguments.insert(arguments.end(), cases[i].arguments.begin(), cases[i].arguments.end());
    runs.push_back(start(arguments, "held" + std::to_string(i), "/bin/sh"));
  }
  ASSERT_TRUE(qorv::test::eventually([&] {
    const auto stopped = qorv::test::stopped_children();
    return std::all_of(runs.begin(), runs.end(), [&](const auto& run) {
      return std::find(stopped.begin(), stopped.end(), run->pid()) != stopped.end();
    });
  }));
  const auto held_from = std::chrono::steady_clock::now();
  std::vector<std::future<bool>> waits;
  for (size_t i = 0; i < cases.size(); ++i)
    waits.push_back(std::async(std::launch::async, [&cases, &runs, i] { return cases[i].wait(*runs[i]); }));
  for (size_t i = 0; i < cases.size(); ++i)  // must expire: nothing comes from a stopped run
    EXPECT_EQ(waits[i].wait_until(held_from + hold), std::future_status::timeout) << cases[i].what;
  for (const auto& run : runs) ::kill(run->pid(), SIGCONT);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(waits[i].get()) << cases[i].what << "\n" << tail(runs[i]->output());
}

// A second run while the first holds the lock waits its attempts out and gives up with
// 0x800700B7, shutting down what it started.
TEST_F(PindrelProcess, SecondInstanceGivesUpOnShortAttemptTime) {
  auto first = start({"/q"}, "first");  // no updater service: holds the lock for the note's 5 s
  ASSERT_TRUE(first->wait_for_output(LOCK_OBTAINED, qorv::test::hung_bound())) << tail(first->output());

  const auto begin = std::chrono::steady_clock::now();
  auto second = start({"/q"}, "second", qorv::build::pindrel_test_build,
                      {"QORV_TEST_LOCK_ATTEMPT_SECONDS=1", "QORV_TEST_LOCK_ATTEMPTS=2"});
  ASSERT_EQ(second->wait(qorv::test::hung_bound()), 255) << tail(second->output());
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(first->wait(0ms).has_value()) << "the first run ended before the second gave up";
  const std::string out = second->output();
  EXPECT_NE(out.find("Trying to acquire unique process lock (iterations: 1, timeout seconds: 2)"), std::string::npos);
  EXPECT_NE(out.find("Unique process lock acquisition status: 0x000005B4"), std::string::npos) << tail(out);
  EXPECT_NE(out.find("Previous instance could not finish within supplied timeout, cannot proceed"), std::string::npos);
  EXPECT_EQ(out.find("Running plugin install function"), std::string::npos);
  EXPECT_NE(out.find("Shutting down background queue"), std::string::npos);
  EXPECT_NE(out.find(std::string(CLOSING_LINE) + "-2147024713\n"), std::string::npos) << tail(out);
  EXPECT_GE(elapsed, 2s);

  EXPECT_EQ(first->wait(qorv::test::hung_bound()), 0) << tail(first->output());
}

// When the holder ends within the attempts, the waiting run proceeds.
TEST_F(PindrelProcess, SecondInstanceProceedsWhenTheFirstEnds) {
  auto first = start({"/q"}, "first");
  ASSERT_TRUE(first->wait_for_output(LOCK_OBTAINED, qorv::test::hung_bound())) << tail(first->output());
  auto second = start({"/q"}, "second", qorv::build::pindrel_test_build,
                      {"QORV_TEST_LOCK_ATTEMPT_SECONDS=1", "QORV_TEST_LOCK_ATTEMPTS=60"});
  ASSERT_EQ(first->wait(qorv::test::hung_bound()), 0);
  ASSERT_EQ(second->wait(qorv::test::hung_bound()), 0) << tail(second->output());
  const std::string out = second->output();
  EXPECT_GE(count_of(out, "Unique process lock acquisition status"), 1u);
  EXPECT_NE(out.find(LOCK_OBTAINED), std::string::npos) << tail(out);
}

// The lock of a killed holder is abandoned, and the next run takes it at once.
TEST_F(PindrelProcess, LockOfKilledInstanceIsObtainedAtOnce) {
  auto first = start({"/q"}, "first");
  ASSERT_TRUE(first->wait_for_output(LOCK_OBTAINED, qorv::test::hung_bound())) << tail(first->output());
  first->kill9();
  EXPECT_EQ(first->wait(qorv::test::hung_bound()), -1);

  auto next = start({"/q"}, "next");
  ASSERT_TRUE(next->wait_for_output(LOCK_OBTAINED, qorv::test::hung_bound())) << tail(next->output());
  // One attempt waits 6 seconds; an abandoned mutex answers without waiting. Timed by the run's
  // own log (each line carries the milliseconds since the line before), from the attempt to its
  // status, not by the clock around the program's start-up, which a loaded machine stretches.
  const std::string out = next->output();
  const auto from = out.find("Trying to acquire unique process lock");
  const auto to = out.find(LOCK_OBTAINED);
  ASSERT_LT(from, to) << tail(out);
  const std::string lines = out.substr(from, to - from);
  const std::regex delta(R"(\[(\d+) ms\] )");
  long waited = 0;
  for (auto it = std::sregex_iterator(lines.begin(), lines.end(), delta); it != std::sregex_iterator(); ++it)
    waited += std::stol((*it)[1].str());
  EXPECT_LT(waited, 6000) << lines;
  EXPECT_EQ(next->wait(qorv::test::hung_bound()), 0) << tail(next->output());
}

constexpr const char* EXCEL = "6318a727d31bc5d7";
constexpr const char* STATUS_PATH = "/updates/plugin_installer_status";

// The status notes the service received, as JSON payloads, in order.
std::vector<nlohmann::json> status_notes(const qorv::test::FakeUpdaterService& service) {
  std::vector<nlohmann::json> notes;
  for (const auto& r : service.records("message")) {
    if (r.value("path", "") == STATUS_PATH) {
      EXPECT_EQ(r.value("verb", ""), "SET");
      EXPECT_EQ(r.value("payload_type", ""), "qorv.protocol.integrations.PluginInstallerStatus");
      notes.push_back(r.contains("payload") && !r["payload"].is_null() ? r["payload"] : nlohmann::json::object());
    }
  }
  return notes;
}

std::wstring registry_string(HKEY root, const wchar_t* key, const wchar_t* value) {
  wchar_t data[256] = {};
  DWORD size = sizeof(data);
  if (RegGetValueW(root, key, value, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) return L"<missing>";
  return data;
}

// "/i" of the Excel add-in: the certificate import, the runtime, the cache clean-up and the VSTO
// installer run with the manifest; the notes reach the service in order; the result carries the
// 0x2000 flag of every plain install, which has no "/ic" import step (8192), so the exit status is 255.
TEST_F(PindrelProcess, InstallOfExcelAddInWithUpdaterService) {
  auto service = start_service();
  auto run = start({"/i", EXCEL}, "install");
  ASSERT_EQ(run->wait(qorv::test::hung_bound()), 255) << tail(run->output());
  const std::string out = run->output();
  EXPECT_NE(out.find(std::string(CLOSING_LINE) + "8192\n"), std::string::npos) << tail(out);
  EXPECT_NE(out.find("result: 8192 (0x2000)\n"), std::string::npos) << tail(out);
  EXPECT_EQ(out.find(SERVICE_ABSENT), std::string::npos) << tail(out);

  using Program = qorv::test::PluginMachine::Program;
  using qorv::test::ProgramCall;
  const std::string payload = qorv::test::PluginMachine::kPayloadFolder;
  EXPECT_EQ(machine_.calls_of(Program::VstoInstaller),
            (std::vector<ProgramCall>{{"VSTOInstaller.exe",
                                       {"/install", payload + "\\Excel\\VazuDuderUzazExcelAddin.vsto", "/silent"}}}));
  const auto certmgr = machine_.calls_of(Program::CertMgr);
  ASSERT_EQ(certmgr.size(), 2u);
  EXPECT_EQ(certmgr[0].args.back(), "root");
  EXPECT_EQ(certmgr[1].args.back(), "trustedpublisher");
  EXPECT_EQ(machine_.calls_of(Program::VstorRedist).size(), 1u);

  // The import marker stays; the trust-prompting levels are put back as they were (absent).
  EXPECT_EQ(registry_string(HKEY_LOCAL_MACHINE, L"Software\\Quorvex", L"QorvAmbitCertificatesImported12"), L"True");
  for (const wchar_t* zone : {L"MyComputer", L"LocalIntranet", L"Internet", L"TrustedSites", L"UntrustedSites"}) {
    EXPECT_EQ(registry_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\.NETFramework\\Security\\TrustManager\\PromptingLevel",
                              zone),
              L"<missing>");
    EXPECT_EQ(registry_string(HKEY_CURRENT_USER, L"Software\\Quorvex\\VazuDuderUzaz\\TrustManager", zone), L"<missing>");
  }

  EXPECT_TRUE(service->records("violation").empty()) << service->records("violation").front().dump();
  // Every note reached the service, however slowly it was answered (on a loaded machine a reply
  // may come after its note's one-second wait, which only warns).
  const auto notes = status_notes(*service);
  EXPECT_EQ(notes.size(), count_of(out, "Forwarded via proxy: SET /updates/plugin_installer_status")) << tail(out);
  EXPECT_EQ(notes.size(), 21u) << "the progress notes of each program run, the result and the completion";
  EXPECT_LE(count_of(out, NOTE_TIMEOUT_WARNING), notes.size());
  ASSERT_GE(notes.size(), 2u);
  // Progress notes of the programs first, then the add-in's result, then the completion.
  for (size_t i = 0; i + 2 < notes.size(); ++i)
    EXPECT_EQ(notes[i].value("installerStatus", ""), "PLUGIN_INSTALL_IN_PROGRESS") << notes[i].dump();
  const auto& result = notes[notes.size() - 2];
  EXPECT_EQ(result.value("integrationGuid", ""), EXCEL);
  EXPECT_EQ(result.value("installerStatus", "PLUGIN_INSTALL_COMPLETED"), "PLUGIN_INSTALL_COMPLETED");
  EXPECT_EQ(result.value("installerError", ""), "COfficePlugIn::Install");
  EXPECT_EQ(result.value("operation", ""), "INSTALL");
  EXPECT_EQ(result["validationKey"].value("type", ""), "REGISTRY") << result.dump();
  const auto& completion = notes.back();
  EXPECT_EQ(completion.value("integrationGuid", ""), "");
  EXPECT_EQ(completion.value("installerStatus", ""), "ALL_OPERATIONS_COMPLETED");
  EXPECT_EQ(completion.value("installerError", ""), "Success");
  EXPECT_EQ(completion.value("operation", ""), "INSTALL");
}

// The environment of runs whose memory is compared: ASan keeps freed blocks in a quarantine of a
// few hundred MiB to catch late uses, which a run that allocates much would show as growth.
std::vector<std::string> memory_comparable_environment() {
#if defined(__SANITIZE_ADDRESS__)
  const char* own = std::getenv("ASAN_OPTIONS");
  return {std::string("ASAN_OPTIONS=") + (own != nullptr ? std::string(own) + ":" : std::string()) +
          "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"};
#else
  return {};
#endif
}

// How many times a sanitizer build's memory is the program's own. AddressSanitizer puts redzones
// around every block, keeps a shadow byte per eight and keeps freed blocks in caches of their
// size; ThreadSanitizer keeps several shadow bytes per byte the program touches, and the history
// of its accesses. The flood below grew a run by 26 MiB in the plain build, 41 MiB under
// AddressSanitizer and 195 MiB under ThreadSanitizer, when the in-memory log kept every text whole.
constexpr long kSanitizerMemoryFactor =
#if defined(__SANITIZE_THREAD__)
    9;
#elif defined(__SANITIZE_ADDRESS__)
    2;
#else
    1;
#endif
// How much more memory than a plain run a flooded run may take, in the build's own measure: all
// that a peer can make the utility hold. The in-memory log at its fullest (every shard's slots and
// the texts' budget; a plain run fills little of it); the proxy's queue of broadcasts to re-send,
// their bytes as read and a parsed message's own share of each (under 1 KiB: the message, its
// payload wrapper and their strings' blocks). Nothing is in delivery: no local route subscribes to
// the flooded path, so each re-sent broadcast is answered at once. The margin of 4 MiB is for the
// stacks and allocator arenas of the ten more threads allowed below and what the allocator keeps
// of freed blocks.
const long kFloodGrowthKib = [] {
  const qorv::router::endpoint_updater_proxy::settings proxy;
  const size_t log = qorv::logging::MemoryRingSink::MemoryBound(qorv::logging::LoggingSettings::kDefaultInMemoryCapacity);
  const size_t queue = proxy.max_remote_broadcast_bytes + proxy.max_remote_broadcasts * 1024;
  const size_t margin = 4 * 1024 * 1024;
  return static_cast<long>((log + queue + margin) / 1024) * kSanitizerMemoryFactor;
}();

// A service that floods the pipe with 10,000 broadcasts of 8 KiB of a foreign origin on a path the
// utility subscribes to, while the add-in installs (the VSTO installer runs until the whole flood
// has been sent): every note is answered and its answer reaches the utility, nothing goes back to
// the service but the notes, and the utility's memory and threads stay near those of a plain
// report run on the same machine.
TEST_F(PindrelProcess, InstallWhileTheServiceFloodsBroadcasts) {
  long plain_rss_kib = 0;
  int plain_threads = 0;
  {
    auto plain_service = start_service();
    auto plain = start({"/q"}, "plain", qorv::build::pindrel, memory_comparable_environment());
    ASSERT_EQ(plain->wait(qorv::test::hung_bound()), 0) << tail(plain->output());
    plain_rss_kib = plain->peak_rss_kib();
    plain_threads = plain->peak_threads();
  }
  ASSERT_GT(plain_rss_kib, 0);

  qorv::test::FakeUpdaterService::Options options;
  options.socket_path = qorv::winapi::pipe_socket_path(UPDATER_SERVICE);
  // Each broadcast costs both sides work of its own: fewer and larger ones, whose payloads alone,
  // were they all kept, would outgrow the memory bound below, and each longer than a log record
  // keeps.
  options.flood = 10000;
  options.flood_path = "/updates/status";
  options.flood_payload_bytes = 8192;
  ASSERT_GT(10000L * 8192 / 1024 * kSanitizerMemoryFactor, kFloodGrowthKib);
  static_assert(8192 >= qorv::logging::MemoryRingSink::kKeptTextBytes);
  auto service = std::make_unique<qorv::test::FakeUpdaterService>(options);
  machine_.hold_until(qorv::test::PluginMachine::Program::VstoInstaller, service->record_file(), "\"flood_sent\"");
  auto run = start({"/i", EXCEL}, "install", qorv::build::pindrel, memory_comparable_environment());
  ASSERT_EQ(run->wait(qorv::test::hung_bound()), 255) << tail(run->output());
  const std::string out = run->output();
  EXPECT_NE(out.find(std::string(CLOSING_LINE) + "8192\n"), std::string::npos) << tail(out);
  EXPECT_TRUE(service->records("violation").empty()) << service->records("violation").front().dump();
  EXPECT_NE(out.find("Subscribed to broadcasts for /updates/status\n"), std::string::npos) << tail(out);

  const auto flood = service->records("flood_sent");
  ASSERT_EQ(flood.size(), 1u);
  EXPECT_EQ(flood[0].value("count", 0), options.flood);
  const auto notes = status_notes(*service);
  // The plain run imported the certificate: the runtime's and the add-in's notes are left.
  ASSERT_EQ(notes.size(), 15u);
  EXPECT_EQ(notes.back().value("installerStatus", ""), "ALL_OPERATIONS_COMPLETED");
  const auto replies = service->records("replied");
  EXPECT_EQ(replies.size(), notes.size());
  ASSERT_FALSE(replies.empty());
  EXPECT_LT(flood[0].value("time", 0.0), replies.back().value("time", 0.0)) << "the flood ended after the install";
  // Each answer arrived, however long it queued behind the broadcasts.
  EXPECT_EQ(count_of(out, "proxy received SET /updates/plugin_installer_status\n"), notes.size());
  for (const auto& m : service->records("message")) EXPECT_NE(m.value("verb", ""), "BROADCAST") << m.dump();

  EXPECT_LE(run->peak_rss_kib(), plain_rss_kib + kFloodGrowthKib) << "a plain run peaked at " << plain_rss_kib << " KiB";
  EXPECT_LE(run->peak_threads(), plain_threads + 10) << "a plain run had " << plain_threads << " threads";
}

// The publisher certificate counted as imported on this machine: a "/q" then sends only its
// completion note, which waits 5 seconds for its answer.
void mark_certificates_imported() {
  const std::wstring yes = L"True";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Quorvex", L"QorvAmbitCertificatesImported12", REG_SZ,
                            yes.c_str(), static_cast<DWORD>((yes.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// How the completion note of a "/q" ends against a hostile service.
enum class note_end {
  times_out,    // no answer within its 5 seconds: the warning, and the run goes on
  unreachable,  // completed with -9 as soon as the connection is gone: no warning
  either,       // the connection is dropped over and over: one or the other
};

struct hostile_case {
  const char* name;
  std::function<void(qorv::test::FakeUpdaterService::Options&)> set;
  note_end end;
  const char* log_line;        // a line the utility must log
  const char* service_record;  // an event the service must record; for a note that times out,
                               // the service's stall begins with it
};

void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.name; }

class PindrelHostileService : public PindrelProcess, public ::testing::WithParamInterface<hostile_case> {};

// A service that never reads, one stuck half-way through a message it drips a byte per frame (a
// type field at the longest a type may be, or far longer), and one that drops the connection with
// the note in flight: the note ends as its wait and the connection say, the report is still made,
// and while the note waits on a stalled service the utility sleeps (no thread spins on the pipe).
TEST_P(PindrelHostileService, NoteEndsInTimeAndNothingSpins) {
  mark_certificates_imported();
  qorv::test::FakeUpdaterService::Options options;
  options.socket_path = qorv::winapi::pipe_socket_path(UPDATER_SERVICE);
  GetParam().set(options);
  qorv::test::FakeUpdaterService service(options);
  auto run = start({"/q"}, "query");
  if (GetParam().end == note_end::times_out) {
    // The CPU the utility uses from the service's stall until the note gives up.
    ASSERT_TRUE(service.wait_for_event(GetParam().service_record, 1, qorv::test::hung_bound())) << GetParam().service_record;
    const auto cpu_before = run->cpu_time();
    const auto stalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(run->wait_for_output(NOTE_TIMEOUT_WARNING, qorv::test::hung_bound())) << tail(run->output());
    const std::chrono::duration<double> cpu = run->cpu_time() - cpu_before;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - stalled;
    EXPECT_GT(wall, 1s) << "the stall began late: nothing measured";
    EXPECT_LT(cpu.count(), 0.3 * wall.count()) << "CPU " << cpu.count() << " s over " << wall.count() << " s";
  }
  ASSERT_EQ(run->wait(qorv::test::hung_bound()), 0) << tail(run->output());
  const std::string out = run->output();
  EXPECT_NE(out.find(std::string(CLOSING_LINE) + "0\n"), std::string::npos) << tail(out);
  EXPECT_NE(out.find(GetParam().log_line), std::string::npos) << tail(out);
  EXPECT_TRUE(service.wait_for_event(GetParam().service_record)) << GetParam().service_record;
  EXPECT_TRUE(service.records("replied").empty());
  const size_t warnings = count_of(out, NOTE_TIMEOUT_WARNING);
  switch (GetParam().end) {
    case note_end::times_out:
      EXPECT_EQ(warnings, 1u) << tail(out);
      break;
    case note_end::unreachable:
      EXPECT_EQ(warnings, 0u) << "no -9 within the note's wait: " << tail(out);
      break;
    case note_end::either:
      EXPECT_LE(warnings, 1u) << tail(out);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Services, PindrelHostileService,
    ::testing::Values(
        hostile_case{"NeverReads", [](auto& o) { o.never_read = true; }, note_end::times_out,
                     "Forwarded via proxy: SET /updates/plugin_installer_status", "ready_sent"},
        // 256 bytes of type field paced over more than a second, then a payload a byte per frame.
        hostile_case{"DripsTheLongestTypeAndStalls",
                     [](auto& o) {
                       o.drip_type_length = 256;
                       o.drip_interval_ms = 5;
                       o.drip_payload_length = 4096;
                     },
                     note_end::times_out, "Forwarded via proxy: SET /updates/plugin_installer_status",
                     "drip_stalled"},
        hostile_case{"DripsATypeLongerThanAnyType", [](auto& o) { o.drip_type_length = 1 << 20; }, note_end::either,
                     "Malformed data from the updater service", "drip_cut"},
        hostile_case{"DropsTheConnectionWithTheNoteInFlight", [](auto& o) { o.drop_after_requests = 1; },
                     note_end::unreachable, "Connection to the updater service closed before the reply to",
                     "dropped"}),
    [](const auto& info) { return std::string(info.param.name); });

struct query_case {
  const char* name;
  std::vector<const wchar_t*> installed;
  int result;
};

class PindrelQuery : public PindrelProcess, public ::testing::WithParamInterface<query_case> {};

// "/q" reports the installed add-ins as their bits, which is also the exit status.
TEST_P(PindrelQuery, ReportsInstalledAddInsAsBits) {
  for (const wchar_t* addin : GetParam().installed) machine_.register_office_addin(addin, L"2.4.1187.0");
  auto service = start_service();
  auto run = start({"/q"}, "query");
  ASSERT_EQ(run->wait(qorv::test::hung_bound()), GetParam().result) << tail(run->output());
  EXPECT_NE(run->output().find(std::string(CLOSING_LINE) + std::to_string(GetParam().result) + "\n"), std::string::npos);
  EXPECT_EQ(run->output().find("result: "), std::string::npos) << "the exit status holds the result";
  const auto notes = status_notes(*service);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().value("installerStatus", ""), "ALL_OPERATIONS_COMPLETED");
  EXPECT_EQ(notes.back().value("installerError", ""), "Success");
  // A report runs no installer; only the once-per-machine certificate import starts a program.
  for (const auto& call : machine_.calls()) EXPECT_EQ(call.program, "certmgr.exe");
}

INSTANTIATE_TEST_SUITE_P(
    Installed, PindrelQuery,
    ::testing::Values(query_case{"Nothing", {}, 0}, query_case{"Excel", {L"VazuDuderUzazExcelAddin"}, 2},
                      query_case{"WordAndExcel", {L"VazuDuderUzazWordAddin", L"VazuDuderUzazExcelAddin"}, 6},
                      query_case{"AllOffice",
                                 {L"VazuDuderUzazWordAddin", L"VazuDuderUzazExcelAddin", L"VazuDuderUzazPowerPointAddin"},
                                 7}),
    [](const auto& info) { return std::string(info.param.name); });

// The machine of ./run.sh, with one fake updater service for every run as the main job has it:
// the runtime installer runs once, "/au" removes the add-in the install put in place (the library
// sends "/Uninstall"), and the service sees no protocol fault across the processes.
TEST(DemoMachine, InstallAgainThenRemoveAllLeavesNoAddIn) {
  qorv::test::TempMachineRoot root;
  const auto root_path = [&](const std::string& relative) { return root.path() / relative; };
  ASSERT_EQ(qorv::test::run_command({std::string(qorv::build::pindrel_demo_machine), "prepare", root.path().string(), "2.4.1187"}).exit_code, 0);
  qorv::test::write_flag_cache(root.path(), R"({"featureFlags": ["logging_enabled"]})");
  std::filesystem::create_directories(root_path("tmp"));
  qorv::test::FakeUpdaterService::Options options;
  options.socket_path = qorv::winapi::pipe_socket_path("quorvex_tovrin_updater");
  qorv::test::FakeUpdaterService service(options);
  auto run = [&](const std::vector<std::string>& arguments, const std::string& name) {
    program_run program(qorv::build::pindrel, arguments, root_path(name + ".out"), {"TMPDIR=" + root_path("tmp").string()});
    const auto status = program.wait(qorv::test::hung_bound());
    EXPECT_TRUE(status.has_value()) << name << ": " << tail(program.output());
    return std::make_pair(status.value_or(-2), program.output());
  };
  const auto calls_of = [&](const std::string& program) {
    size_t n = 0;
    std::ifstream in(root_path("program_calls.log"));
    for (std::string line; std::getline(in, line);) n += line.rfind(program + "\t", 0) == 0 || line == program;
    return n;
  };
  EXPECT_EQ(run({"/i", "6318a727d31bc5d7"}, "install").first, 255);
  EXPECT_EQ(run({"/q"}, "query-installed").first, 2);
  EXPECT_EQ(run({"/i", "6318a727d31bc5d7"}, "install-again").first, 255);
  EXPECT_EQ(calls_of("vstor_redist.exe"), 1u) << "the installed runtime is found the second time";
  EXPECT_EQ(run({"/au"}, "remove-all").first, 0);
  EXPECT_EQ(calls_of("VSTOInstaller.exe"), 2u) << "installed, then removed; found installed in between";
  const auto query = run({"/q"}, "query-removed");
  EXPECT_EQ(query.first, 0) << "the add-in is gone: " << tail(query.second);
  const auto violations = service.records("violation");
  for (const auto& v : violations) ADD_FAILURE() << "service saw: " << v.dump();
}

// The demo machine's stand-in installers, run as the library runs them: each ends in success when
// its registry write is done and in failure when the registry cannot be written (as on a full
// disk; here its database is a folder), so that an install is never said done with nothing behind it.
TEST(DemoMachine, AStandInWhoseRegistryWriteFailsFails) {
  qorv::test::TempMachineRoot root;
  ASSERT_EQ(qorv::test::run_command({std::string(qorv::build::pindrel_demo_machine), "prepare", root.path().string(), "2.4.1187"}).exit_code, 0);
  const auto stand_in = [&](const std::string& name) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path()))
      if (entry.path().filename() == name) return entry.path().string();
    return std::string();
  };
  const std::string manifest = "C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins\\Excel\\VazuDuderUzazExcelAddin.vsto";
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"the add-in's install", {stand_in("VSTOInstaller.exe"), "/install", manifest, "/silent"}},
      {"the add-in's removal", {stand_in("VSTOInstaller.exe"), "/Uninstall", manifest, "/silent"}},
      {"the runtime's install", {stand_in("vstor_redist.exe"), "/q"}},
  };
  for (const bool writable : {true, false}) {
    if (!writable) {
      for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"}) std::filesystem::remove(root.path() / name);
      std::filesystem::create_directory(root.path() / "registry.db");
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (writable ? "" : ", the registry not writable"));
      ASSERT_FALSE(c.argv[0].empty()) << "no stand-in";
      EXPECT_EQ(qorv::test::run_command(c.argv).exit_code, writable ? 0 : 1);
    }
  }
}

// libcurl is not among the program's libraries: it is loaded when the download back end is made.
// One that cannot be loaded fails that back end as a failed libcurl initialisation does (its log
// line and exception), with the loader's reason logged first; the program itself still starts.
TEST_F(PindrelProcess, AnUnloadableLibcurlFailsTheDownloadBackEndNotTheStart) {
  const auto folder = root("broken-libraries");
  std::filesystem::create_directories(folder);
  qorv::test::write_file((folder / "libcurl.so.4").string(), "not a library\n");
  auto service = start_service();
  auto run = start({"/q"}, "query", qorv::build::pindrel, {"LD_LIBRARY_PATH=" + folder.string()});
  const auto status = run->wait(qorv::test::hung_bound());
  const std::string out = run->output();
  ASSERT_TRUE(status.has_value()) << tail(out);
  EXPECT_NE(out.find("Downloader: cannot load libcurl: " + folder.string() + "/libcurl.so.4"), std::string::npos)
      << tail(out);
  EXPECT_NE(out.find("Downloader: Failed to initialize global CURL with 2"), std::string::npos) << tail(out);
  EXPECT_NE(out.find(LOCK_OBTAINED), std::string::npos) << "started: " << tail(out);
  // The run ends as any failed run does, with its line and closing line, not in an abort.
  EXPECT_EQ(*status, 255) << tail(out);
  EXPECT_NE(out.find("The router could not be started: Failed to initialize global CURL"), std::string::npos)
      << tail(out);
  EXPECT_NE(out.find(std::string(CLOSING_LINE) + std::to_string(pindrel::RESULT_EXCEPTION)), std::string::npos)
      << tail(out);
}

// The threads that only do work ahead of its first use (libcurl's load, the registry's and the
// crypto library's set-up) are not needed: refused them, as a machine with no thread to spare
// would, the run goes on and ends as usual, not in an abort.
TEST_F(PindrelProcess, RunWithoutThreadsForWorkAheadEndsAsUsual) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime must come before any preloaded library";
#endif
  auto service = start_service();
  auto run = start({"/q"}, "no-thread-to-spare", qorv::build::pindrel,
                   {std::string("LD_PRELOAD=") + qorv::build::pindrel_thread_refusal, "QORV_TEST_REFUSED_THREADS=2"});
  const auto status = run->wait(qorv::test::hung_bound());
  const std::string out = run->output();
  ASSERT_TRUE(status.has_value()) << tail(out);
  EXPECT_EQ(*status, 0) << tail(out);
  EXPECT_NE(out.find(std::string(CLOSING_LINE) + "0\n"), std::string::npos) << tail(out);
}

// A real second user under the platform's ProgramData (open to all, sticky) makes the product's
// folder before the utility runs as root and links the flag cache in it to a file only root may
// read, one that would switch logging on. The utility opens its data folder first: her folder goes
// aside unread, so nothing of it or of root's file is read or logged (the console stays quiet) and
// the run ends as usual.
TEST_F(PindrelProcess, ASecondUsersFolderAtTheDataFolderGoesAsideBeforeTheFlagCacheIsRead) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  const std::filesystem::path programs = root("drive_c/ProgramData");
  const std::filesystem::path data = programs / "VazuDuderUzaz";
  const std::filesystem::path secret = root("outside/secret.json");
  qorv::test::write_file(secret.string(), R"({"featureFlags": ["logging_enabled"], "x": "ROOTSECRET"})");
  ::chmod(secret.c_str(), 0600);
  std::filesystem::remove_all(data);
  qorv::test::open_way_for_others(root(), programs);
  ASSERT_EQ(qorv::test::run_as_other_user([&] {
              if (::mkdir(data.c_str(), 0777) != 0 || ::chmod(data.c_str(), 0777) != 0) return 1;
              return ::symlink(secret.c_str(), (data / "features_cache.json").c_str()) == 0 ? 0 : 2;
            }),
            0);
  auto run = start({}, "hers");
  ASSERT_EQ(run->wait(qorv::test::hung_bound()), 255) << tail(run->output());
  const std::string out = run->output();
  EXPECT_EQ(out.find("ROOTSECRET"), std::string::npos) << tail(out);
  // Her link was not even looked at (the only word of the cache is that there is none), and no
  // flag of root's file took effect.
  EXPECT_EQ(out.find("Ignoring feature flag file"), std::string::npos) << tail(out);
  EXPECT_NE(out.find("features_cache.json' does not exist!"), std::string::npos) << tail(out);
  EXPECT_EQ(out.find(CLOSING_LINE), std::string::npos) << tail(out);
  struct stat st {};
  ASSERT_EQ(::lstat(data.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(programs))
    if (entry.path().filename().string().rfind("VazuDuderUzaz.untrusted-", 0) == 0) {
      ++aside;
      EXPECT_TRUE(std::filesystem::is_symlink(entry.path() / "features_cache.json"));
    }
  EXPECT_EQ(aside, 1);
}

// A root the utility cannot use ends the run at once with one line that says why and what to do,
// not with an exception or a minute's wait for a lock nobody holds.
TEST_F(PindrelProcess, UnusableMachineRootEndsAtOnceWithOneLine) {
  struct root_case {
    const char* name;
    std::function<bool(const std::filesystem::path&)> make;  // false: the case cannot be made here
    std::function<void(const std::filesystem::path&)> undo;
    const char* says;
    std::string below = {};  // the root named is this path below the case's folder
  };
  const auto chattr = [](const char* flag, const std::filesystem::path& p) {
    return qorv::test::have_program("chattr") && qorv::test::run_command({"chattr", flag, p.string()}).exit_code == 0;
  };
  const root_case cases[] = {
      {"a file", [](const auto& p) { qorv::test::write_file(p.string(), "x"); return true; }, [](const auto&) {},
       "is not a folder"},
      {"an immutable prepared root",
       [&](const auto& p) {
         std::filesystem::create_directories(p / "objects");
         return chattr("+i", p / "objects") && chattr("+i", p);
       },
       [&](const auto& p) { chattr("-i", p); chattr("-i", p / "objects"); }, "is not writable"},
      // Named pipes work below a root of any length; paths below one this long would not fit Linux's.
      {"a path too long for the paths below it", [](const auto&) { return true; }, [](const auto&) {}, "bytes long",
       [] {
         std::string below;
         for (int i = 0; i < 16; ++i) below += std::string(i ? "/" : "") + "pæth " + std::string(200, 'x');
         return below;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = root("bad-root");
    const std::filesystem::path bad = c.below.empty() ? folder : folder / c.below;
    if (!c.make(bad)) {
      c.undo(bad);
      std::filesystem::remove_all(bad);
      std::cout << "skipped (cannot be made here): " << c.name << "\n";
      continue;
    }
    for (const char* program : {qorv::build::pindrel, qorv::build::pindrel_demo_machine}) {
      std::vector<std::string> arguments{"/q"};
      if (std::string(program) == qorv::build::pindrel_demo_machine) arguments = {"prepare", bad.string(), "2.4.1187"};
      auto run = start(arguments, "bad-root", program, {"QORV_MACHINE_ROOT=" + bad.string()});
      const auto status = run->wait(qorv::test::hung_bound());
      const std::string out = run->output();
      EXPECT_TRUE(status.has_value() && *status != 0 && *status != -1) << program << ": " << tail(out);
      EXPECT_EQ(count_of(out, "\n"), 1u) << program << ": one line: " << tail(out);
      EXPECT_NE(out.find(c.says), std::string::npos) << program << ": " << tail(out);
      EXPECT_NE(out.find("QORV_MACHINE_ROOT"), std::string::npos) << program << ": says how to fix it: " << out;
    }
    c.undo(bad);
    std::filesystem::remove_all(folder);
  }
}

// The demo machine's preparation commits with its marker: a preparation cut short (here: a stand-in
// cannot be put in place) is taken up again by the next run, never reported as prepared.
TEST(DemoMachine, InterruptedPreparationIsPreparedAgain) {
  // What is in the way of a step (below the VSTO folder), and what the one line then says.
  const struct {
    const char* in_the_way;
    const char* says;
  } cases[] = {
      {"vstor_redist.record/in-the-way", "the machine root cannot be prepared: "},
      {"64bit/10.0/VSTOInstaller.record/in-the-way", "cannot rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_the_way);
    qorv::test::TempMachineRoot root;
    const std::filesystem::path vsto = root.path() / "drive_c/ProgramData/Qorvshrd/VazuDuderUzaz/Plugins/VSTO";
    const std::filesystem::path blocker = vsto / std::filesystem::path(c.in_the_way).parent_path();
    std::filesystem::create_directories(vsto / c.in_the_way);
    const auto prepare = [&] {
      // Standard error too: the line that says why goes there.
      return qorv::test::run_command({"sh", "-c", "exec \"$0\" \"$@\" 2>&1", qorv::build::pindrel_demo_machine, "prepare",
                                      root.path().string(), "2.4.1187"});
    };
    const auto failed = prepare();
    EXPECT_NE(failed.exit_code, 0);
    EXPECT_NE(failed.out.find(c.says), std::string::npos) << "the reason is told: " << failed.out;
    EXPECT_EQ(failed.out.find("free some space"), std::string::npos) << "no full disk to tell of: " << failed.out;
    EXPECT_EQ(failed.out.find("PluginMachine"), std::string::npos) << "no class's name: " << failed.out;
    std::filesystem::remove_all(blocker);
    const auto again = prepare();
    ASSERT_EQ(again.exit_code, 0) << again.out;
    EXPECT_EQ(again.out.find("prepared already"), std::string::npos) << again.out;
    std::ifstream script(vsto / "vstor_redist.exe");
    const std::string text((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(" runtime "), std::string::npos) << "the runtime stand-in is in place: " << text;
    EXPECT_NE(prepare().out.find("prepared already"), std::string::npos);
  }
}

// The stand-in programs find their machine root from QORV_MACHINE_ROOT or their own place, so a
// copied root never acts on the root it was copied from.
TEST(DemoMachine, CopiedRootKeepsToItself) {
  qorv::test::TempMachineRoot root;
  const std::filesystem::path original = root.path() / "original", copy = root.path() / "copy";
  ASSERT_EQ(qorv::test::run_command({std::string(qorv::build::pindrel_demo_machine), "prepare", original.string(), "2.4.1187"})
                .exit_code, 0);
  ASSERT_EQ(qorv::test::run_command({"cp", "-a", original.string(), copy.string()}).exit_code, 0);
  const std::string installer = "drive_c/ProgramData/Qorvshrd/VazuDuderUzaz/Plugins/VSTO/64bit/10.0/VSTOInstaller.exe";
  const std::string manifest = "C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins\\Excel\\VazuDuderUzazExcelAddin.vsto";
  for (const bool with_variable : {true, false}) {
    SCOPED_TRACE(with_variable ? "QORV_MACHINE_ROOT set" : "from the script's own place");
    std::vector<std::string> command{"env"};
    command.push_back(with_variable ? "QORV_MACHINE_ROOT=" + copy.string() : "-uQORV_MACHINE_ROOT");
    command.insert(command.end(), {(copy / installer).string(), "/Install", manifest});
    ASSERT_EQ(qorv::test::run_command(command).exit_code, 0);
  }
  EXPECT_EQ(qorv::test::read_program_calls(copy / "program_calls.log").size(), 2u);
  EXPECT_TRUE(qorv::test::read_program_calls(original / "program_calls.log").empty());
  // The add-in was recorded in the copy's registry only.
  for (const auto& [folder, expected] : {std::pair{copy, true}, std::pair{original, false}}) {
    ::setenv("QORV_MACHINE_ROOT", folder.c_str(), 1);
    HKEY key = nullptr;
    const std::wstring path = std::wstring(qorv::test::kUninstallKey) + L"\\VazuDuderUzazExcelAddin.vsto|vstolocal";
    const bool found = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (found) RegCloseKey(key);
    EXPECT_EQ(found, expected) << folder;
  }
  ::setenv("QORV_MACHINE_ROOT", root.path().c_str(), 1);
}

}  // namespace
}  // namespace pindrel::test
