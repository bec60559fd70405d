#pragma once
// How the storage turns records into the text of its state files, and writes them.

#include <optional>
#include <string>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

namespace qorv::pipeline::state_file {

// The JSON value dumped with 2-space indent, members sorted, non-ASCII kept as UTF-8; nothing
// (after a log line naming `what`) when the value holds invalid UTF-8.
std::optional<std::string> dump(const nlohmann::json& value, const char* what);
// The record in the protobuf JSON mapping with every scalar printed, as a JSON value; nothing
// (after a log line) when a text field is not UTF-8 or the printer fails.
std::optional<nlohmann::json> to_value(const google::protobuf::Message& record);
// to_value then dump.
std::optional<std::string> print(const google::protobuf::Message& record);
// Replaces the file atomically (its parent folder created); false when it could not.
bool write(const std::string& path, const std::string& text);

}  // namespace qorv::pipeline::state_file
