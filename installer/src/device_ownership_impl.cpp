// Which application serves each cross-supported device, kept in CrossSupportedDevices.json.
#include "installer/device_ownership.h"

#include <exception>
#include <stdexcept>
#include <system_error>

#include "filesystem/filesystem_error.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "qorv_util/paths.h"
#include "qorv_util/synchronized_file_writer.h"
#include "utils/log.h"

namespace qorv::installer {
namespace {

namespace fs = qorv::filesystem;

// Empties the value in place, keeping its JSON type.
void clear_keeping_type(nlohmann::json& value) {
  // Null, binary and discarded values take the default branch and stay as they are. An object such
  // as {"A": false} becomes {}, so later lookups find no key but still have an object to search.
  switch (value.type()) {
    case nlohmann::json::value_t::object: value = nlohmann::json::object(); break;
    case nlohmann::json::value_t::array: value = nlohmann::json::array(); break;
    case nlohmann::json::value_t::string: value = std::string(); break;
    case nlohmann::json::value_t::boolean: value = false; break;
    case nlohmann::json::value_t::number_integer: value = 0; break;
    case nlohmann::json::value_t::number_unsigned: value = 0u; break;
    case nlohmann::json::value_t::number_float: value = 0.0; break;
    default: break;
  }
}

// Serves as the content check for both the read and the write. parse throws on malformed text, so
// the false answer comes from the catch. `message` must be a format string with one %s, which
// receives the parser's reason.
bool is_json(const std::string& text, const char* message) {
  try {
    const nlohmann::json parsed = nlohmann::json::parse(text);
    return !parsed.is_discarded();
  } catch (const std::exception& error) {
    QORV_LOG_ERROR(message, error.what());
    return false;
  }
}

void log_unreadable(const char* step, const std::error_code& ec) {
  QORV_LOG_ERROR("device ownership %s failed - the file cannot be read, it is kept as it is - %d (%s)", step, ec.value(),
                 fs::error_text(ec).c_str());
}

}  // namespace

device_ownership_impl::device_ownership_impl() : device_ownership_impl(paths::get_cross_supported_devices_path()) {}

device_ownership_impl::device_ownership_impl(std::string path) : path_(std::move(path)) {}

device_ownership_impl::~device_ownership_impl() = default;

// Takes no lock itself: get_device_owner holds the reader lock around the call. The value is
// returned as a copy, and null stands alike for a missing key, an empty key and a document that is
// not an object.
nlohmann::json device_ownership_impl::_json_value(const std::string& key) const {
  try {
    // Caught below in this same function, so an empty key is logged and answered with null; the
    // caller sees no exception.
    if (key.empty()) throw std::invalid_argument("key is empty");
    if (document_.is_object()) {
      const auto found = document_.find(key);
      if (found != document_.end()) return *found;
    }
  } catch (const std::exception& error) {
    QORV_LOG_ERROR("Critical error while getting the json value for the device ownership file to disk: %s",
                   error.what());
  }
  return nullptr;
}

// Changes the document in memory; write_to_disk is what saves it. loaded_ is left alone, so a
// later load that goes to the file drops a change not yet written.
void device_ownership_impl::set_device_owner(const std::string& model_id, bool owned) {
  util::writer_lock_guard guard(lock_);
  // Only an object can name a device; anything else the file held carries no ownership.
  if (!document_.is_object()) document_ = nlohmann::json::object();
  document_[model_id] = owned;
  QORV_LOG_DEBUG("Device %s ownership set to %d", model_id.c_str(), owned ? 1 : 0);
}

bool device_ownership_impl::get_device_owner(const std::string& model_id) {
  util::reader_lock_guard guard(lock_);
  const nlohmann::json value = _json_value(model_id);
  // Ownership is the default, and a stored boolean alone can deny it. With {"A": false, "B":
  // "no"}, A gives false, while B and an unlisted C both give true.
  const bool owned = value.is_boolean() ? value.get<bool>() : true;
  QORV_LOG_DEBUG("Device %s ownership status %d", model_id.c_str(), owned ? 1 : 0);
  return owned;
}

bool device_ownership_impl::file_exists() {
  // Anything at the name counts, a link leading nowhere included: it is never taken for "no file".
  std::error_code ec;
  return fs::type_no_follow(fs::path(path_), ec) != fs::file_type::not_found;
}

bool device_ownership_impl::load_from_disk(bool force) {
  util::writer_lock_guard guard(lock_);
  if (!force && loaded_) return true;
  // The flag and the document are cleared before the read, so each failure below leaves the store
  // empty and not loaded: every device then counts as owned, and the next call tries the file
  // again even without `force`.
  loaded_ = false;
  clear_keeping_type(document_);
  try {
    bool use_backup = false;
    std::error_code ec;
    const std::string text = util::file::synchronized_file_writer::read(
        path_, use_backup,
        [](std::string content) {
          return is_json(content, "device ownership read failed - read has invalid json message - %s");
        },
        {}, ec);
    if (ec) {
      log_unreadable("read", ec);
      return false;
    }
    if (!file_exists()) {
      QORV_LOG_WARN("The CrossSupportedDevices file does not exist yet.");
      return false;
    }
    nlohmann::json parsed = nlohmann::json::parse(text);
    // A bare array or number is valid JSON and passes is_json, but it cannot map model ids to
    // owners, so it is turned down here.
    if (!parsed.is_object()) {
      QORV_LOG_ERROR("device ownership read failed - read has invalid json message - %s",
                     "the document is not an object");
      return false;
    }
    // Reached after every check has passed, so a rejected file never gets into the document.
    document_ = std::move(parsed);
  } catch (const std::exception& error) {
    QORV_LOG_ERROR("device ownership read failed - read has invalid json message - %s", error.what());
    return false;
  }
  loaded_ = true;
  return true;
}

bool device_ownership_impl::write_to_disk() {
  // Writers of one store share the temporary file name, so they go one at a time; readers of the
  // document only wait for the copy of the text.
  util::writer_lock_guard write_guard(write_lock_);
  try {
    std::string text;
    {
      // lock_ is taken inside write_lock_, while the other methods take lock_ alone, so the two
      // cannot deadlock. The inner block releases it before any disk access.
      util::reader_lock_guard guard(lock_);
      text = document_.dump(2);
    }
    // A file that stands but cannot be read may hold owners no load of this process saw: it stays.
    bool use_backup = false;
    std::error_code ec;
    util::file::synchronized_file_writer::read(path_, use_backup, {}, {}, ec);
    if (ec) {
      log_unreadable("write", ec);
      return false;
    }
    util::file::synchronized_file_writer writer(path_);
    bool keep_backup = false;
    const std::uint8_t result = writer.write(text, keep_backup, [](std::string content) {
      return is_json(content, "device ownership write failed - write has invalid json message - %s");
    });
    // 0 means written and 1 means low disk space. For any other result, the permission lookup
    // below picks just the log text; the answer is false either way.
    if (result == 0) return true;
    if (result == 1) {
      QORV_LOG_ERROR("device ownership write failed - low disk space");
      return false;
    }
    fs::perms permissions = fs::perms::unknown;
    try {
      permissions = fs::status(fs::path(path_)).permissions();
    } catch (const std::exception&) {
      // The file cannot be looked at either: nothing tells a permission problem apart.
    }
    if ((permissions & fs::perms::owner_write) != fs::perms::none) {
      QORV_LOG_ERROR("device ownership write failed - unknown error");
    } else {
      QORV_LOG_ERROR("device ownership write failed - permissions error");
    }
    return false;
  } catch (const std::exception& error) {
    QORV_LOG_ERROR("Critical error while writing the device ownership file to disk: %s", error.what());
    return false;
  }
}

// Drops the flag alone: lookups keep answering from the old document until the next
// load_from_disk, which then reads the file even without `force`.
void device_ownership_impl::reset() {
  util::writer_lock_guard guard(lock_);
  loaded_ = false;
}

// The store is built on the first call, with the default path, and shared by all callers; the
// language makes that first construction safe across threads.
device_ownership_interface& get_device_ownership() {
  static device_ownership_impl instance;
  return instance;
}

}  // namespace qorv::installer
