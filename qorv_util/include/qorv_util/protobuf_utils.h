#pragma once
// JSON text of schema records and back, with the protobuf runtime's JSON mapping and the fixed
// option choices of the code base. Failures are answered by the result (an empty text, false),
// never by exceptions, and a failed runtime status is logged at warning level.
//
// Thread-safe: the functions work on their arguments only.

#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

namespace qorv::util::protobuf {

using Status = google::protobuf::util::Status;

// The record as JSON text; empty on failure. Enums print by name and fields by their JSON
// (lowerCamelCase) names.
std::string to_string(const google::protobuf::Message& message, bool always_print_primitive_fields,
                      bool add_whitespace);

// The compact text of to_string parsed into a JSON value. When to_string fails, parsing its empty
// text throws nlohmann::json::parse_error.
nlohmann::json to_json(const google::protobuf::Message& message, bool always_print_primitive_fields);

// Fills `message` from JSON text. `status`, when given, receives the runtime's status (also on
// success). After a failure the record keeps its previous content.
bool proto_from_json_string(const std::string& json, google::protobuf::Message& message,
                            bool ignore_unknown_fields, bool case_insensitive_enums,
                            Status* status = nullptr);

// The same from a whole file (path as UTF-8 text), read as util::read_regular_file reads it (nothing
// followed, at most 64 MiB). A missing or empty file fails with invalid-argument "File does not
// exist or is empty"; one that stands but cannot be read (a link, no regular file, not this user's
// to read, longer than the bound) with permission-denied "File cannot be read: <code> (<text>)".
// Neither file failure is logged.
bool proto_from_json_file(const std::string& path, google::protobuf::Message& message,
                          bool ignore_unknown_fields, bool case_insensitive_enums,
                          Status* status = nullptr);

}  // namespace qorv::util::protobuf
