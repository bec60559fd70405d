/*
 * Exercises proxy discovery end to end. Tests write a user's Internet settings into the registry
 * with write_settings, ask get_system_proxy_for_query for a URL, and compare the entries as text
 * through texts. A test that depends on settings creates its TempMachineRoot first, because the
 * registry values, machine.json and the trusted server certificate belong to that root. The last
 * test goes further and sends a real WinHTTP request through the discovered entry to a child
 * process, which reports the URLs it is asked for over a pipe.
 */
#include "qorv_util/proxy_discovery.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winhttp.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/eventually.h"
#include "test_support/https_test_server.h"
#include "test_support/log_capture.h"
#include "test_support/temp_machine_root.h"
#include "utils/string/string_utils.h"
#include "winapi/machine_root.h"

namespace {

using qorv::util::proxy_settings::get_system_proxy_for_query;
using qorv::util::proxy_settings::get_url_scheme;
using qorv::util::proxy_settings::get_url_scheme_name;
using qorv::util::proxy_settings::is_service_account;
using qorv::util::proxy_settings::proxy_entry;
using qorv::util::proxy_settings::proxy_entry_text;
using utils::string::to_wstring;

// Keeps the order of the entries, so comparisons with the result also check which proxy comes
// first. The validity check is not fatal: an invalid entry is reported, and its text still lands
// in the list.
std::vector<std::string> texts(const std::vector<proxy_entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    EXPECT_EQ(e.valid, 1);
    out.push_back(proxy_entry_text(e));
  }
  return out;
}

// Writes the Internet settings of the user with `sid` (empty: this process's user).
void write_settings(const std::wstring& sid, const std::wstring& proxy, const std::wstring& bypass,
                    const std::wstring& script_url = L"", DWORD auto_detect = 0) {
  const std::wstring path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  HKEY key = nullptr;
  // A fatal assertion returns from its function without a value, so this helper has to stay void.
  // It leaves write_settings alone, not the test that called it.
  ASSERT_EQ(sid.empty() ? RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                          &key, nullptr)
                        : RegCreateKeyExW(HKEY_USERS, (sid + L"\\" + path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                          nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Registry sizes are in bytes and count the terminator: a value of 2 characters is stored as 3 *
  // sizeof(WCHAR) bytes. An empty value is still written, as a lone terminator, so a later call in
  // the same test replaces what an earlier one left.
  auto put = [&](const wchar_t* name, const std::wstring& value) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  };
  put(L"ProxyServer", proxy);
  put(L"ProxyOverride", bypass);
  put(L"AutoConfigURL", script_url);
  // The switch follows the proxy text: an empty list also turns the fixed proxy off, which leaves
  // the script or detection as the possible sources.
  DWORD enable = proxy.empty() ? 0 : 1;
  RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<BYTE*>(&enable), 4);
  RegSetValueExW(key, L"AutoDetect", 0, REG_DWORD, reinterpret_cast<BYTE*>(&auto_detect), 4);
  RegCloseKey(key);
}

// GetUserNameW answers for the calling thread, so the name would be that of the impersonated user
// if this thread were still impersonating one.
std::wstring user_name() {
  WCHAR name[257];
  DWORD chars = 257;
  GetUserNameW(name, &chars);
  return name;
}

TEST(ProxySettingsUtil, SchemesOfUrls) {
  const struct {
    const char* url;
    int scheme;
    const char* name;
  } cases[] = {{"http://a/", 1, "http"}, {"HTTPS://A/", 2, "https"}, {"Ftp://a/", 3, "ftp"},
               {"file:///x", 0, ""},     {"", 0, ""},                {"httpx://a", 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(get_url_scheme(c.url), c.scheme);
    EXPECT_EQ(get_url_scheme_name(get_url_scheme(c.url)), c.name);
  }
}

TEST(ProxySettingsUtil, FixedListPerSchemeAndBypass) {
  qorv::test::TempMachineRoot root;
  {
    qorv::test::LogCapture log;
    EXPECT_TRUE(get_system_proxy_for_query("http://www.example.com/").empty());  // no settings at all
  }
  // One list with an entry per scheme, and two kinds of bypass. "intranet" has no dot, so <local>
  // exempts it; "wiki.corp.example" matches *.corp.example. Both would otherwise get p.example:80
  // or q.example:443, so an empty answer can come only from the bypass.
  write_settings(L"", L"http=p.example:80;https=q.example:443", L"<local>;*.corp.example");
  EXPECT_EQ(texts(get_system_proxy_for_query("http://www.example.com/")), std::vector<std::string>{"p.example:80"});
  EXPECT_EQ(texts(get_system_proxy_for_query("https://www.example.com/")), std::vector<std::string>{"q.example:443"});
  EXPECT_TRUE(get_system_proxy_for_query("http://intranet/").empty());
  EXPECT_TRUE(get_system_proxy_for_query("https://wiki.corp.example/").empty());
}

TEST(ProxySettingsUtil, ScriptDecidesThenDetectionThenTheFixedList) {
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  server.trust_in(root.path());
  // /auth.pac has a sequence of answers: the first request gets a 401 with a Basic challenge, the
  // next one the script. The other routes have a single answer.
  server.set_routes({
      {"/direct.pac", {{"body", "function FindProxyForURL(u, h) { return 'DIRECT'; }"}}},
      {"/broken.pac", {{"status", 500}}},
      {"/wpad.dat", {{"body", "function FindProxyForURL(u, h) { return 'PROXY detected.example:81'; }"}}},
      {"/auth.pac", {{"script", {{{"status", 401}, {"headers", {{"WWW-Authenticate", "Basic realm=\"p\""}}}},
                                 {{"body", "function FindProxyForURL(u, h) { return 'PROXY auth.example:82'; }"}}}}}},
  });
  const std::string url = "http://www.example.com/";
  qorv::test::LogCapture log;
  // A script answering DIRECT wins over the fixed list.
  write_settings(L"", L"fixed.example:80", L"", to_wstring(server.url("/direct.pac")));
  // DIRECT comes back as an empty list, the same shape as having no settings. The fixed proxy is
  // set here so that ignoring the script would show up as fixed.example:80.
  EXPECT_TRUE(get_system_proxy_for_query(url).empty());
  // A failing script without detection: the fixed list.
  write_settings(L"", L"fixed.example:80", L"", to_wstring(server.url("/broken.pac")));
  EXPECT_EQ(texts(get_system_proxy_for_query(url)), std::vector<std::string>{"fixed.example:80"});
  // A failing script with detection on, and no detected script: still the fixed list.
  write_settings(L"", L"fixed.example:80", L"", to_wstring(server.url("/broken.pac")), 1);
  EXPECT_EQ(texts(get_system_proxy_for_query(url)), std::vector<std::string>{"fixed.example:80"});
  // ... and with a detected script: detection answers.
  nlohmann::json machine = nlohmann::json::parse(qorv::test::read_file((root.path() / "machine.json").string()));
  // The settings from the step before stay in force: broken script, detection on, fixed list
  // present. This one field is what turns the answer from fixed.example:80 into
  // detected.example:81.
  machine["wpad_url"] = server.url("/wpad.dat");
  qorv::test::write_file((root.path() / "machine.json").string(), machine.dump());
  EXPECT_EQ(texts(get_system_proxy_for_query(url)), std::vector<std::string>{"detected.example:81"});
  // A script server asking for credentials: asked again with automatic logon.
  write_settings(L"", L"", L"", to_wstring(server.url("/auth.pac")));
  EXPECT_EQ(texts(get_system_proxy_for_query(url)), std::vector<std::string>{"auth.example:82"});
  // One request for the refusal and at least one for the retry. Detection is off and the fixed
  // list empty in these settings, so auth.example:82 cannot have come from a fallback.
  EXPECT_GE(server.requests("/auth.pac").size(), 2u);
}

TEST(ProxySettingsUtil, ServiceReadsTheConsoleUsersSettingsOnAThreadOfItsOwn) {
  qorv::test::TempMachineRoot root;
  auto info = qorv::winapi::load_machine_info();
  // Taken while a console user is still set, since the account is dereferenced without a check and
  // the settings below are stored under its SID.
  const std::wstring console_sid = info.console_account()->sid;
  info.process_user = L"SYSTEM";
  info.process_session = 0;
  info.service = true;
  qorv::winapi::save_machine_info(info);
  // The rest of the test means something only if the saved identity took effect; otherwise the
  // query would be answered as for an ordinary user process.
  ASSERT_TRUE(is_service_account());
  write_settings(console_sid, L"user.example:3128", L"");
  qorv::test::LogCapture log;
  EXPECT_EQ(texts(get_system_proxy_for_query("http://www.example.com/")),
            std::vector<std::string>{"user.example:3128"});
  EXPECT_EQ(user_name(), L"SYSTEM");  // the calling thread never acted as the user

  // Nobody logged on: no token, nothing to impersonate, no proxies.
  info.console_user.clear();
  qorv::winapi::save_machine_info(info);
  EXPECT_TRUE(get_system_proxy_for_query("http://www.example.com/").empty());
  bool reported = false;
  // The capture has been running since before the first query, so the message is searched for in
  // every line instead of being expected at a fixed position.
  for (const auto& line : log.lines()) reported = reported || line.find("failed to impersonate") != std::string::npos;
  EXPECT_TRUE(reported);
}

// A forward proxy of a few lines that records the URLs it was asked for.
class RecordingProxy {
 public:
  // Returns once the child has printed its port. The child binds its socket before printing, so a
  // client may connect as soon as the constructor is done.
  RecordingProxy() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Port 0 lets the kernel pick a free port, and the first line printed is that port. Output is
    // flushed each time because Python buffers a pipe in blocks, which would leave the reader
    // waiting. The empty ProxyHandler keeps the proxy from forwarding through another proxy named
    // in its environment.
    const char* script = R"py(
import http.server, socketserver, sys, urllib.request
class Proxy(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print('via ' + self.path, flush=True)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.path) as answer:
            body = answer.read()
        self.send_response(answer.status)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
server = socketserver.TCPServer(('127.0.0.1', 0), Proxy)
print(server.server_address[1], flush=True)
server.serve_forever()
)py";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, but the copy made by dup2 is not, so the child keeps the
    // write end only as its standard output.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    try {
      pid_ = qorv::test::spawn_awaited("the recording proxy", {qorv::build::system_python, "-c", script}, &actions);
    } catch (...) {
      posix_spawn_file_actions_destroy(&actions);
      ::close(out[0]);
      ::close(out[1]);
      // The destructor does not run for an object whose constructor throws, so the pipe ends and
      // the spawn actions are released by hand before the exception goes on.
      throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's own write end has to be closed by now: while it were open, the death of the
    // child would not give fgets an end of file and the read would hang.
    out_ = ::fdopen(out[0], "r");
    // Its port, whenever it comes: only its end ends the read.
    char line[64] = {};
    if (!std::fgets(line, sizeof(line), out_)) throw std::runtime_error("proxy did not start");
    port_ = std::atoi(line);
  }
  // SIGKILL also ends a process that is stopped, so a proxy still held by SIGSTOP does not block
  // the waitpid that reaps it.
  ~RecordingProxy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::fclose(out_);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Blocks until the proxy prints a line, which is returned with its newline, or until the output
  // ends, which gives an empty string. The port line is already consumed, so the first call
  // returns the first requested URL.
  std::string next_line() {
    char line[512] = {};
    return std::fgets(line, sizeof(line), out_) ? std::string(line) : std::string();
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

// A request goes through the proxy the settings name: answered at once, and with the proxy stopped
// while the request waits for it for longer than the request's old bound (the default 30 s to
// receive and 60 s to connect), then continued.
TEST(ProxySettingsUtil, RequestGoesThroughTheDiscoveredProxy) {
  // 95 s is more than the 60 s and 30 s defaults together (90 s), so a request still running on
  // those defaults would fail in the second round.
  for (const std::chrono::seconds hold : {std::chrono::seconds(0), std::chrono::seconds(95)}) {
    SCOPED_TRACE("held " + std::to_string(hold.count()) + " s");
    ASSERT_LT(hold, qorv::test::hung_bound());
    qorv::test::TempMachineRoot root;
    qorv::test::HttpsTestServer server({.plain_http = true});
    server.set_routes({{"/hello", {{"body", "hello"}}}});
    // A proxy to be held leads a group of its own (spawn_awaited): it stops at its start, and is
    // let go at once to say its port.
    if (hold.count() > 0) ::setenv("QORV_TEST_STOP_AT_START", "1", 1);
    // The constructor blocks until the port is printed, which a child stopped at its start cannot
    // do. Run on this thread, it would wait for a SIGCONT that only this thread sends.
    auto starting = std::async(std::launch::async, [] { return std::make_unique<RecordingProxy>(); });
    if (hold.count() > 0) {
      ASSERT_TRUE(qorv::test::eventually([] { return !qorv::test::stopped_children().empty(); }));
      for (const pid_t pid : qorv::test::stopped_children()) ::kill(pid, SIGCONT);
      ::unsetenv("QORV_TEST_STOP_AT_START");
    }
    const auto proxy = starting.get();
    write_settings(L"", L"http=127.0.0.1:" + std::to_wstring(proxy->port()) + L";https=unused.example:1", L"");
    const std::string url = server.http_url("/hello");
    auto entries = get_system_proxy_for_query(url);
    ASSERT_EQ(entries.size(), 1u);
    const std::wstring chosen = to_wstring(proxy_entry_text(entries[0]));
    EXPECT_EQ(chosen, L"127.0.0.1:" + std::to_wstring(proxy->port()));

    // The kernel still completes connections to the listening socket of a stopped process, so the
    // request can connect and then finds nobody to answer it. The port has to be known before this
    // point.
    if (hold.count() > 0) ::kill(proxy->pid(), SIGSTOP);
    const auto held_from = std::chrono::steady_clock::now();
    // Errors are returned as text in place of the body, so a failed comparison names the step and
    // the code: a timeout while receiving reads "not answered: 12002". GetLastError is read before
    // the handles are closed, since closing may change it. The references captured stay valid
    // because the future is destroyed, and waited for, before the objects it uses.
    auto answer = std::async(std::launch::async, [&] {
      HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, chosen.c_str(), nullptr, 0);
      // Only a hung proxy takes the hung bound.
      WinHttpSetTimeouts(session, qorv::test::hung_ms(), qorv::test::hung_ms(), qorv::test::hung_ms(),
                         qorv::test::hung_ms());
      HINTERNET connection = WinHttpConnect(session, L"127.0.0.1", static_cast<INTERNET_PORT>(server.http_port()), 0);
      HINTERNET request = WinHttpOpenRequest(connection, L"GET", L"/hello", nullptr, nullptr, nullptr, 0);
      std::string body;
      char buffer[16] = {};
      DWORD read = 0;
      if (!WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0))
        body = "not sent: " + std::to_string(GetLastError());
      else if (!WinHttpReceiveResponse(request, nullptr) || !WinHttpReadData(request, buffer, sizeof(buffer), &read))
        body = "not answered: " + std::to_string(GetLastError());
      else
        body = std::string(buffer, read);
      WinHttpCloseHandle(request);
      WinHttpCloseHandle(connection);
      WinHttpCloseHandle(session);
      return body;
    });
    if (hold.count() > 0) {
      bool early = false;  // the request ended while the proxy was still held
      const auto held = qorv::test::hold_stopped_children(
          [&] {
            const bool ended = answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            // Latched, since the condition may be polled again later. A request that ended after
            // 60 s counts as early (60 < 95); one that ended after 96 s does not.
            early = early || (ended && std::chrono::steady_clock::now() - held_from < hold);
            return ended;
          },
          hold);
      EXPECT_EQ(held, std::vector<pid_t>{proxy->pid()});
      EXPECT_FALSE(early) << "the request gave up on a stopped proxy";
    }
    EXPECT_EQ(answer.get(), "hello");
    // The body alone proves little, because a direct request would also return "hello". The
    // proxy's own line shows that the request passed through it, with the full URL in the request
    // line.
    EXPECT_EQ(proxy->next_line(), "via " + url + "\n");
  }
}

}  // namespace
