#pragma once
// Conversion of any schema record to and from protobuf's canonical JSON mapping, with the two
// print switches and the two parse switches that the system's users choose between.
//
// Thread-safe: every function works on its arguments only; descriptors come from the generated
// pool, which the protobuf runtime builds once under its own lock.

#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

namespace qorv::protocol {

struct JsonPrint {
  bool whitespace = false;              // indented, one member per line
  bool print_primitive_fields = false;  // also members at their zero value (0, "", false, [])
};

struct JsonParse {
  bool ignore_unknown_fields = false;   // drop members the schema does not declare
  bool case_insensitive_enums = false;  // "get" matches GET
};

using JsonStatus = google::protobuf::util::Status;

// Prints `message`; fails (InvalidArgument) for records the runtime cannot print and for a record
// holding an `Any` payload that does not parse as the type it names (nested payloads included).
JsonStatus to_json(const google::protobuf::Message& message, std::string* out,
                   const JsonPrint& options = {});

// Parses `text` into `message`, replacing its content. Malformed text, a value of the wrong type
// or (unless ignored) an undeclared member fail with InvalidArgument and leave `message` unchanged.
JsonStatus from_json(std::string_view text, google::protobuf::Message* message,
                     const JsonParse& options = {});

// The form the router logs envelopes in: whitespace and zero-valued members both printed. An `Any`
// payload that does not parse as its type (or names no known type) is shown as the text
// "<unreadable payload of type URL, N bytes>". Returns the runtime's error text in place of JSON
// when the record cannot be printed. Safe for records from peers.
std::string to_log_json(const google::protobuf::Message& message);

// The log form of a fresh, all-default record of the prototype's type (a route's example).
std::string example_json(const google::protobuf::Message& prototype);

}  // namespace qorv::protocol
