#include "state_file.h"

#include <exception>

#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "util/protobuf_utils.h"
#include "utils/log.h"

namespace qorv::pipeline::state_file {

std::optional<std::string> dump(const nlohmann::json& value, const char* what) {
  try {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Cannot print %s: %s\n", what, e.what());
    return std::nullopt;
  }
}

std::optional<nlohmann::json> to_value(const google::protobuf::Message& record) {
  const std::string text = qorv::util::protobuf::to_string(record, true, false);
  if (text.empty()) {
    QORV_LOG_ERROR("Cannot print %s record\n", record.GetTypeName().c_str());
    return std::nullopt;
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Cannot print %s record: %s\n", record.GetTypeName().c_str(), e.what());
    return std::nullopt;
  }
}

std::optional<std::string> print(const google::protobuf::Message& record) {
  auto value = to_value(record);
  if (!value) return std::nullopt;
  return dump(*value, record.GetTypeName().c_str());
}

bool write(const std::string& path, const std::string& text) {
  try {
    return qorv::filesystem::write_file(qorv::filesystem::path(path), text);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Cannot write '%s': %s\n", path.c_str(), e.what());
    return false;
  }
}

}  // namespace qorv::pipeline::state_file
