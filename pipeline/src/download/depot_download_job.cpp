// One depot download of the depot group.
#include "pipeline/download/depot_download_job.h"

#include <stdexcept>
#include <system_error>

#include "pipeline/capsule/depot_decompression.h"
#include "pipeline/validators/depot_validators.h"
#include "utils/log.h"

namespace qorv::pipeline {

using qorv::protocol::updates::Depot;
using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;
namespace dl = qorv::downloader;

namespace {

// Without a handler the reporter is empty, which the validators accept: they then only throw. The
// function keeps its own copy of the handler, so it does not depend on `owner`.
depot_validators::error_reporter reporter_of(const std::shared_ptr<download_sink>& owner) {
  auto handler = owner->get_reporting_handler();
  if (!handler)
    return {};
  return [handler](const std::string& tag, const std::string& message) { handler->report_error(tag, message); };
}

}  // namespace

depot_download_job::depot_download_job(const std::shared_ptr<depot_sink>& owner, std::uint64_t size)
    : sink_download_job(owner, depot_settings(owner, size)) {}

// The decoded copy lasts no longer than its job, so its content must have been taken over before
// the job is destroyed.
depot_download_job::~depot_download_job() {
  processed_.remove();
}

// A job made without an owner still gets its limits, from the environment.
dl::DownloadJobSettings depot_download_job::depot_settings(const std::shared_ptr<download_sink>& owner,
                                                           std::uint64_t size) {
  return (owner ? owner->download_settings() : download_timing_from_environment()).depot_settings(size);
}

// Gives the job a fresh file name of its own, so that two attempts at one depot do not write to
// the same file. The downloader and `download_` must name the same file: the first writes it, the
// second is what gets checked or decoded. Null leaves the job without a folder, and
// start_uncompress then refuses to decode.
void depot_download_job::set_temporaries(std::shared_ptr<const depot_temporaries> temporaries) {
  if (!temporaries) return;
  const std::string name = depot_temporaries::fresh_name();
  setFileIn(temporaries->folder(), temporaries->path(), name);
  WriterLockGuard guard(fields_lock_);
  download_ = depot_temporary_file(std::move(temporaries), name);
}

void depot_download_job::set_compression(std::int32_t compression) {
  WriterLockGuard guard(fields_lock_);
  compression_ = compression;
}

void depot_download_job::set_patch_source(std::unique_ptr<patch_source> source) {
  WriterLockGuard guard(fields_lock_);
  patch_source_ = std::move(source);
}

void depot_download_job::set_download_context(const DownloadContext& context) {
  WriterLockGuard guard(fields_lock_);
  context_ = context;
}

bool depot_download_job::is_differential() const {
  ReaderLockGuard guard(fields_lock_);
  return patch_source_ != nullptr;
}

std::int32_t depot_download_job::compression() const {
  ReaderLockGuard guard(fields_lock_);
  return compression_;
}

void depot_download_job::get_uncompress_progress(std::uint64_t& done, std::uint64_t& total) {
  ReaderLockGuard guard(fields_lock_);
  done = uncompress_done_;
  total = uncompress_total_;
}

// Returns a copy, so that callers can work on it, and call the sink with it, without holding the
// fields' lock.
depot_download_job::DownloadContext depot_download_job::get_download_context() {
  ReaderLockGuard guard(fields_lock_);
  return context_;
}

void depot_download_job::on_retry_countdown(std::int32_t /*code*/, std::uint32_t /*seconds_left*/) {
  notify_progress();
}

std::string depot_download_job::failure_text(std::uint8_t code) {
  // Every code a download can end with has its text: the status route shows nothing else.
  switch (code) {
    case dl::NotStarted:
      return "Failed to initialize the download";
    case dl::ConnectionError:
    case dl::CannotConnect:
      return "Failed to connect to CDN";
    case dl::ContentLengthMismatch:
    case dl::PartialFile:
      return "Unexpected file size received";
    case dl::WriteError:
      return "Failed to write data to disk";
    case dl::Timeout:
      return "Connection timed out";
    case dl::NotFound:
    case dl::Forbidden:
      return "Remote server reported file not found";
    case dl::RetryLimitReached:
      return "Failed to download data after the maximum number of retries";
    case dl::Cancelled:
      return "Download cancelled";
    case dl::HttpClientError:
      return "Remote server refused the request";
    case dl::InvalidUrl:
      return "Invalid download URL";
    case dl::NameNotResolved:
      return "Failed to resolve the CDN host name";
    case dl::FileTooLarge:
      return "Remote file is larger than expected";
    case dl::TlsFailure:
      return "The server's TLS certificate is not trusted";
    case dl::ProxyRefused:
      return "The proxy refused the connection";
    case dl::NotEnoughSpace:
      return "Not enough free disk space for the depot";
    default:
      return "Failed to download data";
  }
}

// Tells whether another form of the depot might still succeed. The codes left out (a full disk, a
// cancellation, a bad URL, an untrusted certificate, a refusing proxy) would meet the simpler form
// just the same. NotFound counts as a transfer failure: the server may lack the ".xz" file and
// still have the plain one.
bool depot_download_job::is_transfer_failure(std::uint8_t code) {
  return code != dl::Success && code != dl::WriteError && code != dl::Cancelled && code != dl::InvalidUrl &&
         code != dl::TlsFailure && code != dl::ProxyRefused && code != dl::NotEnoughSpace;
}

// Success only marks the file as downloaded; its content is checked later, in start_uncompress.
void depot_download_job::on_download_complete(std::uint8_t code) {
  const auto context = get_download_context();
  const auto path = getFilePath();
  QORV_LOG_INFO("finished downloading depot '%s' of build_id '%s' with status %d to file '%s'\n",
                context.depot_name().c_str(), context.build_id().c_str(), code, path.c_str());
  auto owner = sink();
  if (!owner) {
    QORV_LOG_INFO("onComplete: no pipeline\n");
    return;
  }
  if (code == dl::Success) {
    {
      WriterLockGuard guard(fields_lock_);
      // Set before the sink hears of the new state, because needs_uncompress answers false without
      // it and a compressed file would be taken for a plain one.
      downloaded_ = true;
    }
    owner->set_depot_state(context, Depot::DOWNLOADING, Depot::DOWNLOADED);
    QORV_LOG_DEBUG("onComplete: Depot %s -> Update pipeline\n", context.depot_name().c_str());
    return;
  }
  on_download_failure(code);
}

// Falls back from form to form: differential, then LZMA, then plain. NotFound on a patch asks for
// the compressed depot and reports no error, while NotFound on the plain depot is the end and is
// reported.
void depot_download_job::on_download_failure(std::uint8_t code) {
  auto owner = sink();
  if (!owner) {
    QORV_LOG_INFO("onComplete: no pipeline\n");
    return;
  }
  const auto context = get_download_context();
  QORV_LOG_ERROR("Failed to download '%s' with code %d\n", context.depot_name().c_str(), code);
  const bool simpler_form_exists = is_differential() || compression() != compression_plain;
  if (simpler_form_exists && is_transfer_failure(code)) {
    // The depot stays DOWNLOADING here, since the simpler form carries on the same download.
    fall_back(owner);
    return;
  }
  // No simpler form helps: the depot waits for the next request, and the pipeline learns why
  // unless the download was cancelled on purpose.
  owner->set_depot_state(context, Depot::DOWNLOADING, Depot::REQUESTED);
  if (code != dl::Cancelled)
    owner->set_error(code, failure_text(code));
}

void depot_download_job::fall_back(const std::shared_ptr<depot_sink>& /*owner*/) {
  if (is_differential())
    request_compressed_redownload();
  else
    request_plain_redownload();
}

// The cache entry of this MAC goes as well, so that the next request does not start from content
// that has just failed. `from` is the state the depot is expected to be in.
void depot_download_job::revert_to_requested(const std::shared_ptr<depot_sink>& owner,
                                             DepotState from) {
  const auto context = get_download_context();
  owner->set_depot_state(context, from, Depot::REQUESTED);
  owner->remove_from_cache(context.mac());
}

bool depot_download_job::needs_uncompress() {
  ReaderLockGuard guard(fields_lock_);
  return downloaded_ && (patch_source_ != nullptr || compression_ == compression_lzma);
}

// Only the stream is closed. The patch source itself stays, so is_differential keeps its answer
// and a fallback still picks the compressed form next.
void depot_download_job::release_patch_source() {
  WriterLockGuard guard(fields_lock_);
  if (patch_source_) patch_source_->stream.reset();
}

void depot_download_job::on_processing_progress(std::uint64_t count) {
  {
    WriterLockGuard guard(fields_lock_);
    // Progress is passed on only after more than `progress_step` new bytes, which keeps the
    // decoder from flooding the listeners.
    if (count <= uncompress_done_ + progress_step)
      return;
    uncompress_done_ = count;
  }
  // Called with the lock released: the group answers by reading get_uncompress_progress, which
  // takes the same lock.
  notify_uncompress_progress();
}

// Takes a finished download to the sink. A plain one is checked as it is, a differential one is
// patched from the cached depot, and a compressed one is decompressed. The sink gets a file only
// after its digest matched the MAC.
void depot_download_job::start_uncompress() {
  auto context = get_download_context();
  auto owner = sink();
  if (!owner) {
    QORV_LOG_INFO("onComplete: no pipeline\n");
    return;
  }
  depot_temporary_file download;
  {
    ReaderLockGuard guard(fields_lock_);
    download = download_;
  }
  const bool processing = needs_uncompress();
  if (!processing) {
    // A plain download is checked like the others before the pipeline sees it; there is no
    // simpler form to fall back to, so a mismatch is the pipeline's error. Its digest, read here
    // once, goes with the file to the signature check.
    try {
      depot_validators::check_mac(context, download.digest(), reporter_of(owner));
    } catch (const std::exception& e) {
      QORV_LOG_ERROR("Depot onComplete: Depot %s (%s)\n", context.depot_name().c_str(), e.what());
      // The depot goes back to REQUESTED before the error is told, so it can be fetched again on
      // the next request.
      revert_to_requested(owner, Depot::DOWNLOADED);
      owner->set_error(dl::GenericFailure, e.what());
      return;
    }
    owner->on_depot_downloaded(context, download);
    return;
  }
  const bool differential = is_differential();
  depot_temporary_file output;
  try {
    auto progress = [this](std::uint64_t count) { on_processing_progress(count); };
    {
      // The total is set before decoding starts, because the group shows 0 percent as long as the
      // total is 0.
      WriterLockGuard guard(fields_lock_);
      uncompress_total_ = context.size();
    }
    if (!download)
      throw std::runtime_error("No folder to decode the depot in");
    if (differential) {
      QORV_LOG_DEBUG("onComplete: Depot %s -> Handle differential download\n", context.depot_name().c_str());
      std::istream* source = nullptr;
      {
        // The stream is used below without the lock, so release_patch_source must not run on
        // another thread until the patching is over.
        ReaderLockGuard guard(fields_lock_);
        source = patch_source_->stream.get();
      }
      if (!source)
        throw std::runtime_error("No cached depot to patch");
      output = patch_cached_depository(*source, download, context.size(), progress);
      release_patch_source();
    } else {
      QORV_LOG_DEBUG("onComplete: Depot %s -> Decompressing\n", context.depot_name().c_str());
      output = decompress(download, context.size(), progress);
    }
    {
      // Stored before the MAC check, so that a copy that fails it is still removed with the job.
      WriterLockGuard guard(fields_lock_);
      processed_ = output;
    }
    // The decoder removed the download: the downloader has no file of this job's left to remove.
    setFilePath(std::string());
    // The MAC belongs to the decoded depot, not to the bytes transferred, so it can be checked
    // only now. A mismatch takes the same way out as a decoding error.
    depot_validators::check_mac(context, output.digest(), reporter_of(owner));
  } catch (const std::exception& e) {
    // A failed decode is logged but not set as the sink's error, since a simpler form follows. The
    // steps keep their order: the depot returns to REQUESTED and its cache entry goes, then it is
    // DOWNLOADING again, and only then is the new download asked for.
    QORV_LOG_ERROR("Depot onComplete: Depot %s (%s)\n", context.depot_name().c_str(), e.what());
    release_patch_source();
    revert_to_requested(owner, Depot::DOWNLOADED);
    // The simpler form is a new download of the same depot.
    owner->set_depot_state(context, Depot::REQUESTED, Depot::DOWNLOADING);
    if (differential)
      request_compressed_redownload();
    else
      request_plain_redownload();
    notify_uncompress_finished();
    return;
  }
  // Decoding is reported finished before the sink takes the file, so the sink's own work on the
  // depot does not count as unpacking by this job.
  notify_uncompress_finished();
  owner->on_depot_downloaded(context, output);
}

}  // namespace qorv::pipeline
