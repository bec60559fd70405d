#pragma once
// One depot download of the depot group: plain, xz-compressed (".xz") or differential (a VCDIFF
// delta against the cached older copy). On success the download is decompressed or patched, checked
// against the depot's MAC and handed to the pipeline; a failed transfer or processing step falls
// back to the next simpler form (differential, then xz, then plain).
//
// Made and set up by the depot group before it is queued; afterwards driven by the downloader's
// hooks on its workers. The fields have their own lock, held only for single field accesses.

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "pipeline/depot_file/depot_temporary_file.h"
#include "pipeline/download/depot_sink.h"
#include "pipeline/download/download_group.h"

namespace qorv::pipeline {

// The cached older copy of a depot that a delta applies to, and that copy's record (its mac names
// the delta).
struct patch_source {
  std::unique_ptr<std::istream> stream;
  qorv::protocol::updates::Depot depot;
};

class depot_download_job : public sink_download_job<depot_sink> {
 public:
  using DepotState = depot_sink::DepotState;
  static constexpr std::int32_t compression_plain = 0;
  static constexpr std::int32_t compression_lzma = 1;
  // Processing progress reaches the group only in steps larger than this.
  static constexpr std::uint64_t progress_step = 1048576;

  // `size`: the depot's stated size, which its deadline grows with (download_timing::depot_settings).
  explicit depot_download_job(const std::shared_ptr<depot_sink>& owner, std::uint64_t size = 0);
  // Removes the decompressed or patched file that replaced the download, if any.
  ~depot_download_job() override;

  // The owner's depot settings for a depot of `size` bytes (download_timing::depot_settings), the
  // defaults without owner.
  static qorv::downloader::DownloadJobSettings depot_settings(
      const std::shared_ptr<download_sink>& owner = nullptr, std::uint64_t size = 0);

  // The folder the download is written to, under a fresh name, and decoded in. Set before the job is
  // queued: without it a download that needs decoding fails its processing.
  void set_temporaries(std::shared_ptr<const depot_temporaries> temporaries);
  void set_compression(std::int32_t compression);
  void set_patch_source(std::unique_ptr<patch_source> source);
  void set_download_context(const DownloadContext& context);
  bool is_differential() const;
  std::int32_t compression() const;

  void get_uncompress_progress(std::uint64_t& done, std::uint64_t& total) override;
  DownloadContext get_download_context() override;
  void on_retry_countdown(std::int32_t code, std::uint32_t seconds_left) override;
  void on_download_complete(std::uint8_t code) override;
  bool needs_uncompress() override;
  void start_uncompress() override;

  // The pipeline's error text for a failed plain download's result code ("" when it has none).
  static std::string failure_text(std::uint8_t code);
  // Failures that a simpler form of the same depot may get past: everything but a local disk
  // error, a malformed URL and a cancel.
  static bool is_transfer_failure(std::uint8_t code);

 private:
  void on_download_failure(std::uint8_t code);
  void revert_to_requested(const std::shared_ptr<depot_sink>& owner, DepotState from);
  // Queues the next simpler form after a failure of this one; the depot goes back to DOWNLOADING.
  void fall_back(const std::shared_ptr<depot_sink>& owner);
  void on_processing_progress(std::uint64_t count);
  // Closes the cached copy once the patch is done with it: the pipeline prunes the cache when the
  // update is ready, and an open copy would hold that up and make it fail.
  void release_patch_source();

  utils::threading::RWLock fields_lock_;
  std::int32_t compression_ = compression_plain;
  std::uint64_t uncompress_done_ = 0;
  std::uint64_t uncompress_total_ = 0;
  bool downloaded_ = false;
  DownloadContext context_;
  std::unique_ptr<patch_source> patch_source_;
  depot_temporary_file download_;   // the download's file in the temporaries
  depot_temporary_file processed_;  // our own output there, removed with the job
};

}  // namespace qorv::pipeline
