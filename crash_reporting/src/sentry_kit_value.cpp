// The kit's value model: reference-counted nodes behind sentry_value_t handles.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crash_reporting/sentry_kit.h"
#include "winapi/debug_timing.h"
#include "sentry_kit_internal.h"

// Keeps the kit's values as trees of heap nodes with a reference count in each; a handle without a
// node is the null value. A constructor returns a handle that owns one reference, and storing it
// in an object or list hands that reference over, whereas the getters only lend what they return.
// Releasing the last reference to a node releases its children in turn. For output, ToJson walks
// the tree, Dump turns the result into text, and sentry_value_to_json copies that into a C buffer.
// The counts are atomic but the contents are not locked, so threads must not change one value at
// the same time.
struct sentry_value_node {
  // Starts at 1 for the handle that the constructor returns, so a fresh value needs no incref.
  std::atomic<int> refs{1};
  sentry_value_type_t type = SENTRY_VALUE_TYPE_NULL;
  bool boolean = false;
  int32_t int32 = 0;
  double number = 0;
  std::string text;
  // Holds one reference per item, given up in sentry_value_decref when this node dies.
  std::vector<sentry_value_t> items;                           // list
  // Keys stay unique because sentry_value_set_by_key replaces an existing member; lookups scan
  // from the front.
  std::vector<std::pair<std::string, sentry_value_t>> members;  // object, in insertion order
};

namespace {

sentry_value_t Make(sentry_value_type_t type) {
  auto* node = new sentry_value_node;
  node->type = type;
  return sentry_value_t{node};
}

}  // namespace

// Needs no allocation, and incref and decref ignore it, so null can be passed around without
// counting.
sentry_value_t sentry_value_new_null() { return sentry_value_t{}; }

sentry_value_t sentry_value_new_bool(int value) {
  sentry_value_t v = Make(SENTRY_VALUE_TYPE_BOOL);
  v.node->boolean = value != 0;
  return v;
}

sentry_value_t sentry_value_new_int32(int32_t value) {
  sentry_value_t v = Make(SENTRY_VALUE_TYPE_INT32);
  v.node->int32 = value;
  return v;
}

sentry_value_t sentry_value_new_double(double value) {
  sentry_value_t v = Make(SENTRY_VALUE_TYPE_DOUBLE);
  v.node->number = value;
  return v;
}

// A null pointer becomes the null value rather than an empty string. Other text is copied into the
// node, so callers may pass a temporary's c_str().
sentry_value_t sentry_value_new_string(const char* value) {
  if (value == nullptr) return sentry_value_new_null();
  sentry_value_t v = Make(SENTRY_VALUE_TYPE_STRING);
  v.node->text = value;
  return v;
}

sentry_value_t sentry_value_new_list() { return Make(SENTRY_VALUE_TYPE_LIST); }
sentry_value_t sentry_value_new_object() { return Make(SENTRY_VALUE_TYPE_OBJECT); }

sentry_value_t sentry_value_new_breadcrumb(const char* type, const char* message) {
  sentry_value_t crumb = sentry_value_new_object();
  sentry_value_set_by_key(crumb, "timestamp",
                          sentry_value_new_string(qorv::crash_reporting::kit::Timestamp().c_str()));
  // An absent type or message leaves its key out instead of storing a null under it.
  if (type != nullptr) sentry_value_set_by_key(crumb, "type", sentry_value_new_string(type));
  if (message != nullptr) sentry_value_set_by_key(crumb, "message", sentry_value_new_string(message));
  return crumb;
}

sentry_value_t sentry_value_new_event() {
  sentry_value_t event = sentry_value_new_object();
  // A caller may set "event_id" again later; the new id then replaces this one and keeps its place
  // at the front.
  sentry_value_set_by_key(event, "event_id",
                          sentry_value_new_string(qorv::crash_reporting::kit::NewEventId().c_str()));
  sentry_value_set_by_key(event, "timestamp",
                          sentry_value_new_string(qorv::crash_reporting::kit::Timestamp().c_str()));
  sentry_value_set_by_key(event, "platform", sentry_value_new_string("native"));
  return event;
}

sentry_value_t sentry_value_new_message_event(sentry_level_t level, const char* logger, const char* text) {
  sentry_value_t event = sentry_value_new_event();
  sentry_value_set_by_key(event, "level",
                          sentry_value_new_string(qorv::crash_reporting::kit::LevelText(level)));
  if (logger != nullptr) sentry_value_set_by_key(event, "logger", sentry_value_new_string(logger));
  if (text != nullptr) {
    sentry_value_t message = sentry_value_new_object();
    sentry_value_set_by_key(message, "formatted", sentry_value_new_string(text));
    // The event takes over the only reference to the message, so there is nothing to release here.
    sentry_value_set_by_key(event, "message", message);
  }
  return event;
}

void sentry_value_incref(sentry_value_t value) {
  // Relaxed order is enough: the caller already holds a reference, so the node cannot disappear
  // meanwhile.
  if (value.node != nullptr) value.node->refs.fetch_add(1, std::memory_order_relaxed);
}

void sentry_value_decref(sentry_value_t value) {
  if (value.node == nullptr) return;
  // fetch_sub returns the count before the subtraction: 2 means another holder remains, 1 means
  // this was the last. The acquire-release order makes other threads' earlier use of the node
  // visible before it is deleted.
  if (value.node->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (sentry_value_t item : value.node->items) sentry_value_decref(item);
  for (auto& member : value.node->members) sentry_value_decref(member.second);
  delete value.node;
}

sentry_value_type_t sentry_value_get_type(sentry_value_t value) {
  return value.node == nullptr ? SENTRY_VALUE_TYPE_NULL : value.node->type;
}

int sentry_value_is_null(sentry_value_t value) { return value.node == nullptr ? 1 : 0; }

// Takes over the caller's reference to the value whether it succeeds (0) or fails (1). To go on
// using the value independently, or to store a borrowed one, call sentry_value_incref first. The
// object's own reference is untouched.
int sentry_value_set_by_key(sentry_value_t object, const char* key, sentry_value_t value) {
  if (sentry_value_get_type(object) != SENTRY_VALUE_TYPE_OBJECT || key == nullptr) {
    // Released on failure too, so a call with a freshly built value cannot leak it even if the
    // result is ignored.
    sentry_value_decref(value);
    return 1;
  }
  for (auto& member : object.node->members) {
    if (member.first == key) {
      sentry_value_decref(member.second);
      member.second = value;
      return 0;
    }
  }
  object.node->members.emplace_back(key, value);
  return 0;
}


// Follows the same ownership rule as sentry_value_set_by_key; a null value is accepted and takes
// up a place in the list.
int sentry_value_append(sentry_value_t list, sentry_value_t value) {
  if (sentry_value_get_type(list) != SENTRY_VALUE_TYPE_LIST) {
    sentry_value_decref(value);
    return 1;
  }
  list.node->items.push_back(value);
  return 0;
}

// The returned handle is borrowed: its count is not raised, so it lasts only while something else
// holds the value. A missing key, a stored null and a non-object all give null.
sentry_value_t sentry_value_get_by_key(sentry_value_t object, const char* key) {
  if (sentry_value_get_type(object) != SENTRY_VALUE_TYPE_OBJECT || key == nullptr) return {};
  for (const auto& member : object.node->members) {
    if (member.first == key) return member.second;
  }
  return {};
}



const char* sentry_value_as_string(sentry_value_t value) {
  // The pointer leads into the node's own text and must not be used after the node is gone.
  return sentry_value_get_type(value) == SENTRY_VALUE_TYPE_STRING ? value.node->text.c_str() : "";
}

// Does not convert: a double of 3.0 gives 0, just as a missing value does.
int32_t sentry_value_as_int32(sentry_value_t value) {
  return sentry_value_get_type(value) == SENTRY_VALUE_TYPE_INT32 ? value.node->int32 : 0;
}



namespace qorv::crash_reporting::kit {

nlohmann::ordered_json ToJson(sentry_value_t value) {
  switch (sentry_value_get_type(value)) {
    case SENTRY_VALUE_TYPE_BOOL: return value.node->boolean;
    case SENTRY_VALUE_TYPE_INT32: return value.node->int32;
    case SENTRY_VALUE_TYPE_DOUBLE: return value.node->number;
    case SENTRY_VALUE_TYPE_STRING: return value.node->text;
    case SENTRY_VALUE_TYPE_LIST: {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (sentry_value_t item : value.node->items) list.push_back(ToJson(item));
      return list;
    }
    case SENTRY_VALUE_TYPE_OBJECT: {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      // ordered_json keeps the order of insertion, so members come out in the order they were
      // first set.
      for (const auto& member : value.node->members) object[member.first] = ToJson(member.second);
      return object;
    }
    default: return nullptr;
  }
}

// An indent of -1 gives compact output on a single line, as line breaks inside strings are
// escaped.
std::string Dump(const nlohmann::ordered_json& json) {
  // Text from outside may hold bytes that are not UTF-8; they are replaced, never fatal.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qorv::crash_reporting::kit

// The caller owns the buffer and gives it back through sentry_free, which matches the malloc here.
// A null value yields the text "null"; nullptr means the allocation failed.
char* sentry_value_to_json(sentry_value_t value) {
  const std::string text = qorv::crash_reporting::kit::Dump(qorv::crash_reporting::kit::ToJson(value));
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void sentry_free(void* pointer) { std::free(pointer); }

// With null ips the current call stack is captured and the passed len is ignored. The event is
// only borrowed, and anything but an object is left unchanged.
void sentry_event_value_add_stacktrace(sentry_value_t event, void** ips, size_t len) {
  if (sentry_value_get_type(event) != SENTRY_VALUE_TYPE_OBJECT) return;
  void* captured[256];
  if (ips == nullptr) {
    // At most 256 frames fit, and len becomes the number really captured.
    len = RtlCaptureStackBackTrace(0, 256, captured, nullptr);
    ips = captured;
  }
  sentry_value_t frames = sentry_value_new_list();
  // Frames go oldest first, so the innermost call is the last one.
  for (size_t i = len; i-- > 0;) {
    // Enough for 64 bits: "0x", 16 digits and the terminator take 19 chars.
    char address[32];
    std::snprintf(address, sizeof(address), "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ips[i])));
    sentry_value_t frame = sentry_value_new_object();
    sentry_value_set_by_key(frame, "instruction_addr", sentry_value_new_string(address));
    sentry_value_append(frames, frame);
  }
  // The layers are built from the inside out, each handed to the next, giving
  // threads.values[0].stacktrace.frames in the event.
  sentry_value_t stacktrace = sentry_value_new_object();
  sentry_value_set_by_key(stacktrace, "frames", frames);
  sentry_value_t thread = sentry_value_new_object();
  sentry_value_set_by_key(thread, "stacktrace", stacktrace);
  sentry_value_set_by_key(thread, "current", sentry_value_new_bool(1));
  sentry_value_t values = sentry_value_new_list();
  sentry_value_append(values, thread);
  sentry_value_t threads = sentry_value_new_object();
  sentry_value_set_by_key(threads, "values", values);
  // Replaces any "threads" the event already had, so a second call does not add a second stack.
  sentry_value_set_by_key(event, "threads", threads);
}
