#pragma once
// The engine's depot road: the depots' requests, their downloads (the capsule group), the cache
// and the temporaries, the check of a downloaded capsule, its unpacking, the depots that wait for
// key documents, the poll of the installed build's requested depots, and the next build's
// readiness.
//
// Owned by the engine (pipeline_impl), whose writer lock guards every field here: each operation
// whose name begins with an underscore runs with it held by the caller. It implements the depots'
// sink (depot_sink.h) through a relay that its capsule group and depot jobs report through. The
// shared state, the feature reader (the feature configuration's depot), the key refresh (a key a
// capsule names that the store lacks), the background queue and the periodic settings are handed in
// at construction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "common_protocol/updates.pb.h"
#include "engine_state.h"
#include "filesystem/path.h"
#include "pipeline/cache_manager.h"
#include "pipeline/depot_file/depot_temporaries.h"
#include "pipeline/depot_file/depot_temporary_file.h"
#include "pipeline/storage/pipeline_storage_tools.h"
#include "qorv_downloader/Downloader.h"

namespace qorv::pipeline {

class background_queue;
class feature_reader;
class key_refresh;
class keymaster;
class periodic_update_timer;
class capsule_download_group;

class depot_road {
 public:
  using State = qorv::protocol::updates::Status_State;
  using Channel = qorv::protocol::updates::Channel;
  using Depot = qorv::protocol::updates::Depot;
  using DepotInfo = qorv::protocol::updates::Depot_Info;
  using DepotList = qorv::protocol::updates::DepotList;
  using Depository = qorv::protocol::updates::Depository;
  using DepotState = qorv::protocol::updates::Depot_State;
  using DownloadContext = qorv::protocol::updates::Depot_DownloadContext;
  using Usage = qorv::protocol::updates::Depot_Usage;

  // The waits, in retry ticks (download_timing::retry_tick_ms), before a proof download that ended
  // without a verdict is made again in the same run; each attempt is held to a depot's deadline,
  // and after the last wait's attempt only the next start tries again (no busy retry against a dead
  // server).
  static constexpr std::array<std::int64_t, 3> proof_retry_ticks = {60, 300, 900};

  depot_road(engine_state& shared, feature_reader& features, key_refresh& refresh, background_queue& jobs,
             const periodic_update_timer& timer, qorv::filesystem::path base_folder,
             std::shared_ptr<const qorv::filesystem::folder_handle> data_folder, std::shared_ptr<keymaster> keys,
             std::shared_ptr<qorv::downloader::Downloader> downloader);
  ~depot_road();
  depot_road(const depot_road&) = delete;
  depot_road& operator=(const depot_road&) = delete;

  // Under the engine's writer lock (the background halves take it themselves).

  // The folder of the depots' downloads and decoded copies, opened when first needed (null while it
  // cannot be had).
  std::shared_ptr<const depot_temporaries> _temporaries();
  bool _set_depot_state(const std::string& build_id, const std::string& depot_name, DepotState from, DepotState to);
  void _announce_update_available();
  // `enabled`: whether updates are allowed; nothing is fetched otherwise.
  State _download_updates(bool enabled);
  void _propagate_current_depots_to_next();
  void _process_depository_requests(Usage usage);
  std::int32_t _set_dependent_depots_as_requested(Usage usage);
  void _process_capsule_download(Usage usage);
  // Drops the stored next build when one of its depots has an address no longer fetched from (the
  // host moved since its details came): true when it was dropped (or had to be and could not be
  // written, which is an error 707).
  bool _drop_next_build_if_stale();
  DownloadContext _prepare_download_context(const Depot& depot, Usage usage);
  // The checked capsule `file` verified, cached and unpacked; its digest is the one its MAC was
  // checked on.
  void _process_depot(DownloadContext context, const depot_temporary_file& file);
  bool _verify_depot(const DownloadContext& context, const depot_temporary_file& file);
  bool _unpack_depot(DownloadContext& context, const depot_temporary_file& file);
  void _update_depot_to_present(const DownloadContext& context);
  // The depot INVALID with the error; `file`, this attempt's own copy, goes.
  void _fail_depot(const DownloadContext& context, std::int32_t code, const std::string& message,
                   const depot_temporary_file& file = {});
  bool _has_depots_in_progress();
  bool _is_next_build_complete();
  // The depots of the next build a user needs (its required ones, those the installed build has
  // or asked for, and what they depend on); false when there is no next build or a dependency is
  // unknown.
  bool _next_build_needs(storage_tools::depot_map& wanted);
  // Run at the end of every road step: what the step's end is for a download of the next build,
  // as an event of the road's table. One with nothing left on its way ends here, ready or in an
  // error that names what is missing, never in a status that nothing will change (every check
  // refused while it stands).
  engine_state::step_end _settle_download();
  // Complete and with its access group: what may show UPDATE_READY and be installed.
  bool _is_next_build_ready();
  // The next build ready as the table answers `event` (available_complete, download_complete);
  // the cache pruned when it moves.
  void _set_update_ready(road_event event);
  void _check_update_ready();
  void _initial_check_for_updates_ready();
  DepotInfo _download_depot(const std::string& name);
  // The installed build's depots that its details (`details`, asked when its summary offers it)
  // call required, that the installed record has ABSENT with the same MAC, requested and fetched.
  void _request_required_of_installed(const Depository& details);
  // Polls the installed build's requested depots on the background queue.
  void _schedule_depot_poll(const char* cancelled_text);
  void _query_depot_requests();
  // A verified depot whose capsule names a key the store lacks while key documents are on their way
  // waits VERIFIED for them (nothing forgotten); once none is left under way it is requested again
  // (from the cache) and unpacked with what they brought.
  void _await_key_documents(const std::string& build_id, const std::string& depot_name);
  void _retry_depots_awaiting_keys();
  // Whether key documents are on their way: asked for, or a refresh of missing keys posted.
  bool _key_documents_on_their_way();
  // The keys a document brought that the store lacked (keymaster::take_recovered_keys), each tried
  // on the cached signed capsule of an installed or next depot that names it: one that does not
  // open it is forgotten with every stamp, so the next honest document brings the publisher's. An
  // installed depot whose capsule is not cached is downloaded again for the proof alone
  // (_fetch_for_proof): its record and files stay as they are.
  void _prove_recovered_keys();
  // A cancelled poll (no lock held on entry).
  void poll_cancelled();
  // The cache's entry of a MAC goes.
  void _remove_from_cache(const std::string& mac);
  // The capsule group, made on the road's relay unless there is one.
  void _make_capsule_group();
  // The engine started: the depots that wait for keys may be unpacked again.
  void _start() { running_ = true; }
  // Cancels and forgets the capsule group and retires its relay.
  void _stop();

  // The next build's feature configuration depot: requested, and once present the build filtered
  // through the feature reader and announced.
  void _process_feature_config_depot(Usage usage);
  void _on_depot_present(const std::string& name);

 private:
  // The depots' sink, retired by a stop.
  class relay;

  engine_state& shared_;              // the owner's: the status, the storage, the lock
  feature_reader& features_;          // the owner's: a new build's feature configuration
  key_refresh& refresh_;              // the owner's: a depot's missing key asked for
  background_queue& jobs_;            // the owner's: the polls and the retries
  const periodic_update_timer& timer_;  // the owner's: whether a new build downloads at once
  const qorv::filesystem::path base_folder_;
  // The configuration's opened data folder (data_folder_of): the cache, the temporaries and the
  // depots are reached through it.
  const std::shared_ptr<const qorv::filesystem::folder_handle> data_folder_;
  const std::shared_ptr<keymaster> keys_;
  const std::shared_ptr<qorv::downloader::Downloader> downloader_;
  const std::unique_ptr<cache_manager> cache_;
  const std::unordered_set<std::string> uncached_depots_;

  // Guarded by the engine's lock.
  bool running_ = false;
  std::shared_ptr<relay> relay_;  // the capsule group's, made with it and retired with it by _stop
  std::shared_ptr<capsule_download_group> capsule_group_;
  std::shared_ptr<const depot_temporaries> temporaries_;  // opened when first needed
  bool depot_poll_scheduled_ = false;
  std::set<std::pair<std::string, std::string>> depots_awaiting_keys_;  // build id, depot name
  // Key names whose build's group document was asked once for a depot that lacked them.
  std::set<std::string> keys_asked_for_;

  // A proof's download reports through a relay of its own (proof_relay), so that its failure is
  // the proof's, never the road's error, and is taken up again within the run.
  class proof_relay;
  using depot_key = std::pair<std::string, std::string>;  // build id, depot name
  struct proof_download {
    std::string key_name;
    std::shared_ptr<proof_relay> relay;  // retired when the proof ends (its group cancelled first at a stop)
    std::shared_ptr<capsule_download_group> group;
  };
  // Installed depots downloaded again to prove the key their capsule names, until their download
  // reports.
  std::map<depot_key, proof_download> proofs_under_way_;
  // Per depot, the proof downloads of this run that ended without a verdict; past the retry
  // schedule's length only the next start tries again.
  std::map<depot_key, std::size_t> proof_failures_;
  // Depots whose proof waits for its retry; nothing fetches them before it runs.
  std::set<depot_key> proof_retries_;
  std::uint64_t proof_round_ = 0;  // a stop ends every retry posted before it

  enum class proof { opened, refused, unknown };
  // Forgets `name` when `tried` refused it (a signed capsule of `depot` does not open with it).
  void _judge_proof(proof tried, const std::string& build, const std::string& depot, const std::string& name);
  // `name` was opened or refused by a signed capsule: no longer one to prove.
  void _proof_ended(const std::string& name);
  // Downloads the installed `depot`'s capsule again, for the key `name` its capsule names, unless
  // one is under way or waits for its retry; nothing is fetched without an address or a private
  // folder, when the downloader refuses it, or once this run's retries are spent.
  void _fetch_for_proof(const std::string& build, const Depot& depot, const std::string& name);
  // The proof download `from` reported ended without its capsule (`why`): it is tried again.
  void _proof_download_failed(const proof_relay& from, const std::string& why);
  // A proof of `depot` that ended without a verdict is fetched again after the retry schedule's
  // next wait (proof_retry_ticks); past its end, at the next start.
  void _retry_proof_later(const depot_key& depot, const std::string& name, const std::string& why);
  // Forgets the proof download `proof`, whose job has ended: its relay retired.
  void _end_proof_download(std::map<depot_key, proof_download>::iterator proof);
  // A download _fetch_for_proof started, taken here instead of the road's: checked by signature,
  // cached and its capsule's key judged, the depot's record left alone. False for any other.
  bool _take_proof_download(const DownloadContext& context, const depot_temporary_file& file);
  // Whether the cached capsule of `depot` of `build`, checked by MAC and signature, opens with the
  // stored key `name`; unknown without a checked copy or for a failure that is not the key's.
  proof _open_cached_capsule(const std::string& build, const Depot& depot, const std::string& name);
};

}  // namespace qorv::pipeline
