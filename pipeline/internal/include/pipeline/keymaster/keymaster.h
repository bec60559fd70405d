#pragma once
// The keymaster: which access groups matter for a build, their time stamps and key documents, and
// the key store kept in step with what the update servers publish.
//
// One keymaster per pipeline. A keymaster_checker runs one batch of time-stamp or content jobs for
// a requesting download group, accepts or rejects what they bring, tells the group about every
// changed group through its callback and leaves the keymaster when its last job has reported.
// Lock order: the keymaster's lock, then a checker's, then the storage's; a checker leaves the
// keymaster and calls its callback only after releasing its own lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common_protocol/updates.pb.h"
#include "pipeline/access_group_info.h"
#include "pipeline/keymaster/keymaster_jobs.h"
#include "pipeline/pipeline_storage.h"
#include "pipeline/reporting_handler.h"
#include "utils/threading/rw_lock.h"

namespace qorv::pipeline {

class download_group;
class keymaster_checker;
class download_sink;

// Key documents and stamps are seconds since 1970; one stamped later than this past the clock is
// refused (key documents carry no signature). Stamps are stored no later than the clock, and a
// group's keys are fetched and taken again whenever its stamp differs from the stored one, so that
// a forged stamp never outranks the next honest document.
inline constexpr std::uint64_t key_stamp_skew_seconds = 86400;

class keymaster : public std::enable_shared_from_this<keymaster> {
 public:
  using callback = std::function<void(const access_group_def&)>;

  // std::invalid_argument "Null storage" without a storage.
  static std::shared_ptr<keymaster> create(std::shared_ptr<pipeline_storage> storage);
  explicit keymaster(std::shared_ptr<pipeline_storage> storage);
  ~keymaster() = default;

  // The additional groups' uuids, ascending.
  std::vector<std::string> get_access_groups();
  void add_access_group(const std::string& uuid);
  // Replaces the additional groups; when one of the current ones is left out, every stamp goes
  // back to 0 and the keys are cleared, so that everything is fetched again.
  void set_additional_groups_uuids(const std::vector<std::string>& uuids);
  // The build's application group, with a record of the group (stamp 0) when there is none; only
  // the groups of the installed, the next and this build are kept. True when nothing was to be set
  // or all of it was written.
  bool set_build_access_group(const std::string& build_id, const std::string& uuid);
  // Forgets every key that no file of the installed or the next build names, and every stamp, so
  // that every group's keys are fetched again: for a store a document would take past
  // key_store_max_keys (that document is refused). The keys the builds' files need stay; nothing
  // goes while the installed record cannot be read or a stamp cannot be forgotten.
  void forget_unneeded_keys();
  // Forgets the key of that name and every stamp, so that every group's keys are fetched again: for
  // a key that did not open a signed capsule (a forged document may have named it before the
  // honest one). The other keys stay, those of the installed build among them. Nothing goes while a
  // stamp cannot be forgotten (the groups file cannot be read or written).
  void forget_key(const std::string& name);
  // Adds one time-stamp job per access group of the build to `group` (none when it has none).
  void check_last_modified(const std::string& build_id, const std::shared_ptr<download_group>& group,
                           const std::weak_ptr<download_sink>& context, callback on_changed);
  // Adds one content job per listed group to `group`.
  void download_keys(const std::vector<access_group_def>& defs, const std::shared_ptr<download_group>& group,
                     const std::weak_ptr<download_sink>& context, callback on_accepted);

  std::size_t checker_count();
  // Whether a key document is on its way: a content job of some checker has not reported yet.
  bool key_documents_under_way();
  // `listener` runs whenever a key document has reported (taken or not) and none is left under
  // way; on the reporting thread, with no lock of the keymaster or of a checker held.
  void set_key_documents_done_listener(std::function<void()> listener);
  // Called by a checker after one of its content jobs reported, with no lock of the checker held.
  void content_job_reported();
  std::shared_ptr<pipeline_storage> storage() const { return storage_; }
  // The names of keys a document brought that the store did not hold (a lost store, a key
  // forgotten): none is proven until a signed capsule that names it opens with it. Each name is
  // handed out once; the depot road proves it and forgets a key that does not open its capsule.
  std::set<std::string> take_recovered_keys();
  // Called by a checker, with no lock of the checker held, for the names it took that the store
  // did not hold before.
  void note_recovered_keys(const std::set<std::string>& names);
  // Called by a checker whose jobs have all reported, with no lock of the checker held.
  void remove_checker(const std::shared_ptr<keymaster_checker>& checker);

 private:
  // The groups of the build and of the next build, then the additional ones, each once.
  std::vector<access_group_def> _get_build_access_groups(const std::string& build_id);
  // The key names that the files of the installed and the next build's unpacked depots name, and
  // the keys their depots' capsules named when they were unpacked.
  std::set<std::string> _names_the_builds_need();
  // Clears the keys and the builds' stamps; the additional groups' stamps are the caller's.
  void _forget_keys();
  // Every stamp to 0; false, with what could not be written left as it was, while the groups file
  // cannot be read or a write of it fails.
  bool _forget_stamps();
  // Sets the stamps of the installed and next builds' groups to 0; false when one was not written.
  bool _forget_build_stamps();
  // Sets every additional group's stamp to 0; false when they were not written.
  bool _forget_additional_stamps();

  // Also held across each read-modify-write of the groups and keys in the storage, so that two
  // of them never interleave.
  utils::threading::RWLock lock_;
  const std::shared_ptr<pipeline_storage> storage_;
  std::unordered_set<std::shared_ptr<keymaster_checker>> checkers_;  // guarded by lock_
  std::function<void()> key_documents_done_;  // guarded by lock_
  std::set<std::string> recovered_;  // guarded by lock_
};

class keymaster_checker : public std::enable_shared_from_this<keymaster_checker>, public key_job_sink {
 public:
  keymaster_checker(std::weak_ptr<keymaster> owner, std::weak_ptr<download_sink> context,
                    keymaster::callback on_changed);
  ~keymaster_checker() = default;

  void start_last_modified_jobs(const std::vector<access_group_def>& defs, const std::shared_ptr<download_group>& group);
  void start_content_jobs(const std::vector<access_group_def>& defs, const std::shared_ptr<download_group>& group);
  // A content document fetched for `uuid`: accepted only for that group, when it has keys and its
  // stamp (as stored) differs from the stored one (or the key store is empty). Storage errors pass
  // to the caller.
  void on_content(const AccessGroup& content, const std::string& uuid, const std::string& build_id) override;
  void on_content_job_done(const std::string& uuid) override;
  bool content_under_way();
  void on_last_modified(const std::string& uuid, std::uint64_t stamp, const std::string& build_id) override;
  void on_last_modified_job_done(const std::string& uuid) override;
  // The handler of the context the jobs were made for, as it gives it (none once it is gone).
  std::shared_ptr<ireporting_handler> get_reporting_handler() override;

 private:
  // False (and refused) without keys, with more than key_document_max_keys or with a key longer
  // than key_max_bytes.
  bool _validate_keys(const AccessGroup& content);
  // False (and refused) when the group's or a key's stamp lies beyond the allowed clock skew.
  bool _validate_stamps(const AccessGroup& content);
  // Error 702 with `message`, and its report. Takes the pipeline's lock: never called with ours held.
  void _refuse(const std::string& message);
  // A state file of the document (`failure`, as logged) could not be written: the check's error.
  void _fail_write(const std::string& what, const std::string& failure);
  // After a job's report: leaves the keymaster when no job of the map is left.
  void job_done(std::map<std::string, std::uint64_t>& jobs, const std::string& uuid);

  // Also held while a fetched document is judged against the storage and written to it.
  utils::threading::RWLock lock_;
  const std::weak_ptr<keymaster> owner_;
  const std::weak_ptr<download_sink> context_;
  const keymaster::callback on_changed_;  // called with lock_ released
  std::map<std::string, std::uint64_t> content_jobs_;  // guarded by lock_
  std::map<std::string, std::uint64_t> last_modified_jobs_;  // guarded by lock_
};

}  // namespace qorv::pipeline
