#pragma once
// The sizes that a zip archive's central directory declares for an entry, read without loading
// the archive: its end record and directory only.

#include <cstdint>
#include <optional>
#include <string>

namespace qorv::pipeline {

// The largest uncompressed size declared for any entry named `name` (ZIP64 markers count as
// larger than any limit); nothing when the file cannot be read, holds no readable directory or
// has no such entry.
std::optional<uint64_t> declared_zip_entry_size(const std::string& archive_path, const std::string& name);

}  // namespace qorv::pipeline
