// The kit's scope, consent, sampling, sessions and its folder transport.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "filesystem/no_follow.h"
#include "filesystem/private_folder.h"
#include "filesystem/path.h"
#include "crash_reporting/sentry_kit.h"
#include "sentry_kit_internal.h"
#include "utils/uuid.h"

// Filled by the setters, then copied and deleted by sentry_init; the caller must not use the
// pointer after that.
struct sentry_options_s {
  std::string dsn;
  std::string database_path;
  std::string release;
  std::string environment;
  double sample_rate = 1.0;
  size_t max_breadcrumbs = 100;
  bool require_user_consent = false;
  bool auto_session_tracking = false;
};

namespace qorv::crash_reporting::kit {

namespace fs = qorv::filesystem;

// UTC with milliseconds, padded to three digits: 5 ms past a full second ends in ".005Z".
std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
  char full[48];
  std::snprintf(full, sizeof(full), "%s.%03dZ", text, static_cast<int>(millis));
  return full;
}

// A UUID without its four dashes: 32 hex digits, which sentry_capture_event can read back as 16
// bytes.
std::string NewEventId() {
  std::string text = utils::uuid::UuidV4().to_string();
  std::string id;
  for (char c : text) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

const char* LevelText(int level) {
  switch (level) {
    case SENTRY_LEVEL_DEBUG: return "debug";
    case SENTRY_LEVEL_INFO: return "info";
    case SENTRY_LEVEL_WARNING: return "warning";
    case SENTRY_LEVEL_ERROR: return "error";
    case SENTRY_LEVEL_FATAL: return "fatal";
    default: return "error";
  }
}

namespace {

// The state behind the session records. `sequence` is raised before each record, so the first
// carries 1, and `init` stays true until a record has been written.
struct Session {
  std::string sid;
  std::string started;
  // A steady clock, so that setting the system time cannot distort the duration; `started` holds
  // the wall-clock time.
  std::chrono::steady_clock::time_point clock_start;
  int errors = 0;
  uint64_t sequence = 0;
  bool init = true;
  std::string status = "ok";
};

// The kit's global state, guarded by `mutex`. The helpers that take a Kit expect the mutex to be
// held. It is not recursive, so a function holding it must not call one of the public functions
// that lock it again.
struct Kit {
  std::mutex mutex;
  bool initialised = false;
  sentry_options_s options;
  // The kit holds one reference for each breadcrumb and each extra, and releases it when the entry
  // is dropped, replaced or cleared.
  std::deque<sentry_value_t> breadcrumbs;
  std::map<std::string, sentry_value_t> extras;
  sentry_user_consent_t consent = SENTRY_USER_CONSENT_UNKNOWN;
  std::optional<Session> session;
  std::mt19937_64 random{std::random_device{}()};
};

Kit& TheKit() {
  static Kit* kit = new Kit;  // lives to the end of the process: reports may come from exit paths
  return *kit;
}

// Where consent is required, an unknown answer blocks just as a refusal does. Where it is not, the
// stored answer has no effect.
bool ConsentAllows(const Kit& kit) {
  return !kit.options.require_user_consent || kit.consent == SENTRY_USER_CONSENT_GIVEN;
}

const char* const kConsentFile = "user-consent";
const char* const kAside = ".untrusted-";
constexpr fs::perms kFolderPerms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;

// The database folder, this process's own: whatever else stands at its name (another user's
// folder, a link) is moved aside unread and the folder made anew. Every write goes through it.
fs::folder_handle TakeDatabase(const Kit& kit) {
  // Without a path there is no folder to take; the empty handle tells callers to store nothing.
  if (kit.options.database_path.empty()) return {};
  bool made = false;
  std::string aside;
  std::error_code ec;
  return fs::take_private_folder(fs::path(kit.options.database_path), kAside, made, aside, ec);
}

// The folder `name` of the opened database, private too (only root could have made it otherwise).
fs::folder_handle OpenInner(const fs::folder_handle& database, const std::string& name) {
  bool made = false;
  std::error_code ec;
  fs::folder_handle folder = database.create_folder(name, kFolderPerms, made, ec);
  if (!folder || !folder.is_private()) return {};
  return folder;
}

// Any doubt, such as no folder, a read error or other content than "0" or "1", gives unknown,
// which ConsentAllows treats as a refusal where consent is required.
sentry_user_consent_t StoredConsent(const Kit& kit) {
  if (kit.options.database_path.empty()) return SENTRY_USER_CONSENT_UNKNOWN;
  std::error_code ec;
  // Only read, so not taken: a folder that is not private says nothing.
  const fs::folder_handle database = fs::open_folder_no_follow(fs::path(kit.options.database_path), ec);
  if (!database || !database.is_private()) return SENTRY_USER_CONSENT_UNKNOWN;
  // One byte is read: a file holding more says nothing, and `whole` alone says so. A file another
  // user could have written (a second name, open to others) says nothing either.
  bool whole = false;
  const std::string stored = database.read_private_file(kConsentFile, 1, whole, ec);
  if (ec || !whole) return SENTRY_USER_CONSENT_UNKNOWN;
  if (stored == "1") return SENTRY_USER_CONSENT_GIVEN;
  if (stored == "0") return SENTRY_USER_CONSENT_REVOKED;
  return SENTRY_USER_CONSENT_UNKNOWN;
}

// Releases the references before dropping the entries. Consent and session are left alone.
void ClearScope(Kit& kit) {
  for (sentry_value_t crumb : kit.breadcrumbs) sentry_value_decref(crumb);
  kit.breadcrumbs.clear();
  for (auto& extra : kit.extras) sentry_value_decref(extra.second);
  kit.extras.clear();
}

// Reports the counters as they stand: the caller raises `sequence` beforehand and clears `init`
// afterwards. Only an ending record has a duration.
nlohmann::ordered_json SessionJson(const Kit& kit, const Session& session, bool ending) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["sid"] = session.sid;
  json["init"] = session.init;
  json["started"] = session.started;
  json["timestamp"] = Timestamp();
  json["status"] = session.status;
  json["errors"] = session.errors;
  json["seq"] = session.sequence;
  if (ending) {
    const auto elapsed = std::chrono::steady_clock::now() - session.clock_start;
    json["duration"] = std::chrono::duration<double>(elapsed).count();
  }
  nlohmann::ordered_json attrs = nlohmann::ordered_json::object();
  attrs["release"] = kit.options.release;
  if (!kit.options.environment.empty()) attrs["environment"] = kit.options.environment;
  json["attrs"] = attrs;
  return json;
}

struct Item {
  std::string type;
  std::string payload;
};

// Whether a caller's event id can name an envelope file: a short run of letters, digits and dashes
// (never a path, a dot name or a name too long for the folder).
bool IsFileNameId(const std::string& id) {
  // The ids made by NewEventId, with 32 hex digits, pass; an empty id does not.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// One envelope file, written under a temporary name and renamed so that readers never see a
// half-written envelope. An event id that cannot name a file gives way to a new one.
void WriteEnvelope(const Kit& kit, const std::string& event_id, const std::vector<Item>& items) {
  if (kit.options.database_path.empty() || items.empty()) return;
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  // Session updates pass no event id: the header then leaves it out, and the file is named by a
  // fresh one.
  if (!event_id.empty()) header["event_id"] = event_id;
  if (!kit.options.dsn.empty()) header["dsn"] = kit.options.dsn;
  header["sent_at"] = Timestamp();
  // The envelope is made of lines: its header, then for each item a header and the payload.
  // `length` counts the payload's bytes without the line break added after it, so a payload of
  // "{}" has length 2.
  std::string text = Dump(header) + "\n";
  for (const Item& item : items) {
    nlohmann::ordered_json item_header = nlohmann::ordered_json::object();
    item_header["type"] = item.type;
    item_header["length"] = item.payload.size();
    text += Dump(item_header) + "\n" + item.payload + "\n";
  }
  // A report that cannot be stored is dropped; reporting never fails its caller.
  const fs::folder_handle database = TakeDatabase(kit);
  if (!database) return;
  const fs::folder_handle envelopes = OpenInner(database, "envelopes");
  if (!envelopes) return;
  const std::string name = IsFileNameId(event_id) ? event_id : NewEventId();
  std::error_code ec;
  envelopes.replace_file(name + ".envelope", text, ec);
}

void WriteSessionUpdate(Kit& kit, bool ending) {
  // Returns before the counters change, so a session held back for lack of consent keeps `init`
  // true, and its first written record still announces it.
  if (!kit.session || !ConsentAllows(kit)) return;
  Session& session = *kit.session;
  ++session.sequence;
  WriteEnvelope(kit, std::string(), {Item{"session", Dump(SessionJson(kit, session, ending))}});
  session.init = false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An event with an exception counts as an error whatever its level says.
bool IsErrorEvent(sentry_value_t event) {
  const std::string level = sentry_value_as_string(sentry_value_get_by_key(event, "level"));
  return level == "error" || level == "fatal" ||
         !sentry_value_is_null(sentry_value_get_by_key(event, "exception"));
}

}  // namespace
}  // namespace qorv::crash_reporting::kit

using qorv::crash_reporting::kit::TheKit;
namespace kit = qorv::crash_reporting::kit;

sentry_options_t* sentry_options_new() { return new sentry_options_s; }
void sentry_options_set_dsn(sentry_options_t* o, const char* v) { o->dsn = v ? v : ""; }
void sentry_options_set_database_path(sentry_options_t* o, const char* v) { o->database_path = v ? v : ""; }
void sentry_options_set_release(sentry_options_t* o, const char* v) { o->release = v ? v : ""; }
void sentry_options_set_environment(sentry_options_t* o, const char* v) { o->environment = v ? v : ""; }
void sentry_options_set_sample_rate(sentry_options_t* o, double rate) {
  o->sample_rate = rate < 0.0 ? 0.0 : (rate > 1.0 ? 1.0 : rate);
}
void sentry_options_set_max_breadcrumbs(sentry_options_t* o, size_t max) { o->max_breadcrumbs = max; }
void sentry_options_set_require_user_consent(sentry_options_t* o, int v) { o->require_user_consent = v != 0; }
void sentry_options_set_auto_session_tracking(sentry_options_t* o, int v) { o->auto_session_tracking = v != 0; }

int sentry_init(sentry_options_t* options) {
  if (options == nullptr) return 1;
  // Closed before the options change, so that the last record of an earlier session still goes out
  // under its own release and into its own folder.
  sentry_close();
  auto& k = TheKit();
  {
    std::lock_guard lock(k.mutex);
    k.options = *options;
    // The answer of an earlier run holds until consent is given or revoked anew.
    k.consent = kit::StoredConsent(k);
    k.initialised = true;
  }
  delete options;
  // Called after the lock above is released, because sentry_start_session takes the same mutex.
  if (TheKit().options.auto_session_tracking) sentry_start_session();
  return 0;
}

int sentry_close() {
  auto& k = TheKit();
  {
    std::lock_guard lock(k.mutex);
    // Leaves the scope untouched, so extras set before the first sentry_init are still there
    // afterwards.
    if (!k.initialised) return 0;
  }
  // Takes the mutex itself, hence the separate lock scopes before and after it.
  sentry_end_session();
  std::lock_guard lock(k.mutex);
  // Breadcrumbs and extras of this run must not turn up in events after a later sentry_init.
  kit::ClearScope(k);
  k.initialised = false;
  return 0;
}

namespace {

void StoreConsent(sentry_user_consent_t consent) {
  auto& k = TheKit();
  std::lock_guard lock(k.mutex);
  // Set in memory first, so the answer counts for this process even when it cannot be stored.
  k.consent = consent;
  const qorv::filesystem::folder_handle database = kit::TakeDatabase(k);
  if (!database) return;
  std::error_code ec;
  if (consent == SENTRY_USER_CONSENT_UNKNOWN) {
    // A missing file is read back as unknown by StoredConsent. The other answers are one byte,
    // which is as much as that function accepts.
    database.remove_file(kit::kConsentFile, ec);
  } else {
    database.replace_file(kit::kConsentFile, consent == SENTRY_USER_CONSENT_GIVEN ? "1" : "0", ec);
  }
}

}  // namespace

void sentry_user_consent_give() { StoreConsent(SENTRY_USER_CONSENT_GIVEN); }
void sentry_user_consent_revoke() { StoreConsent(SENTRY_USER_CONSENT_REVOKED); }

// Takes over the caller's reference in each case, and releases it when the kit is not initialised
// or keeps no breadcrumbs.
void sentry_add_breadcrumb(sentry_value_t breadcrumb) {
  auto& k = TheKit();
  std::lock_guard lock(k.mutex);
  if (!k.initialised || k.options.max_breadcrumbs == 0) {
    sentry_value_decref(breadcrumb);
    return;
  }
  k.breadcrumbs.push_back(breadcrumb);
  // Oldest out first: with a limit of 100, the 101st breadcrumb removes the first.
  while (k.breadcrumbs.size() > k.options.max_breadcrumbs) {
    sentry_value_decref(k.breadcrumbs.front());
    k.breadcrumbs.pop_front();
  }
}

// Takes over the reference to `value` and replaces an earlier value of the same key. It works
// before sentry_init too, which sentry_impl.cpp relies on for queued events.
void sentry_set_extra(const char* key, sentry_value_t value) {
  auto& k = TheKit();
  std::lock_guard lock(k.mutex);
  if (key == nullptr) {
    sentry_value_decref(value);
    return;
  }
  auto it = k.extras.find(key);
  if (it != k.extras.end()) {
    sentry_value_decref(it->second);
    it->second = value;
  } else {
    k.extras.emplace(key, value);
  }
}

void sentry_remove_extra(const char* key) {
  auto& k = TheKit();
  std::lock_guard lock(k.mutex);
  if (key == nullptr) return;
  auto it = k.extras.find(key);
  if (it == k.extras.end()) return;
  sentry_value_decref(it->second);
  k.extras.erase(it);
}

// Takes over `event` on each path. An event that is dropped, by consent, sampling or its type,
// gives an all-zero id.
sentry_uuid_t sentry_capture_event(sentry_value_t event) {
  sentry_uuid_t nil{};
  auto& k = TheKit();
  std::lock_guard lock(k.mutex);
  if (!k.initialised || sentry_value_get_type(event) != SENTRY_VALUE_TYPE_OBJECT ||
      !kit::ConsentAllows(k)) {
    sentry_value_decref(event);
    return nil;
  }
  if (k.options.sample_rate < 1.0) {
    const double roll = std::uniform_real_distribution<double>(0.0, 1.0)(k.random);
    // The roll lies from 0 up to but not including 1, so with >= a rate of 0 drops each event, and
    // a rate of 0.25 lets through rolls below 0.25.
    if (roll >= k.options.sample_rate) {
      sentry_value_decref(event);
      return nil;
    }
  }

  // This and the next four defaults fill only what the event lacks; environment, extras and
  // breadcrumbs replace what it holds, if the kit has any.
  if (sentry_value_is_null(sentry_value_get_by_key(event, "event_id")))
    sentry_value_set_by_key(event, "event_id", sentry_value_new_string(kit::NewEventId().c_str()));
  if (sentry_value_is_null(sentry_value_get_by_key(event, "timestamp")))
    sentry_value_set_by_key(event, "timestamp", sentry_value_new_string(kit::Timestamp().c_str()));
  if (sentry_value_is_null(sentry_value_get_by_key(event, "platform")))
    sentry_value_set_by_key(event, "platform", sentry_value_new_string("native"));
  // Filled in before IsErrorEvent reads the level, so an event without one counts as an error in
  // the session.
  if (sentry_value_is_null(sentry_value_get_by_key(event, "level")))
    sentry_value_set_by_key(event, "level", sentry_value_new_string("error"));
  if (!k.options.release.empty() && sentry_value_is_null(sentry_value_get_by_key(event, "release")))
    sentry_value_set_by_key(event, "release", sentry_value_new_string(k.options.release.c_str()));
  if (!k.options.environment.empty())
    sentry_value_set_by_key(event, "environment", sentry_value_new_string(k.options.environment.c_str()));
  if (!k.extras.empty()) {
    sentry_value_t extra = sentry_value_new_object();
    for (auto& item : k.extras) {
      // The new object takes over a reference, while the scope keeps its own for later events;
      // without this increment both would release the same one.
      sentry_value_incref(item.second);
      sentry_value_set_by_key(extra, item.first.c_str(), item.second);
    }
    sentry_value_set_by_key(event, "extra", extra);
  }
  if (!k.breadcrumbs.empty()) {
    sentry_value_t list = sentry_value_new_list();
    for (sentry_value_t crumb : k.breadcrumbs) {
      sentry_value_incref(crumb);
      sentry_value_append(list, crumb);
    }
    sentry_value_t breadcrumbs = sentry_value_new_object();
    sentry_value_set_by_key(breadcrumbs, "values", list);
    sentry_value_set_by_key(event, "breadcrumbs", breadcrumbs);
  }

  // Copied, because the text is still needed after the event is released below.
  const std::string event_id = sentry_value_as_string(sentry_value_get_by_key(event, "event_id"));
  std::vector<kit::Item> items{kit::Item{"event", kit::Dump(kit::ToJson(event))}};
  // The session's new state travels in the same envelope as the error that changed it. A fatal
  // event marks it crashed, and sentry_end_session keeps that mark.
  if (k.session && kit::IsErrorEvent(event)) {
    kit::Session& session = *k.session;
    ++session.errors;
    ++session.sequence;
    if (std::string(sentry_value_as_string(sentry_value_get_by_key(event, "level"))) == "fatal")
      session.status = "crashed";
    items.push_back(kit::Item{"session", kit::Dump(kit::SessionJson(k, session, false))});
    session.init = false;
  }
  kit::WriteEnvelope(k, event_id, items);
  sentry_value_decref(event);

  // The caller may have set any id: what is no pair of hex digits leaves its byte zero.
  sentry_uuid_t uuid{};
  // Each byte takes two digits: "4f" gives 4 * 16 + 15 = 79. The bound leaves out a single last
  // digit and ignores whatever follows the first 32 characters.
  for (size_t i = 0; i < 16 && 2 * i + 1 < event_id.size(); ++i) {
    const int high = kit::HexDigit(event_id[2 * i]);
    const int low = kit::HexDigit(event_id[2 * i + 1]);
    if (high >= 0 && low >= 0) uuid.bytes[i] = static_cast<char>(high * 16 + low);
  }
  return uuid;
}



void sentry_start_session() {
  auto& k = TheKit();
  std::lock_guard lock(k.mutex);
  if (!k.initialised) return;
  // A session still open gets its ending record before it is replaced.
  if (k.session) {
    k.session->status = "exited";
    kit::WriteSessionUpdate(k, true);
  }
  kit::Session session;
  session.sid = utils::uuid::UuidV4().to_string();
  session.started = kit::Timestamp();
  session.clock_start = std::chrono::steady_clock::now();
  // Stored before the update is written, since WriteSessionUpdate reads the session from the kit.
  k.session = session;
  kit::WriteSessionUpdate(k, false);
}

void sentry_end_session() {
  auto& k = TheKit();
  std::lock_guard lock(k.mutex);
  if (!k.session) return;
  // Only an untroubled session becomes "exited"; "crashed" stays for the last record.
  if (k.session->status == "ok") k.session->status = "exited";
  kit::WriteSessionUpdate(k, true);
  // Cleared even when no consent let the record be written, so a second call does nothing.
  k.session.reset();
}
