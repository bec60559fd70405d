/*
 * Runs a Python HTTPS server as a child process for a test, with its own CA and certificate in a
 * fresh temporary folder. The two processes exchange files there: routes.json holds the answers to
 * give, and records.jsonl brings back events and requests, one JSON object per line. The
 * constructor makes the certificates and an empty route table before the spawn, then polls the
 * records until a listening event brings the ports that url() and http_url() need. requests()
 * later reads the same records from the start. The child is killed before its folder is removed.
 */
#include "test_support/build_paths.h"
#include "test_support/https_test_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

extern char** environ;

namespace qorv::test {

namespace {

// Runs openssl with its chatter on standard error silenced.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // posix_spawnp wants mutable pointers ending in a null. They point into the strings of argv, so
  // argv must not change or go away until the spawn is done.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order of the tests counts: the wait needs a pid from a successful spawn, and status means
  // something only after a successful wait. Death by a signal is a failure too. args.front() names
  // the subcommand in the message, so args must not be empty.
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("openssl " + args.front() + " failed");
}

// A CA and a server certificate for 127.0.0.1 and localhost signed by it, with P-256 keys (quick
// to make, so every server gets fresh ones).
void make_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Qorv Test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // This makes a request, not a certificate; the CA key signs it in the last step. With -nodes the
  // key stays unencrypted, so no passphrase is asked for.
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"});
  // The extensions are handed over at signing. Clients match an address against an IP entry and a
  // name against a DNS entry, so both kinds are listed.
  write_file(d + "/server.ext",
             "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
             "extendedKeyUsage=serverAuth\n");
  openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
           "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/server.ext"});
}

// A missing file gives an empty list, because the first getline fails. The constructor can
// therefore poll before the server has written anything.
std::vector<nlohmann::json> read_records(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));  // a line still being written
  }
  return out;
}

}  // namespace

HttpsTestServer::HttpsTestServer() : HttpsTestServer(Options{}) {}

// No destructor runs for an object whose constructor threw, so the catch block below does the same
// cleanup itself.
HttpsTestServer::HttpsTestServer(Options options) {
  // mkdtemp replaces the six X characters in place, so this must be a mutable string; afterwards
  // it holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "https_server_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  try {
    make_certificates(dir_);
    set_routes(nlohmann::json::object());
    std::vector<std::string> argv{qorv::build::system_python,
                                  std::string(qorv::build::source_dir) + "/test_support/https_test_server/https_test_server.py",
                                  "--cert", (dir_ / "server.pem").string(), "--key", (dir_ / "server.key").string(),
                                  "--routes", (dir_ / "routes.json").string(), "--record",
                                  (dir_ / "records.jsonl").string()};
    if (options.plain_http) argv.push_back("--plain");
    pid_ = spawn_awaited("the HTTPS test server", argv);
    const auto bound = hung_bound();
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      for (const auto& r : read_records(dir_ / "records.jsonl")) {
        if (r.value("event", "") != "listening") continue;
        https_port_ = r.value("https_port", 0);
        http_port_ = r.value("http_port", 0);
      }
      // Port 0 means that no listening event has been read yet.
      if (https_port_ != 0) break;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped here. Forgetting its pid keeps kill() in the catch block from
        // signalling a number the system may have given to another process.
        pid_ = -1;
        throw std::runtime_error("the HTTPS test server exited before listening");
      }
      // The deadline comes after the look at the records and at the child, so at least one full
      // check is made however short the bound is.
      if (std::chrono::steady_clock::now() >= until)
        throw std::runtime_error("the HTTPS test server (pid " + std::to_string(pid_) + ") hangs: it did not say it " +
                                 "listens within " + std::to_string(bound.count() / 1000) + " s");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } catch (...) {
    kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

HttpsTestServer::~HttpsTestServer() {
  kill();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void HttpsTestServer::kill() {
  // For ::kill, 0 means the whole process group and -1 every process it may signal, so neither
  // value may get through.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this wait ends; it also reaps the child, which would otherwise
  // stay a zombie.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Each call replaces the whole table; routes from an earlier call are not merged in.
void HttpsTestServer::set_routes(const nlohmann::json& routes) {
  // Written aside and renamed, so the server never reads half a table.
  const auto next = dir_ / "routes.json.next";
  write_file(next.string(), nlohmann::json{{"routes", routes}}.dump());
  std::filesystem::rename(next, dir_ / "routes.json");
}

std::string HttpsTestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

std::string HttpsTestServer::http_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

// The CA alone is enough, since the server certificate is signed by it directly. The file is a
// copy and does not depend on this server's folder.
void HttpsTestServer::trust_in(const std::filesystem::path& machine_root) const {
  const auto folder = machine_root / "trust" / "Root";
  create_folders(folder);
  write_file((folder / "qorv-test-ca.pem").string(), read_file(ca_certificate().string()));
}

// An empty path selects requests to every path; otherwise the recorded path must be equal, not
// just begin with it.
std::vector<nlohmann::json> HttpsTestServer::requests(const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (auto& r : read_records(dir_ / "records.jsonl")) {
    if (r.value("event", "") != "request") continue;
    if (!path.empty() && r.value("path", "") != path) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qorv::test
