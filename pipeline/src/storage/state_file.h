#pragma once
// How the storage turns records into the text of its state files, and writes them.

#include <cstdint>
#include <functional>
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
// The product's data folder as the process opened it at its start (filesystem/data_folder.h),
// held by the state files' reader and writer: a file is reached by its name in it, never by path.
using data_folder = std::shared_ptr<const qorv::filesystem::folder_handle>;

// A state file larger than this is not one the pipeline wrote: `write` refuses a text past it, so
// every file the pipeline wrote reads back.
inline constexpr std::uint64_t kReadLimit = std::uint64_t{64} << 20;

// The text of the state file `path`: its file name in the opened data `folder` (the path only names
// it in log lines), never through a link, a FIFO or anything but a regular file, never blocking, at
// most kReadLimit bytes. Nothing when the file is missing; nothing after a log line when it cannot
// be read, is larger than the bound or there is no folder.
std::optional<std::string> read(const data_folder& folder, const std::string& path);
// The same, telling a missing file (`missing` true) from one that is there and cannot be read.
std::optional<std::string> read(const data_folder& folder, const std::string& path, bool& missing);
// Replaces the file atomically in the opened data folder (a new file under a random name, synced,
// renamed onto the name: a link there is replaced, never written through); false when it could not
// (no folder included), and false (after a log line, nothing written) for a text longer than
// kReadLimit.
bool write(const data_folder& folder, const std::string& path, const std::string& text);

// Collects, on its thread while it lives, the writes of state files that failed there, so that the
// caller turns them into a failure of its own instead of each writer's caller having to: the
// engine opens one for each step of an update's road and ends the road with it. Scopes nest: a
// failure is noted in the innermost one. A scoped local, never moved or shared between threads.
class failure_scope {
 public:
  failure_scope();
  ~failure_scope();
  failure_scope(const failure_scope&) = delete;
  failure_scope& operator=(const failure_scope&) = delete;

  // The innermost scope open on this thread, or null.
  static failure_scope* current();
  bool failed() const { return !first_.empty(); }
  // The first failure as its log line said it ("Cannot write '<path>': <reason>"), or empty.
  const std::string& first() const { return first_; }
  // Keeps `text` as the failure unless one came first.
  void note(const std::string& text) {
    if (first_.empty()) first_ = text;
  }
  // Whether the owner has reported the failure yet (it reports each scope's failure once).
  bool reported = false;

 private:
  failure_scope* outer_;
  std::string first_;
};

// For tests that stop or fail a writer between its writes: called before every `write` with the
// file's name; a false answer fails that write (logged, nothing written) as a full disk would. An
// empty hook (the default) lets every write through.
using write_hook = std::function<bool(const std::string& file_name)>;
void set_write_hook(write_hook hook);

}  // namespace qorv::pipeline::state_file
