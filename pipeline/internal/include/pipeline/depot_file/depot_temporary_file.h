#pragma once
// A depot's file in the depot temporaries, as one value from the download to the stored depot: the
// opened folder it is in, its name there, and its SHA-256, computed once for every check that
// needs it (given by the writer that hashed it as it wrote it, or read through the folder at the
// first ask). Copies share the digest. Any thread; the digest is computed by one of them.

#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "filesystem/private_folder.h"
#include "pipeline/depot_file/depot_temporaries.h"

namespace qorv::pipeline {

class depot_temporary_file {
 public:
  depot_temporary_file() = default;
  // The file `name` of `folder`; `digest` (raw SHA-256) when its writer hashed it already.
  depot_temporary_file(std::shared_ptr<const depot_temporaries> folder, std::string name, std::string digest = {});

  explicit operator bool() const { return folder_ && !name_.empty(); }
  const std::string& name() const { return name_; }
  const std::shared_ptr<const depot_temporaries>& folder() const { return folder_; }
  // For log lines only: nothing opens the file by it.
  std::string display_path() const;

  // The file opened for reading through its folder; empty with `ec` set.
  qorv::filesystem::file_handle open(std::error_code& ec) const;
  // The raw SHA-256 of the whole file, read once through the folder at the first call ("" when it
  // cannot be read: then each call tries again).
  std::string digest() const;
  // Removes the file from its folder (a failure is only logged).
  void remove() const;

 private:
  struct known_digest {
    std::mutex lock;
    std::string value;
  };

  std::shared_ptr<const depot_temporaries> folder_;
  std::string name_;
  std::shared_ptr<known_digest> digest_ = std::make_shared<known_digest>();
};

}  // namespace qorv::pipeline
