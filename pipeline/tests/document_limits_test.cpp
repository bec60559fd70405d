// Every cap of an update or key document at its edge: the body a job holds, the depth and the
// number of values its parse meets. The caps are written out here, not read from the header, so
// that moving one (a higher cap costs memory, a lower one refuses honest documents) fails a test.

#include "pipeline/download/document_limits.h"

#include <gtest/gtest.h>

#include <string>

#include "pipeline/check/update_document_jobs.h"
#include "pipeline/check/update_groups.h"
#include "pipeline/keymaster/keymaster_jobs.h"
#include "test_support/log_capture.h"
#include "test_support/pipeline/download_test_support.h"

namespace {

using namespace qorv::pipeline;
using qorv::pipeline_test::FakeCheckSink;

struct Caps {
  const char* kind;
  const document_limits& limits;
  std::uint64_t body_bytes;
  std::size_t depth;
  std::size_t values;
};

// 1,000 keys of 4 KiB with 256 bytes of framing each, and 4 KiB of the group's own fields.
constexpr std::uint64_t kKeyDocumentBytes = 1000 * (4096 + 256) + 4096;

const Caps kCaps[] = {
    {"summary", document_kind::summary, 64 << 10, 16, 1024},
    {"details", document_kind::details, 256 << 10, 16, 16384},
    {"time stamp", document_kind::time_stamp, 64 << 10, 16, 1024},
    {"key document", document_kind::key_document, kKeyDocumentBytes, 8, 16000},
};

const Caps& caps_of(const std::string& kind) {
  for (const auto& c : kCaps)
    if (kind == c.kind) return c;
  throw std::invalid_argument(kind);
}

// `depth` arrays, one inside the other: `depth` values.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An array of `values` - 1 zeros: `values` values, one level.
std::string flat(std::size_t values) {
  std::string text = "[";
  for (std::size_t i = 1; i < values; ++i) text += i == 1 ? "0" : ",0";
  return text + "]";
}

std::string refusal(const std::string& text, const document_limits& limits) {
  try {
    check_json_budget(text, limits);
    return "";
  } catch (const document_too_large& e) {
    return e.what();
  }
}

TEST(DocumentLimits, EachKindsParseAtItsDepthAndValueBudgetAndOnePast) {
  for (const auto& c : kCaps) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(refusal(nested(c.depth), c.limits), "");
    EXPECT_EQ(refusal(nested(c.depth + 1), c.limits), "The document is nested deeper than " + std::to_string(c.depth));
    EXPECT_EQ(refusal(flat(c.values), c.limits), "");
    EXPECT_EQ(refusal(flat(c.values + 1), c.limits), "The document is more than " + std::to_string(c.values) + " values");
  }
}

// What each job's download holds: its kind's cap, and not a byte more (the downloader ends such a
// transfer with 15).
TEST(DocumentLimits, EachJobHoldsItsKindsBodyToTheByte) {
  auto pipeline = std::make_shared<FakeCheckSink>();
  auto checker = std::make_shared<keymaster_checker>(std::weak_ptr<keymaster>(), pipeline, nullptr);
  const std::string url = "https://127.0.0.1:8443/x";
  const std::string group = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
  const std::pair<std::string, std::shared_ptr<pipeline_download_job>> jobs[] = {
      {"summary", std::make_shared<short_json_download_job>(pipeline, url, request_headers{})},
      {"details", std::make_shared<long_json_download_job>(pipeline, url, request_headers{})},
      {"time stamp", std::make_shared<keymaster_last_modified_job>(pipeline, url, checker, group, "")},
      {"key document", std::make_shared<keymaster_content_job>(pipeline, url, checker, group, "")},
  };
  for (const auto& [kind, job] : jobs) {
    SCOPED_TRACE(kind);
    const auto cap = caps_of(kind).body_bytes;
    job->useMemoryBuffer();
    const std::string body(cap, ' ');
    EXPECT_EQ(job->writeData(body.data(), body.size()), cap);
    EXPECT_FALSE(job->sizeLimitReached());
    EXPECT_EQ(job->writeData("x", 1), 0u);
    EXPECT_TRUE(job->sizeLimitReached());
  }
}

// Each key job reads its body within its own kind's budget: a body at the depth and the value count
// of its kind is not refused for its shape, one past either is (the update documents' jobs are
// shown in update_documents_test.cpp).
TEST(DocumentLimits, EachKeyJobReadsItsBodyWithinItsKindsBudget) {
  auto pipeline = std::make_shared<FakeCheckSink>();
  auto checker = std::make_shared<keymaster_checker>(std::weak_ptr<keymaster>(), pipeline, nullptr);
  const std::string url = "https://127.0.0.1:8443/x";
  const std::string group = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
  const std::pair<std::string, std::shared_ptr<keymaster_download_job>> jobs[] = {
      {"time stamp", std::make_shared<keymaster_last_modified_job>(pipeline, url, checker, group, "")},
      {"key document", std::make_shared<keymaster_content_job>(pipeline, url, checker, group, "")},
  };
  for (const auto& [kind, job] : jobs) {
    const Caps& c = caps_of(kind);
    for (const auto& [body, refused] : std::vector<std::pair<std::string, bool>>{{nested(c.depth), false},
                                                                                  {nested(c.depth + 1), true},
                                                                                  {flat(c.values), false},
                                                                                  {flat(c.values + 1), true}}) {
      SCOPED_TRACE(std::string(kind) + ", " + std::to_string(body.size()) + " bytes, refused " +
                   std::to_string(refused));
      qorv::test::LogCapture log;
      job->onComplete(qorv::downloader::Success, body);
      bool budget = false;
      for (const auto& line : log.lines())
        budget = budget || line.find("nested deeper than") != std::string::npos ||
                 line.find("values") != std::string::npos;
      EXPECT_EQ(budget, refused);
    }
  }
}

}  // namespace
