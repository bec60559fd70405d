// JSON text of schema records and back, with the code base's fixed option choices.
#include "qorv_util/protobuf_utils.h"

#include <cstdint>
#include <exception>
#include <system_error>

#include "filesystem/filesystem_error.h"
#include "protocol/json.h"
#include "qorv_util/file.h"
#include "utils/log.h"

namespace qorv::util::protobuf {

namespace pbu = google::protobuf::util;

// The longest JSON file read into a record.
constexpr std::uint64_t kFileLimit = std::uint64_t{64} << 20;

// The conversions themselves are the schema layer's (protocol/json.h); these functions add the
// code base's fixed option choices, the empty-text/false failure answers and the warning lines.

std::string to_string(const google::protobuf::Message& message, bool always_print_primitive_fields,
                      bool add_whitespace) {
  std::string text;
  try {
    const Status status = qorv::protocol::to_json(
        message, &text, qorv::protocol::JsonPrint{add_whitespace, always_print_primitive_fields});
    if (!status.ok()) {
      QORV_LOG_WARN("Couldn't parse proto to json string: Error code: %d Error message: %s\n",
                    static_cast<int>(status.code()), std::string(status.message()).c_str());
      return {};
    }
  } catch (...) {
    return {};
  }
  return text;
}

nlohmann::json to_json(const google::protobuf::Message& message, bool always_print_primitive_fields) {
  return nlohmann::json::parse(to_string(message, always_print_primitive_fields, false));
}

bool proto_from_json_string(const std::string& json, google::protobuf::Message& message,
                            bool ignore_unknown_fields, bool case_insensitive_enums, Status* status) {
  const Status result = qorv::protocol::from_json(
      json, &message, qorv::protocol::JsonParse{ignore_unknown_fields, case_insensitive_enums});
  if (status != nullptr) *status = result;
  if (!result.ok()) {
    QORV_LOG_WARN("Couldn't parse json string to proto: Error code: %d Error message: %s\n",
                  static_cast<int>(result.code()), std::string(result.message()).c_str());
    return false;
  }
  return true;
}

bool proto_from_json_file(const std::string& path, google::protobuf::Message& message,
                          bool ignore_unknown_fields, bool case_insensitive_enums, Status* status) {
  bool present = false;
  std::error_code ec;
  const std::string text = read_regular_file(path, kFileLimit, present, ec);
  // A file that stands but cannot be read is not a missing one: its caller must not take its place.
  if (ec) {
    if (status != nullptr)
      *status = pbu::PermissionDeniedError("File cannot be read: " + std::to_string(ec.value()) + " (" +
                                           qorv::filesystem::error_text(ec) + ")");
    return false;
  }
  if (text.empty()) {
    if (status != nullptr) *status = pbu::InvalidArgumentError("File does not exist or is empty");
    return false;
  }
  return proto_from_json_string(text, message, ignore_unknown_fields, case_insensitive_enums, status);
}

}  // namespace qorv::util::protobuf
