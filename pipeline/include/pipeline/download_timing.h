#pragma once
// How long the pipeline's downloads wait: the tick of their retry waits (depots wait 10, 20 and 60
// ticks before their three retries, documents and keys 5, 10 and 20) and how long one attempt may
// take to connect or may stall. The defaults are the product's. Tests shorten them in process
// through the pipeline's configuration, and for a child process (the update host, the road runner)
// through the environment:
//   QORV_DOWNLOAD_RETRY_TICK_MS       retry tick (1000)
//   QORV_DOWNLOAD_CONNECT_TIMEOUT_MS  connect limit of both back ends (40000 libcurl, 20000 WinHTTP)
//   QORV_DOWNLOAD_STALL_SECONDS       a transfer that stalls, or stays below 20 bytes a second,
//                                     this long is given up (300 libcurl, 30 WinHTTP)
//   QORV_DOWNLOAD_DOCUMENT_DEADLINE_SECONDS  longest attempt at a document or key (600)
//   QORV_DOWNLOAD_CHECK_DEADLINE_SECONDS     longest an update check's documents may take
//                                            together, every attempt and wait included (900)
//   QORV_DOWNLOAD_DEPOT_DEADLINE_SECONDS     longest attempt at one form of a depot, besides the
//                                            time its size takes at the speed floor (21600)
//   QORV_DOWNLOAD_DEPOT_FLOOR_BYTES_PER_SECOND  a depot's speed floor (8192)
//   QORV_DOWNLOAD_FREE_SPACE_BYTES           the free space every download folder is taken to
//                                            have (tests; unset: the file system's answer)
// A value that is not a whole number up to a day (the limits at least 1; the floor and the free
// space up to 2^40) is ignored with a warning.
//
// A depot transfer is given up when it stays below the depot's speed floor for the stall time, and
// a depot's whole download (every form, attempt and back end) may take the deadline plus the
// depot's stated size at the floor, that second part at most `depot_size_seconds_max` (6 h): the
// size is unsigned, so a forged one with a sender kept just above the floor holds the road at most
// 12 h whatever it claims. An honest link completes a depot when it averages its size over 12 h
// (about 337 MiB at the 8 KiB/s floor; a 64 GiB depot needs about 1.5 MiB/s).

#include <cstdint>
#include <optional>

#include "qorv_downloader/DownloadJob.h"

namespace qorv::pipeline {

struct download_timing {
  std::int64_t retry_tick_ms = 1000;
  std::int64_t connect_timeout_ms = 40000;
  std::int64_t winhttp_connect_timeout_ms = 20000;
  std::int64_t stall_seconds = 300;
  std::int64_t winhttp_receive_timeout_ms = 30000;
  std::int64_t document_deadline_seconds = 600;
  // From the check's start: the summary and the time stamps, then the details and key documents,
  // end by then, however many attempts and back ends each would still have.
  std::int64_t check_deadline_seconds = 900;
  std::int64_t depot_deadline_seconds = 6 * 3600;
  std::int64_t depot_floor_bytes_per_second = 8192;
  // The most an attempt at a depot is given for its stated size, besides depot_deadline_seconds.
  std::int64_t depot_size_seconds_max = 6 * 3600;
  // How long after a depot of the installed build is requested the pipeline looks again at the
  // requests still open (in process only). Its job outlives a pipeline let go meanwhile.
  std::int64_t depot_poll_ms = 15000;
  std::optional<std::uint64_t> assumed_free_space;

  // The settings of a job for a depot of `size` bytes: waits 10, 20, 60 ticks, three retries,
  // progress every 500 ms, the depot's speed floor and a deadline that grows with the size up to
  // depot_size_seconds_max.
  qorv::downloader::DownloadJobSettings depot_settings(std::uint64_t size = 0) const;
  // The document and key jobs' settings: waits 5, 10, 20 ticks, three retries.
  qorv::downloader::DownloadJobSettings document_settings() const;
};

// The defaults with what the environment sets (see above). Read on every call.
download_timing download_timing_from_environment();

}  // namespace qorv::pipeline
