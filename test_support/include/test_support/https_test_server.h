#pragma once
// Starts the scripted HTTPS test server (test_support/https_test_server/https_test_server.py) on
// 127.0.0.1 with a certificate of a certificate authority made for it with `openssl req`, and
// reads back the requests it recorded.
//
// The routes are a JSON object {"/path": route, ...}; the script's header lists the route fields
// (status, body or body_file, framing, content_length, close_after, reset_after, trickle, location,
// echo_headers, script, ...). set_routes may be called while the server runs.
//
// Owned by one test; the destructor kills the server and removes its folder.
//
//   qorv::test::HttpsTestServer server({.plain_http = true});
//   server.trust_in(machine_root.path());          // <root>/trust/Root/ gets the test CA
//   server.set_routes({{"/a", {{"status", 200}, {"body", "hello"}}}});
//   download(server.url("/a"));

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qorv::test {

class HttpsTestServer {
 public:
  struct Options {
    bool plain_http = false;  // also serve the same routes over plain HTTP
  };

  // Makes the CA and the server certificate, starts the server and waits until it says it listens
  // (at most hung_bound(): command.h). Throws std::runtime_error when openssl or the server fails
  // or hangs.
  HttpsTestServer();
  explicit HttpsTestServer(Options options);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // Replaces the route table.
  void set_routes(const nlohmann::json& routes);

  // "https://127.0.0.1:<port>" + path, and the plain HTTP form (plain_http only).
  std::string url(const std::string& path) const;
  std::string http_url(const std::string& path) const;
  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }

  // The test CA's certificate (PEM), for `curl --cacert` and for trust stores.
  std::filesystem::path ca_certificate() const { return dir_ / "ca.pem"; }
  // Puts the test CA into <machine_root>/trust/Root, the store HTTPS is verified against.
  void trust_in(const std::filesystem::path& machine_root) const;
  // A folder of the server's own for body files; removed with the server.
  std::filesystem::path folder() const { return dir_; }

  // Every request recorded so far ({"path", "query", "method", "scheme", "headers", "hit"}),
  // optionally only those to one path.
  std::vector<nlohmann::json> requests(const std::string& path = {}) const;

  void kill();
  // The server's process, for a test that stops it to slow it.
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int https_port_ = 0;
  int http_port_ = 0;
};

}  // namespace qorv::test
