// Assembles one JSON document from a root file that lists further JSON files of a depot.
#include "resource_access/npi_builder.h"

#include <sstream>
#include <stdexcept>

#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/storage_error.h"
#include "resource_access/depot_file.h"
#include "utils/log.h"

namespace qorv::resource_access {

namespace {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;
namespace pb_util = google::protobuf::util;

// A string sink that refuses to grow beyond a limit, so that a huge or endlessly decompressing
// file fails with a clear error instead of exhausting memory.
class bounded_buffer : public std::streambuf {
 public:
  explicit bounded_buffer(std::size_t limit) : limit_(limit) {}
  std::string& text() { return text_; }

 protected:
  // No put area is set, so characters arrive here or in overflow, and both ask reserve before
  // text_ grows.
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    reserve(static_cast<std::size_t>(count));
    text_.append(data, static_cast<std::size_t>(count));
    return count;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    reserve(1);
    text_.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  // text_ holds at most limit_ bytes on entry, so the subtraction cannot wrap, while a sum of size
  // and more could. With a limit of 10 and 8 bytes held, 2 more pass and 3 throw.
  void reserve(std::size_t more) {
    if (more > limit_ - text_.size()) {
      throw std::length_error("File is larger than " + std::to_string(limit_) + " bytes");
    }
  }
  std::size_t limit_;
  std::string text_;
};

nlohmann::json parse_bounded(const std::string& text) {
  // Refused while parsing, before a deep document is built at all.
  nlohmann::json::parser_callback_t limit = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    // Returning false here would drop the value and go on parsing; the exception ends the parse at
    // once.
    if (depth > npi_data_builder::kMaxDepth) throw std::length_error("JSON document is nested too deeply");
    return true;
  };
  return nlohmann::json::parse(text, limit);
}

}  // namespace

npi_data_builder::npi_data_builder(std::shared_ptr<qorv::pipeline::pipeline_read_only_storage> key_storage,
                                   std::string depot_folder)
    : key_storage_(std::move(key_storage)),
      depot_folder_(std::move(depot_folder)),
      status_(pb_util::UnavailableError(
          "Not initialized yet with proto_from_sub_json_files or proto_from_root_json_file calls")) {}

void npi_data_builder::set_file_callback(file_callback callback) {
  WriterLockGuard guard(lock_);
  file_callback_ = std::move(callback);
}

std::string npi_data_builder::read_bounded(const std::string& uri, bool& decrypted) const {
  depot_file file(uri, key_storage_, depot_folder_);
  bounded_buffer buffer(kMaxFileBytes);
  std::ostream out(&buffer);
  out.exceptions(std::ios::badbit);  // the buffer's refusal reaches us instead of a bad bit
  decrypted = file.read(out);
  // text() yields a reference, so without the move the whole content would be copied.
  return std::move(buffer.text());
}

// The caller must hold lock_. False means that no list could be taken from the root; true can
// still come with a data loss status.
bool npi_data_builder::read_file_list(const std::string& root_uri, std::vector<std::string>& list) {
  nlohmann::json root;
  try {
    if (!depot_file(root_uri, key_storage_, depot_folder_).exists()) {
      status_ = pb_util::NotFoundError("File doesn't exist");
      return false;
    }
    bool decrypted = false;
    root = parse_bounded(read_bounded(root_uri, decrypted));
  } catch (const nlohmann::json::exception& e) {
    // nlohmann's exceptions derive from std::exception, so their handler has to stand first. Size
    // and depth refusals are std::length_error and land in the next one.
    status_ = pb_util::UnavailableError(std::string("Error reading root json: ") + e.what());
    return false;
  } catch (const std::exception& e) {
    status_ = pb_util::UnavailableError(std::string("Unexpected error reading root json: ") + e.what());
    return false;
  }
  const auto files = root.is_object() ? root.find("files") : root.end();
  if (!root.is_object() || files == root.end() || !files->is_array()) {
    status_ = pb_util::UnavailableError("Wrong JSON schema");
    return false;
  }
  for (const auto& entry : *files) {
    if (entry.is_string()) {
      list.push_back(entry.get<std::string>());
    } else {
      // The loop goes on, so ["x", 7, "y"] still lists x and y, with this status beside them.
      status_ = pb_util::DataLossError("One entry in the top-level json array is not a string");
    }
  }
  return true;
}

// A failing file is left out and the others are still merged. Each recorded failure overwrites
// status_, so the last one remains, and a later success does not clear it.
void npi_data_builder::json_from_split_json_files(const std::vector<std::string>& list, nlohmann::json& document) {
  for (const auto& uri : list) {
    try {
      bool decrypted = false;
      std::string content = read_bounded(uri, decrypted);
      if (content.empty()) {
        status_ = pb_util::DataLossError("One sub-file could not be opened or is empty: ");
        continue;
      }
      // The callback runs with lock_ held and before parsing, so the text it leaves in content is
      // what gets merged.
      if (decrypted && file_callback_) file_callback_(key_storage_, depot_folder_, content);
      // Parsing finishes before merge begins, so a malformed file leaves the document untouched.
      merge(document, parse_bounded(content));
    } catch (const qorv::pipeline::key_not_found& e) {
      // status_ stays as it was: a file without its key does not turn the assembly into a failure.
      QORV_LOG_WARN("No access key for a file %s. %s\n", depot_file(uri, nullptr, {}).uri_path().c_str(), e.what());
    } catch (const std::exception& e) {
      status_ = pb_util::DataLossError(e.what());
    }
  }
}

bool npi_data_builder::proto_from_root_json_file(const std::string& root_uri) {
  // One lock for the whole assembly: the status is written while the list is read, too.
  WriterLockGuard guard(lock_);
  status_ = pb_util::OkStatus();
  std::vector<std::string> list;
  if (!read_file_list(root_uri, list)) return false;
  // Starting from an object makes an empty list end as {}.
  nlohmann::json document = nlohmann::json::object();
  json_from_split_json_files(list, document);
  // No handler surrounds this call; replace substitutes invalid UTF-8 where the strict setting
  // would throw.
  result_ = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return true;
}

npi_data_builder::status npi_data_builder::get_status() const {
  ReaderLockGuard guard(lock_);
  return status_;
}

std::string npi_data_builder::get_result_string() const {
  ReaderLockGuard guard(lock_);
  if (!status_.ok()) {
    QORV_LOG_WARN("get_result_string failed due to an error status: %s", std::string(status_.message()).c_str());
  }
  return result_;
}

// Later values win, except that arrays grow: {"a": [1], "b": 1} merged with {"a": [2], "b": 3}
// gives {"a": [1, 2], "b": 3}. The recursion is as deep as the source, which parse_bounded has
// limited.
void npi_data_builder::merge(nlohmann::json& target, const nlohmann::json& source) {
  if (source.is_object()) {
    if (!target.is_object()) target = nlohmann::json::object();
    for (auto it = source.begin(); it != source.end(); ++it) {
      if (it.value().is_null()) {
        target.erase(it.key());
      } else {
        // For a new key, target[] inserts null and the recursion gives it its type, so {"a": {"x":
        // null}} merged into {} leaves {"a": {}}.
        merge(target[it.key()], it.value());
      }
    }
  } else if (source.is_array()) {
    if (!target.is_array()) target = nlohmann::json::array();
    // Items are copied whole, so a null inside an array item stays and deletes nothing.
    for (const auto& item : source) target.push_back(item);
  } else {
    target = source;
  }
}

}  // namespace qorv::resource_access
