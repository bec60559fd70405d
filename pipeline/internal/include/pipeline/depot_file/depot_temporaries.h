#pragma once
// The folder a depot's download and what is decoded from it live in until the pipeline has checked
// and unpacked them: "temp" in the product's data folder, which only the updates service writes.
// Every file there is made under a fresh random name (exclusively, so never through anything
// standing at the name), written, read back and removed through the opened folder; the paths that
// name these files are for readers only. Thread-safe; nothing but the removals' failures logs.

#include <memory>
#include <string>
#include <system_error>

#include "filesystem/no_follow.h"
#include "filesystem/path.h"
#include "filesystem/private_folder.h"

namespace qorv::pipeline {

class depot_temporaries {
 public:
  static constexpr const char* folder_name = "temp";

  // "temp" in the opened data folder `data` (filesystem/data_folder.h), which `data_folder` names
  // for readers and log lines; made when missing; the files in it that nobody wrote for an hour
  // (left by a process that ended before it removed them) are removed. Null with `ec` set without
  // a data folder or when this folder cannot be had.
  static std::shared_ptr<const depot_temporaries> open(
      const std::shared_ptr<const qorv::filesystem::folder_handle>& data, const qorv::filesystem::path& data_folder,
      std::error_code& ec);

  const std::shared_ptr<const qorv::filesystem::folder_handle>& folder() const { return folder_; }
  const qorv::filesystem::path& path() const { return path_; }
  qorv::filesystem::path path_of(const std::string& name) const { return path_ / name; }

  // A name no file of the folder has yet (one that is taken by the time it is made fails there).
  static std::string fresh_name();
  // A new file under a fresh name, open for writing; an empty handle with `ec` set.
  qorv::filesystem::file_handle create(std::string& name, std::error_code& ec) const;
  // The file `name` of this folder, open for reading (never a link or a FIFO); an empty handle
  // with `ec` set.
  qorv::filesystem::file_handle open_for_reading(const std::string& name, std::error_code& ec) const;
  // Removes the file `name` of this folder; a failure is only logged.
  void remove(const std::string& name) const;

 private:
  depot_temporaries(std::shared_ptr<const qorv::filesystem::folder_handle> folder, qorv::filesystem::path path)
      : folder_(std::move(folder)), path_(std::move(path)) {}

  std::shared_ptr<const qorv::filesystem::folder_handle> folder_;
  qorv::filesystem::path path_;
};

}  // namespace qorv::pipeline
