#pragma once
// One file of an installed depot, named by a pipeline URI ("pipeline://<pipeline id>/<path>"),
// read as it is or, when it is a single encrypted file, decrypted with the storage's keys.
//
// Made per file on the caller's thread and not kept; holds no lock.

#include <memory>
#include <ostream>
#include <string>

#include "filesystem/path.h"

namespace qorv::pipeline {
class pipeline_read_only_storage;
}  // namespace qorv::pipeline

namespace qorv::resource_access {

class depot_file {
 public:
  depot_file(const std::string& uri, std::shared_ptr<qorv::pipeline::pipeline_read_only_storage> key_storage,
             const std::string& depot_folder);

  // The file inside the depot folder. Throws qorv::pipeline::capsule_exception "Pipeline URI is
  // not valid", "Depot folder not found" or "File not found in depot". A path always stays below
  // the depot folder: leading slashes of the URI's path are dropped, and ".." never passes the URI
  // check. What stands at the path and cannot be looked at throws io_exception "Cannot look at
  // <path> in the depot: <why>"; the depot folder so: "Cannot look at the depot folder <folder>:
  // <why>".
  qorv::filesystem::path get_path() const;
  // Whether get_path finds the file; a URI or file it does not find is logged ("Uri does not exist
  // ..."); what cannot be looked at throws as from get_path.
  bool exists() const;
  // Writes the file's content to `output`: true when it was a single encrypted file and was
  // decrypted, false when it was copied as it is (in 1 MiB pieces). Throws get_path's errors,
  // capsule_exception "File is empty <path>", the capsule reader's errors (a multi-file capsule
  // is refused there) and whatever `output` throws.
  bool read(std::ostream& output) const;

  const std::string& uri_text() const { return uri_; }
  const std::string& uri_path() const { return path_; }

 private:
  std::string uri_;
  bool valid_ = false;
  std::string pipeline_id_;
  std::string path_;
  std::shared_ptr<qorv::pipeline::pipeline_read_only_storage> key_storage_;
  std::string depot_folder_;
};

}  // namespace qorv::resource_access
