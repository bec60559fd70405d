#pragma once
// The key documents of an access group, fetched by a keymaster checker into memory: "iat.json"
// (the group's time stamp) and "content.json" (its key list). Every job reports its end to its
// checker exactly once, whatever happened, so that the checker leaves its keymaster.
//
// The checker is known to its jobs only as their key_job_sink, so these files never read the
// keymaster's header.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common_protocol/updates.pb.h"
#include "pipeline/download/download_group.h"
#include "pipeline/reporting_handler.h"

namespace qorv::pipeline {

// Where a key document job reports (the keymaster's checker). Called on the downloader worker that
// completes the job; the job holds its sink weakly and keeps it alive only while it reports.
class key_job_sink {
 public:
  using AccessGroup = qorv::protocol::updates::AccessGroup;

  // A content document fetched for `uuid`, cleared when it did not parse.
  virtual void on_content(const AccessGroup& content, const std::string& uuid, const std::string& build_id) = 0;
  virtual void on_content_job_done(const std::string& uuid) = 0;
  virtual void on_last_modified(const std::string& uuid, std::uint64_t stamp, const std::string& build_id) = 0;
  virtual void on_last_modified_job_done(const std::string& uuid) = 0;
  virtual std::shared_ptr<ireporting_handler> get_reporting_handler() = 0;

 protected:
  ~key_job_sink() = default;
};

class keymaster_download_job : public pipeline_download_job {
 public:
  // std::invalid_argument "Null keymaster" without a checker. The body is capped for `kind`.
  keymaster_download_job(const std::shared_ptr<download_sink>& context, const std::string& url,
                         const std::shared_ptr<key_job_sink>& checker, const std::string& uuid,
                         const std::string& build_id, const document_limits& kind);
  ~keymaster_download_job() override = default;

  void on_download_complete(std::uint8_t result) override;
  virtual void onComplete(std::uint8_t code, const std::string& body) = 0;

  const std::string& uuid() const { return uuid_; }
  const std::string& build_id() const { return build_id_; }

 protected:
  std::weak_ptr<key_job_sink> checker_;
  std::string uuid_;
  std::string build_id_;
};

class keymaster_content_job : public keymaster_download_job {
 public:
  keymaster_content_job(const std::shared_ptr<download_sink>& context, const std::string& url,
                        const std::shared_ptr<key_job_sink>& checker, const std::string& uuid,
                        const std::string& build_id);
  void onComplete(std::uint8_t code, const std::string& body) override;

 private:
  void report(std::int32_t code, const std::string& message);
};

class keymaster_last_modified_job : public keymaster_download_job {
 public:
  keymaster_last_modified_job(const std::shared_ptr<download_sink>& context, const std::string& url,
                              const std::shared_ptr<key_job_sink>& checker, const std::string& uuid,
                              const std::string& build_id);
  void onComplete(std::uint8_t code, const std::string& body) override;
};

// A time stamp of "iat.json": an integer as it is, a floating-point number truncated toward zero,
// true and false as 1 and 0; another type throws the JSON library's type error.
std::uint64_t read_stamp(const nlohmann::json& value);

}  // namespace qorv::pipeline
