// The key documents of an access group, fetched by a keymaster checker into memory.
#include "pipeline/keymaster/keymaster_jobs.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "utils/log.h"

namespace qorv::pipeline {

using nlohmann::json;

namespace {

// Fills the first %s with the url and then, if the pattern has one, the first %d with the code:
// "Download error for %s : %d" with code 3 ends in ": 3". The pattern must hold a %s, since
// replacing at npos throws std::out_of_range. A pattern without %d ignores the code.
std::string with_url(const char* pattern, const std::string& url, int code) {
  std::string text = pattern;
  text.replace(text.find("%s"), 2, url);
  const auto at = text.find("%d");
  if (at != std::string::npos)
    text.replace(at, 2, std::to_string(code));
  return text;
}

// Tells the checker that the job ended, on every road out of the completion.
class done_on_exit {
 public:
  // The flag picks which of the two end reports the destructor makes: true for a key document,
  // false for a time stamp. The shared pointer keeps the checker alive until that report is made.
  done_on_exit(std::shared_ptr<key_job_sink> checker, std::string uuid, bool content)
      : checker_(std::move(checker)), uuid_(std::move(uuid)), content_(content) {}
  ~done_on_exit() {
    // An exception that left a destructor would end the process, so a failing report is only
    // logged.
    try {
      if (content_)
        checker_->on_content_job_done(uuid_);
      else
        checker_->on_last_modified_job_done(uuid_);
    } catch (const std::exception& e) {
      QORV_LOG_ERROR("keymaster: job end of %s not recorded: %s\n", uuid_.c_str(), e.what());
    }
  }
  // A copy would report the end of the same job a second time.
  done_on_exit(const done_on_exit&) = delete;
  done_on_exit& operator=(const done_on_exit&) = delete;

 private:
  std::shared_ptr<key_job_sink> checker_;
  std::string uuid_;
  bool content_;
};

// The group a key document names goes into log lines and the status.
bool is_group_name(const std::string& name) {
  // The ranges are spelled out, so the answer does not depend on the locale. "eu-1" passes; an
  // empty name, "a_b" or a name of 65 bytes does not.
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

}  // namespace

// Turns a JSON number or boolean into an unsigned stamp. Another type, such as a string, makes
// get<double> throw, which the time stamp job catches as an invalid document.
std::uint64_t read_stamp(const json& value) {
  if (value.is_boolean())
    return value.get<bool>() ? 1 : 0;
  // Tested before the general integer case, which is true for unsigned values too; this way values
  // above INT64_MAX keep their full range.
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>();
  if (value.is_number_integer())
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  const double truncated = std::trunc(value.get<double>());
  // The negated test also sends NaN to 0. 0.9 truncates to 0 and ends here, while 12.7 goes on as
  // 12.
  if (!(truncated > 0))
    return 0;
  // The constant is 2^64, the first double that no longer fits. Casting it or anything larger
  // would be undefined behaviour, so the result stays at the maximum.
  if (truncated >= 18446744073709551616.0)
    return UINT64_MAX;
  return static_cast<std::uint64_t>(truncated);
}

keymaster_download_job::keymaster_download_job(const std::shared_ptr<download_sink>& context,
                                               const std::string& url,
                                               const std::shared_ptr<key_job_sink>& checker,
                                               const std::string& uuid, const std::string& build_id,
                                               const document_limits& kind)
    : pipeline_download_job(context, document_settings(context, kind)), checker_(checker), uuid_(uuid), build_id_(build_id) {
  // Refused at once, because the completion locks checker_ and could not tell a checker that was
  // null from one that has since gone: it would just return.
  if (!checker)
    throw std::invalid_argument("Null keymaster");
  setUrl(url);
}

// The two job classes differ in the document kind, which sets the limits of the download, and in
// their onComplete.
keymaster_content_job::keymaster_content_job(const std::shared_ptr<download_sink>& context,
                                             const std::string& url, const std::shared_ptr<key_job_sink>& checker,
                                             const std::string& uuid, const std::string& build_id)
    : keymaster_download_job(context, url, checker, uuid, build_id, document_kind::key_document) {}

keymaster_last_modified_job::keymaster_last_modified_job(const std::shared_ptr<download_sink>& context,
                                                         const std::string& url,
                                                         const std::shared_ptr<key_job_sink>& checker,
                                                         const std::string& uuid, const std::string& build_id)
    : keymaster_download_job(context, url, checker, uuid, build_id, document_kind::time_stamp) {}

void keymaster_download_job::on_download_complete(std::uint8_t result) {
  if (result != qorv::downloader::Success) {
    const auto url = getUrl();
    QORV_LOG_ERROR("Download error for %s : %d\n", url.c_str(), result);
    if (auto checker = checker_.lock())
      if (auto handler = checker->get_reporting_handler())
        handler->report_error("keymaster", with_url("Download error for %s : %d", url, result));
  }
  // Called after a failed download too: onComplete is where the checker learns that the job has
  // ended.
  onComplete(result, getData());
}

void keymaster_content_job::report(std::int32_t code, const std::string& message) {
  QORV_LOG_ERROR("%s\n", message.c_str());
  report_error(code, message);
  report_event("keymaster_content_job", message);
}

void keymaster_content_job::onComplete(std::uint8_t code, const std::string& body) {
  auto checker = checker_.lock();
  // With the checker gone nobody is left to take the content or the end of the job, so the body is
  // dropped.
  if (!checker)
    return;
  // Built outside the try block, so it is destroyed after the catch handler has run: the checker
  // hears of the content or the error first and of the job's end last.
  done_on_exit done(checker, uuid_, true);
  try {
    // on_download_complete has already logged and reported this failure.
    if (code != qorv::downloader::Success)
      return;
    if (body.empty()) {
      report(700, with_url("Received empty contents for url: %s", getUrl(), 0));
      return;
    }
    key_job_sink::AccessGroup content;
    // The message reader builds as it reads: the document's shape is counted first, and one past
    // its budget is read as no document, like one that does not parse.
    std::string refusal;
    // Caught here and not by the outer handler, so that a document past its budget becomes a
    // refusal and still reaches on_content, instead of error 601.
    try {
      check_json_budget(body, document_kind::key_document);
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    if (refusal.empty()) {
      google::protobuf::util::JsonParseOptions options;
      // A field the message does not know makes the parse fail, and the document is then refused
      // as a whole.
      options.ignore_unknown_fields = false;
      const auto status = google::protobuf::util::JsonStringToMessage(body, &content, options);
      if (!status.ok())
        refusal = status.ToString();
    }
    // The group's name goes into log lines and the status: an identifier, or no document.
    if (refusal.empty() && !is_group_name(content.access_group()))
      refusal = "the access group is not an identifier of at most 64 bytes";
    if (!refusal.empty()) {
      QORV_LOG_ERROR("Failed to parse access group content of %s: %s\n", uuid_.c_str(), refusal.c_str());
      // A parse that fails midway may have filled some fields. They are dropped, so the checker
      // gets either a complete group or an empty one.
      content.Clear();
    }
    // Reached by refused documents as well, with an empty group, but not by failed downloads or
    // empty bodies. An exception thrown by the checker itself also ends in the handler below.
    checker->on_content(content, uuid_, build_id_);
  } catch (const std::exception& e) {
    std::string message = "Exception while parsing update content: ";
    message += e.what();
    message += "!";
    report(601, message);
  }
}

void keymaster_last_modified_job::onComplete(std::uint8_t code, const std::string& body) {
  auto checker = checker_.lock();
  if (!checker)
    return;
  done_on_exit done(checker, uuid_, false);
  if (code != qorv::downloader::Success)
    return;
  try {
    // A body that cannot be parsed throws and is reported below. One that parses but is no object,
    // or has no lastModified, passes quietly and the checker hears only that the job ended.
    const auto document = parse_bounded(body, document_kind::time_stamp);
    if (document.is_object() && document.contains("lastModified"))
      checker->on_last_modified(uuid_, read_stamp(document["lastModified"]), build_id_);
  } catch (const std::exception& e) {
    // A broken time stamp is no reason to fetch keys; the next check asks again.
    QORV_LOG_ERROR("Invalid time stamp document for %s: %s\n", uuid_.c_str(), e.what());
    if (auto handler = checker->get_reporting_handler())
      handler->report_error("keymaster", "Invalid time stamp document for " + uuid_ + ": " + e.what());
  }
}

}  // namespace qorv::pipeline
