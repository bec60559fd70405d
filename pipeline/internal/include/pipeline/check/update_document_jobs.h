#pragma once
// The update documents: the summary ("update.json", the build an update check finds) and the
// details ("details.json", the build's depots and access group). Each is one memory download of a
// job that parses the body, decrypting it first when it is not JSON, validates it and hands the
// result to its group; a rejection becomes the pipeline's error status (600s for the summary,
// 700s for the details).
//
// Both run their completion on a downloader worker; the pipeline is locked for each step.
// A job knows its group only as the sink of its kind below, so these files never read the groups'
// header.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline/check/check_sink.h"
#include "pipeline/download/download_group.h"

namespace qorv::pipeline {

// The word the update server and this program derive the documents' IV from.
inline constexpr const char* update_document_iv_word = "lanterns";

// Decrypts an update document: AES-128-GCM without tag, the key the first 16 characters of the hex
// SHA-256 of the channel password, the IV the first 24 characters of the hex SHA-256 of the IV
// word. Throws evp_exception.
std::string decrypt_update_document(const std::string& body, const std::string& password);

// Lower-case hex SHA-256 of a text.
std::string sha256_hex(const std::string& text);

// A JSON number (or true/false) read as a 32-bit field: an integer keeps its low 32 bits, a
// floating-point number is truncated toward zero. Another type throws the JSON library's type
// error "type must be number, but is ...".
std::int32_t read_int32(const nlohmann::json& value);

// A build id: a whole JSON number in 0..2^31-1 as decimal text; nothing for anything else (a
// negative, larger or fractional number, or no number at all).
std::optional<std::string> read_build_id(const nlohmann::json& value);

// Where a summary job hands the build it found: its group. Called on the job's downloader worker.
class summary_job_sink {
 public:
  virtual void set_build_id(const std::string& build_id) = 0;

 protected:
  ~summary_job_sink() = default;
};

// Where a details job hands the details it accepted: its group. Called on the job's downloader
// worker.
class details_job_sink {
 public:
  virtual void set_details_result(const details_result& details) = 0;

 protected:
  ~details_job_sink() = default;
};

class short_json_download_job : public sink_download_job<check_sink> {
 public:
  short_json_download_job(const std::shared_ptr<check_sink>& context, const std::string& url,
                          const Headers& headers);

  void on_download_complete(std::uint8_t result) override;
  void process_short_json(const std::string& body);
  // Empty when the summary names a build and a version, else the reason.
  static std::optional<std::string> validate_short_json(const std::shared_ptr<check_sink>& context,
                                                        const nlohmann::json& document);
};

class long_json_download_job : public sink_download_job<check_sink> {
 public:
  long_json_download_job(const std::shared_ptr<check_sink>& context, const std::string& url,
                         const Headers& headers);

  void on_download_complete(std::uint8_t result) override;
  void process_long_json(const std::string& body);
  // Empty when the document was rejected (the pipeline has been told why).
  std::optional<details_result> get_details(const std::string& body);

  // Depot names become folder names: letters, digits, ".", "_" and "-", starting with a letter or
  // digit, at most 128 characters.
  static bool is_valid_depot_name(const std::string& name);
  // The build's version is sent in every later request ("qorv-app-version") and written into the
  // product's registration: a text of the product's version grammar (utils::version: up to four
  // dotted numbers of 0..65535, then "-" pre-release and "+" build labels of letters, digits and
  // "-"), 1 to 64 bytes.
  static bool is_valid_build_version(const std::string& version);
  // The branch is shown in log lines: 1 to 128 bytes of printable ASCII (no control character).
  static bool is_valid_branch(const std::string& branch);
  // Why `depots` (names and dependencies already judged one by one) is no set of distinct names
  // whose dependencies close without a cycle; nothing when it is one.
  static std::optional<std::string> depot_list_fault(const nlohmann::json& depots);

 private:
  bool validate_long_json(const std::shared_ptr<check_sink>& context, const nlohmann::json& document);
  void parse_depository(const std::shared_ptr<check_sink>& context,
                        qorv::protocol::updates::Depository& out, const nlohmann::json& document);
  void parse_depot(qorv::protocol::updates::Depot& out, const nlohmann::json& depot,
                   const std::shared_ptr<check_sink>& context);
  void parse_signatures(qorv::protocol::updates::Signatures& out, const nlohmann::json& signatures);
};

}  // namespace qorv::pipeline
