// How the storage turns records into the text of its state files, and writes them.
#include "storage/state_file.h"

#include <cerrno>
#include <exception>
#include <mutex>
#include <vector>

#include "filesystem/filesystem_error.h"
#include "filesystem/path.h"
#include "qorv_util/protobuf_utils.h"
#include "utils/log.h"
#include "utils/string/unicode.h"

namespace qorv::pipeline::state_file {
namespace {

// The full name of the first text field (map keys and values, list elements and nested records
// included) that is not UTF-8, or nothing. The protobuf printer drops such bytes, so the file
// would name another depot than memory does.
std::optional<std::string> field_not_utf8(const google::protobuf::Message& record) {
  using google::protobuf::FieldDescriptor;
  const auto* reflection = record.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(record, &fields);
  for (const FieldDescriptor* field : fields) {
    const int count = field->is_repeated() ? reflection->FieldSize(record, field) : 1;
    for (int i = 0; i < count; ++i) {
      if (field->type() == FieldDescriptor::TYPE_STRING) {
        std::string scratch;
        const std::string& text = field->is_repeated()
                                      ? reflection->GetRepeatedStringReference(record, field, i, &scratch)
                                      : reflection->GetStringReference(record, field, &scratch);
        if (!utils::string::unicode::is_valid_utf8(text)) return field->full_name();
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        const auto& nested = field->is_repeated() ? reflection->GetRepeatedMessage(record, field, i)
                                                  : reflection->GetMessage(record, field);
        if (auto name = field_not_utf8(nested)) return name;
      }
    }
  }
  return std::nullopt;
}

std::mutex hook_mutex;
write_hook& hook() {
  static write_hook installed;
  return installed;
}

bool hook_lets_through(const std::string& name) {
  std::lock_guard lock(hook_mutex);
  return !hook() || hook()(name);
}

thread_local failure_scope* innermost = nullptr;

// Logs the failed write and notes it in the thread's innermost scope.
void write_failed(const std::string& text) {
  QORV_LOG_ERROR("%s\n", text.c_str());
  if (innermost) innermost->note(text);
}

}  // namespace

failure_scope::failure_scope() : outer_(innermost) { innermost = this; }
failure_scope::~failure_scope() { innermost = outer_; }
failure_scope* failure_scope::current() { return innermost; }

void set_write_hook(write_hook installed) {
  std::lock_guard lock(hook_mutex);
  hook() = std::move(installed);
}

std::optional<std::string> dump(const nlohmann::json& value, const char* what) {
  try {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Cannot print %s: %s\n", what, e.what());
    return std::nullopt;
  }
}

std::optional<nlohmann::json> to_value(const google::protobuf::Message& record) {
  if (auto field = field_not_utf8(record)) {
    QORV_LOG_ERROR("Cannot print %s record: %s is not UTF-8\n", record.GetTypeName().c_str(), field->c_str());
    return std::nullopt;
  }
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

std::optional<std::string> read(const data_folder& folder, const std::string& path) {
  bool missing = false;
  return read(folder, path, missing);
}

std::optional<std::string> read(const data_folder& folder, const std::string& path, bool& missing) {
  missing = false;
  try {
    const qorv::filesystem::path file(path);
    if (!folder) {
      QORV_LOG_WARN("Cannot read '%s': no private data folder\n", path.c_str());
      return std::nullopt;
    }
    const std::string name = file.filename().string();
    std::error_code ec;
    bool whole = false;
    // Our own files are written 0600; one another user could have written is refused and kept. One
    // already past the bound is refused by its size, unread; one that grows past it meanwhile, by
    // the bounded read.
    std::string text = folder->read_file(name, kReadLimit, whole, ec, {.only_private = true, .whole_only = true});
    if (ec) {
      missing = ec.value() == ENOENT;
      if (!missing) QORV_LOG_WARN("Cannot read '%s': %s\n", path.c_str(), qorv::filesystem::error_text(ec).c_str());
      return std::nullopt;
    }
    if (!whole) {
      QORV_LOG_WARN("Cannot read '%s': larger than %llu bytes\n", path.c_str(),
                    static_cast<unsigned long long>(kReadLimit));
      return std::nullopt;
    }
    return text;
  } catch (const std::exception& e) {
    QORV_LOG_WARN("Cannot read '%s': %s\n", path.c_str(), e.what());
    return std::nullopt;
  }
}

bool write(const data_folder& folder, const std::string& path, const std::string& text) {
  if (text.size() > kReadLimit) {
    write_failed(utils::string::format("Cannot write '%s': %zu bytes, more than %llu", path.c_str(), text.size(),
                                       static_cast<unsigned long long>(kReadLimit)));
    return false;
  }
  try {
    const qorv::filesystem::path file(path);
    if (!folder) {
      write_failed("Cannot write '" + path + "': no private data folder");
      return false;
    }
    if (!hook_lets_through(file.filename().string())) {
      write_failed("Cannot write '" + path + "': refused by the write hook");
      return false;
    }
    std::error_code ec;
    folder->replace_file(file.filename().string(), text, ec);
    if (ec) {
      write_failed("Cannot write '" + path + "': " + qorv::filesystem::error_text(ec));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    write_failed("Cannot write '" + path + "': " + e.what());
    return false;
  }
}

}  // namespace qorv::pipeline::state_file
