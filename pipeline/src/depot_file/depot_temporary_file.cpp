// A depot's file in the depot temporaries, as one value from the download to the stored depot.
#include "pipeline/depot_file/depot_temporary_file.h"

#include "pipeline/depot_file/depot_verifier.h"
#include "utils/log.h"

namespace qorv::pipeline {

// Ties a file name to the temporaries folder that holds it, and reaches the file through that
// folder's handle. The digest sits behind a pointer with its own lock, so const methods can fill
// it in on first request. A digest handed in here spares that read entirely.
depot_temporary_file::depot_temporary_file(std::shared_ptr<const depot_temporaries> folder, std::string name, std::string digest)
    : folder_(std::move(folder)), name_(std::move(name)) {
  digest_->value = std::move(digest);
}

std::string depot_temporary_file::display_path() const { return folder_ ? folder_->path_of(name_).string() : name_; }

qorv::filesystem::file_handle depot_temporary_file::open(std::error_code& ec) const {
  if (!*this) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  return folder_->open_for_reading(name_, ec);
}

std::string depot_temporary_file::digest() const {
  const std::lock_guard guard(digest_->lock);
  if (!digest_->value.empty()) return digest_->value;
  std::error_code ec;
  auto file = open(ec);
  if (!file) {
    QORV_LOG_ERROR("Cannot open depot file %s: %s", display_path().c_str(), ec.message().c_str());
    return {};
  }
  // A failed read stores an empty string, which counts as not yet computed, so the next call reads
  // the file again.
  digest_->value = depot_verifier_rsa::calc_digest_of(std::move(file));
  return digest_->value;
}

void depot_temporary_file::remove() const {
  if (*this) folder_->remove(name_);
}

}  // namespace qorv::pipeline
