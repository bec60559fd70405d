// The keymaster: the access groups a build needs, their key documents and the key store.
#include "pipeline/keymaster/keymaster.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "pipeline/capsule/iceberg_unpacker.h"
#include "pipeline/download/download_group.h"
#include "pipeline/download/pipeline_urls.h"
#include "pipeline/keymaster/keymaster_jobs.h"
#include "pipeline/storage_error.h"
#include "storage/state_file.h"
#include "utils/log.h"

namespace qorv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;
using Usage = qorv::protocol::updates::Depot_Usage;

namespace {

// A group listed twice is fetched once: each document costs a download and a parse.
std::vector<access_group_def> once_each(const std::vector<access_group_def>& defs) {
  std::vector<access_group_def> unique;
  std::set<std::string> seen;
  for (const auto& def : defs)
    if (seen.insert(def.uuid).second)
      unique.push_back(def);
  return unique;
}

bool holds_key(pipeline_storage& storage, const std::string& name) {
  try {
    storage.get_key(name);
    return true;
  } catch (const key_not_found&) {
    return false;
  }
}

bool holds_every_key(pipeline_storage& storage, const qorv::protocol::updates::AccessGroup& content) {
  for (const auto& key : content.keys())
    if (!holds_key(storage, key.name())) return false;
  return true;
}

// The key a file of an unpacked depot names in its container header, empty for a file that is no
// keyed container or cannot be read: the unpacker's reading of the header, stopped there.
std::string key_named_by(const qorv::filesystem::path& file) {
  try {
    return iceberg_unpacker(file, nullptr).named_key();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::shared_ptr<keymaster> keymaster::create(std::shared_ptr<pipeline_storage> storage) {
  return std::make_shared<keymaster>(std::move(storage));
}

keymaster::keymaster(std::shared_ptr<pipeline_storage> storage) : storage_(std::move(storage)) {
  if (!storage_)
    throw std::invalid_argument("Null storage");
}

std::vector<std::string> keymaster::get_access_groups() {
  ReaderLockGuard guard(lock_);
  std::vector<std::string> uuids;
  for (const auto& [uuid, stamp] : storage_->get_additional_groups()) uuids.push_back(uuid);
  return uuids;
}

void keymaster::add_access_group(const std::string& uuid) {
  WriterLockGuard guard(lock_);
  storage_->add_additional_group(uuid);
}

void keymaster::set_additional_groups_uuids(const std::vector<std::string>& uuids) {
  WriterLockGuard guard(lock_);
  const auto current = storage_->get_additional_groups();
  const std::set<std::string> wanted(uuids.begin(), uuids.end());
  bool removed = false;
  for (const auto& [uuid, stamp] : current) {
    if (!wanted.count(uuid)) {
      QORV_LOG_INFO("Access group %s was removed from the additional groups, all keys will be cleared\n",
                    uuid.c_str());
      removed = true;
      break;
    }
  }
  std::map<std::string, uint64_t> groups;
  for (const auto& uuid : wanted) {
    const auto it = current.find(uuid);
    groups[uuid] = (it == current.end() || removed) ? 0 : it->second;
  }
  storage_->set_additional_groups(groups);
  if (removed)
    _forget_keys();
}

void keymaster::forget_unneeded_keys() {
  WriterLockGuard guard(lock_);
  // An installed build whose record cannot be read names no file here, yet its keys are needed:
  // nothing goes (the refused document stays refused) until the record is readable or replaced.
  if (storage_->installed_record_unreadable()) {
    QORV_LOG_ERROR("The installed build's record cannot be read: no key is forgotten\n");
    return;
  }
  if (!_forget_stamps()) {
    QORV_LOG_ERROR("The access groups' stamps cannot be forgotten: no key is forgotten\n");
    return;
  }
  storage_->retain_keys(_names_the_builds_need());
}

bool keymaster::_forget_stamps() {
  // A key goes only once its group is due again: stamps left as they were (a groups file that
  // cannot be read keeps them and gives them back once it reads) would call every group up to
  // date, and a key that went would never be fetched again.
  if (storage_->groups_unreadable()) return false;
  const bool additional = _forget_additional_stamps();
  return _forget_build_stamps() && additional;
}

std::set<std::string> keymaster::_names_the_builds_need() {
  std::set<std::string> names;
  for (auto usage : {Usage::Depot_Usage_CURRENT, Usage::Depot_Usage_NEXT}) {
    const auto build_id = storage_->get_build_id(usage);
    if (build_id.empty())
      continue;
    for (const auto& depot : storage_->get_depots(build_id)) {
      // The capsule's key: the depot is unpacked from it again whenever its files are lost.
      if (auto name = storage_->get_capsule_key(build_id, depot.name()); !name.empty())
        names.insert(std::move(name));
      if (depot.local_folder().empty())
        continue;
      const qorv::filesystem::path folder(depot.local_folder());
      for (const auto& file : depot.files())
        if (auto name = key_named_by(folder / qorv::filesystem::path(file)); !name.empty())
          names.insert(std::move(name));
    }
  }
  return names;
}

void keymaster::forget_key(const std::string& name) {
  WriterLockGuard guard(lock_);
  // Kept while the stamps cannot be forgotten: the depot stays refused, and the next download of
  // it fails the same way and forgets the key once the groups file is readable again.
  if (!_forget_stamps()) {
    QORV_LOG_ERROR("The access groups' stamps cannot be forgotten: key '%s' is kept\n", name.c_str());
    return;
  }
  storage_->remove_key(name);
}

bool keymaster::_forget_additional_stamps() {
  std::map<std::string, uint64_t> groups;
  for (const auto& [uuid, stamp] : storage_->get_additional_groups()) groups[uuid] = 0;
  return storage_->set_additional_groups(groups);
}

bool keymaster::_forget_build_stamps() {
  bool forgotten = true;
  for (auto usage : {Usage::Depot_Usage_CURRENT, Usage::Depot_Usage_NEXT}) {
    const auto build_id = storage_->get_build_id(usage);
    if (build_id.empty())
      continue;
    const auto uuid = storage_->get_build_group(build_id);
    if (!uuid.empty() && !storage_->set_application_group({uuid, 0}))
      forgotten = false;
  }
  return forgotten;
}

void keymaster::_forget_keys() {
  _forget_build_stamps();
  storage_->clear_keys();
}

bool keymaster::set_build_access_group(const std::string& build_id, const std::string& uuid) {
  if (build_id.empty() || uuid.empty())
    return true;
  WriterLockGuard guard(lock_);
  // The group's record before the build names it: a stop between the two leaves a record no build
  // names (dropped below next time), never a build whose group has no record to watch.
  if (storage_->get_application_group(uuid).uuid.empty() && !storage_->set_application_group({uuid, 0}))
    return false;
  if (!storage_->set_build_group(build_id, uuid))
    return false;
  // Every offered build's details leave a build group and an application group: only those of the
  // installed build, the next one and this one are kept, so that forged details pile none up.
  storage_->retain_build_groups({storage_->get_build_id(Usage::Depot_Usage_CURRENT),
                                 storage_->get_build_id(Usage::Depot_Usage_NEXT), build_id});
  return true;
}

std::vector<access_group_def> keymaster::_get_build_access_groups(const std::string& build_id) {
  std::vector<access_group_def> defs;
  for (const auto& build : {build_id, storage_->get_build_id(Usage::Depot_Usage_NEXT)}) {
    if (build.empty())
      continue;
    const auto application = storage_->get_build_application_group(build);
    if (!application.uuid.empty())
      defs.push_back({application.uuid, build});
  }
  for (const auto& [uuid, stamp] : storage_->get_additional_groups()) defs.push_back({uuid, ""});
  return once_each(defs);
}

void keymaster::check_last_modified(const std::string& build_id, const std::shared_ptr<download_group>& group,
                                    const std::weak_ptr<download_sink>& context, callback on_changed) {
  WriterLockGuard guard(lock_);
  const auto defs = _get_build_access_groups(build_id);
  if (defs.empty())
    return;
  auto checker = std::make_shared<keymaster_checker>(weak_from_this(), context, std::move(on_changed));
  checkers_.insert(checker);
  checker->start_last_modified_jobs(defs, group);
}

void keymaster::download_keys(const std::vector<access_group_def>& defs, const std::shared_ptr<download_group>& group,
                              const std::weak_ptr<download_sink>& context, callback on_accepted) {
  if (defs.empty())
    return;
  WriterLockGuard guard(lock_);
  auto checker = std::make_shared<keymaster_checker>(weak_from_this(), context, std::move(on_accepted));
  checkers_.insert(checker);
  checker->start_content_jobs(once_each(defs), group);
}

std::size_t keymaster::checker_count() {
  ReaderLockGuard guard(lock_);
  return checkers_.size();
}

void keymaster::remove_checker(const std::shared_ptr<keymaster_checker>& checker) {
  WriterLockGuard guard(lock_);
  checkers_.erase(checker);
}

bool keymaster::key_documents_under_way() {
  ReaderLockGuard guard(lock_);
  return std::any_of(checkers_.begin(), checkers_.end(),
                     [](const std::shared_ptr<keymaster_checker>& checker) { return checker->content_under_way(); });
}

std::set<std::string> keymaster::take_recovered_keys() {
  WriterLockGuard guard(lock_);
  return std::exchange(recovered_, {});
}

void keymaster::note_recovered_keys(const std::set<std::string>& names) {
  WriterLockGuard guard(lock_);
  recovered_.insert(names.begin(), names.end());
}

void keymaster::set_key_documents_done_listener(std::function<void()> listener) {
  WriterLockGuard guard(lock_);
  key_documents_done_ = std::move(listener);
}

void keymaster::content_job_reported() {
  std::function<void()> listener;
  {
    ReaderLockGuard guard(lock_);
    listener = key_documents_done_;
  }
  if (listener && !key_documents_under_way()) listener();
}

keymaster_checker::keymaster_checker(std::weak_ptr<keymaster> owner, std::weak_ptr<download_sink> context,
                                     keymaster::callback on_changed)
    : owner_(std::move(owner)), context_(std::move(context)), on_changed_(std::move(on_changed)) {}

namespace {

std::uint64_t clock_seconds() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(now.count(), 0));
}

// A stamp as it is stored: never ahead of our clock. Key documents carry no signature, and a
// stored stamp ahead would make the honest documents of the time until then look old.
std::uint64_t stored_stamp(std::uint64_t stamp) { return std::min(stamp, clock_seconds()); }

// The other record of the same group (a build's group is often an additional group too) takes the
// stamp of the keys just stored, or the next check would find them new and fetch them again.
void copy_stamp_to_other(pipeline_storage& storage, const access_group_info& record, bool was_application_group) {
  if (was_application_group) {
    std::optional<access_group_info> additional;
    try {
      additional = storage.get_additional_group(record.uuid);
    } catch (const group_not_found&) {
    }
    if (additional && additional->uuid == record.uuid && additional->last_modified != record.last_modified)
      storage.set_additional_group_last_modified(record.uuid, record.last_modified);
  } else {
    const auto application = storage.get_application_group(record.uuid);
    if (application.uuid == record.uuid && application.last_modified != record.last_modified)
      storage.set_application_group_last_modified(record.uuid, record.last_modified);
  }
}

template <typename Job>
void start_jobs_of(keymaster_checker& checker, const std::vector<access_group_def>& defs,
                   const std::shared_ptr<download_group>& group, const std::shared_ptr<keymaster>& owner,
                   const std::shared_ptr<download_sink>& context,
                   std::map<std::string, std::uint64_t>& counts, bool content) {
  const auto channel = owner->storage()->get_channel_configuration();
  auto self = checker.shared_from_this();
  for (const auto& def : defs) {
    const auto url = content ? make_access_content_url(channel, def.uuid) : make_access_iat_url(channel, def.uuid);
    auto job = std::make_shared<Job>(context, url, self, def.uuid, def.build_id);
    group->add_memory_job(job);
    counts[def.uuid] += 1;
  }
}

}  // namespace

void keymaster_checker::start_last_modified_jobs(const std::vector<access_group_def>& defs,
                                                 const std::shared_ptr<download_group>& group) {
  WriterLockGuard guard(lock_);
  auto owner = owner_.lock();
  auto context = context_.lock();
  if (!owner || !context || !group)
    return;
  start_jobs_of<keymaster_last_modified_job>(*this, defs, group, owner, context, last_modified_jobs_, false);
}

void keymaster_checker::start_content_jobs(const std::vector<access_group_def>& defs,
                                           const std::shared_ptr<download_group>& group) {
  WriterLockGuard guard(lock_);
  auto owner = owner_.lock();
  auto context = context_.lock();
  if (!owner || !context || !group)
    return;
  start_jobs_of<keymaster_content_job>(*this, defs, group, owner, context, content_jobs_, true);
}

void keymaster_checker::on_last_modified(const std::string& uuid, std::uint64_t stamp, const std::string& build_id) {
  std::optional<access_group_def> changed;
  {
    WriterLockGuard guard(lock_);
    auto owner = owner_.lock();
    if (!owner)
      return;
    auto storage = owner->storage();
    access_group_info record;
    if (!build_id.empty()) {
      record = storage->get_build_application_group(build_id);
    } else {
      try {
        record = storage->get_additional_group(uuid);
      } catch (const group_not_found& e) {
        QORV_LOG_ERROR("%s\n", e.what());
        return;
      }
    }
    // Any other stamp than the stored one announces other keys: a lower one too, since what an
    // unsigned document once said must not outrank the next honest answer.
    if (record.uuid == uuid && record.last_modified != stored_stamp(stamp))
      changed = access_group_def{record.uuid, build_id};
  }
  // The callback takes its group's mutex, which the group holds while it makes checkers: never
  // with our lock held.
  if (changed && on_changed_)
    on_changed_(*changed);
}

void keymaster_checker::on_content(const AccessGroup& content, const std::string& uuid, const std::string& build_id) {
  // Judged before our lock: a refusal sets the pipeline's error, and the pipeline holds its lock
  // while it starts our jobs.
  if (!_validate_keys(content) || !_validate_stamps(content))
    return;
  access_group_def accepted;
  std::set<std::string> recovered;
  keys_stored stored_as = keys_stored::yes;
  // The keys, their digests and the stamps: one that could not be written fails the document.
  std::string not_written;
  {
    state_file::failure_scope failures;
    WriterLockGuard guard(lock_);
    auto owner = owner_.lock();
    if (!owner)
      return;
    auto storage = owner->storage();
    auto record = build_id.empty() ? storage->get_additional_group(content.access_group())
                                   : storage->get_build_application_group(build_id);
    // Keys go only to the group they were fetched for, also when the key store is empty.
    if (record.uuid.empty() || record.uuid != content.access_group() || content.access_group() != uuid)
      return;
    const std::uint64_t stamp = stored_stamp(content.last_modified());
    // The stamp already stored and every key held: nothing to take. A key the store lacks is
    // taken whatever the stamp: an earlier document of the same stamp (forged, or cut short by a
    // lost store) may have left it out.
    if (!storage->are_keys_json_missing() && stamp == record.last_modified && holds_every_key(*storage, content))
      return;
    AccessGroup stored = content;
    stored.set_last_modified(stamp);
    for (auto& key : *stored.mutable_keys()) key.set_last_modified(stored_stamp(key.last_modified()));
    record.last_modified = stamp;
    std::set<std::string> lacked;
    for (const auto& key : content.keys())
      if (!holds_key(*storage, key.name())) lacked.insert(key.name());
    stored_as = storage->merge_keys(stored);
    if (stored_as == keys_stored::yes) {
      for (const auto& name : lacked)
        if (holds_key(*storage, name)) recovered.insert(name);
      // On disk too, as a state write of the document: the report that proves them may be dropped
      // by a stop before it runs, and the next start takes them up.
      if (!recovered.empty()) storage->add_unproven_keys(recovered);
      if (!build_id.empty())
        storage->set_application_group(record);
      else
        storage->update_additional_group(record);
      copy_stamp_to_other(*storage, record, !build_id.empty());
      accepted = {record.uuid, build_id};
    }
    not_written = failures.first();
  }
  // A document past the store's bounds is refused, never stored over what the store holds: the
  // keys that no build needs go with every stamp, and every group's document is fetched again. One
  // that could not be written leaves the stamp as it was, so that it is fetched again too. Both
  // without our lock (the keymaster's comes before it).
  if (stored_as != keys_stored::yes) {
    if (stored_as == keys_stored::past_bound) {
      _refuse("The keys of group " + content.access_group() + " would take the key store past " +
              std::to_string(key_store_max_keys) + " keys or " + std::to_string(key_store_max_bytes) + " bytes");
      if (auto owner = owner_.lock())
        owner->forget_unneeded_keys();
    } else {
      _fail_write("The keys of group " + content.access_group() + " could not be stored", not_written);
    }
    return;
  }
  // Keys the store lacked are kept only once a signed capsule opens with them (the depot road).
  if (!recovered.empty())
    if (auto owner = owner_.lock()) owner->note_recovered_keys(recovered);
  // The keys are stored, but their digests' copy or the group's stamp is not: the check fails
  // (its caller sees why); a stamp left behind fetches the group's keys again at the next check.
  if (!not_written.empty()) {
    _fail_write("The keys of group " + content.access_group() + " were stored, but not all of their state",
                not_written);
    return;
  }
  // Keys and stamp are stored; the group hears of them without our lock held (see above).
  if (on_changed_)
    on_changed_(accepted);
}

bool keymaster_checker::_validate_keys(const AccessGroup& content) {
  if (content.keys_size() == 0) {
    _refuse("Empty keys for group " + content.access_group());
    return false;
  }
  if (content.keys_size() > key_document_max_keys) {
    _refuse("Too many keys for group " + content.access_group());
    return false;
  }
  for (const auto& key : content.keys()) {
    if (key.name().size() + key.key().size() > key_max_bytes) {
      _refuse("A key of group " + content.access_group() + " is too long");
      return false;
    }
    if (!is_key_name(key.name())) {
      _refuse("A key of group " + content.access_group() + " has a name that is not an identifier");
      return false;
    }
  }
  return true;
}

void keymaster_checker::_refuse(const std::string& message) {
  QORV_LOG_ERROR("%s\n", message.c_str());
  if (auto context = context_.lock()) {
    context->set_error(702, message);
    if (auto handler = context->get_reporting_handler())
      handler->report_error("pipeline", "keymaster_checker: " + message);
  }
}

void keymaster_checker::_fail_write(const std::string& what, const std::string& failure) {
  // Not the document's fault: the error of a state file that could not be written, as the engine
  // reports it, naming the file.
  const std::string message = failure.empty() ? what : what + " (" + failure + ")";
  QORV_LOG_ERROR("%s\n", message.c_str());
  if (auto context = context_.lock()) {
    context->set_error(state_not_written_error, message);
    if (auto handler = context->get_reporting_handler())
      handler->report_error("pipeline", "keymaster_checker: " + message);
  }
}

bool keymaster_checker::_validate_stamps(const AccessGroup& content) {
  // A stamp far ahead would make every later document look old, and its group's keys frozen.
  const std::uint64_t latest = clock_seconds() + key_stamp_skew_seconds;
  bool far = content.last_modified() > latest;
  for (const auto& key : content.keys()) far = far || key.last_modified() > latest;
  if (!far)
    return true;
  _refuse("Keys for group " + content.access_group() + " are stamped in the future");
  return false;
}

void keymaster_checker::job_done(std::map<std::string, std::uint64_t>& jobs, const std::string& uuid) {
  bool finished = false;
  {
    WriterLockGuard guard(lock_);
    auto& count = jobs[uuid];
    if (count > 0)
      --count;
    std::uint64_t sum = 0;
    for (const auto& [name, n] : jobs) sum += n;
    finished = sum == 0;
  }
  // Leaving takes the keymaster's lock, which comes before ours: only with ours released.
  if (finished)
    if (auto owner = owner_.lock())
      owner->remove_checker(shared_from_this());
}

void keymaster_checker::on_content_job_done(const std::string& uuid) {
  job_done(content_jobs_, uuid);
  if (auto owner = owner_.lock()) owner->content_job_reported();
}

bool keymaster_checker::content_under_way() {
  ReaderLockGuard guard(lock_);
  return std::any_of(content_jobs_.begin(), content_jobs_.end(),
                     [](const std::pair<const std::string, std::uint64_t>& job) { return job.second > 0; });
}

void keymaster_checker::on_last_modified_job_done(const std::string& uuid) { job_done(last_modified_jobs_, uuid); }

std::shared_ptr<ireporting_handler> keymaster_checker::get_reporting_handler() {
  // Through the context the jobs were made for: what a cancelled check's jobs report stays there.
  auto context = context_.lock();
  return context ? context->get_reporting_handler() : nullptr;
}

}  // namespace qorv::pipeline
