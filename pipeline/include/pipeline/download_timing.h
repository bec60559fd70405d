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
//   QORV_DOWNLOAD_DEPOT_DEADLINE_SECONDS     longest attempt at one form of a depot (21600)
// A value that is not a whole number up to a day (the limits at least 1) is ignored with a warning.

#include <cstdint>

#include "qorv_downloader/DownloadJob.h"

namespace qorv::pipeline {

struct download_timing {
  std::int64_t retry_tick_ms = 1000;
  std::int64_t connect_timeout_ms = 40000;
  std::int64_t winhttp_connect_timeout_ms = 20000;
  std::int64_t stall_seconds = 300;
  std::int64_t winhttp_receive_timeout_ms = 30000;
  std::int64_t document_deadline_seconds = 600;
  std::int64_t depot_deadline_seconds = 6 * 3600;

  // The depot jobs' settings: waits 10, 20, 60 ticks, three retries, progress every 500 ms.
  qorv::downloader::DownloadJobSettings depot_settings() const;
  // The document and key jobs' settings: waits 5, 10, 20 ticks, three retries.
  qorv::downloader::DownloadJobSettings document_settings() const;
};

// The defaults with what the environment sets (see above). Read on every call.
download_timing download_timing_from_environment();

}  // namespace qorv::pipeline
