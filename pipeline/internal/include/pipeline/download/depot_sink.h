#pragma once
// What the depot road's group and jobs report beyond every job's sink: the download and unpack
// progress and retry countdown, the move to unpacking, depot state changes, the hand-over of a
// downloaded depot, a cache entry that goes, and the private folder depots are written to. The
// pipeline's depot road implements it.

#include <cstdint>
#include <memory>
#include <string>

#include "common_protocol/updates.pb.h"
#include "pipeline/depot_file/depot_temporaries.h"
#include "pipeline/depot_file/depot_temporary_file.h"
#include "pipeline/download/download_sink.h"

namespace qorv::pipeline {

class depot_sink : public download_sink {
 public:
  using DownloadContext = qorv::protocol::updates::Depot_DownloadContext;
  using DepotState = qorv::protocol::updates::Depot_State;

  // Status.ProgressType
  static constexpr std::int32_t progress_download = 0;
  static constexpr std::int32_t progress_uncompress = 1;

  // UPDATE_DOWNLOADING -> UPDATE_UNPACKING; otherwise nothing.
  virtual void set_unpacking() = 0;
  // A downloaded, MAC-checked depot `file` (its digest known): the pipeline verifies it and puts it
  // in place, on the calling thread. The file stays the job's (it goes with the job).
  virtual void on_depot_downloaded(const DownloadContext& context, const depot_temporary_file& file) = 0;
  virtual void remove_from_cache(const std::string& mac) = 0;
  virtual void set_progress(std::int32_t type, float percent, float rate, std::uint64_t done,
                            std::uint64_t total) = 0;
  virtual void set_retry_countdown(std::int32_t code, std::uint32_t seconds_left) = 0;
  // Compare-and-set of the depot named by the context's build_id and depot_name.
  virtual bool set_depot_state(const DownloadContext& context, DepotState from, DepotState to) = 0;
  // The private folder depot downloads are written to and decoded in; null when there is none, and
  // then no depot is downloaded.
  virtual std::shared_ptr<const depot_temporaries> temporaries() { return nullptr; }
};

}  // namespace qorv::pipeline
