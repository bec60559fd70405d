// The update documents: the summary and the details, each fetched, parsed and validated.
#include "pipeline/check/update_document_jobs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "constants/pipeline_names.h"
#include "pipeline/capsule/aes_gcm_decryptor.h"
#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/download/pipeline_urls.h"
#include "utils/log.h"
#include "utils/uuid.h"
#include "utils/version.h"

namespace qorv::pipeline {

using nlohmann::json;
using qorv::protocol::updates::Depot;
using qorv::protocol::updates::Depository;
using qorv::protocol::updates::Signatures;

namespace {

// Only the first %s is replaced, and value goes in as plain text, so a percent sign inside an
// exception's message is not read as another placeholder. A pattern without %s comes back
// unchanged.
std::string format(const char* pattern, const std::string& value) {
  std::string text = pattern;
  const auto at = text.find("%s");
  if (at != std::string::npos)
    text.replace(at, 2, value);
  return text;
}

// An update document as served: JSON, else encrypted JSON; either read within the kind's budget. A
// document past its budget throws document_too_large and is not tried decrypted.
json parse_update_document(const std::shared_ptr<check_sink>& context, const std::string& body,
                           const document_limits& kind) {
  try {
    // Only a JSON error leads on to decryption. Other exceptions leave the function from this
    // first attempt.
    return parse_bounded(body, kind);
  } catch (const json::exception&) {
    // The password comes from the context's channel configuration, so without a context there is
    // nothing to decrypt with and the parse error itself goes to the caller.
    if (!context)
      throw;
  }
  // The decrypted text is held to the same limits as the plain one. Whatever decryption or this
  // second parse throws reaches the job, which turns it into an error code.
  return parse_bounded(decrypt_update_document(body, context->channel_configuration().password()), kind);
}

bool is_valid_uuid(const std::string& text) {
  try {
    // The constructor serves as the check: a text it refuses makes it throw, and the parsed value
    // is dropped.
    utils::uuid::UuidV4 parsed(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Gives 64 lowercase hex digits, two for each of the 32 digest bytes. Throws evp_exception when
// OpenSSL reports a failure, so a caller does not go on with a half-filled digest.
std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw evp_exception("SHA-256 failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits come first, so the byte 0xAF becomes "af". The bytes are unsigned, which
    // keeps both indexes within 0 to 15.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string decrypt_update_document(const std::string& body, const std::string& password) {
  aes_gcm_decryptor decryptor;
  const std::string iv = sha256_hex(update_document_iv_word).substr(0, 24);
  const std::string key_text = sha256_hex(password).substr(0, 32);
  decryptor.init(key_text.substr(0, 16), iv, "");
  return decryptor.update(body);
}

// Reduces any JSON number to 32 bits by wrapping, not by clamping: 4294967295 gives -1. Booleans
// count as 1 and 0, and a string, array, object or null throws the library's type error.
std::int32_t read_int32(const json& value) {
  if (value.is_boolean())
    return value.get<bool>() ? 1 : 0;
  // Tested before is_number_integer, which is also true for unsigned values; a number above the
  // signed 64-bit range has to be read as unsigned.
  if (value.is_number_unsigned())
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
  if (value.is_number_integer())
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
  // A float, or the library's own type error for anything else.
  double truncated = std::trunc(value.get<double>());
  // NaN and the infinities have no remainder to take, so they become 0.
  if (!std::isfinite(truncated))
    return 0;
  // Converting a double outside the target's range is undefined in C++, so the value is first
  // brought into 0 to 2^32-1. fmod keeps the sign of its input: -1.5 truncates to -1, stays -1
  // here, becomes 4294967295 after the addition below and ends as -1.
  double low = std::fmod(truncated, 4294967296.0);
  if (low < 0)
    low += 4294967296.0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(low));
}

// Gives the build id as plain decimal text, so 42 and 42.0 both become "42". Negative numbers,
// 42.5, 2147483648 and a quoted "42" give nothing.
std::optional<std::string> read_build_id(const json& value) {
  constexpr std::int64_t highest = 2147483647;
  // The unsigned case has to come first, because is_number_integer is true for it as well and
  // reading a huge value as signed could turn it negative.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(highest))
      return std::to_string(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0 && number <= highest)
      return std::to_string(number);
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    // The range is tested before the cast, which would be undefined for a double too large for the
    // integer. NaN fails the comparisons and so gives nothing.
    if (number >= 0 && number <= static_cast<double>(highest) && std::trunc(number) == number)
      return std::to_string(static_cast<std::int64_t>(number));
  }
  return std::nullopt;
}

// ---- summary ----

short_json_download_job::short_json_download_job(const std::shared_ptr<check_sink>& context,
                                                 const std::string& url, const Headers& headers)
    : sink_download_job(context, document_settings(context, document_kind::summary)) {
  setUrl(url);
  setHeaders(headers);
}

// A failure that no retry mends names its cause, so that whoever reads the status can act on it.
static std::string with_cause(const std::string& text, std::uint8_t result) {
  if (result != qorv::downloader::TlsFailure && result != qorv::downloader::ProxyRefused)
    return text;
  return text + " (" + qorv::downloader::describeResult(result) + ")";
}

// A failed download is reported under the downloader's own result, which fits in eight bits. The
// codes from 600 up used below for faults of the document itself therefore cannot collide with it.
void short_json_download_job::on_download_complete(std::uint8_t result) {
  if (result == qorv::downloader::Success)
    process_short_json(getData());
  else
    report_error(result, with_cause("Failed to download update summary!", result));
}

// Returns the reason for a refusal, or nothing when the document passes. The details job runs the
// same check as its first step, so a change here affects both documents.
std::optional<std::string> short_json_download_job::validate_short_json(
    const std::shared_ptr<check_sink>& /*context*/, const json& document) {
  // The order matters: the members are looked up with operator[] on a const document later, which
  // requires an object that has the key.
  if (!document.is_object() || !document.contains("buildId")) {
    QORV_LOG_ERROR("Updater JSON does not have field '%s'!\n", "buildId");
    return std::string("Failed to validate short json -> missing field: buildId");
  }
  // Only the presence of the version is checked here. Its type and form are judged in
  // validate_long_json, for the details alone.
  if (!document.contains("version")) {
    QORV_LOG_ERROR("Updater JSON failed to find version '%s'!\n", "version");
    return std::string("Failed to validate short json -> missing version: version");
  }
  // A build id outside 0..2^31-1 cannot be ordered against the installed one.
  if (!read_build_id(document["buildId"])) {
    QORV_LOG_ERROR("Updater JSON has an invalid '%s'!\n", "buildId");
    return std::string("Failed to validate short json -> invalid field: buildId");
  }
  return std::nullopt;
}

// Stores a build id only after the body has been parsed and validated. The codes tell the stages
// apart: 600 for an empty body, 601 for one that cannot be read, 602 for one that reads but fails
// validation.
void short_json_download_job::process_short_json(const std::string& body) {
  if (body.empty()) {
    report_error(600, "Update summary is empty!");
    return;
  }
  auto pipeline = sink();
  if (!pipeline) {
    QORV_LOG_WARN("No pipeline\n");
    return;
  }
  json document;
  try {
    document = parse_update_document(pipeline, body, document_kind::summary);
  } catch (const std::exception& e) {
    report_error(601, format("Exception while parsing update summary: %s!", e.what()));
    return;
  }
  if (auto reason = validate_short_json(pipeline, document)) {
    // The event carries the exact reason, while the error below keeps one fixed text for every
    // validation failure.
    report_event("short_json_download_job", *reason);
    report_error(602, "Update summary is not valid!");
    return;
  }
  // The optional holds a value here, because validate_short_json has already run read_build_id on
  // this same member.
  const std::string build_id = *read_build_id(document["buildId"]);
  auto group = get_group();
  if (!group)
    return;
  auto check = std::dynamic_pointer_cast<summary_job_sink>(group);
  if (!check)
    throw std::runtime_error("Invalid group type");
  // The check group keeps the id in its result under its own lock and hands that result to the
  // pipeline once its downloads have finished.
  check->set_build_id(build_id);
}

// ---- details ----

long_json_download_job::long_json_download_job(const std::shared_ptr<check_sink>& context,
                                               const std::string& url, const Headers& headers)
    : sink_download_job(context, document_settings(context, document_kind::details)) {
  setUrl(url);
  setHeaders(headers);
}

void long_json_download_job::on_download_complete(std::uint8_t result) {
  if (result == qorv::downloader::Success)
    process_long_json(getData());
  else
    report_error(result, with_cause("Failed to download update details!", result));
}

void long_json_download_job::process_long_json(const std::string& body) {
  auto details = get_details(body);
  if (!details) {
    // get_details has already reported any fault it found in the document, so this adds a log line
    // and no second error.
    QORV_LOG_ERROR("Processing of long json failed\n");
    return;
  }
  auto group = get_group();
  if (!group)
    return;
  auto owner = std::dynamic_pointer_cast<details_job_sink>(group);
  if (!owner)
    throw std::runtime_error("Invalid group type");
  // This does more than store: the group first lets the pipeline judge the details, and if they
  // are taken it may start a download of the keys for the access group they name.
  owner->set_details_result(*details);
}

// The first character must be a letter or digit, which rules out "..", hidden names and a leading
// dash, and no path separator is allowed anywhere. "core-1.2" passes, "../core" does not.
bool long_json_download_job::is_valid_depot_name(const std::string& name) {
  static const std::regex pattern("[A-Za-z0-9][A-Za-z0-9._-]{0,127}");
  // Bounded before the expression, whose engine recurses per character.
  return name.size() <= 128 && std::regex_match(name, pattern);
}

// normalize is called for its exception alone. The normalised form is dropped, and the depository
// later stores the version as the document wrote it.
bool long_json_download_job::is_valid_build_version(const std::string& version) {
  constexpr std::size_t longest = 64;
  if (version.empty() || version.size() > longest) return false;
  try {
    utils::version::normalize(version);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Accepts 1 to 128 bytes of printable ASCII. Line breaks and other control characters fail, and so
// do bytes from 0x80 up, whether char is signed (they are negative) or unsigned (they exceed the
// upper bound).
bool long_json_download_job::is_valid_branch(const std::string& branch) {
  constexpr std::size_t longest = 128;
  return !branch.empty() && branch.size() <= longest &&
         std::all_of(branch.begin(), branch.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Runs the stages in order: parse, validate, build the depository, check the access group. Any
// failure returns nothing, so a partly filled result is not handed on. Code 700 is an empty body,
// 701 a JSON error, 702 a document refused by a check, 703 a failure while unpacking.
std::optional<details_result> long_json_download_job::get_details(const std::string& body) {
  if (body.empty()) {
    report_error(700, "Update details are empty!");
    return std::nullopt;
  }
  auto pipeline = sink();
  if (!pipeline) {
    QORV_LOG_WARN("No pipeline\n");
    return std::nullopt;
  }
  json document;
  try {
    // Unlike the summary, the details split the failures: JSON errors give 701, and anything else
    // thrown here, such as a document past its budget, gives 702. The JSON handler must stand
    // first, since its type derives from std::exception.
    document = parse_update_document(pipeline, body, document_kind::details);
  } catch (const json::exception& e) {
    report_error(701, format("Exception while parsing update details: %s!", e.what()));
    return std::nullopt;
  } catch (const std::exception& e) {
    report_error(702, format("Update details are not valid: %s!", e.what()));
    return std::nullopt;
  }
  // Type errors of members read during validation (a "mac" that is no string) are the document's
  // fault like those met while building the depository.
  try {
    if (!validate_long_json(pipeline, document)) {
      report_error(702, "Update details are not valid!");
      return std::nullopt;
    }
  } catch (const json::exception& e) {
    report_error(701, format("Exception while parsing update details: %s!", e.what()));
    return std::nullopt;
  }
  details_result result;
  std::string access_group;
  bool has_keys = false;
  try {
    // Relies on validate_long_json having passed, since it indexes members such as "version" and
    // "depots" without testing for them.
    parse_depository(pipeline, result.depository, document);
    // A missing "keys" is remembered and reported below as a missing access group. A "keys" that
    // is no object makes value() throw instead and ends as 701.
    has_keys = document.contains("keys");
    if (has_keys)
      access_group = document["keys"].value("accessGroup", std::string());
  } catch (const json::exception& e) {
    report_error(701, format("Exception while parsing update details: %s!", e.what()));
    return std::nullopt;
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Invalid format for updater JSON: %s\n", e.what());
    report_error(703, format("Exception while unpacking update details: %s!", e.what()));
    return std::nullopt;
  }
  if (!has_keys || access_group.empty()) {
    report_error(702, "Build access group ID is missing or empty!");
    return std::nullopt;
  }
  if (!is_valid_uuid(access_group)) {
    report_error(702, "Build access group ID is not valid!");
    return std::nullopt;
  }
  result.build_access_group = access_group;
  // The details group sets this later, when its key download calls back. It also keeps a true
  // value it already had when it takes this result over.
  result.keys_ready = false;
  return result;
}

// A depot's size bounds its download, so it must be a whole number of bytes from 1 up to the largest
// depot there is; a float is taken only when it is such a whole number. Nothing for anything else.
static std::optional<std::uint64_t> depot_size(const json& size) {
  constexpr std::uint64_t largest = qorv::constants::pipeline_names::largest_depot_size;
  // Zero stands for "not accepted": negative numbers, strings, fractions and floats out of range
  // all leave it as it is, and the one test at the end refuses them together.
  std::uint64_t bytes = 0;
  if (size.is_number_unsigned()) {
    bytes = size.get<std::uint64_t>();
  } else if (size.is_number_float()) {
    const double value = size.get<double>();
    // The bounds come before the cast, which is undefined for a float out of range. 1048576.0 is
    // taken as 1048576, while 0.5 and NaN are not.
    if (value >= 1 && value <= static_cast<double>(largest) && std::floor(value) == value)
      bytes = static_cast<std::uint64_t>(value);
  }
  if (bytes == 0 || bytes > largest)
    return std::nullopt;
  return bytes;
}

// Returns false for a document that breaks a rule, but lets the library's exception through when a
// member has the wrong type. The caller has to handle both, and does so with 702 and 701.
bool long_json_download_job::validate_long_json(const std::shared_ptr<check_sink>& context,
                                                const json& document) {
  if (auto reason = short_json_download_job::validate_short_json(context, document)) {
    report_event("long_json_download_job", *reason);
    QORV_LOG_WARN("Long Validation: failed to validate short requirements.\n");
    return false;
  }
  if (!document.is_object() || !document.contains("depots")) {
    QORV_LOG_WARN("Long Validation: JSON document does not contain depots!\n");
    return false;
  }
  const auto& depots = document["depots"];
  if (!depots.is_array()) {
    QORV_LOG_WARN("Long Validation: depots element is not an array!\n");
    return false;
  }
  // Judged here, before anything of the document is taken: both leave the process (a request
  // header, the registration, log lines). A member of another type is the parse's error (701).
  if (!is_valid_build_version(document["version"].get<std::string>())) {
    QORV_LOG_WARN("Long Validation: the version is not a version of at most 64 bytes.\n");
    return false;
  }
  if (!document.contains("branch") || !is_valid_branch(document["branch"].get<std::string>())) {
    QORV_LOG_WARN("Long Validation: the branch is missing or not printable text of at most 128 bytes.\n");
    return false;
  }
  const std::regex mac_pattern("[0123456789abcdef]{64}", std::regex::ECMAScript);
  // Read once before the loop, so every depot url is judged against the same channel
  // configuration.
  const auto channel = context->channel_configuration();
  for (const auto& depot : depots) {
    if (!depot.is_object()) {
      QORV_LOG_WARN("Long Validation: depot element is not an object!\n");
      return false;
    }
    if (!depot.contains("mac")) {
      QORV_LOG_WARN("Long Validation: depot does not contain 'mac' key.\n");
      return false;
    }
    const auto mac = depot["mac"].get<std::string>();
    // The length is tested first, which keeps a long text away from the expression. Uppercase hex
    // digits are refused.
    if (mac.size() != 64 || !std::regex_match(mac, mac_pattern)) {
      QORV_LOG_WARN("Long Validation: found invalid MAC in details.json.\n");
      return false;
    }
    if (!depot.contains("size") || !depot_size(depot["size"])) {
      QORV_LOG_WARN("Long Validation: found a depot size that is no whole number from 1 byte to 64 GiB.\n");
      return false;
    }
    // The name becomes a folder and the url is fetched: both come from outside.
    if (!is_valid_depot_name(depot.value("name", std::string()))) {
      QORV_LOG_WARN("Long Validation: found invalid depot name in details.json.\n");
      return false;
    }
    // Dependencies name depots of the same build, and are logged by name.
    if (depot.contains("dependsOn")) {
      // The library iterates a lone string as a single element and null as none, so "dependsOn":
      // "core" is read like ["core"]. depot_list_fault and parse_depot loop in the same way and
      // agree with this.
      for (const auto& dependency : depot["dependsOn"]) {
        if (!is_valid_depot_name(dependency.get<std::string>())) {
          QORV_LOG_WARN("Long Validation: found a dependency that is no depot name in details.json.\n");
          return false;
        }
      }
    }
    // An empty address means the url was refused. A depot without a url is passed on as empty text
    // and judged by the same call.
    if (depot_address(channel, depot.value("url", std::string())).empty()) {
      QORV_LOG_WARN("Long Validation: found a depot url outside the pipeline host in details.json.\n");
      return false;
    }
  }
  // Comes after the loop because it reads each depot's name and dependencies as strings, which the
  // checks above have established.
  if (auto reason = depot_list_fault(depots)) {
    QORV_LOG_WARN("Long Validation: %s\n", reason->c_str());
    return false;
  }
  return true;
}

// The road takes depots by name and promotes one only once its dependencies are in place: a name
// given twice, a dependency on a depot the build does not name or on itself, or any cycle would
// leave a depot of the wrong bytes chosen or a depot that never comes.
std::optional<std::string> long_json_download_job::depot_list_fault(const json& depots) {
  // All names are gathered before any dependency is looked up, so a depot may depend on one listed
  // after it.
  std::map<std::string, std::vector<std::string>> needs;
  for (const auto& depot : depots) {
    const std::string name = depot.at("name").get<std::string>();
    auto [at, added] = needs.emplace(name, std::vector<std::string>());
    if (!added) return "depot '" + name + "' is named twice";
    if (depot.contains("dependsOn"))
      for (const auto& dependency : depot["dependsOn"]) at->second.push_back(dependency.get<std::string>());
  }
  for (const auto& [name, dependencies] : needs)
    for (const auto& dependency : dependencies) {
      if (dependency == name) return "depot '" + name + "' depends on itself";
      if (!needs.count(dependency)) return "depot '" + name + "' depends on '" + dependency + "', which the build does not name";
    }
  // Depth-first, without recursion (a list of many depots would be a deep stack): a depot met again
  // while its own dependencies are still being walked closes a cycle.
  enum class mark { unseen, walking, done };
  // A name looked up for the first time is inserted with the enum's zero value, so unseen must
  // remain the first enumerator.
  std::map<std::string, mark> marks;
  for (const auto& [start, unused] : needs) {
    if (marks[start] != mark::unseen) continue;
    // Each entry pairs a depot with the index of its next dependency to visit, which is what a
    // recursive call would have kept on the stack.
    std::vector<std::pair<std::string, std::size_t>> path{{start, 0}};
    marks[start] = mark::walking;
    while (!path.empty()) {
      auto& [name, next] = path.back();
      const auto& dependencies = needs[name];
      // All dependencies have been walked without meeting a cycle. The mark is set before the pop,
      // because name refers into the entry being removed.
      if (next == dependencies.size()) {
        marks[name] = mark::done;
        path.pop_back();
        continue;
      }
      // Copied, and the index advanced, before anything is appended: emplace_back may move the
      // entries and leave name and next dangling. The walk resumes at the following dependency
      // when this one is done.
      const std::string dependency = dependencies[next++];
      // With a needing b and b needing a, the walk marks a, then b, then meets a still walking and
      // reports a cycle for 'a'.
      if (marks[dependency] == mark::walking) return "the dependencies of depot '" + dependency + "' run in a cycle";
      // A depot already done is skipped, so two depots sharing a dependency are no cycle, and each
      // depot is walked once.
      if (marks[dependency] == mark::unseen) {
        marks[dependency] = mark::walking;
        path.emplace_back(dependency, 0);
      }
    }
  }
  return std::nullopt;
}

void long_json_download_job::parse_depository(const std::shared_ptr<check_sink>& context,
                                              Depository& out, const json& document) {
  out.Clear();
  // The region comes from the pipeline's current state, not from the document.
  out.set_region(context->current_region());
  out.set_version(document["version"].get<std::string>());
  const auto build_id = read_build_id(document["buildId"]);
  if (!build_id)
    throw std::runtime_error("Invalid build id");
  out.set_build_id(*build_id);
  out.set_branch(document.at("branch").get<std::string>());
  for (const auto& element : document["depots"]) {
    // The new entry belongs to the depository, so the pointer must not be deleted. If parsing
    // throws midway, the entry stays half filled and get_details drops the whole result.
    auto* depot = out.add_depots();
    parse_depot(*depot, element, context);
    QORV_LOG_DEBUG(" Depot parsed: %s\n", depot->name().c_str());
  }
}

void long_json_download_job::parse_depot(Depot& out, const json& depot,
                                         const std::shared_ptr<check_sink>& context) {
  out.set_name(depot.at("name").get<std::string>());
  // Stored as the address it was judged to be (validated before), so that a later judgement
  // against a moved pipeline host sees where it pointed.
  out.set_url(depot_address(context->channel_configuration(), depot.at("url").get<std::string>()));
  const auto size = depot_size(depot.at("size"));
  if (!size)
    throw std::runtime_error("Invalid depot size");
  out.set_size(*size);
  // The default covers only an absent member; one of the wrong type makes value() throw, which
  // get_details reports as 701.
  out.set_cipher_suite(depot.value("cipherSuite", std::string()));
  out.set_iv(depot.value("iv", std::string()));
  if (depot.contains("key"))
    out.set_key(depot["key"].get<std::string>());
  out.set_mac(depot.value("mac", std::string()));
  out.set_required(depot.value("required", false));
  if (depot.contains("dependsOn"))
    for (const auto& name : depot["dependsOn"]) out.add_depends_on(name.get<std::string>());
  if (!depot.contains("signatures")) {
    // The event names the depot, which the exception below does not; that one reaches get_details
    // and becomes 703.
    report_event("long_json_download_job", "Missing signature for depot : " + out.name());
    throw std::runtime_error("Missing signature");
  }
  parse_signatures(*out.mutable_signatures(), depot["signatures"]);
  out.set_state(Depot::ABSENT);
}

void long_json_download_job::parse_signatures(Signatures& out, const json& signatures) {
  const auto version = read_int32(signatures.at("version"));
  // The cast turns a negative version into a large number, -1 into 4294967295, so this single
  // comparison admits just 0 and 1.
  if (static_cast<std::uint32_t>(version) > 1)
    throw std::runtime_error("Invalid signatures version");
  out.set_version(static_cast<std::uint32_t>(version));
  // A block without a list is accepted at this point and leaves the depot with a version and no
  // signatures.
  if (!signatures.contains("signatures"))
    return;
  for (const auto& element : signatures["signatures"]) {
    // Elements that are no object or lack the member are skipped without an error, so the stored
    // count can be lower than the document's. A signature that is no string throws.
    if (element.is_object() && element.contains("signature"))
      out.add_signatures()->set_signature(element["signature"].get<std::string>());
  }
}

}  // namespace qorv::pipeline
