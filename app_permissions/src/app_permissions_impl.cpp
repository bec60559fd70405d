// The user's optional-feature choices, kept in app_permissions.json of the install folder.
#include "app_permissions/app_permissions.h"

#include <exception>
#include <system_error>

#include <google/protobuf/util/json_util.h>

#include "filesystem/filesystem_error.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "crash_reporting/report.h"
#include "qorv_util/paths.h"
#include "qorv_util/synchronized_file_writer.h"
#include "utils/log.h"

namespace qorv::app_permissions {
namespace {

namespace fs = qorv::filesystem;
using protocol::app_permissions::Permissions;

// Shared by the read and write reports alike, so only the message text tells the two apart.
constexpr const char* kEventName = "app_permissions";

// Members the schema does not know are skipped: a file written by a newer program keeps the
// choices this program understands instead of reading as "everything granted".
bool parse(const std::string& text, Permissions& record, std::string& error) {
  // What `record` holds after a failure is not to be used: the callers parse into a scratch or
  // local record and drop or clear it.
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  const auto status = google::protobuf::util::JsonStringToMessage(text, &record, options);
  if (status.ok()) return true;
  error = std::string(status.message());
  return false;
}

bool print(const Permissions& record, std::string& text, std::string& error) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  // Prints a value of false in full, so a revoked choice reaches the file as {"value": false}; a
  // choice never set is an absent submessage and stays out of the file.
  options.always_print_primitive_fields = true;
  // Keeps names as the schema spells them: device_recommendation, not deviceRecommendation.
  options.preserve_proto_field_names = true;
  const auto status = google::protobuf::util::MessageToJsonString(record, &text, options);
  if (status.ok()) return true;
  error = std::string(status.message());
  return false;
}

// Validator handed to the reader. It parses into a scratch record under the same rules as the
// load, so unknown members pass, and only the verdict survives: callers parse the text again to
// get the choices.
bool valid_on_read(const std::string& text) {
  Permissions scratch;
  std::string error;
  if (parse(text, scratch, error)) return true;
  QORV_LOG_ERROR("App permissions read failed - read has invalid json message - %s\n", error.c_str());
  crash_reporting::simple_event(2, kEventName, "read has invalid json message - %s", error.c_str());
  return false;
}

// The same check for outgoing text, handed to the writer; its separate wording lets the log tell a
// bad write from a bad file.
bool valid_on_write(const std::string& text) {
  Permissions scratch;
  std::string error;
  if (parse(text, scratch, error)) return true;
  QORV_LOG_ERROR("App permissions write failed - write has invalid json message - %s\n", error.c_str());
  crash_reporting::simple_event(2, kEventName, "write has invalid json message - %s", error.c_str());
  return false;
}

// The file stands but cannot be read (a link, not a regular file, not this user's to read, too long).
void report_unreadable(const char* step, const std::error_code& ec) {
  const std::string why = fs::error_text(ec);
  QORV_LOG_ERROR("App permissions %s failed - the file cannot be read, it is kept as it is - %d (%s)\n", step,
                 ec.value(), why.c_str());
  crash_reporting::simple_event(2, kEventName, "%s: the file cannot be read - %d (%s)", step, ec.value(), why.c_str());
}

// Copies into `record` every choice of `earlier` that `record` does not hold.
void keep_earlier_choices(Permissions& record, const Permissions& earlier) {
  // Works through reflection, so a choice added to the schema is carried over without a change
  // here. It relies on each field of Permissions being a singular submessage: HasField does not
  // accept repeated fields, nor MutableMessage scalar ones.
  const auto* descriptor = Permissions::descriptor();
  const auto* reflection = Permissions::GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    // Presence decides, not the value. With sso=true in `record` and analytics=false, sso=false in
    // `earlier`, analytics is copied as false and sso stays true.
    if (reflection->HasField(earlier, field) && !reflection->HasField(record, field)) {
      reflection->MutableMessage(&record, field)->CopyFrom(reflection->GetMessage(earlier, field));
    }
  }
}

}  // namespace

app_permissions_impl::app_permissions_impl() : app_permissions_impl(paths::get_app_permissions_json_path()) {}

// No file is touched here: until a load or a setter, the record is empty and every getter returns
// true.
app_permissions_impl::app_permissions_impl(std::string path) : path_(std::move(path)) {}

app_permissions_impl::~app_permissions_impl() = default;

bool app_permissions_impl::get(bool (Permissions::*has)() const,
                               const protocol::util::BoolValue& (Permissions::*value)() const) {
  util::reader_lock_guard guard(lock_);
  // An unset submessage would yield its default, false, so presence is checked first: unset gives
  // true, set to false gives false.
  return (record_.*has)() ? (record_.*value)().value() : true;
}

// Calling the mutable accessor creates the submessage, so even false becomes a recorded choice.
// Setting true also differs from leaving a choice unset: it is written out and wins over a false
// in the file.
void app_permissions_impl::set(field mutable_field, bool value) {
  util::writer_lock_guard guard(lock_);
  (record_.*mutable_field)()->set_value(value);
}

// In these getters both accessors must name the same field; a mismatched pair has the same types
// and would still compile.
bool app_permissions_impl::get_analytics() { return get(&Permissions::has_analytics, &Permissions::analytics); }
bool app_permissions_impl::get_travio() { return get(&Permissions::has_travio, &Permissions::travio); }
bool app_permissions_impl::get_sso() { return get(&Permissions::has_sso, &Permissions::sso); }
bool app_permissions_impl::get_backlight() { return get(&Permissions::has_backlight, &Permissions::backlight); }
bool app_permissions_impl::get_update() { return get(&Permissions::has_update, &Permissions::update); }
bool app_permissions_impl::get_qorvvoice() { return get(&Permissions::has_qorvvoice, &Permissions::qorvvoice); }
bool app_permissions_impl::get_vextor() { return get(&Permissions::has_vextor, &Permissions::vextor); }
bool app_permissions_impl::get_device_recommendation() {
  return get(&Permissions::has_device_recommendation, &Permissions::device_recommendation);
}
bool app_permissions_impl::get_dfu() { return get(&Permissions::has_dfu, &Permissions::dfu); }
bool app_permissions_impl::get_zimbro() { return get(&Permissions::has_zimbro, &Permissions::zimbro); }
bool app_permissions_impl::get_orbelle() { return get(&Permissions::has_orbelle, &Permissions::orbelle); }

void app_permissions_impl::set_analytics(bool value) { set(&Permissions::mutable_analytics, value); }
void app_permissions_impl::set_travio(bool value) { set(&Permissions::mutable_travio, value); }
void app_permissions_impl::set_sso(bool value) { set(&Permissions::mutable_sso, value); }
void app_permissions_impl::set_update(bool value) { set(&Permissions::mutable_update, value); }
void app_permissions_impl::set_dfu(bool value) { set(&Permissions::mutable_dfu, value); }
void app_permissions_impl::set_backlight(bool value) { set(&Permissions::mutable_backlight, value); }
void app_permissions_impl::set_qorvvoice(bool value) { set(&Permissions::mutable_qorvvoice, value); }
void app_permissions_impl::set_vextor(bool value) { set(&Permissions::mutable_vextor, value); }
void app_permissions_impl::set_device_recommendation(bool value) {
  set(&Permissions::mutable_device_recommendation, value);
}
void app_permissions_impl::set_zimbro(bool value) { set(&Permissions::mutable_zimbro, value); }
void app_permissions_impl::set_orbelle(bool value) { set(&Permissions::mutable_orbelle, value); }

// Takes no lock, since load_from_disk calls it while holding lock_; path_ does not change after
// construction.
bool app_permissions_impl::file_exists() {
  // Anything at the name counts, a link leading nowhere included: it is never taken for "no file".
  std::error_code ec;
  return fs::type_no_follow(fs::path(path_), ec) != fs::file_type::not_found;
}

void app_permissions_impl::reset() {
  util::writer_lock_guard guard(lock_);
  // The next load clears the record before reading, so choices set but not yet written are lost
  // then.
  loaded_ = false;
}

// The exclusive lock is held through the whole file read, so getters wait and never see the record
// between its clearing and its refill.
bool app_permissions_impl::load_from_disk(bool force) {
  util::writer_lock_guard guard(lock_);
  if (!force && loaded_) return true;
  // Dropped before any step that can fail, so after a failed load even an unforced call tries the
  // file again.
  loaded_ = false;
  // Also discards choices set in memory, so load before calling setters. Every failure below
  // leaves the record empty, and all choices then read as granted.
  record_.Clear();
  // Checked apart from the read so that a missing file, normal before the first write, gives only
  // a warning and no crash report.
  if (!file_exists()) {
    QORV_LOG_WARN("The app_permissions file does not exist yet.\n");
    return false;
  }
  bool use_backup = false;
  std::error_code ec;
  const std::string text = util::file::synchronized_file_writer::read(path_, use_backup, valid_on_read, {}, ec);
  if (ec) {
    report_unreadable("read", ec);
    return false;
  }
  std::string error;
  Permissions parsed;
  if (!parse(text, parsed, error)) {
    QORV_LOG_ERROR("App permissions read failed - read has invalid json message - %s\n", error.c_str());
    crash_reporting::simple_event(2, kEventName, "read has invalid json message - %s", error.c_str());
    return false;
  }
  // Reached only after a complete parse, so record_ never takes in part of a damaged file.
  record_.Swap(&parsed);
  loaded_ = true;
  return true;
}

// Reads the file, merges its choices into the record, prints the result, then writes it.
// write_lock_ is held throughout, but lock_ only for merging and printing, so getters and setters
// are not held up by the file work. loaded_ is left alone: after a write without a load,
// load_from_disk(false) still reads the file.
bool app_permissions_impl::write_to_disk() {
  // Writes of one store go one at a time, so that none drops a choice another took in.
  util::writer_lock_guard write_guard(write_lock_);
  try {
    // Choices on disk that this process never set stay: an installer that passes only some of
    // the options must not revoke or grant the others.
    Permissions earlier;
    {
      bool use_backup = false;
      std::error_code ec;
      // Set by the validator below, which stores the inverse of the verdict and returns the
      // verdict itself: for "[]" it sets true and returns false. An empty file sets it too; a
      // missing one does not, so a first write goes ahead.
      bool damaged = false;
      const std::string existing = util::file::synchronized_file_writer::read(
          path_, use_backup, [&damaged](const std::string& text) { return !(damaged = !valid_on_read(text)); }, {}, ec);
      // A file that cannot be read may hold choices this process never saw: it stays as it is.
      if (ec) {
        report_unreadable("write", ec);
        return false;
      }
      // So may one that does not parse: written over, a choice revoked there would read as granted.
      if (damaged) {
        QORV_LOG_ERROR("App permissions write failed - the file does not parse, it is kept as it is\n");
        crash_reporting::simple_event(2, kEventName, "write: the file does not parse");
        return false;
      }
      std::string ignored;
      // Empty text here means there is nothing to merge, and `earlier` stays empty.
      if (!existing.empty() && !parse(existing, earlier, ignored)) earlier.Clear();
    }
    std::string text;
    std::string error;
    bool printed = false;
    {
      util::writer_lock_guard guard(lock_);
      // Merging and printing share one lock so that no setter slips in between. The merge changes
      // record_ itself, so getters see the earlier choices from here on, even if the write then
      // fails. A choice set after printing waits for the next write.
      keep_earlier_choices(record_, earlier);
      printed = print(record_, text, error);
    }
    if (!printed) {
      QORV_LOG_ERROR("App permissions write failed - invalid json message - %s\n", error.c_str());
      return false;
    }
    util::file::synchronized_file_writer writer(path_);
    bool keep_backup = false;
    const std::uint8_t result = writer.write(text, keep_backup, valid_on_write);
    if (result == 0) return true;
    // Reported codes: 0 for an unknown error, 1 for a permissions error, 2 for low disk space, the
    // last with level 0 instead of 2.
    int code = 0;
    int level = 2;
    if (result == 1) {
      QORV_LOG_ERROR("App permissions write failed - low disk space\n");
      code = 2;
      level = 0;
    } else {
      fs::perms permissions = fs::perms::unknown;
      try {
        permissions = fs::status(fs::path(path_)).permissions();
      } catch (const std::exception&) {
        // The file cannot be looked at either: nothing tells a permission problem apart.
      }
      // Only the owner's write bit counts: mode 0644 is logged as an unknown error, 0444 as a
      // permissions error.
      if ((permissions & fs::perms::owner_write) != fs::perms::none) {
        QORV_LOG_ERROR("App permissions write failed - unknown error\n");
        code = 0;
      } else {
        QORV_LOG_ERROR("App permissions write failed - permissions error\n");
        code = 1;
      }
    }
    crash_reporting::simple_event(level, kEventName, "Could not write app permissions: %d", code);
    return false;
  } catch (const std::exception& error) {
    // Turns an exception from any step above into a plain false, keeping the promise that nothing
    // throws; the lock guards have released their locks by then.
    QORV_LOG_ERROR("Critical error while writing the app_permissions file to disk: %s\n", error.what());
    crash_reporting::exception_event(2, kEventName, "std::exception", "app permissions write exception: %s",
                                     error.what());
    return false;
  }
}

app_permissions_interface& get_app_permissions() {
  // Initialisation of a local static is thread-safe, so concurrent first calls get the same store;
  // the path is looked up once, at that moment.
  static app_permissions_impl instance;
  return instance;
}

}  // namespace qorv::app_permissions
