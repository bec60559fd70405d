#include <gtest/gtest.h>
#include <netdb.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <future>
#include <thread>
#include <windows.h>
#include <winhttp.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "winapi_build_paths.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/eventually.h"
#include "test_support/https_test_server.h"
#include "test_support/temp_machine_root.h"
#include "utils/string/string_utils.h"
#include "winapi/machine_root.h"
#include "winapi/winhttp_proxy.h"

namespace {

using utils::string::to_utf8;
using utils::string::to_wstring;

const char* const kScript = R"js(
function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || dnsDomainIs(host, ".corp.example")) return "DIRECT";
  if (shExpMatch(url, "https://*")) return "PROXY secure.example:8443; DIRECT";
  if (shExpMatch(host, "*.video.example")) return "SOCKS socks.example:1080";
  if (shExpMatch(url, "*/update/*")) return "PROXY a.example:3128; PROXY b.example:3128";
  return "PROXY web.example:8080";
}
)js";

// The script's answer for each URL by python3-pacparser, in the form WinHTTP reports it.
std::vector<std::string> pacparser_answers(const std::string& script_file, const std::vector<std::string>& urls) {
  const std::string program = R"py(
import sys, pacparser
pacparser.init()
pacparser.parse_pac_file(sys.argv[1])
for url in sys.argv[2:]:
    answer = pacparser.find_proxy(url)
    out = []
    for entry in answer.split(';'):
        entry = entry.strip()
        if not entry: continue
        kind, _, address = entry.partition(' ')
        if kind == 'DIRECT': break
        out.append(('socks=' if kind.startswith('SOCKS') else '') + address.strip())
    print(';'.join(out) if out else 'DIRECT')
)py";
  std::vector<std::string> argv = {qorv::build::system_python, "-c", program, script_file};
  argv.insert(argv.end(), urls.begin(), urls.end());
  auto result = qorv::test::run_command(argv);
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string proxy_for_url(HINTERNET session, const std::string& url, const std::string& script_url,
                          DWORD flags = WINHTTP_AUTOPROXY_CONFIG_URL, BOOL auto_logon = FALSE) {
  const std::wstring wide_script = to_wstring(script_url);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = flags;
  options.lpszAutoConfigUrl = wide_script.c_str();
  options.fAutoLogonIfChallenged = auto_logon;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session, to_wstring(url).c_str(), &options, &info))
    return "error " + std::to_string(GetLastError());
  std::string out = info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY ? "DIRECT" : to_utf8(info.lpszProxy);
  GlobalFree(info.lpszProxy);
  GlobalFree(info.lpszProxyBypass);
  return out;
}

TEST(ProxyForUrl, ScriptAnswersAsPacparserDoes) {
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  server.trust_in(root.path());
  server.set_routes({{"/proxy.pac", {{"body", kScript}}}});
  const std::string script_file = (server.folder() / "proxy.pac").string();
  qorv::test::write_file(script_file, kScript);
  const std::vector<std::string> urls = {
      "http://www.example.com/",           "https://www.example.com/login",   "http://intranet/",
      "http://wiki.corp.example/page",     "http://cdn.video.example/a.mp4",  "http://dl.example.com/update/x.bin",
      "https://wiki.corp.example/secure",  "http://[::1]:8080/x",
  };
  auto expected = pacparser_answers(script_file, urls);
  ASSERT_EQ(expected.size(), urls.size()) << "python3-pacparser did not answer";
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  ASSERT_NE(session, nullptr);
  for (size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    EXPECT_EQ(proxy_for_url(session, urls[i], server.url("/proxy.pac")), expected[i]);
  }
  WinHttpCloseHandle(session);
}

TEST(ProxyForUrl, FailuresOfTheScriptAndItsServer) {
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server({.plain_http = true});
  server.trust_in(root.path());
  server.set_routes({
      {"/broken.pac", {{"body", "function FindProxyForURL(url, host) { return "}}},
      {"/missing.pac", {{"status", 404}}},
      {"/endless.pac", {{"body", "function FindProxyForURL(url, host) { while (true) {} }"}}},
      {"/auth.pac", {{"script", {{{"status", 401}, {"headers", {{"WWW-Authenticate", "Basic realm=\"pac\""}}}},
                                 {{"body", kScript}}}}}},
  });
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  const std::string url = "http://www.example.com/";
  EXPECT_EQ(proxy_for_url(session, url, server.url("/broken.pac")), "error 12166");
  EXPECT_EQ(proxy_for_url(session, url, server.url("/missing.pac")), "error 12167");
  // A script that never ends is given up (its process killed) instead of holding the caller.
  EXPECT_EQ(proxy_for_url(session, url, server.url("/endless.pac")), "error 12166");
  EXPECT_EQ(proxy_for_url(session, url, "https://127.0.0.1:1/none.pac"), "error 12167");
  // The script decides where requests go: over plain HTTP it is not fetched at all.
  EXPECT_EQ(proxy_for_url(session, url, server.http_url("/auth.pac"), WINHTTP_AUTOPROXY_CONFIG_URL, TRUE), "error 12167");
  EXPECT_TRUE(server.requests("/auth.pac").empty());
  // A server asking for credentials: refused without automatic logon, answered with it.
  EXPECT_EQ(proxy_for_url(session, url, server.url("/auth.pac")), "error 12015");
  EXPECT_EQ(proxy_for_url(session, url, server.url("/auth.pac"), WINHTTP_AUTOPROXY_CONFIG_URL, TRUE),
            "web.example:8080");
  // Automatic detection without a detected script.
  EXPECT_EQ(proxy_for_url(session, url, "", WINHTTP_AUTOPROXY_AUTO_DETECT), "error 12180");
  EXPECT_EQ(proxy_for_url(session, "no url", server.url("/broken.pac")), "error 12005");
  EXPECT_EQ(proxy_for_url(nullptr, url, server.url("/broken.pac")), "error 6");
  WinHttpCloseHandle(session);
}

TEST(ProxyForUrl, AScriptThatNeverReturnsIsGivenUpAndBlocksNoOtherQuery) {
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  server.trust_in(root.path());
  server.set_routes({{"/endless.pac", {{"body", "function FindProxyForURL(u, h) { for (;;) {} }"}}},
                     {"/proxy.pac", {{"body", kScript}}}});
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  const auto begin = std::chrono::steady_clock::now();
  auto endless = std::async(std::launch::async, [&] {
    return proxy_for_url(session, "http://www.example.com/", server.url("/endless.pac"));
  });
  // Answered while the endless one still runs.
  EXPECT_EQ(proxy_for_url(session, "http://www.example.com/", server.url("/proxy.pac")), "web.example:8080");
  EXPECT_EQ(endless.get(), "error 12166");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  WinHttpCloseHandle(session);
}

TEST(ProxyForUrl, AutomaticDetectionUsesTheMachinesScriptLocation) {
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  server.trust_in(root.path());
  server.set_routes({{"/wpad.dat", {{"body", "function FindProxyForURL(u, h) { return 'PROXY wpad.example:80'; }"}}}});
  const auto machine_json = root.path() / "machine.json";
  qorv::winapi::current_machine_info();  // writes machine.json with its defaults
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  nlohmann::json machine = nlohmann::json::parse(qorv::test::read_file(machine_json.string()));
  machine["wpad_url"] = server.url("/wpad.dat");
  qorv::test::write_file(machine_json.string(), machine.dump());
  EXPECT_EQ(proxy_for_url(session, "http://x.example/", "", WINHTTP_AUTOPROXY_AUTO_DETECT), "wpad.example:80");
  WinHttpCloseHandle(session);
}

// Scripts that call dnsResolve while other threads of the process resolve names: every evaluation
// answers. A script process copied from this one without a fresh start inherited the resolver's
// lock when another thread held it at that moment, and hung on it until its time ran out.
TEST(ProxyScript, EvaluationsResolvingNamesWhileOtherThreadsDoAllAnswer) {
  qorv::test::TempMachineRoot root;
  const std::string script = R"js(
function FindProxyForURL(url, host) { return "PROXY " + dnsResolve("localhost") + ":3128"; }
)js";
  // A sanitizer's evaluator starts about ten times slower; fewer evaluations still overlap the
  // resolvers thousands of times (the count of names they resolved meanwhile is checked below).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kEvaluations = 160;
#else
  constexpr int kEvaluations = 1000;
#endif
  constexpr int kEvaluators = 8;
  constexpr int kResolvers = 4;
  std::atomic<bool> done{false};
  std::atomic<int> resolved{0};
  std::vector<std::thread> resolvers;
  for (int i = 0; i < kResolvers; ++i) {
    resolvers.emplace_back([&] {
      // The resolvers take only the processor time the evaluators leave: four busy threads at the
      // same priority kept evaluators of a sanitizer build on two loaded cores from starting within
      // their start time. A resolver preempted inside the resolver holds its lock just as one
      // running does, so a spawned evaluator meets the lock held as often.
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      // Bounded by the evaluations, which each end within their time limit, and by a count.
      for (int n = 0; n < 10'000'000 && !done.load(); ++n) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        addrinfo* found = nullptr;
        if (::getaddrinfo("localhost", "80", &hints, &found) == 0) {
          ::freeaddrinfo(found);
          resolved.fetch_add(1);
        }
      }
    });
  }
  std::atomic<int> next{0};
  std::vector<std::string> answers(kEvaluations);
  std::vector<std::thread> evaluators;
  for (int i = 0; i < kEvaluators; ++i) {
    evaluators.emplace_back([&] {
      for (int at = next.fetch_add(1); at < kEvaluations; at = next.fetch_add(1)) {
        std::string answer;
        // Two hosts, so that all four slots serve (one script and host holds at most three).
        const std::string host = at % 2 == 0 ? "www.example.com" : "www.example.org";
        const DWORD error = qorv::winapi::detail::script_answer(script, "http://" + host + "/", host, answer);
        answers[at] = error == ERROR_SUCCESS ? answer : "error " + std::to_string(error);
      }
    });
  }
  for (auto& t : evaluators) t.join();
  done = true;
  for (auto& t : resolvers) t.join();
  EXPECT_GT(resolved.load(), 0);
  int wrong = 0;
  for (const auto& answer : answers) {
    if (answer == "PROXY 127.0.0.1:3128") continue;
    if (++wrong <= 5) ADD_FAILURE() << "answered: " << answer;
  }
  EXPECT_EQ(wrong, 0);
}

// The script's answer for www.example.com on a thread of its own: the answer, or "error N".
std::future<std::string> answer_later(const std::string& script, const std::string& host = "www.example.com") {
  return std::async(std::launch::async, [script, host] {
    std::string answer;
    const DWORD error = qorv::winapi::detail::script_answer(script, "http://" + host + "/", host, answer);
    return error == ERROR_SUCCESS ? answer : "error " + std::to_string(error);
  });
}

// A script that runs `ms` milliseconds by the clock, then answers `answer`.
std::string clock_script(int ms, const std::string& answer) {
  return "function FindProxyForURL(url, host) {\n  var end = new Date().getTime() + " + std::to_string(ms) +
         ";\n  while (new Date().getTime() < end) {}\n  return \"" + answer + "\";\n}\n";
}

// Scripts started while it lives run under `limit`; the usual 5 s again after.
struct ScriptTimeLimit {
  explicit ScriptTimeLimit(std::chrono::milliseconds limit) { qorv::winapi::detail::set_script_deadline(limit); }
  ~ScriptTimeLimit() { qorv::winapi::detail::set_script_deadline(std::chrono::seconds(5)); }
};

// The time limit a test sets is the one each script started from then on runs under: a script that
// runs a second and a half by the clock is given up under a limit of a third of a second (however
// slow the machine, its run is longer), and answers under the usual one.
TEST(ProxyScript, EachScriptRunsUnderTheTimeLimitSetWhenItStarts) {
  qorv::test::TempMachineRoot root;
  const std::string script = clock_script(1500, "PROXY slow.example:8080");
  {
    ScriptTimeLimit short_scripts(std::chrono::milliseconds(300));
    EXPECT_EQ(answer_later(script).get(), "error 12166");
  }
  EXPECT_EQ(answer_later(script).get(), "PROXY slow.example:8080");
}

// Scripts started while it lives run until the test ends them (an hour's limit), the usual 5 s again after.
struct LongScripts {
  LongScripts() { qorv::winapi::detail::set_script_deadline(std::chrono::hours(1)); }
  ~LongScripts() { qorv::winapi::detail::set_script_deadline(std::chrono::seconds(5)); }
};

// The evaluator programs this process runs now.
std::vector<pid_t> running_evaluators() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ..."; the name may hold blanks, so read from its closing parenthesis.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(qorv_pac_eval)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != "Z") found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// The bytes `pid` has written so far (its /proc io "wchar"); -1 when it cannot be read.
long long bytes_written(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("wchar:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// Set before a call: the next evaluator started is stopped at once and, when it has written nothing
// yet (its "ready" not sent), held for longer than the script's limit (held_evaluators counts it);
// one that was quicker to send it than this hook to stop it is let go at once.
std::atomic<bool> hold_next_evaluator{false};
std::atomic<int> held_evaluators{0};
void hold_before_ready(int pid) {
  if (!hold_next_evaluator.exchange(false) || ::kill(pid, SIGSTOP) != 0) return;
  // The stop itself, left for no one else to see (or an end, which no call of this test makes).
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  if (info.si_code == CLD_STOPPED && bytes_written(pid) == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ++held_evaluators;
  }
  ::kill(pid, SIGCONT);
}

// The time limit counts the script's own run, not the start of its process: an evaluator held
// before its engine is ready for longer than the whole limit still runs a script that takes two
// thirds of the limit to its answer. The hold stands for a start slowed by a busy machine, and
// makes the rule's test independent of how slow the machine is.
TEST(ProxyScript, AScriptRunningMostOfItsTimeLimitAnswers) {
  qorv::test::TempMachineRoot root;
  const std::string script = clock_script(2000, "PROXY honest.example:8080");
  const ScriptTimeLimit limit(std::chrono::seconds(3));
  struct StartHook {
    StartHook() { qorv::winapi::detail::set_evaluator_start_hook(hold_before_ready); }
    ~StartHook() { qorv::winapi::detail::set_evaluator_start_hook(nullptr); }
  } hook;
  // The hook stops the evaluator as soon as it is started, before the call waits for it; one
  // quicker than that is let go and the call made again, until one is held (a generous bound).
  held_evaluators = 0;
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (held_evaluators == 0 && std::chrono::steady_clock::now() < until) {
    hold_next_evaluator = true;
    EXPECT_EQ(answer_later(script).get(), "PROXY honest.example:8080") << "held before ready: " << held_evaluators;
  }
  EXPECT_EQ(held_evaluators, 1);
}

// The evaluator run by itself on `script`: its process, the read end of its output, and its own
// limits read from /proc once it said it was ready.
struct EvaluatorRun {
  explicit EvaluatorRun(const std::string& script) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The evaluator is also run by itself, to read its limits while it runs.
    try {
      pid = qorv::test::spawn_awaited("the proxy-script evaluator",
                                      {qorv::winapi::build_paths::pac_eval, "http://www.example.com/", "www.example.com"},
                                      &actions);
    } catch (const std::runtime_error&) {
      pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (::write(in[1], script.data(), script.size()) != static_cast<ssize_t>(script.size())) ADD_FAILURE();
    ::close(in[1]);
    from = out[0];
  }
  ~EvaluatorRun() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (from >= 0) ::close(from);
  }
  // The first byte of output, '+' once the engine is ready; 0 when none came within `limit`.
  char first_byte(std::chrono::milliseconds limit) {
    pollfd p{from, POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1 && ::read(from, &c, 1) == 1)
      return c;
    return 0;
  }
  std::string limit_line(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(name, 0) == 0) return line;
    return {};
  }
  // Its exit code when it ended by itself within `limit`; -1 when a signal ended it, -2 when it
  // still ran (it is then killed).
  int exit_within(std::chrono::milliseconds limit) {
    const int code = qorv::test::wait_for_child(pid, limit);
    pid = -1;
    return code;
  }

  pid_t pid = -1;
  int from = -1;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The evaluator keeps 64 MiB of data from before its engine starts: a script that doubles a string
// without end fails by itself (1), while a script's time limit would otherwise let it grow for
// seconds. Under a sanitizer no limit can be kept (its shadow memory is data).
TEST(ProxyScript, TheEvaluatorRunsWithinItsMemoryLimit) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory counts as data";
  EvaluatorRun spinning(R"js(
function FindProxyForURL(url, host) {
  var end = new Date().getTime() + 60000;
  while (new Date().getTime() < end) {}
  return "DIRECT";
})js");
  ASSERT_EQ(spinning.first_byte(qorv::test::hung_bound()), '+');
  const std::string data = spinning.limit_line("Max data size");
  EXPECT_NE(data.find(" 67108864 "), std::string::npos) << data;

  EvaluatorRun growing("function FindProxyForURL(url, host) { var s = \"x\"; for (;;) s = s + s; }");
  ASSERT_EQ(growing.first_byte(qorv::test::hung_bound()), '+');
  EXPECT_EQ(growing.exit_within(qorv::test::hung_bound()), 1);
}

// Each wait of these tests on an evaluator run by itself, with the evaluator stopped for longer than
// the wait's old bound, then continued: each wait holds all the same, and none gives up while the
// evaluator is stopped. Its ready byte: stopped before it ran (QORV_TEST_STOP_AT_START); its end:
// stopped once ready, while its script runs. The holds overlap.
TEST(ProxyScript, EachWaitOnAnEvaluatorHoldsWhenItIsStoppedPastItsOldBound) {
  constexpr auto kOldBound = std::chrono::seconds(60);
  const auto hold = kOldBound + std::chrono::seconds(5);
  ASSERT_LT(hold, qorv::test::hung_bound());
  ::setenv("QORV_TEST_STOP_AT_START", "1", 1);
  EvaluatorRun starting("function FindProxyForURL(url, host) { return \"DIRECT\"; }");
  EvaluatorRun ending(clock_script(3000, "DIRECT"));
  ::unsetenv("QORV_TEST_STOP_AT_START");
  const auto stopped = [](pid_t pid) {
    return qorv::test::eventually([pid] {
      const auto now = qorv::test::stopped_children();
      return std::find(now.begin(), now.end(), pid) != now.end();
    });
  };
  ASSERT_TRUE(stopped(starting.pid) && stopped(ending.pid));
  // The one to be held at its end runs to its ready byte, and is stopped as its script begins.
  ::kill(ending.pid, SIGCONT);
  ASSERT_EQ(ending.first_byte(qorv::test::hung_bound()), '+');
  ::kill(ending.pid, SIGSTOP);
  ASSERT_TRUE(stopped(ending.pid)) << "its script ended before it could be stopped";
  const auto held_from = std::chrono::steady_clock::now();
  auto ready = std::async(std::launch::async, [&] { return starting.first_byte(qorv::test::hung_bound()); });
  auto end = std::async(std::launch::async, [&] { return ending.exit_within(qorv::test::hung_bound()); });
  bool early = false;  // a wait that ended while its evaluator was still held
  const auto held = qorv::test::hold_stopped_children(
      [&] {
        const bool first = ready.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        const bool second = end.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        early = early || ((first || second) && std::chrono::steady_clock::now() - held_from < hold);
        return first && second;
      },
      hold);
  EXPECT_FALSE(early) << "a wait gave up on a stopped evaluator";
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(ready.get(), '+') << "its ready byte";
  EXPECT_EQ(end.get(), 0) << "its end";
}

// At most four evaluators run at once, at most three of one script: twelve callers of two scripts
// that run for a second each all answer, the later ones after waiting for a slot, and no more than
// four evaluators are ever seen.
TEST(ProxyScript, AtMostFourEvaluatorsRunAtOnce) {
  qorv::test::TempMachineRoot root;
  const std::string script = R"js(
function FindProxyForURL(url, host) {
  var end = new Date().getTime() + 1000;
  while (new Date().getTime() < end) {}
  return "PROXY slot.example:8080";
}
)js";
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 12; ++i) runs.push_back(answer_later(i % 2 == 0 ? script : script + "\n"));
  std::size_t most = 0;
  int most_running = 0;
  // Every call ends within its start and script limits, however slowly the machine runs them.
  for (const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound(); std::chrono::steady_clock::now() < until;) {
    most = std::max(most, running_evaluators().size());
    most_running = std::max(most_running, qorv::winapi::detail::evaluator_load().running);
    if (std::all_of(runs.begin(), runs.end(), [](auto& run) {
          return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& run : runs) EXPECT_EQ(run.get(), "PROXY slot.example:8080");
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, 4u);
  EXPECT_EQ(most_running, 4);
}

void end_evaluations(const std::function<bool()>& done);

// A script that runs to its time limit for one host, and answers at once for any other. While its
// looping callers hold their three slots and fill their queue (the rest refused at once), the same
// script for another host and another script each answer before any looping evaluation is given
// up: neither waits for a looping one to end. The three running ones and, with four callers, the
// one queued behind them are given up by their limit; more queued ones would each spin a core for
// the whole limit and show nothing more, so once the first three were given up they are ended as
// they start (a killed evaluation is given up too).
class LoopingCallers : public ::testing::TestWithParam<int> {};

TEST_P(LoopingCallers, HoldUpNoQueryOfAnotherHostOrScript) {
  qorv::test::TempMachineRoot root;
  const std::string looping =
      "function FindProxyForURL(url, host) { if (host == 'loop.example') for (;;) {} return 'DIRECT'; }";
  const std::string other = "function FindProxyForURL(url, host) { return 'PROXY other.example:80'; }";
  const int callers = GetParam();
  std::vector<std::future<std::string>> loops;
  for (int i = 0; i < callers; ++i) loops.push_back(answer_later(looping, "loop.example"));
  // Every looping caller runs, waits or was refused (bounded only against a hang: each call ends by itself).
  qorv::winapi::detail::EvaluatorLoad load;
  for (const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound(); std::chrono::steady_clock::now() < until;) {
    load = qorv::winapi::detail::evaluator_load();
    int ready = 0;
    for (auto& loop : loops) ready += loop.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (load.running >= 3 && load.running + load.waiting + ready == callers) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(load.running, 3);
  std::string answer;
  const auto honest_begin = std::chrono::steady_clock::now();
  EXPECT_EQ(qorv::winapi::detail::script_answer(looping, "http://other.example/", "other.example", answer),
            ERROR_SUCCESS);
  EXPECT_EQ(answer, "DIRECT");
  EXPECT_EQ(qorv::winapi::detail::script_answer(other, "http://loop.example/", "loop.example", answer), ERROR_SUCCESS);
  EXPECT_EQ(answer, "PROXY other.example:80");
  std::cout << "both honest queries beside " << callers << " looping callers: "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - honest_begin).count() << " s\n";
  std::vector<bool> ready_then;
  for (auto& loop : loops) ready_then.push_back(loop.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  std::vector<std::string> results(loops.size());
  std::vector<bool> taken(loops.size(), false);
  // Takes every answer there is; how many looping evaluations have been given up so far.
  const auto take = [&] {
    int ended = 0;
    for (size_t i = 0; i < loops.size(); ++i) {
      if (!taken[i] && loops[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        results[i] = loops[i].get();
        taken[i] = true;
      }
      ended += taken[i] && results[i] == "error 12166";
    }
    return ended;
  };
  if (callers > 4) {
    for (const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
         take() < 3 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int by_limit = take();
    // Ended either way: a caller whose evaluator never ends would hold the test to its limit.
    end_evaluations([&] {
      take();
      return std::all_of(taken.begin(), taken.end(), [](bool t) { return t; });
    });
    EXPECT_GE(by_limit, 3) << "the three running evaluations were not given up by their limit";
  }
  int given_up = 0, refused = 0;
  for (size_t i = 0; i < loops.size(); ++i) {
    const bool ready = ready_then[i];
    const std::string result = taken[i] ? results[i] : loops[i].get();
    if (result == "error 12166") {
      // A looping evaluation given up before the honest queries answered means they waited for it.
      // Under a sanitizer two evaluators' starts alone take longer than a script's limit (7.5 s
      // measured on 2 busy cores), so there only their answers are checked.
      if (!kSanitized) {
        EXPECT_FALSE(ready) << "a looping evaluation ended before the honest queries answered";
      }
      ++given_up;
    } else if (result == "error 12004") {
      ++refused;
    } else {
      ADD_FAILURE() << "looping caller answered " << result;
    }
  }
  // Three run, eight wait: the rest are refused at once.
  EXPECT_EQ(refused, std::max(0, callers - 11));
  EXPECT_EQ(given_up, callers - refused);
}

INSTANTIATE_TEST_SUITE_P(ProxyScript, LoopingCallers, ::testing::Values(4, 8, 12, 32));

// Waits until the evaluators report `running` and `waiting` (bounded only against a hang: each caller
// queues or starts by itself); the load last seen.
qorv::winapi::detail::EvaluatorLoad await_load(int running, int waiting) {
  qorv::winapi::detail::EvaluatorLoad load;
  for (const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound(); std::chrono::steady_clock::now() < until;) {
    load = qorv::winapi::detail::evaluator_load();
    if (load.running == running && load.waiting == waiting) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return load;
}

// Kills this process's evaluators until `done` says every caller has ended (bounded by a count:
// each kill ends one evaluation).
void end_evaluations(const std::function<bool()>& done) {
  for (const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound(); !done() && std::chrono::steady_clock::now() < until;) {
    for (const pid_t pid : running_evaluators()) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The queues at their bounds: twelve held evaluations of ten hosts fill every slot; eight hosts of
// eight waiting callers each make 64 waiting. A ninth caller of a host with eight waiting is refused
// at once, and so is a second caller of a ninth host once the 64 and its first wait; but that first
// caller, whose host had none waiting, is never refused. Every waiting caller answers later.
TEST(ProxyScript, TheQueuesAreBoundedWithoutRefusingAHostWithNoneWaiting) {
  qorv::test::TempMachineRoot root;
  const LongScripts long_scripts;
  const std::string script =
      "function FindProxyForURL(url, host) { if (host.indexOf('loop') == 0) for (;;) {} return 'DIRECT'; }";
  std::vector<std::future<std::string>> loops, waiting;
  for (int i = 0; i < 12; ++i) loops.push_back(answer_later(script, "loop" + std::to_string(i % 10) + ".example"));
  auto load = await_load(12, 0);
  ASSERT_EQ(load.running, 12);
  // Their evaluators, ended below by the test (bounded only against a hang: each starts by itself).
  std::vector<pid_t> looping;
  for (const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound(); looping.size() < 12 && std::chrono::steady_clock::now() < until;) {
    looping = running_evaluators();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(looping.size(), 12u);
  for (int host = 0; host < 8; ++host)
    for (int i = 0; i < 8; ++i) waiting.push_back(answer_later(script, "h" + std::to_string(host) + ".example"));
  load = await_load(12, 64);
  EXPECT_EQ(load.waiting, 64);
  std::string answer;
  EXPECT_EQ(qorv::winapi::detail::script_answer(script, "http://h0.example/", "h0.example", answer),
            ERROR_WINHTTP_INTERNAL_ERROR);
  waiting.push_back(answer_later(script, "h8.example"));
  load = await_load(12, 65);
  EXPECT_EQ(load.waiting, 65) << "a host with none waiting was refused";
  EXPECT_EQ(qorv::winapi::detail::script_answer(script, "http://h8.example/", "h8.example", answer),
            ERROR_WINHTTP_INTERNAL_ERROR);
  for (auto& loop : loops)
    EXPECT_NE(loop.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "a refusal waited";
  for (const pid_t pid : looping) ::kill(pid, SIGKILL);
  for (auto& loop : loops) EXPECT_EQ(loop.get(), "error 12166");
  for (auto& call : waiting) EXPECT_EQ(call.get(), "DIRECT");
}

// Seventy-two callers loop over eight hosts on a script that never ends for them and that the
// server serves anew at every download (another text, the same address): they hold their slots
// and fill their queues. A query of a ninth host, from its own address, is answered while every
// one of their evaluations still runs: it waits for none of them. Keyed by the script's text, each
// of their downloads was a new script and host, and they took every slot.
TEST(ProxyScript, LoopingCallersOfEightHostsWithANewScriptEachTimeHoldUpNoOtherHost) {
  qorv::test::TempMachineRoot root;
  const LongScripts long_scripts;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, ended{0};
  std::vector<std::thread> callers;
  constexpr int kCallers = 72;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const std::string host = "loop" + std::to_string(i % 8) + ".example";
      while (!stop) {
        const std::string script = "function FindProxyForURL(url, host) { for (;;) {} }\n// download " +
                                   std::to_string(calls.fetch_add(1)) + "\n";
        std::string answer;
        qorv::winapi::detail::script_answer(script, "http://" + host + "/", host, answer,
                                            "https://pac.example/" + host + ".pac");
      }
      ended.fetch_add(1);
    });
  }
  // Eight run each of their own and two share; the other 62 wait (none refused, so none calls again).
  const auto load = await_load(10, kCallers - 10);
  EXPECT_EQ(load.running, 10);
  EXPECT_EQ(load.waiting, kCallers - 10);
  const int calls_before = calls.load();
  auto honest = std::async(std::launch::async, [] {
    std::string answer;
    const DWORD error = qorv::winapi::detail::script_answer(
        "function FindProxyForURL(url, host) { return 'PROXY honest.example:80'; }", "http://honest.example/",
        "honest.example", answer, "https://pac.example/honest.pac");
    return error == ERROR_SUCCESS ? answer : "error " + std::to_string(error);
  });
  // Not a time the rule allows: the bound of a failure, so that a held-up query fails the test
  // instead of waiting for the looping evaluations' hour.
  const bool answered = honest.wait_for(qorv::test::hung_bound()) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the honest query waited for the looping callers";
  EXPECT_EQ(calls.load(), calls_before) << "a looping evaluation ended before the honest query answered";
  stop = true;
  end_evaluations([&] { return ended.load() == kCallers; });
  for (auto& t : callers) t.join();
  EXPECT_EQ(honest.get(), "PROXY honest.example:80");
}

// Looping callers of two hosts hold all four slots, with more of them waiting: a query of a third
// host waits for a slot, and takes the first one freed, before the waiting looping callers (its
// script and host runs none), so no looping evaluation of the second round ends before it answers.
// Scripts and hosts whose evaluations ended before count for nothing: the two hosts get no more.
TEST(ProxyScript, AFreedSlotGoesFirstToAScriptAndHostRunningNone) {
  qorv::test::TempMachineRoot root;
  const std::string looping = "function FindProxyForURL(url, host) { if (host != 'honest.example') for (;;) {} "
                              "return 'DIRECT'; }";
  const std::string quick = "function FindProxyForURL(url, host) { return 'DIRECT'; }";
  for (const char* ended : {"ended1.example", "ended2.example"}) EXPECT_EQ(answer_later(quick, ended).get(), "DIRECT");
  std::vector<std::future<std::string>> loops;
  for (int i = 0; i < 8; ++i) loops.push_back(answer_later(looping, i % 2 == 0 ? "a.example" : "b.example"));
  // Every caller runs or waits once their sum is 8 (bounded only against a hang: each queues or starts by
  // itself, and none ends: they loop).
  qorv::winapi::detail::EvaluatorLoad load;
  for (const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound(); std::chrono::steady_clock::now() < until;) {
    load = qorv::winapi::detail::evaluator_load();
    if (load.running + load.waiting == 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(load.running, 4);
  EXPECT_EQ(load.waiting, 4);
  std::string answer;
  EXPECT_EQ(qorv::winapi::detail::script_answer(looping, "http://honest.example/", "honest.example", answer),
            ERROR_SUCCESS);
  EXPECT_EQ(answer, "DIRECT");
  int ended = 0;
  for (auto& loop : loops) ended += loop.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  EXPECT_LE(ended, 4) << "the looping callers that waited went first";
  for (auto& loop : loops) EXPECT_EQ(loop.get(), "error 12166");
}

// Among waiting callers whose scripts and hosts run equally many evaluations, a freed slot goes to
// the one that came first. Every evaluation loops until the test ends it, so the slot given to one
// of two equal callers stays with it: the test ends that evaluation, and only its caller answers.
TEST(ProxyScript, AmongEqualWaitersTheEarliestTakesAFreedSlot) {
  qorv::test::TempMachineRoot root;
  const LongScripts long_scripts;
  const std::string script = "function FindProxyForURL(url, host) { for (;;) {} }";
  std::vector<std::future<std::string>> loops;
  // Every slot held, each by a host of its own: the two callers below then wait, with none running.
  for (int i = 0; i < 12; ++i) loops.push_back(answer_later(script, "h" + std::to_string(i) + ".example"));
  std::vector<pid_t> first;
  for (const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound(); first.size() < 12 && std::chrono::steady_clock::now() < until;) {
    first = running_evaluators();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(first.size(), 12u);
  auto wait_for_waiting = [](int count) {
    for (const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound(); qorv::winapi::detail::evaluator_load().waiting < count && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return qorv::winapi::detail::evaluator_load().waiting;
  };
  auto early = answer_later(script, "early.example");
  ASSERT_EQ(wait_for_waiting(1), 1);
  auto late = answer_later(script, "late.example");
  ASSERT_EQ(wait_for_waiting(2), 2);
  ::kill(first.front(), SIGKILL);
  // The evaluation the freed slot started (bounded only against a hang: it starts by itself).
  std::vector<pid_t> started;
  for (const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound(); started.empty() && std::chrono::steady_clock::now() < until;) {
    for (const pid_t pid : running_evaluators())
      if (std::find(first.begin(), first.end(), pid) == first.end()) started.push_back(pid);
    if (started.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(started.size(), 1u);
  ::kill(started.front(), SIGKILL);
  // Its caller answers; the other takes the slot it leaves and loops on.
  qorv::test::eventually(
      [&] {
        return early.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               late.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      qorv::test::hung_bound(), std::chrono::milliseconds(1));
  EXPECT_EQ(early.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the later caller went first";
  EXPECT_NE(late.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the later caller went first";
  // The rest ended by the test (bounded only against a hang: each start ends by itself).
  auto all_ready = [&] {
    bool ready = early.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                 late.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    for (auto& loop : loops) ready = ready && loop.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return ready;
  };
  for (const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound(); !all_ready() && std::chrono::steady_clock::now() < until;) {
    for (const pid_t pid : running_evaluators()) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(early.get(), "error 12166");
  EXPECT_EQ(late.get(), "error 12166");
  for (auto& loop : loops) EXPECT_EQ(loop.get(), "error 12166");
}

void set_proxy_value(HKEY key, const wchar_t* name, const std::wstring& value) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

TEST(ProxySettings, UserAndMachineSettingsFromTheRegistry) {
  qorv::test::TempMachineRoot root;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  EXPECT_FALSE(WinHttpGetIEProxyConfigForCurrentUser(&config));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  set_proxy_value(key, L"ProxyServer", L"http=p:80;https=q:443");
  set_proxy_value(key, L"ProxyOverride", L"<local>;*.corp.example");
  set_proxy_value(key, L"AutoConfigURL", L"http://127.0.0.1/proxy.pac");
  DWORD one = 1, zero = 0;
  RegSetValueExW(key, L"AutoDetect", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
  RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<BYTE*>(&zero), 4);
  ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
  EXPECT_TRUE(config.fAutoDetect);
  EXPECT_STREQ(config.lpszAutoConfigUrl, L"http://127.0.0.1/proxy.pac");
  EXPECT_EQ(config.lpszProxy, nullptr);  // the fixed list is switched off
  GlobalFree(config.lpszAutoConfigUrl);
  RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
  ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
  EXPECT_STREQ(config.lpszProxy, L"http=p:80;https=q:443");
  EXPECT_STREQ(config.lpszProxyBypass, L"<local>;*.corp.example");
  GlobalFree(config.lpszAutoConfigUrl);
  GlobalFree(config.lpszProxy);
  GlobalFree(config.lpszProxyBypass);
  RegCloseKey(key);

  WINHTTP_PROXY_INFO info{};
  ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info));
  EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NO_PROXY);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::string blob("\x28\0\0\0\x01\0\0\0\x03\0\0\0\x0a\0\0\0proxy:8080\x07\0\0\0<local>", 37);
  RegSetValueExW(key, L"WinHttpSettings", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                 static_cast<DWORD>(blob.size()));
  ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info));
  EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
  EXPECT_STREQ(info.lpszProxy, L"proxy:8080");
  EXPECT_STREQ(info.lpszProxyBypass, L"<local>");
  GlobalFree(info.lpszProxy);
  GlobalFree(info.lpszProxyBypass);
  // A value cut short is refused, not read past.
  blob.resize(20);
  RegSetValueExW(key, L"WinHttpSettings", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                 static_cast<DWORD>(blob.size()));
  EXPECT_FALSE(WinHttpGetDefaultProxyConfiguration(&info));
  RegCloseKey(key);
}

TEST(ProxySettings, ProxiesForAUrlFollowSchemeAndBypass) {
  qorv::test::TempMachineRoot root;
  const struct {
    const wchar_t* list;
    const wchar_t* bypass;
    const wchar_t* url;
    std::vector<std::wstring> proxies;
  } cases[] = {
      {L"http=p:80;https=q:443", L"", L"http://a.example/", {L"p:80"}},
      {L"http=p:80;https=q:443", L"", L"https://a.example/", {L"q:443"}},
      {L"HTTPS=Q:443", L"", L"HTTPS://a.example/", {L"Q:443"}},
      {L"p:8080", L"", L"https://a.example/", {L"p:8080"}},
      {L"p:8080;;r:1;", L"", L"http://a.example/", {L"p:8080", L"r:1"}},
      {L"http=p:80;fallback:1", L"", L"https://a.example/", {L"fallback:1"}},
      {L"ftp=f:21;p:1", L"", L"ftp://files.example/", {L"f:21"}},
      {L"http=p:80", L"", L"ftp://files.example/", {}},
      {L"p:8080", L"<local>;*.corp.example", L"http://intranet/", {}},
      {L"p:8080", L"<local>;*.corp.example", L"http://Wiki.Corp.Example/x", {}},
      {L"p:8080", L"<local>;*.corp.example", L"http://www.example.com/", {L"p:8080"}},
      {L"p:8080", L"", L"not a url", {}},
      {L"http= p:1", L"", L"http://a.example/", {L"p:1"}},
      {L"http=;https=", L"", L"http://a.example/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_utf8(std::wstring(c.list) + L" | " + c.url));
    EXPECT_EQ(qorv::winapi::proxies_for_url(c.list, c.bypass, c.url), c.proxies);
  }
}

}  // namespace
