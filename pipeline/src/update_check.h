#pragma once
// The engine's update check: the summary, the details and the key documents of one check (its
// groups, the build the summary offered, its deadline), the builds' channels and older builds, and
// the stored channel.
//
// Owned by the engine (pipeline_impl), whose writer lock guards every field here: each operation
// whose name begins with an underscore runs with it held by the caller. It implements the check's
// sink (check_sink.h) through a relay of each check, which its check and details groups report
// through. What it takes a new build to has the depot road start it (depot_road), and a new
// build's undisclosed depots the feature reader; both, the shared state and the background queue
// are handed in at construction.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common_protocol/updates.pb.h"
#include "concurrent/delayed_job_timer.h"
#include "filesystem/path.h"
#include "pipeline/access_group_info.h"
#include "pipeline/check/check_sink.h"
#include "qorv_downloader/Downloader.h"

namespace qorv::pipeline {

class background_queue;
class depot_road;
class engine_state;
class feature_reader;
class keymaster;
class check_download_group;
class details_download_group;

class update_check {
 public:
  using State = qorv::protocol::updates::Status_State;
  using Channel = qorv::protocol::updates::Channel;
  using DepotState = qorv::protocol::updates::Depot_State;

  update_check(engine_state& shared, depot_road& depots, feature_reader& features, background_queue& jobs,
               std::shared_ptr<const qorv::filesystem::folder_handle> data_folder,
               std::shared_ptr<keymaster> keys, std::shared_ptr<qorv::downloader::Downloader> downloader,
               std::string machine_identifier);
  ~update_check();
  update_check(const update_check&) = delete;
  update_check& operator=(const update_check&) = delete;

  // `enabled`: whether updates are allowed; a check that may not run says NO_UPDATES.
  State _check_for_updates(bool enabled);
  // Cancels what an earlier check still runs, retires its relay and gives the new check its own
  // relay and groups.
  void _begin();
  // Cancels and forgets every group of the check and the key refresh, retires their relays, and
  // forgets the offered build.
  void _stop();
  // Ends the check `serial` when it still runs at its deadline.
  void _end_check_at_deadline(std::uint64_t serial);
  void _on_update_check_result(const update_check_result& result);
  // Judges details against the running check and commits what they set (take_details); false,
  // with the error set and nothing changed, when they are refused.
  bool _take_details(details_result& details);
  void _on_update_details_result(const details_result& result);
  // The stored channel with the keymaster's access groups (under the reader lock).
  Channel _channel_configuration() const;
  bool _set_channel(const Channel& channel);
  void _notify_protection_keys_used();

 private:
  // The check's sink, judged against the check that made it.
  class relay;

  bool _has_new_build_to_download(const details_result& result);
  // An offered build older than the installed one, on the channel the installed one came from.
  // `channel_unknown`: the stored channel could not be read, so `channel` is the default one.
  bool _is_rollback(const std::string& offered, const std::string& channel, bool channel_unknown);
  void _refuse_rollback(const std::string& offered, const std::string& channel);
  // Answers 700 and true when the groups file cannot be read while a build is installed or
  // prepared: that build's group is in it, and a check that went on could store a next build
  // without its group (or drop the prepared one's) for good.
  bool _refuse_while_groups_unreadable();
  // Whether the installed build's group, its key store or a key its depots' capsules named is
  // missing: its details are then asked again (when the summary offers it) to learn its group.
  bool _installed_build_lacks_group_or_key(const std::string& current);
  // Sets the running check's deadline and watches it.
  void _await_documents();
  // Ends the check `serial` at its deadline, unless it ended before (the watch's timer).
  void _watch_check(std::uint64_t serial);
  void _record_build_channel(const std::string& build_id, const std::string& channel);

  // Set at construction, never changed.
  engine_state& shared_;      // the owner's: the status, the storage, the lock
  depot_road& depots_;        // the owner's: the next build's depots, asked and judged
  feature_reader& features_;  // the owner's: a new build's undisclosed depots
  background_queue& jobs_;    // the owner's: the check's deadline
  const std::shared_ptr<const qorv::filesystem::folder_handle> data_folder_;
  const std::shared_ptr<keymaster> keys_;
  const std::shared_ptr<qorv::downloader::Downloader> downloader_;
  const std::string machine_identifier_;

  // Guarded by the engine's lock.
  std::shared_ptr<relay> check_relay_;  // the running check's, retired by the next check and by _stop
  std::shared_ptr<check_download_group> check_group_;
  std::shared_ptr<details_download_group> details_group_;
  // The build the current check's summary offered; details that describe another one are refused.
  std::string offered_build_id_;
  // Each check's number, and the running check's deadline: a watch ends only the check it was set
  // for.
  std::uint64_t check_serial_ = 0;
  std::chrono::steady_clock::time_point check_deadline_;
  // Fires at the running check's deadline; stopped by _stop, rearmed by the next check.
  qorv::concurrent::Timer check_watch_;
};

}  // namespace qorv::pipeline
