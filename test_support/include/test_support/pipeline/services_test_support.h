/*
 * Swaps the process's default logger for one that writes into a ring buffer, and stands in for the
 * pipeline storage with a few records held in memory. A test seeds the storage through
 * set_version, set_stored_check and add_key, runs the code under test, then looks at saves,
 * stored_check and the captured lines. The storage's records share one mutex, so they may be read
 * while other threads write. The log capture has to exist before the code logs, as earlier lines
 * are not in its buffer.
 */
#pragma once
// Helpers of the updates-service building-block tests: the log lines written during a test and a
// storage that keeps only what these blocks use (depository info and the periodic check).

#include <atomic>
#include <memory>
#include <set>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "pipeline/pipeline_storage.h"
#include "pipeline/storage_error.h"

namespace qorv::pipeline_test {

// Lines written to the default logger while the object lives, as "[level] text".
class LogLines {
 public:
  // The buffer keeps the newest 4096 lines: after 5000, the first 904 are gone and count no longer
  // sees them.
  LogLines() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("pipeline_test", sink_);
    // A new spdlog logger starts at info; without this, debug and trace lines would be dropped
    // before they reach the sink.
    logger->set_level(spdlog::level::trace);
    // The empty last argument is the line end, so an entry reads "[info] text" with no newline
    // after it.
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%l] %v", spdlog::pattern_time_type::local, ""));
    spdlog::set_default_logger(logger);
  }
  // Puts back the logger found at construction, so nested captures must end in reverse order, or
  // an ended capture's logger becomes the default again.
  ~LogLines() { spdlog::set_default_logger(previous_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> all() const { return sink_->last_formatted(); }
  // How many lines contain `text`.
  size_t count(const std::string& text) const {
    size_t n = 0;
    // Adds 1 for a line however often the text occurs in it: "[info] a a" counts once for "a". The
    // level prefix is searched too, so "[error]" finds the error lines, and an empty text matches
    // every line.
    for (const auto& line : all()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool has(const std::string& text) const { return count(text) > 0; }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  // Holds a reference while the default is replaced, so the old logger is still there to be put
  // back.
  std::shared_ptr<spdlog::logger> previous_;
};

// Keeps the CURRENT depository info, the periodic-check record and content keys in memory; counts
// the saves of the record. Every other operation is outside these blocks and throws.
class FakeStorage : public qorv::pipeline::pipeline_storage {
 public:
  FakeStorage() : pipeline_storage(nullptr) {}

  PeriodicCheck stored_check() {
    std::lock_guard lock(mutex_);
    return check_;
  }
  // Seeds the record without raising saves, which therefore counts just the saves made through the
  // storage interface.
  void set_stored_check(const PeriodicCheck& check) {
    std::lock_guard lock(mutex_);
    check_ = check;
  }
  // Changes the version alone; the other fields of the info stay at their defaults.
  void set_version(const std::string& version) {
    std::lock_guard lock(mutex_);
    info_.set_version(version);
  }
  // Atomic because it is raised outside mutex_ and may be read while another thread saves.
  std::atomic<int> saves{0};

  DepositoryInfo get_depository_info(Usage usage) override {
    std::lock_guard lock(mutex_);
    // Another usage, such as the next depository's, gets a storage exception, not the logic_error
    // of the unused operations.
    if (usage != qorv::protocol::updates::Depot_Usage_CURRENT) throw qorv::pipeline::pipeline_file_storage_exception("only CURRENT here");
    return info_;
  }
  PeriodicCheck get_periodic_check_configuration() override { return stored_check(); }
  bool set_periodic_check_configuration(const PeriodicCheck& settings) override {
    // Takes mutex_ itself. The mutex is not recursive, so this method must not hold it here.
    set_stored_check(settings);
    // Raised after the record is stored: whoever sees the new count also finds that record, or a
    // later one, in stored_check.
    ++saves;
    return true;
  }

  // [[noreturn]] lets the overrides below that return a value consist of this call alone, without
  // a return statement.
  [[noreturn]] static void unused() { throw std::logic_error("not used by these tests"); }
  void prepare() override { unused(); }
  Depository get_depository(Usage) override { unused(); }
  Depository get_depository_by_build_id(const std::string&) override { unused(); }
  Depot get_depot(const std::string&, const std::string&) override { unused(); }
  DepotList get_depots_info_by_state(const std::string&, DepotState, bool) override { unused(); }
  DepotList get_depots_info(const std::string&, bool) override { unused(); }
  std::vector<Depot> get_depots_by_state(const std::string&, DepotState) override { unused(); }
  std::vector<Depot> get_depots(const std::string&) override { unused(); }
  DepotState get_depot_state(const std::string&, const std::string&) override { unused(); }
  DepotInfo get_depot_info(const std::string&, const std::string&, bool) override { unused(); }
  Channel get_channel_configuration() override { unused(); }
  std::string get_build_id(Usage) override { unused(); }
  std::string get_region(Usage) override { unused(); }
  bool is_local_depots_version_equal(const std::string&) override { unused(); }
  bool is_local_depots_version_newer(const std::string&) override { unused(); }
  // Filed under the key's own name; a second key of the same name replaces the first.
  void add_key(const Key& key) {
    std::lock_guard lock(mutex_);
    keys_[key.name()] = key;
  }
  Key get_key(const std::string& name) override {
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(name);
    if (it == keys_.end()) throw qorv::pipeline::key_not_found("Key " + name + " not found");
    return it->second;
  }
  // Throws even when keys were added: they can be fetched by name, but not counted or listed.
  bool are_keys_json_missing() override { unused(); }
  std::size_t key_count() override { unused(); }
  bool retain_keys(const std::set<std::string>&) override { unused(); }
  bool remove_key(const std::string&) override { unused(); }
  bool clear_depository(Usage) override { unused(); }
  bool promote_next_to_current() override { unused(); }
  bool save_next_depository(const Depository&) override { unused(); }
  bool set_depot_state(const std::string&, const std::string&, DepotState, DepotState) override { unused(); }
  bool set_all_depot_states(Usage, DepotState) override { unused(); }
  bool update_depot(const DownloadContext&) override { unused(); }
  void fixup_depot_states(Usage) override { unused(); }
  bool fill_region(Usage) override { unused(); }
  bool remove_depot(Usage, const std::string&) override { unused(); }
  bool remove_dependency(Usage, const std::string&) override { unused(); }
  void set_next_depository(Depository) override { unused(); }
  bool set_channel_configuration(const Channel&) override { unused(); }
  // Keys come in through add_key, not through an access group.
  bool add_keys(const AccessGroup&) override { unused(); }
  bool clear_keys() override { unused(); }
  qorv::pipeline::access_group_info get_build_application_group(const std::string&) override { unused(); }
  bool set_build_group(const std::string&, const std::string&) override { unused(); }
  std::string get_build_group(const std::string&) override { unused(); }
  bool set_application_group(qorv::pipeline::access_group_info) override { unused(); }
  qorv::pipeline::access_group_info get_application_group(const std::string&) override { unused(); }
  bool remove_build_group(const std::string&) override { unused(); }
  bool retain_build_groups(const std::set<std::string>&) override { unused(); }
  std::map<std::string, uint64_t> get_additional_groups() override { unused(); }
  bool set_additional_groups(std::map<std::string, uint64_t>) override { unused(); }
  qorv::pipeline::access_group_info get_additional_group(const std::string&) override { unused(); }
  bool add_additional_group(const std::string&) override { unused(); }
  bool remove_additional_group(const std::string&) override { unused(); }
  bool update_additional_group(qorv::pipeline::access_group_info) override { unused(); }
  bool set_additional_group_last_modified(const std::string&, uint64_t) override { unused(); }
  bool set_application_group_last_modified(const std::string&, uint64_t) override { unused(); }

 private:
  // Guards info_, check_ and keys_. The accessors return copies, so no reference to them outlives
  // the lock.
  std::mutex mutex_;
  DepositoryInfo info_;
  PeriodicCheck check_;
  std::map<std::string, Key> keys_;
};

}  // namespace qorv::pipeline_test
