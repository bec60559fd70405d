#pragma once
// qorv::installer::installer installs a depot that the update pipeline made present: it follows
// the installer section of the depot's "manifest.json" (product, shortcuts, uninstaller, files,
// regional variants, drivers, process control, services, launchables) and records everything it
// puts on the machine in the installation record, "installation.json" in the product's data
// folder, which the uninstaller reads.
//
// Ownership and threading: the updates service creates at most one and calls it from its worker
// threads. `lock_` guards the installation record and the reboot list: installation, process stop
// and the record's readers take it (readers shared). It is never held while a started program is
// waited for: launchables run after the record is saved, under `launch_lock_` (taken before `lock_`,
// never while holding it), and every wait for a program has a time-out.
//
//   installer inst(std::make_shared<my_pipeline_source>(), installer_options{});
//   auto later = std::make_shared<deferred_run_list>();
//   bool ok = inst.install_depot(depot, {}, {}, false, later);
//   for (auto& run : *later) run(false);

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common_protocol/installer.pb.h"
#include "common_protocol/manifest.pb.h"
#include "common_protocol/updates.pb.h"
#include "installer/depository_source.h"
#include "installer/installation_records.h"
#include "installer/placeholders.h"
#include "installer/resolved_section.h"
#include "installer/tracked_installation.h"
#include "qorv_util/registry_win.h"
#include "utils/threading/util_rw_lock.h"

namespace qorv::filesystem {
class folder_handle;
}  // namespace qorv::filesystem

namespace qorv::platform {
class checked_program;
}  // namespace qorv::platform

namespace qorv::installer {

namespace detail {
class installation_journal;
class record_folder;
}

// A run that the launchable runner handed back instead of starting it (an msiexec run): invoked
// once by the list's owner, with `cancelled` false to run it (blocking until it ends or its wait
// times out) or true to drop it. Runs without any installer lock.
using deferred_run = std::function<void(bool cancelled)>;
// The caller's list of such runs, shared with the installer for one install_depot call.
using deferred_run_list = std::vector<deferred_run>;

// How long a started program (msiexec, regsvr32, a deferred run) is waited for at most.
inline constexpr std::chrono::milliseconds default_command_wait_timeout = std::chrono::minutes(30);

// The eleven application-permission choices the installer writes for the main product depot; an
// absent choice is not written.
struct app_permission_options {
  std::optional<bool> analytics;
  std::optional<bool> travio;
  std::optional<bool> sso;
  std::optional<bool> update;
  std::optional<bool> backlight;
  std::optional<bool> qorvvoice;
  std::optional<bool> dfu;
  std::optional<bool> vextor;
  std::optional<bool> device_recommendation;
  std::optional<bool> zimbro;
  std::optional<bool> orbelle;
};

// The installer's options, fixed at construction. An optional flag counts only when present and
// true.
struct installer_options {
  bool desktop_shortcuts = false;             // manifest shortcuts asking for a desktop link get one
  std::optional<bool> quiet;                  // the agent launchable is not started
  std::optional<bool> valid_install_options;  // gates writing the application permissions
  app_permission_options app_permissions;
  std::optional<bool> b2b;                    // the product's own installer process is not stopped
  // Waits (tests shorten them).
  std::chrono::milliseconds command_wait_timeout = default_command_wait_timeout;
  std::chrono::milliseconds process_poll_period = std::chrono::milliseconds(1000);
  std::chrono::milliseconds kill_grace = std::chrono::milliseconds(3000);
  // How long an installation waits for the machine-wide installation lock (qorv_util/installation_lock.h)
  // when its caller does not hold it already. Callers on router workers take the lock themselves
  // without waiting.
  std::chrono::milliseconds installation_lock_wait = std::chrono::minutes(5);
  // The product's data folder as the process opened it at its start (filesystem/data_folder.h):
  // the installation record and journal are reached through it. Empty: each installation finds
  // the folder by its path.
  std::shared_ptr<const filesystem::folder_handle> data_folder;
};

// The launchables of a depot held back for a later run: the depot and the launchables, resolved
// with the depot's map, in run order.
struct deferred_launchables {
  protocol::updates::Depot depot;
  std::vector<resolved_launchable> launchables;
};

class installer {
 public:
  explicit installer(std::shared_ptr<depository_source> pipeline, installer_options options = {});
  virtual ~installer();
  installer(const installer&) = delete;
  installer& operator=(const installer&) = delete;

  // ---- Depot installation ----------------------------------------------------------------------

  // Installs a present depot from its manifest, then runs its launchables (immediate ones with
  // `run_list` for msiexec runs to hand back, then the deferred ones). True when the manifest had
  // an installer section and the installation neither failed nor stopped at the integration check.
  // Runs under the machine-wide installation lock, waiting up to `installation_lock_wait` for it
  // (at once when the calling thread holds it); without it nothing is read, replayed or installed
  // and the result is false.
  bool install_depot(const protocol::updates::Depot& depot, placeholder_map placeholders,
                     std::vector<std::string> file_groups, bool skip_launchables,
                     std::shared_ptr<deferred_run_list> run_list);

  // Registers the installed build's version (the depository source's) again: the recorded
  // product's uninstall entry's DisplayVersion and the applications' "Version". For every end of an
  // installation of another build that failed part way, whose own registration it replaces. With a
  // registration held (below), its values are written too, first, and the hold ends. One registry
  // transaction: true when all of it was written, false when none was.
  bool register_installed_version();

  // From here until register_installed_version or drop_registration, the registry values of each
  // depot installation that name the build (its product's uninstall entry, the applications'
  // "Version") are held back rather than written, so that the build is registered in one write
  // once it is installed, and an installation that fails part way has written none of them.
  void hold_registration();
  // Forgets the values held; the hold ends.
  void drop_registration();

  // Whether an installed item asked for a reboot (nothing does yet).
  bool is_reboot_needed() const;

  // A copy of the current installation record.
  protocol::installer::Installation installation() const;
  const installer_options& options() const { return options_; }

  // ---- Installation record (static: no installer needed) ---------------------------------------

  // The record in `path`; empty when missing or empty. A file that does not parse is moved aside
  // to a new name beside it (logged), so that it is never overwritten, and an empty record results.
  // One that cannot be read, that is a link or no regular file, that is not a private file
  // (another user's, or one its group or others may write), or whose folder is not private or cannot be opened (a link on the way),
  // throws std::runtime_error and is left as it is.
  static protocol::installer::Installation load_installation(const std::string& path);
  // Writes the record's text (installation_to_text) through a temporary file; a failure is logged.
  // False (and logged) when the record was not written.
  static bool save_installation(const protocol::installer::Installation& installation, const std::string& path);

  // ---- Process stop and kill -------------------------------------------------------------------

  // Asks the recorded processes to shut down, waits up to `wait_budget_ms`, kills those left and
  // gives up `kill_grace` later. Never waits for an installation: while one of this object runs,
  // the processes are taken from the record as last saved.
  void stop_and_kill_processes(std::int64_t wait_budget_ms);
  // Runs all launchables of a present depot again for `operation_kind` (2: restart).
  void relaunch_depot_launchables(const protocol::updates::Depot& depot, int operation_kind);

  // ---- Detached runs and executable checks (static: no installer needed) -----------------------

  // Starts `command` (signature-checked unless is_system) as the console user or detached; with
  // `wait`, waits at most `wait_timeout` for it and logs its exit code. What starts is the opened
  // file that was checked (platform::checked_program), and nothing starts that a user other than
  // root, this process's or the one it runs as could change where it lies.
  static void run_command_detached(const protocol::installer::CommandLine& command, bool as_console_user,
                                   bool wait,
                                   std::chrono::milliseconds wait_timeout = default_command_wait_timeout);
  // `executable` judged by where it lies before anything opens it, for a start as the user of
  // `token` (a HANDLE; null: this process's user, which holds for any user), opened once without waiting or
  // following a link another user could plant, and its signature checked over that opened file:
  // by the running program's own certificate when `require_internal_signer`, else by any trusted
  // one (platform::checked_program). Null, logged, when refused. A service's program is held so
  // while the service manager starts it.
  static std::shared_ptr<const platform::checked_program> checked_executable(const std::string& executable,
                                                                            bool require_internal_signer,
                                                                            void* token = nullptr);
  // Whether checked_executable accepts `executable` for this process's user.
  static bool validate_executable(const std::string& executable, bool require_internal_signer);

  // Whether a command runs msiexec (directly or through cmd.exe).
  static bool _is_msiexec_command(const protocol::installer::CommandLine& command);

 protected:
  // ---- Depot installation steps (callers hold `lock_` as writer) -------------------------------

  bool _install_depot_from_manifest(const protocol::updates::Depot& depot, deferred_launchables& deferred,
                                    std::optional<deferred_launchables>& immediate, const placeholder_map& placeholders,
                                    const std::vector<std::string>& file_groups, int operation_kind,
                                    bool automatic, bool skip_launchables);
  // The ordered steps, after the section is resolved and judged whole (nothing done when it is
  // refused). `immediate` is set when the launchables to run now are due (also when
  // there are none), `deferred` holds those marked deferred; install_depot runs both after the
  // record is saved and `lock_` released.
  bool _install_depot(const protocol::updates::Depot& depot, const protocol::installer::Installer& section,
                      deferred_launchables& deferred, std::optional<deferred_launchables>& immediate,
                      const placeholder_map& placeholders, const std::vector<std::string>& file_groups,
                      int operation_kind, bool automatic, bool skip_launchables);
  // The section resolved once for the installation: the depot's map built from the caller's
  // placeholders, detection run on it and the caller's values that detection led outside dropped,
  // then every text resolved with it (resolved_section). Looks, writes nothing.
  resolved_section _resolve_section(const protocol::updates::Depot& depot, const protocol::installer::Installer& section,
                                    const placeholder_map& caller_placeholders,
                                    const std::vector<std::string>& file_groups) const;
  // The steps of _install_depot that are not the file step, in their order. The product, its
  // shortcuts and uninstaller are recorded (and saved) before anything they name is made.
  void _record_product_entries(const resolved_section& resolved);
  void _add_uninstall_commands(const protocol::updates::Depot& depot, const resolved_section& resolved);
  void _register_libraries(const resolved_section& resolved);
  void _record_drivers_and_processes(const resolved_section& resolved);
  // Throws when a service could not be installed; the record is saved first.
  void _install_services(const protocol::updates::Depot& depot, const resolved_section& resolved);
  // The main product depot's application permissions and device ownership.
  void _write_product_settings();
  // Splits the launchables into those to run now and the deferred ones, services as the console
  // user last in each.
  void _hand_out_launchables(const protocol::updates::Depot& depot, const resolved_section& resolved,
                             deferred_launchables& deferred, std::optional<deferred_launchables>& immediate);
  // The version of the depository the pipeline holds now; empty without a pipeline.
  std::string _current_version() const;
  // Opens the record's private folder for one installation (throws when it cannot be had).
  void _open_record_folder();
  void _reload_installation();
  bool _save_installation();
  // Keeps a copy of the record in memory as the record last read or saved.
  void _remember_record();
  // Records the folders and files and removes the staged copies that a killed run's journal
  // names, below the folders an installation may write to and without following a link; removes
  // the temporaries of record saves cut short; then saves the record and drops the journal.
  // `taken` is set once the journal is read whole; a journal that cannot be taken throws first and
  // stays, with the record, as it is.
  void _replay_journal(bool& taken);
  // A file a killed run may have made: recorded when absent from the record, an existing entry
  // left as it is.
  void _add_left_file(const std::string& path);
  // Stable partition: launchables for which `predicate` holds come first.
  static void _partition_launchables(std::vector<resolved_launchable>& list,
                                     const std::function<bool(const protocol::installer::Installer_Launchable&)>& predicate);

  // Placeholders, detection and files.
  // The depot's placeholder map: product paths, the allowed caller entries, the log folder and time.
  placeholder_map _build_placeholder_map(const protocol::installer::Installer& section,
                                         const placeholder_map& caller_placeholders) const;
  // Adds the tags that the detection rules find to `placeholders`.
  void _detect_applications(const google::protobuf::RepeatedPtrField<protocol::installer::Installer_Detection>& rules,
                            placeholder_map& placeholders) const;
  void _install_regional_files(const protocol::updates::Depot& depot, const protocol::installer::Installer& section);
  // Copies the selected files into place and records them; the file groups installed.
  std::set<std::string> _install_files(const resolved_section& resolved);
  void _add_installed_file(const std::string& path, bool register_library);
  void _add_installed_folder(const std::string& path);

  // Version registry and device manager.
  // True when each value that applies was written (or held).
  bool _set_version_registry(const std::string& version);
  // The applications' "Version" values naming `version`, once the application's key is there.
  std::vector<util::registry::value_change> _version_changes(const std::string& version) const;
  // Writes `changes` in one transaction, or holds them while a registration is held.
  bool _register(const std::vector<util::registry::value_change>& changes);
  bool _set_excluded_devices_path(const std::string& excluded_path, const std::string& main_app_path);

  // Shortcuts, uninstall entry, services, libraries.
  bool _write_uninstall_entry(const resolved_section& resolved, const std::string& version);
  bool _create_shortcut(const resolved_shortcut& shortcut);
  // False when the service manager could not create or reconfigure the service (then not recorded);
  // a refused executable is logged and passed over.
  bool _install_service(const resolved_launchable& service);
  // Registers `file.registration` (not empty), the file the file step put in place.
  bool _register_library(const resolved_file& file);

  // Application permissions and device ownership of the main product depot.
  void _write_app_permissions();
  void _write_device_ownership();

  // ---- Launchables (callers hold `launch_lock_`, not `lock_`) ----------------------------------

  void _run_depot_launchables(const std::vector<resolved_launchable>& launchables, const protocol::updates::Depot& depot,
                              int operation_kind, bool automatic, std::shared_ptr<deferred_run_list> run_list);
  void _run_service(const resolved_launchable& service);
  bool _run_regsrv(const std::string& dll_path);
  static bool _integration_install_lacks_plugin_path(const std::set<std::string>& installed_file_groups,
                                                     const placeholder_map& placeholders);

  // ---- Process stop and kill -------------------------------------------------------------------

  // Both act on `record`: the record in memory (under `lock_`) or a snapshot of the saved one.
  // `record` may be migrated; it is saved only when `save` is set.
  void _stop_processes(protocol::installer::Installation& record, bool save);
  void _wait_and_kill_processes(const protocol::installer::Installation& record, std::int64_t wait_budget_ms);

  mutable util::rw_lock lock_;
  std::mutex registration_lock_;
  // The values held back while a registration is held; guarded by registration_lock_.
  std::optional<std::vector<util::registry::value_change>> held_registration_;
  std::mutex launch_lock_;
  detail::tracked_installation installation_;  // guarded by lock_
  std::shared_ptr<depository_source> pipeline_;
  const installer_options options_;
  std::vector<std::string> reboot_list_;  // guarded by lock_

 private:
  void _rebuild_record_indexes();
  // _rebuild_record_indexes when the record's size is not the one indexed.
  void _index_record();
  // Whether the record holds the file `path`.
  bool _holds_file(const std::string& path);
  // A path digest's 32 bytes: the index's key.
  struct digest_key {
    std::array<std::uint8_t, 32> bytes{};
    bool operator==(const digest_key& other) const { return bytes == other.bytes; }
  };
  // The recorded files' positions by their path digests: one table of slots, each a digest's first
  // bytes beside the number of its key in a list of keys, at most half full, so that a look-up of
  // a digest not there (every new file's) reads one slot and no key, where a table of nodes would
  // read one scattered node after another.
  class digest_index {
   public:
    void clear();
    std::size_t size() const { return keys_.size(); }
    // The position of `key`, or -1.
    int find(const digest_key& key) const;
    // The position of `key`, added at `position` when not there (then true).
    std::pair<int, bool> emplace(const digest_key& key, int position);

   private:
    struct slot {
      std::uint32_t tag = 0;     // bits of the digest beyond those that chose the slot
      std::int32_t key = -1;     // number in keys_; -1: empty
    };
    struct entry {
      digest_key key;
      int position = 0;
    };
    static std::uint64_t spread(const digest_key& key);
    // The slot of `key` (empty when it is not there), and in `found` whether it holds the key.
    std::size_t probe(const digest_key& key, bool& found) const;
    void grow();
    std::vector<slot> slots_;  // a power of two of them, or none
    std::vector<entry> keys_;
  };
  // The key of the digest `text`: false for any text but the 64 lower-case hexadecimal digits of a
  // digest, which no path's digest can equal.
  static bool _digest_key_of(const std::string& text, digest_key& key);
  // The key of `path`'s digest, the last one kept for the next call: the file step asks whether the
  // record holds a file just before it records it. Only an entry added prints it as text.
  const digest_key& _path_key(const std::string& path);
  std::string digest_path_;
  bool digest_known_ = false;
  digest_key digest_key_;
  // Position of each recorded file by its path digest, and the recorded folder paths, so that
  // recording stays linear in the number of files.
  digest_index file_index_;
  std::unordered_set<std::string> folder_index_;
  int indexed_files_ = 0;
  int indexed_folders_ = 0;
  std::unique_ptr<detail::record_folder> record_folder_;   // guarded by lock_; open during an installation
  std::unique_ptr<detail::installation_journal> journal_;  // guarded by lock_
  // Calls of install_depot of this object that may hold `lock_` for a whole installation; counted
  // before the machine-wide lock is tried, so a stop that misses that lock sees them.
  std::atomic<int> installing_{0};
  // The process control of the record as this object last read or saved it (nothing else of it):
  // what a stop that does not wait for this object's installation acts on when the record on disk
  // is gone or refused.
  mutable std::mutex last_record_lock_;
  protocol::installer::Installation last_record_;  // guarded by last_record_lock_
};

// quoted_command_line (shell_entries.h) of the command's executable and arguments.
std::string command_line_to_string(const protocol::installer::CommandLine& command);
// Each byte through tolower.
std::string to_lower_copy(const std::string& text);

// The callable that the launchable runner appends to a caller's deferred run list.
class deferred_launchable_run {
 public:
  deferred_launchable_run(protocol::installer::CommandLine command, bool as_console_user,
                          std::chrono::milliseconds wait_timeout);
  void operator()(bool cancelled) const;

 private:
  protocol::installer::CommandLine command_;
  bool as_console_user_;
  std::chrono::milliseconds wait_timeout_;
};

}  // namespace qorv::installer
