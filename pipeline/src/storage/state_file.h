#pragma once
// How the storage turns records into the text of its state files, and writes them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "filesystem/no_follow.h"

namespace qorv::pipeline::state_file {

// The JSON value dumped with 2-space indent, members sorted, non-ASCII kept as UTF-8; nothing
// (after a log line naming `what`) when the value holds invalid UTF-8.
std::optional<std::string> dump(const nlohmann::json& value, const char* what);
// The record in the protobuf JSON mapping with every scalar printed, as a JSON value; nothing
// (after a log line) when a text field is not UTF-8 or the printer fails.
std::optional<nlohmann::json> to_value(const google::protobuf::Message& record);
// to_value then dump.
std::optional<std::string> print(const google::protobuf::Message& record);
// The product's data folder `folder` as the process's one owner opened it
// (filesystem/data_folder.h: a foreign folder moved aside first); null after a log line when no
// private folder can be had.
std::shared_ptr<const qorv::filesystem::folder_handle> data_folder(const std::string& folder);

// A state file larger than this is not one the pipeline wrote: `write` refuses a text past it, so
// every file the pipeline wrote reads back.
inline constexpr std::uint64_t kReadLimit = std::uint64_t{64} << 20;

// The text of the state file `path`, a name in the product's data folder reached through the
// process's one opened data folder (filesystem/data_folder.h): never through a link, a FIFO or
// anything but a regular file, never blocking, at most kReadLimit bytes. Nothing when the file is
// missing; nothing after a log line when it cannot be read or is larger than the bound.
std::optional<std::string> read(const std::string& path);
// The same, telling a missing file (`missing` true) from one that is there and cannot be read.
std::optional<std::string> read(const std::string& path, bool& missing);
// Replaces the file atomically in the opened data folder (a new file under a random name, synced,
// renamed onto the name: a link there is replaced, never written through); false when it could not,
// and false (after a log line, nothing written) for a text longer than kReadLimit.
bool write(const std::string& path, const std::string& text);

}  // namespace qorv::pipeline::state_file
