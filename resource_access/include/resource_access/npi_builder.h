#pragma once
// Assembles one JSON document from a root file that lists further JSON files of a depot
// ({"files": ["pipeline://...", ...]}): each listed file is read (decrypted when it is a single
// encrypted file), parsed and merged into the document in list order. Objects merge member by
// member, a null member removes that member, arrays are appended, anything else replaces.
//
// Usage (one builder per assembly, on one thread at a time):
//   npi_data_builder builder(storage, depot_folder);
//   builder.set_file_callback(...);             // optional: rewrite decrypted contents
//   builder.proto_from_root_json_file(root_uri);
//   if (builder.get_status().ok()) use(builder.get_result_string());

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/stubs/status.h>
#include <nlohmann/json.hpp>

#include "utils/threading/rw_lock.h"

namespace qorv::pipeline {
class pipeline_read_only_storage;
}  // namespace qorv::pipeline

namespace qorv::resource_access {

class npi_data_builder {
 public:
  using status = google::protobuf::util::Status;
  using file_callback = std::function<void(std::shared_ptr<qorv::pipeline::pipeline_read_only_storage> key_storage,
                                           const std::string& depot_folder, std::string& content)>;

  // A file read into memory larger than this is refused with a clear error.
  static constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;
  // Deeper documents are refused: merging and printing recurse per level.
  static constexpr int kMaxDepth = 256;

  npi_data_builder(std::shared_ptr<qorv::pipeline::pipeline_read_only_storage> key_storage, std::string depot_folder);
  ~npi_data_builder() = default;

  void set_file_callback(file_callback callback);

  // False when the root file is missing, not JSON or has no "files" array (the status says
  // which); true otherwise, also when single listed files failed (the status then holds the last
  // failure: code 15).
  bool proto_from_root_json_file(const std::string& root_uri);

  status get_status() const;
  // The merged document as compact JSON; logs a warning when the status is not OK.
  std::string get_result_string() const;

  // Merges `source` into `target` by the rules above.
  static void merge(nlohmann::json& target, const nlohmann::json& source);

 private:
  bool read_file_list(const std::string& root_uri, std::vector<std::string>& list);
  void json_from_split_json_files(const std::vector<std::string>& list, nlohmann::json& document);
  // The file's content, decrypted when needed; `decrypted` tells which.
  std::string read_bounded(const std::string& uri, bool& decrypted) const;

  // Held across a whole assembly, so a reader never sees a status half way through one.
  mutable utils::threading::RWLock lock_;
  const std::shared_ptr<qorv::pipeline::pipeline_read_only_storage> key_storage_;
  const std::string depot_folder_;
  status status_;  // guarded by lock_
  std::string result_;  // guarded by lock_
  file_callback file_callback_;  // guarded by lock_
};

}  // namespace qorv::resource_access
