#pragma once
// The engine's refresh of missing keys: at a start when the installed build's key store is lost,
// and for a depot of a build whose capsule names a key the store lacks. The download and its wait
// run on the background queue without the engine's lock; its group reports through a relay of its
// own, with every job's sink alone.
//
// Owned by the engine (pipeline_impl), whose writer lock guards every field here: each operation
// whose name begins with an underscore runs with it held by the caller. When a refresh is over (run,
// cancelled or not begun) it tells the engine through `on_ended`, which the engine routes to the
// depot road (a depot that waited for the keys is unpacked again).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/access_group_info.h"
#include "qorv_downloader/Downloader.h"

namespace qorv::pipeline {

class background_queue;
class download_sink;
class engine_state;
class keymaster;
class keys_refresh_download_group;
template <typename Sink>
class engine_relay;

class key_refresh {
 public:
  key_refresh(engine_state& shared, background_queue& jobs, std::shared_ptr<keymaster> keys,
              std::shared_ptr<qorv::downloader::Downloader> downloader, std::function<void()> on_ended);
  ~key_refresh();
  key_refresh(const key_refresh&) = delete;
  key_refresh& operator=(const key_refresh&) = delete;

  // The engine started: a refresh may run.
  void _start() { running_ = true; }
  // Cancels and forgets the refresh's group and retires its relay.
  void _stop();
  // Run by the engine's start: hands a refresh of missing keys to the background queue; the
  // download and its wait run there without the engine's lock.
  void _verify_keys_json_exists();
  // Hands a refresh of the key document of `build_id`'s group to the background queue, as the
  // start's refresh does: for a depot of it whose key the store lacks. False when the build has no
  // group or nothing could be posted; true also when a refresh is posted already.
  bool _refresh_build_keys(const std::string& build_id);
  // Whether a refresh of missing keys is posted or running.
  bool _key_refresh_pending() const { return keys_refresh_scheduled_; }

 private:
  // Posts refresh_missing_keys of `groups` for `build_id`; whether it was posted.
  bool _post_key_refresh(std::vector<access_group_def> groups, const std::string& build_id);
  // The background half of _verify_keys_json_exists (no lock held on entry).
  void refresh_missing_keys(std::vector<access_group_def> groups, std::string build_id);
  // The background half, cancelled before it ran (no lock held on entry).
  void refresh_cancelled();
  // The refresh of missing keys is over (run, cancelled or not begun).
  void _refresh_ended();

  // Set at construction, never changed.
  engine_state& shared_;     // the owner's
  background_queue& jobs_;   // the owner's
  const std::shared_ptr<keymaster> keys_;
  const std::shared_ptr<qorv::downloader::Downloader> downloader_;
  const std::function<void()> on_ended_;

  // Guarded by the engine's lock.
  bool running_ = false;
  std::shared_ptr<engine_relay<download_sink>> refresh_relay_;  // the group's, made with it, retired by _stop
  std::shared_ptr<keys_refresh_download_group> keys_refresh_group_;
  bool keys_refresh_scheduled_ = false;
};

}  // namespace qorv::pipeline
