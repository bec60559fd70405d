// How long the pipeline's downloads wait.
#include "pipeline/download_timing.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "constants/pipeline_names.h"
#include "utils/log.h"

namespace qorv::pipeline {

namespace {

// Turns timing values into job settings for depots and documents, and lets environment variables
// replace the defaults. download_timing_from_environment starts from a default download_timing and
// overwrites only the fields whose variable holds a whole number in range. depot_settings and
// document_settings both build on settings_of, which fills what the two kinds share; a depot's
// deadline also grows with its size, up to a cap.
std::optional<std::int64_t> read_number(const char* name, std::int64_t least, std::int64_t most) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::int64_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  // The test on ptr refuses trailing text such as "500ms", and a number too large for 64 bits
  // shows up as an error in ec. The caller then keeps its default, as it does for an unset
  // variable.
  if (ec != std::errc() || ptr != end || value < least || value > most) {
    QORV_LOG_WARN("Ignoring %s='%s': not a whole number from %lld to %lld\n", name, text,
                  static_cast<long long>(least), static_cast<long long>(most));
    return std::nullopt;
  }
  return value;
}

qorv::downloader::DownloadJobSettings settings_of(const download_timing& timing, std::vector<std::int32_t> delays,
                                                  std::int64_t deadline_seconds) {
  qorv::downloader::DownloadJobSettings settings;
  settings.retryDelays = std::move(delays);
  // Both callers pass three delays, one for each retry.
  settings.maxRetries = 3;
  settings.retryTickMs = timing.retry_tick_ms;
  settings.progressPeriodMs = 500;
  settings.connectTimeoutMs = timing.connect_timeout_ms;
  settings.winHttpConnectTimeoutMs = timing.winhttp_connect_timeout_ms;
  settings.lowSpeedTimeS = timing.stall_seconds;
  settings.winHttpReceiveTimeoutMs = timing.winhttp_receive_timeout_ms;
  settings.transferTimeoutS = deadline_seconds;
  settings.assumedFreeSpace = timing.assumed_free_space;
  return settings;
}

}  // namespace

qorv::downloader::DownloadJobSettings download_timing::depot_settings(std::uint64_t size) const {
  // At least 1, so the division below cannot be by zero and the cast never meets a negative
  // number.
  const auto floor = static_cast<std::uint64_t>(std::max<std::int64_t>(depot_floor_bytes_per_second, 1));
  // The size comes from an unsigned document: the time it adds has a fixed bound, so a forged size
  // with a sender kept just above the floor holds an attempt no longer than an honest depot of that
  // bound would (and the sum cannot wrap).
  const std::uint64_t bounded = std::min(size, qorv::constants::pipeline_names::largest_depot_size);
  // Rounds up to whole seconds: 1001 bytes at a floor of 100 give (1001 + 99) / 100 = 11, which a
  // cap of 5 would cut to 5. A negative cap counts as 0.
  const auto size_seconds = std::min<std::int64_t>(static_cast<std::int64_t>((bounded + floor - 1) / floor),
                                                   std::max<std::int64_t>(depot_size_seconds_max, 0));
  auto settings = settings_of(*this, {10, 20, 60}, depot_deadline_seconds + size_seconds);
  settings.lowSpeedLimit = static_cast<std::int64_t>(floor);
  return settings;
}

// Size plays no part here: each document gets the same deadline, and lowSpeedLimit keeps the
// default of the settings type.
qorv::downloader::DownloadJobSettings download_timing::document_settings() const {
  return settings_of(*this, {5, 10, 20}, document_deadline_seconds);
}

download_timing download_timing_from_environment() {
  constexpr std::int64_t day_ms = 86400000;
  // Zero would mean "no limit" to both back ends: a limit is at least 1.
  download_timing timing;
  // Zero is accepted here, unlike for the timeouts and deadlines below.
  if (auto tick = read_number("QORV_DOWNLOAD_RETRY_TICK_MS", 0, day_ms)) timing.retry_tick_ms = *tick;
  if (auto connect = read_number("QORV_DOWNLOAD_CONNECT_TIMEOUT_MS", 1, day_ms)) {
    timing.connect_timeout_ms = *connect;
    timing.winhttp_connect_timeout_ms = *connect;
  }
  if (auto stall = read_number("QORV_DOWNLOAD_STALL_SECONDS", 1, day_ms / 1000)) {
    timing.stall_seconds = *stall;
    // This field counts in milliseconds: 30 seconds become 30000, and the largest accepted value,
    // 86400, becomes exactly day_ms.
    timing.winhttp_receive_timeout_ms = *stall * 1000;
  }
  if (auto deadline = read_number("QORV_DOWNLOAD_DOCUMENT_DEADLINE_SECONDS", 1, day_ms / 1000))
    timing.document_deadline_seconds = *deadline;
  if (auto deadline = read_number("QORV_DOWNLOAD_CHECK_DEADLINE_SECONDS", 1, day_ms / 1000))
    timing.check_deadline_seconds = *deadline;
  if (auto deadline = read_number("QORV_DOWNLOAD_DEPOT_DEADLINE_SECONDS", 1, day_ms / 1000))
    timing.depot_deadline_seconds = *deadline;
  constexpr std::int64_t tebibyte = std::int64_t{1} << 40;
  if (auto floor = read_number("QORV_DOWNLOAD_DEPOT_FLOOR_BYTES_PER_SECOND", 1, tebibyte))
    timing.depot_floor_bytes_per_second = *floor;
  // The lower bound of 0 keeps the cast to unsigned from turning a negative number into a huge
  // one.
  if (auto space = read_number("QORV_DOWNLOAD_FREE_SPACE_BYTES", 0, tebibyte))
    timing.assumed_free_space = static_cast<std::uint64_t>(*space);
  return timing;
}

}  // namespace qorv::pipeline
