#pragma once
// Our own small crash-report kit behind the crash-reporting glue. It keeps the kit's value model
// (reference-counted value handles: null, bool, int32, double, string, list, object), a scope
// with breadcrumbs and extra blocks, user consent, sampling and sessions, and hands every event
// and session update to a transport that writes envelopes to a folder. Nothing goes over the
// network.
//
// Envelope format (one file per envelope, "<database>/envelopes/<id>.envelope"):
//   {"event_id":"...","dsn":"...","sent_at":"..."}\n          <- envelope header, one JSON line
//   {"type":"event","length":N}\n<N bytes of JSON>\n        <- one item: header line, payload
//   {"type":"session","length":M}\n<M bytes of JSON>\n      <- further items
//
// Ownership: a function that "takes" a value owns it afterwards (set_by_key, append,
// add_breadcrumb, capture_event, set_extra); every other value the caller made must be released
// with sentry_value_decref. Values are not shared between threads while being changed. The kit's
// global state (options, scope, session) is guarded by one mutex; its functions may be called
// from any thread.

#include <cstddef>
#include <cstdint>
#include <string>

struct sentry_value_node;

struct sentry_value_t {
  sentry_value_node* node = nullptr;  // null is the kit's null value
};

enum sentry_value_type_t {
  SENTRY_VALUE_TYPE_NULL,
  SENTRY_VALUE_TYPE_BOOL,
  SENTRY_VALUE_TYPE_INT32,
  SENTRY_VALUE_TYPE_DOUBLE,
  SENTRY_VALUE_TYPE_STRING,
  SENTRY_VALUE_TYPE_LIST,
  SENTRY_VALUE_TYPE_OBJECT,
};

enum sentry_level_t {
  SENTRY_LEVEL_DEBUG = -1,
  SENTRY_LEVEL_INFO = 0,
  SENTRY_LEVEL_WARNING = 1,
  SENTRY_LEVEL_ERROR = 2,
  SENTRY_LEVEL_FATAL = 3,
};

enum sentry_user_consent_t {
  SENTRY_USER_CONSENT_UNKNOWN = -1,
  SENTRY_USER_CONSENT_REVOKED = 0,
  SENTRY_USER_CONSENT_GIVEN = 1,
};

struct sentry_uuid_t {
  char bytes[16];
};

// Values.
sentry_value_t sentry_value_new_null();
sentry_value_t sentry_value_new_bool(int value);
sentry_value_t sentry_value_new_int32(int32_t value);
sentry_value_t sentry_value_new_double(double value);
// A null pointer gives the null value.
sentry_value_t sentry_value_new_string(const char* value);
sentry_value_t sentry_value_new_list();
sentry_value_t sentry_value_new_object();
// An object with "type", "message" (when not null) and "timestamp".
sentry_value_t sentry_value_new_breadcrumb(const char* type, const char* message);
// An object with "event_id", "timestamp" and "platform".
sentry_value_t sentry_value_new_event();
// A new event with "level", "logger" (when not null) and "message": {"formatted": text}.
sentry_value_t sentry_value_new_message_event(sentry_level_t level, const char* logger, const char* text);

void sentry_value_incref(sentry_value_t value);
void sentry_value_decref(sentry_value_t value);
sentry_value_type_t sentry_value_get_type(sentry_value_t value);
int sentry_value_is_null(sentry_value_t value);

// Take ownership of `value`; 0 on success, 1 when the target has the wrong type.
int sentry_value_set_by_key(sentry_value_t object, const char* key, sentry_value_t value);
int sentry_value_append(sentry_value_t list, sentry_value_t value);

// Borrowed views: valid while the container holds them; null for a missing key or index.
sentry_value_t sentry_value_get_by_key(sentry_value_t object, const char* key);
const char* sentry_value_as_string(sentry_value_t value);  // "" for a non-string
int32_t sentry_value_as_int32(sentry_value_t value);

// Compact JSON text of the value, newly allocated; release it with sentry_free.
char* sentry_value_to_json(sentry_value_t value);
void sentry_free(void* pointer);

// Attaches a stack trace to the event: the given instruction addresses, or the calling thread's
// current stack (up to 256 frames) when `ips` is null.
void sentry_event_value_add_stacktrace(sentry_value_t event, void** ips, size_t len);

// Options, handed to sentry_init, which takes them over.
struct sentry_options_s;
typedef struct sentry_options_s sentry_options_t;
sentry_options_t* sentry_options_new();
void sentry_options_set_dsn(sentry_options_t* options, const char* dsn);
// The folder the envelopes (and the consent file) go to. It is the kit's own: what stands at its
// name and is not a folder private to this process's user (a link, another user's folder) is moved
// aside as "<name>.untrusted-<random>" before the first write, and every file is reached through
// the opened folder.
void sentry_options_set_database_path(sentry_options_t* options, const char* path);
void sentry_options_set_release(sentry_options_t* options, const char* release);
void sentry_options_set_environment(sentry_options_t* options, const char* environment);
// Share of events kept, 0.0 to 1.0 (clamped); 1.0 by default.
void sentry_options_set_sample_rate(sentry_options_t* options, double rate);
void sentry_options_set_max_breadcrumbs(sentry_options_t* options, size_t max);
// When set, nothing is written until consent is given.
void sentry_options_set_require_user_consent(sentry_options_t* options, int required);
// When set, sentry_init starts a session and sentry_close ends it.
void sentry_options_set_auto_session_tracking(sentry_options_t* options, int enabled);

// 0 on success. Replaces an earlier initialisation.
int sentry_init(sentry_options_t* options);
int sentry_close();

void sentry_user_consent_give();
void sentry_user_consent_revoke();

// Scope.
void sentry_add_breadcrumb(sentry_value_t breadcrumb);
void sentry_set_extra(const char* key, sentry_value_t value);
void sentry_remove_extra(const char* key);

// Sends the event through the scope, sampling and consent rules and the transport; the nil UUID
// when it was dropped.
sentry_uuid_t sentry_capture_event(sentry_value_t event);

void sentry_start_session();
void sentry_end_session();
