#include "pipeline/download/pipeline_urls.h"

#include <gtest/gtest.h>

#include "test_support/build_paths.h"
#include "test_support/pipeline/services_test_support.h"
#include "test_support/command.h"
#include "utils/string/string_utils.h"

namespace {

using qorv::pipeline::join_url_path;
using qorv::protocol::updates::Channel;
using qorv::protocol::updates::Depot;

Channel channel(const std::string& host, const std::string& name = "public") {
  Channel c;
  c.set_pipeline_host(host);
  c.set_name(name);
  return c;
}

Depot depot_at(const std::string& url) {
  Depot d;
  d.set_name("firmware");
  d.set_url(url);
  return d;
}

TEST(JoinUrlPath, SeamsOnly) {
  struct Case {
    std::vector<std::string> parts;
    std::string joined;
  } cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"https://h/", "/a"}, "https://h/a"},
      {{"https://h", "a"}, "https://h/a"},
      {{"https://h/", "a"}, "https://h/a"},
      {{"https://h", "/a"}, "https://h/a"},
      {{"", "a", "", "b/"}, "a/b/"},            // empty parts skipped, trailing slash kept
      {{"a//", "//b"}, "a///b"},                // only one slash of the seam goes
      {{"x/y", "z//w"}, "x/y/z//w"},            // inner slashes stay
      {{"/a", "b"}, "/a/b"},                    // the first part unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(join_url_path(c.parts), c.joined) << c.joined;
}

const std::string H = "https://updates.example.test";

struct UrlCase {
  const char* what;
  std::string url;
  std::string expected;
};

std::vector<UrlCase> url_cases() {
  const auto c = channel(H);
  return {
      {"summary", qorv::pipeline::make_update_url(c, "ambitplus4"),
       H + "/pipeline/v2/update/ambitplus4/win/public/update.json"},
      {"details", qorv::pipeline::make_details_url(c, "ambitplus4"),
       H + "/pipeline/v2/update/ambitplus4/win/public/details.json"},
      {"rooted depot", qorv::pipeline::make_depot_url(c, "ambitplus4", depot_at("/x/y")), H + "/x/y"},
      {"rooted depot, host with a path", qorv::pipeline::make_depot_url(channel(H + "/base"), "ambitplus4", depot_at("/x")),
       H + "/x"},
      {"host with a trailing slash", qorv::pipeline::make_update_url(channel(H + "/"), "ambitplus4"),
       H + "/pipeline/v2/update/ambitplus4/win/public/update.json"},
      {"complete depot URL on the host", qorv::pipeline::make_depot_url(c, "ambitplus4", depot_at(H + "/cdn/a.bin")),
       H + "/cdn/a.bin"},
      {"content", qorv::pipeline::make_access_content_url(c, "G1"), H + "/pipeline/v2/access/G1/content.json"},
      {"iat", qorv::pipeline::make_access_iat_url(c, "G1"), H + "/pipeline/v2/access/G1/iat.json"},
  };
}

TEST(PipelineUrls, ExamplesOfTheDocumentsAndDepots) {
  for (const auto& c : url_cases()) EXPECT_EQ(c.url, c.expected) << c.what;
}

TEST(PipelineUrls, EdgeCases) {
  // An empty channel name drops its segment.
  EXPECT_EQ(qorv::pipeline::make_update_base_url(channel(H, ""), "ambitplus4"),
            H + "/pipeline/v2/update/ambitplus4/win");
  // The access URLs are plain concatenations.
  EXPECT_EQ(qorv::pipeline::make_access_iat_url(channel(H + "/"), "G"), H + "//pipeline/v2/access/G/iat.json");
  EXPECT_EQ(qorv::pipeline::make_depot_url(channel(H), "p", depot_at("")), "");
  // No pipeline host: no depot address at all.
  EXPECT_EQ(qorv::pipeline::make_depot_url(channel(""), "p", depot_at("/x")), "");
  // Scheme and host compare without regard to case.
  EXPECT_EQ(qorv::pipeline::make_depot_url(channel(H), "p", depot_at("HTTPS://Updates.Example.Test/a")),
            "HTTPS://Updates.Example.Test/a");
}

// The path an installed build's depot keeps when the pipeline host moved.
TEST(PipelineUrls, PathsOfUrls) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://127.0.0.1:4443/depots/core", "/depots/core"},
      {"https://h/a/b.xz?x=1&y=2", "/a/b.xz?x=1&y=2"},
      {"https://h", "/"},
      {"https://user:pw@h/a", ""},
      {"/depots/core", ""},
      {"not a url", ""},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(qorv::pipeline::url_path(url), path) << url;
}

TEST(PipelineUrls, DepotUrlsElsewhereAreRefused) {
  qorv::pipeline_test::LogLines log;
  const auto c = channel("https://updates.example.test:8443");
  const char* hostile[] = {
      "http://updates.example.test:8443/a",            // another scheme
      "https://updates.example.test/a",                // another port
      "https://other.example.test:8443/a",             // another host
      "https://updates.example.test:8443@evil.test/a",  // user info naming the host
      "https://updates.example.test:8443.evil.test/a",
      "file:///etc/passwd",
      "ftp://updates.example.test:8443/a",
      "https://updates.example.test:8443\\@evil.test/a",  // libcurl reads the host after the "@"
  };
  for (const char* url : hostile) {
    EXPECT_EQ(qorv::pipeline::make_depot_url(c, "p", depot_at(url)), "") << url;
  }
  EXPECT_EQ(log.count("is not an https address on the pipeline host, refused"), std::size(hostile));
  EXPECT_EQ(qorv::pipeline::make_depot_url(c, "p", depot_at("https://updates.example.test:8443/a?x=1")),
            "https://updates.example.test:8443/a?x=1");
  // A host without a scheme has no origin to compare with.
  EXPECT_EQ(qorv::pipeline::make_depot_url(channel("updates.example.test"), "p", depot_at("https://updates.example.test/a")),
            "");
}

TEST(PipelineUrls, PythonSplitsEveryUrlIntoTheExpectedParts) {
  ASSERT_TRUE(qorv::test::have_program(qorv::build::system_python));
  std::string input;
  for (const auto& c : url_cases()) input += c.url + "\n";
  const auto result = qorv::test::run_command(
      {qorv::build::system_python, "-c",
       "import sys, urllib.parse\n"
       "for line in sys.stdin.read().splitlines():\n"
       "    u = urllib.parse.urlsplit(line)\n"
       "    print(u.scheme, u.netloc, u.path, sep='|')\n"},
      input);
  ASSERT_EQ(result.exit_code, 0);
  const auto lines = utils::string::split(result.out, "\n", true);
  const auto cases = url_cases();
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = cases[i].expected.substr(H.size());
    EXPECT_EQ(lines[i], "https|updates.example.test|" + path) << cases[i].what;
  }
}

TEST(PipelineUrls, RequestHeadersAlwaysHoldBothEntries) {
  qorv::pipeline_test::FakeStorage storage;
  auto headers = qorv::pipeline::make_request_headers("ab12", storage);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers["qorv-install-id"], "ab12");
  EXPECT_EQ(headers["qorv-app-version"], "");
  storage.set_version("4.2.1017");
  headers = qorv::pipeline::make_request_headers("", storage);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers["qorv-install-id"], "");
  EXPECT_EQ(headers["qorv-app-version"], "4.2.1017");
}

// Whatever the storage holds (a record of an earlier release judged nothing), no header value
// carries a line break, a NUL or another control character, or passes its bound: such a value goes
// empty, and the request with it, so the check still runs.
TEST(PipelineUrls, NoHeaderValueCarriesAControlCharacterOrPassesItsBound) {
  qorv::pipeline_test::LogLines log;
  qorv::pipeline_test::FakeStorage storage;
  std::string crlf_lines = "3.6";
  for (int i = 0; i < 120; ++i) crlf_lines += "\r\n";
  const std::string at_bound(qorv::pipeline::header_value_max_bytes, '7');
  const struct {
    const char* what;
    std::string version;
    std::string sent;
  } cases[] = {
      {"injected header", "3.6\r\nqorv-injected: yes", ""},
      {"CR LF lines", crlf_lines, ""},
      {"70 KiB", "3." + std::string(70 * 1024, '6'), ""},
      {"one past the bound", at_bound + "7", ""},
      {"at the bound", at_bound, at_bound},
      {"LF", "3.6\n", ""},
      {"CR", "3.6\r", ""},
      {"NUL", std::string("3.6\0x", 5), ""},
      {"tab", "3.6\t", ""},
      {"DEL", "3.6\x7f", ""},
      {"escape", "3.6\x1b[2J", ""},
      {"plain", "3.6.1-RC+b.7", "3.6.1-RC+b.7"},
  };
  for (const auto& c : cases) {
    storage.set_version(c.version);
    auto headers = qorv::pipeline::make_request_headers("ab12", storage);
    ASSERT_EQ(headers.size(), 2u) << c.what;
    EXPECT_EQ(headers["qorv-app-version"], c.sent) << c.what;
    EXPECT_EQ(headers["qorv-install-id"], "ab12") << c.what;
    headers = qorv::pipeline::make_request_headers(c.version, storage);
    EXPECT_EQ(headers["qorv-install-id"], c.sent) << c.what;
  }
  EXPECT_EQ(log.count("sent empty"), 3 * (std::size(cases) - 2));  // the version twice, the id once
}

// No address these build holds a control character or passes its bound: each is empty then, and
// the download of an empty address sends nothing.
TEST(PipelineUrls, NoAddressCarriesAControlCharacterOrPassesItsBound) {
  const auto c = channel(H);
  for (const std::string& bad : std::vector<std::string>{"G\r\nqorv-injected: yes", std::string("G\0x", 3), "G\n", "G\x7f"}) {
    EXPECT_EQ(qorv::pipeline::make_access_content_url(c, bad), "") << bad;
    EXPECT_EQ(qorv::pipeline::make_access_iat_url(c, bad), "") << bad;
    EXPECT_EQ(qorv::pipeline::make_update_url(c, bad), "") << bad;
    EXPECT_EQ(qorv::pipeline::make_details_url(channel(H, bad), "p"), "") << bad;
    EXPECT_EQ(qorv::pipeline::make_update_base_url(channel(H + bad), "p"), "") << bad;
    EXPECT_EQ(qorv::pipeline::make_depot_url(c, "p", depot_at("/depots/" + bad)), "") << bad;
  }
  const std::string long_group(qorv::pipeline::url_max_bytes, 'g');
  EXPECT_EQ(qorv::pipeline::make_access_content_url(c, long_group), "");
  EXPECT_EQ(qorv::pipeline::make_update_url(c, long_group), "");
  EXPECT_EQ(qorv::pipeline::make_depot_url(c, "p", depot_at("/" + long_group)), "");
  const std::string fits(qorv::pipeline::url_max_bytes - H.size() - std::string("/pipeline/v2/access//iat.json").size(), 'g');
  EXPECT_EQ(qorv::pipeline::make_access_iat_url(c, fits).size(), qorv::pipeline::url_max_bytes);
}

// Every control character (0x00 to 0x1F and DEL), each alone in the text, keeps an address and a
// header value from being sent; the printable ends (a blank, '~') do not.
TEST(PipelineUrls, EveryControlByteKeepsAnAddressAndAHeaderValueFromBeingSent) {
  qorv::pipeline_test::FakeStorage storage;
  const auto c = channel(H);
  for (int byte = 0; byte <= 0x7F; byte = byte == 0x1F ? 0x7F : byte + 1) {
    SCOPED_TRACE(byte);
    const std::string control(1, static_cast<char>(byte));
    EXPECT_FALSE(qorv::pipeline::is_sendable_text("a" + control + "z", 64));
    EXPECT_EQ(qorv::pipeline::make_update_url(c, "G" + control), "");
    EXPECT_EQ(qorv::pipeline::make_depot_url(c, "p", depot_at("/depots/" + control)), "");
    storage.set_version("3.6" + control);
    EXPECT_EQ(qorv::pipeline::make_request_headers("ab12", storage)["qorv-app-version"], "");
  }
  for (const std::string printable : {" ", "~"}) {
    EXPECT_TRUE(qorv::pipeline::is_sendable_text("a" + printable + "z", 64)) << printable;
    storage.set_version("3.6" + printable);
    EXPECT_EQ(qorv::pipeline::make_request_headers("ab12", storage)["qorv-app-version"], "3.6" + printable);
  }
}

}  // namespace

namespace {

// Each of the 256 bytes in a header value and in every address this builds: sent as it is only
// when printable ASCII (0x20-0x7E); any other byte empties the header value and the address.
TEST(PipelineUrls, EveryByteOutsidePrintableAsciiKeepsAHeaderValueOrAddressFromTheWire) {
  qorv::pipeline_test::LogLines log;
  qorv::pipeline_test::FakeStorage storage;
  const auto c = channel(H);
  for (int byte = 0; byte < 256; ++byte) {
    const bool printable = byte >= 0x20 && byte <= 0x7E;
    const std::string text = std::string("3.5-") + static_cast<char>(byte) + "x";
    storage.set_version(text);
    const auto headers = qorv::pipeline::make_request_headers(text, storage);
    EXPECT_EQ(headers.at("qorv-app-version"), printable ? text : "") << byte;
    EXPECT_EQ(headers.at("qorv-install-id"), printable ? text : "") << byte;
    EXPECT_EQ(qorv::pipeline::is_sendable_text(text, 64), printable) << byte;
    const std::vector<std::string> addresses = {
        qorv::pipeline::make_access_content_url(c, text), qorv::pipeline::make_access_iat_url(c, text),
        qorv::pipeline::make_update_url(c, text), qorv::pipeline::make_details_url(channel(H, text), "p")};
    for (const auto& address : addresses) EXPECT_EQ(address.empty(), !printable) << byte << " " << address;
    // A depot address has a judge of its own beside this (a space is no part of a URL either).
    if (!printable) {
      EXPECT_EQ(qorv::pipeline::make_depot_url(c, "p", depot_at("/depots/" + text)), "") << byte;
    }
  }
  EXPECT_EQ(log.count("sent empty"), 2u * (256 - 95));
}

}  // namespace

namespace {

// A refused update address is named whole when short (a byte outside printable ASCII, and a
// backslash, as its hex escape), by its first 160 bytes and "..." when longer; an address sent is
// no refusal.
TEST(PipelineUrls, ARefusedUpdateAddressIsNamed) {
  using qorv::pipeline::update_url_refusal;
  EXPECT_EQ(update_url_refusal(channel(H), "p"), "");
  const auto refusal = [](const std::string& address, const std::string& shown) {
    return "The update address is refused (" + std::to_string(address.size()) +
           " bytes; an address is at most 4096 bytes of printable ASCII): " + shown;
  };
  const std::string base = H + "/pipeline/v2/update/p/win/";
  EXPECT_EQ(update_url_refusal(channel(H, "a\x01" "b\\"), "p"),
            refusal(base + "a\x01" "b\\/update.json", base + "a\\x01b\\x5c/update.json"));
  // 160 bytes with a control character: whole; 161: cut.
  for (const std::size_t size : {std::size_t{160}, std::size_t{161}}) {
    const std::string name = "\x7f" + std::string(size - base.size() - std::string("/update.json").size() - 1, 'n');
    const std::string address = base + name + "/update.json";
    ASSERT_EQ(address.size(), size);
    const std::string shown = "\\x7f" + address.substr(base.size() + 1);
    EXPECT_EQ(update_url_refusal(channel(H, name), "p"),
              refusal(address, base + (size == 160 ? shown : shown.substr(0, shown.size() - 1) + "...")));
  }
}

}  // namespace
