// qorv_update_host: the updates endpoint served on a router of its own, with the real pipeline,
// downloader and installer, on the machine root of QORV_MACHINE_ROOT. It reads a script of route
// requests as JSON lines on standard input and writes the answers and every broadcast of the
// endpoint as JSON lines on standard output, so that demos and process tests drive the update road
// as a client of the suite would.
//
//   qorv_update_host --pipeline-host https://127.0.0.1:4443 < script.jsonl
//   qorv_update_host --check-root     exits 1 with one line when the machine root cannot be used
//   --installation-lock-wait-ms N     how long the updater's part waits for another installation
//                                     on the machine (5 minutes by default); without the lock it
//                                     reports "failed" and moves no build into place
//
// Script lines (one JSON object each):
//   {"get": "/updates/status"}
//   {"set": "/updates/install", "type": "qorv.protocol.updates.InstallUpdate", "payload": {...}}
//   {"wait": "/updates/status", "state": ["UPDATE_READY", "UPDATER_ERROR"], "timeout_ms": 60000}
//       waits for a broadcast on the path (with one of the states, when given) received since the
//       previous get or set; answers {"waited": path, "ok": bool, "payload": ...}. With
//       "since": "last wait", since the broadcast the previous wait answered instead: the pipeline
//       goes on by itself (a download starts after the check), so what a set asks for may have
//       been broadcast before the set was read.
//   {"wait": "updater"}  waits for the updater's part (below) to end
// Output lines: {"answer": path, "ok": bool, "result": code, "what": text, "payload": ...},
//   {"broadcast": path, "payload": ...}, {"updater": "installing", "build_id": ...} and then
//   {"updater": "installed" or "failed", "build_id": ..., "depots": [...]} ("resumed": true when
//   the host finished an installation cut short, before its "ready" line).
//
// The updater's installer, which a real update brings to take the prepared build over, is played
// by the host: on the install route it notes the build in its journal ("update_host_install.json"
// in the pipeline's data folder, with the uninstall entries the build's installation writes as
// they were before), installs each present depot of the prepared build with the
// installer and, once all of them are installed, moves the build into place (a depot that fails
// leaves the installed build as it was); "/updates/reset" then reloads the pipeline as the
// service's restart would. A host started over a journal finishes that installation first.

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common_protocol/message.pb.h"
#include "common_protocol/updates.pb.h"
#include "concurrent/dp_queue.h"
#include "../../pipeline/src/storage/state_file.h"
#include "filesystem/data_folder.h"
#include "installer/depository_source.h"
#include "installer/installation_records.h"
#include "installer/installer.h"
#include "installer/shell_entries.h"
#include "pipeline/pipeline.h"
#include "pipeline/pipeline_configuration.h"
#include "pipeline/pipeline_storage.h"
#include "router/endpoint_base.h"
#include "router/future_result.h"
#include "router/router.h"
#include "updates/installer_adapter.h"
#include "updates/installer_services.h"
#include "updates/updates_endpoint.h"
#include "updates/updates_endpoint_impl.h"
#include "qorv_util/feature_flags_loader.h"
#include "qorv_util/installation_lock.h"
#include "qorv_util/paths.h"
#include "winapi/machine_root.h"
#include "winapi/path_mapping.h"

// For tests: the disk of the registry fills at a write of the updater's installation. With
// QORV_UPDATE_HOST_REGISTRY_FULL_AT=k, from the k-th write transaction of the registry (a commit
// that changes a row) after the installation began, counted from 1, every write of the registry's
// files fails with ENOSPC, as on a full disk; the store's writes fail and change nothing.
namespace registry_disk {
std::atomic<bool> counting{false};
std::atomic<long> commits{0};
std::atomic<bool> full{false};

long full_at() {
  static const long at = [] {
    const char* text = std::getenv("QORV_UPDATE_HOST_REGISTRY_FULL_AT");
    return text && *text ? std::strtol(text, nullptr, 10) : 0L;
  }();
  return at;
}

// The name of the file `fd` is open on, after its last slash.
std::string file_name(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return {};
  const std::string path(target, static_cast<std::size_t>(n));
  return path.substr(path.rfind('/') + 1);
}
}  // namespace registry_disk

// This program's positioned writes (SQLite's, of every database). A write-ahead log's frame
// header is written on its own, 24 bytes; the last frame of a commit names the database's size in
// its bytes 4 to 7, so each such header is one write transaction of the registry.
extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  using write_call = ssize_t (*)(int, const void*, size_t, off64_t);
  static const auto next = reinterpret_cast<write_call>(::dlsym(RTLD_NEXT, "pwrite64"));
  if (registry_disk::full_at() > 0 && registry_disk::counting) {
    const std::string name = registry_disk::file_name(fd);
    if (name.rfind("registry", 0) == 0) {
      const auto* bytes = static_cast<const unsigned char*>(data);
      const bool commit = size == 24 && name.size() > 4 && name.compare(name.size() - 4, 4, "-wal") == 0 &&
                          (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
      if (commit && !registry_disk::full && ++registry_disk::commits >= registry_disk::full_at())
        registry_disk::full = true;
      if (registry_disk::full) {
        errno = ENOSPC;
        return -1;
      }
    }
  }
  return next(fd, data, size, offset);
}

namespace {

using nlohmann::json;
namespace pu = qorv::protocol::updates;

// How long the updater waits for another installation on the machine to end (5 minutes;
// --installation-lock-wait-ms sets it).
std::chrono::milliseconds installation_lock_wait = std::chrono::minutes(5);

std::mutex out_mutex;

// For tests: the state files whose every write fails, as a full disk would fail them, from
// QORV_UPDATE_HOST_REFUSED_WRITES (names, comma-separated): the pipeline's and the host's journal.
bool write_refused(const std::string& file) {
  static const std::string names = [] {
    const char* refused = std::getenv("QORV_UPDATE_HOST_REFUSED_WRITES");
    return refused && *refused ? std::string(",") + refused + "," : std::string();
  }();
  return !names.empty() && names.find("," + file + ",") != std::string::npos;
}

// The uninstall entries named by guid, as the journal holds them.
using uninstall_entries = std::map<std::string, qorv::installer::uninstall_entry>;

json to_json(const uninstall_entries& entries) {
  json out = json::object();
  for (const auto& [guid, entry] : entries) out[guid] = {{"strings", entry.strings}, {"numbers", entry.numbers}};
  return out;
}

uninstall_entries entries_of(const json& doc) {
  uninstall_entries entries;
  if (!doc.is_object()) return entries;
  for (const auto& [guid, value] : doc.items()) {
    qorv::installer::uninstall_entry& entry = entries[guid];
    if (!value.is_object()) continue;
    json strings = value.value("strings", json::object());
    json numbers = value.value("numbers", json::object());
    if (!strings.is_object()) strings = json::object();
    if (!numbers.is_object()) numbers = json::object();
    for (const auto& [name, text] : strings.items())
      if (text.is_string()) entry.strings[name] = text.get<std::string>();
    for (const auto& [name, number] : numbers.items())
      if (number.is_number_unsigned() && number.get<std::uint64_t>() <= UINT32_MAX)
        entry.numbers[name] = number.get<std::uint32_t>();
  }
  return entries;
}

void emit(const json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump() + "\n" << std::flush;
}

json to_json(const google::protobuf::Any& any) {
  if (any.type_url().empty()) return nullptr;
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(any, &text, options).ok()) return {{"@type", any.type_url()}};
  return json::parse(text, nullptr, false);
}

class broadcast_printer : public qorv::router::endpoint_base {
 public:
  broadcast_printer() : endpoint_base("update_host") {}

  void register_routes() override {
    for (const char* path : {"/updates/status", "/updates/depot/info", "/updates/next/depot/info",
                             "/updates/periodic_check", "/updates/channel", "/updates/restart_incoming",
                             "/updates/reboot", "/updates/depot/reinstall/result",
                             "/updates/plugin_installer_status_changed"}) {
      register_subscription(path, [this](qorv::router::request_ptr r) {
        json payload = to_json(r->payload());
        emit({{"broadcast", r->path()}, {"payload", payload}});
        {
          std::lock_guard lock(mutex_);
          seen_.push_back({r->path(), std::move(payload)});
        }
        changed_.notify_all();
        return r->complete();
      });
    }
  }

  // An event of the host's own, waited for like a broadcast.
  void note(const std::string& path, json payload) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({path, std::move(payload)});
    }
    changed_.notify_all();
  }

  // Broadcasts from here on count for the next wait.
  void mark() {
    std::lock_guard lock(mutex_);
    cursor_ = seen_.size();
  }

  bool wait(const std::string& path, const std::vector<std::string>& states, std::chrono::milliseconds limit,
            bool since_last_wait, json& found) {
    std::unique_lock lock(mutex_);
    if (since_last_wait) cursor_ = after_last_wait_;
    return changed_.wait_for(lock, limit, [&] {
      for (size_t i = cursor_; i < seen_.size(); ++i) {
        if (seen_[i].first != path) continue;
        const auto& payload = seen_[i].second;
        bool match = states.empty();
        for (const auto& s : states) match = match || (payload.is_object() && payload.value("state", "") == s);
        if (match) {
          found = payload;
          cursor_ = after_last_wait_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json>> seen_;
  size_t after_last_wait_ = 0;  // the broadcasts after the one the last wait answered
  size_t cursor_ = 0;
};

// Fills `message` from the line's "type" and "payload"; empty when the line has none.
std::unique_ptr<google::protobuf::Message> payload_of(const json& line, std::string& error) {
  if (!line.contains("type")) return nullptr;
  const auto* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(line["type"].get<std::string>());
  if (!descriptor) {
    error = "unknown type";
    return nullptr;
  }
  std::unique_ptr<google::protobuf::Message> message(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
  const std::string text = line.value("payload", json::object()).dump();
  if (!google::protobuf::util::JsonStringToMessage(text, message.get()).ok()) {
    error = "payload does not parse";
    return nullptr;
  }
  return message;
}

json answer_line(const std::string& path, const qorv::router::request_ptr& r) {
  if (!r) return {{"answer", path}, {"ok", false}, {"what", "no answer in time"}};
  return {{"answer", path},
          {"ok", r->succeeded()},
          {"result", r->result_code()},
          {"what", r->result_what()},
          {"payload", to_json(r->payload())}};
}

// The updater's journal: the build whose installation began, written before the prepared build is
// moved into place and removed once every depot of it is installed. A host killed in between finds
// it when it starts again and finishes the installation, as the updater does after a crash.
class updater_journal {
 public:
  struct entry {
    std::string build_id;
    // The uninstall entries the build's installation writes, as they were before it began.
    uninstall_entries entries;
  };

  // The journal `name` in the product's data folder as the process opened it at its start, as
  // every other writer there reaches it.
  updater_journal(std::shared_ptr<const qorv::filesystem::folder_handle> data_folder, std::string name)
      : folder_(std::move(data_folder)), name_(std::move(name)) {}

  // The installation noted; an empty build id when there is none (a journal of an earlier host
  // names no entries).
  entry pending() const {
    if (!folder_) return {};
    std::error_code ec;
    bool whole = false;
    const std::string text = folder_->read_file(name_, 1 << 20, whole, ec);
    if (ec || !whole) return {};
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("build_id") || !doc["build_id"].is_string()) return {};
    return {doc["build_id"].get<std::string>(), entries_of(doc.value("uninstall_entries", json::object()))};
  }

  // Written whole under another name and renamed, so that a cut write leaves no journal at all.
  bool begin(const entry& noted) const {
    if (!folder_ || write_refused(name_)) return false;
    std::error_code ec;
    folder_->replace_file(name_, json({{"build_id", noted.build_id}, {"uninstall_entries", to_json(noted.entries)}}).dump(),
                          ec);
    return !ec;
  }

  void end() const {
    std::error_code ec;
    if (folder_) folder_->remove_file(name_, ec);
  }

 private:
  std::shared_ptr<const qorv::filesystem::folder_handle> folder_;
  std::string name_;
};

// What the updater's installer takes for the installed build: the pipeline's, except while the
// updater installs a prepared build, which the depots' registration (its version) then names
// before the build is recorded as installed. Set and cleared under the installation lock, which
// every installation holds.
class updater_depository_source : public qorv::installer::depository_source {
 public:
  explicit updater_depository_source(qorv::pipeline::pipeline engine) : engine_(std::move(engine)) {}
  pu::Depository get_current_depository() override {
    std::lock_guard lock(mutex_);
    return installing_ ? *installing_ : engine_.get_current_depository();
  }
  bool check_region_valid(const std::string& region, const pu::RegionCondition& condition) override {
    return qorv::pipeline::pipeline::check_region_valid(region, condition);
  }
  void set_installing(std::optional<pu::Depository> build) {
    std::lock_guard lock(mutex_);
    installing_ = std::move(build);
  }

 private:
  qorv::pipeline::pipeline engine_;
  std::mutex mutex_;
  std::optional<pu::Depository> installing_;
};

// Installs every present depot of `build` that has a manifest; each depot's outcome goes into
// `installed`. True when all of them were installed.
bool install_depots(const pu::Depository& build, qorv::installer::installer& inst, json& installed) {
  bool ok = true;
  for (const auto& depot : build.depots()) {
    if (depot.state() != pu::Depot::PRESENT) continue;
    // Only depots with a manifest are the installer's; the others are read by the service itself.
    bool has_manifest = false;
    for (const auto& file : depot.files()) has_manifest = has_manifest || file == "manifest.json";
    if (!has_manifest) continue;
    auto runs = std::make_shared<qorv::installer::deferred_run_list>();
    const bool done = inst.install_depot(depot, {}, {}, false, runs);
    for (auto& run : *runs) run(false);
    installed.push_back({{"depot", depot.name()}, {"installed", done}});
    ok = ok && done;
  }
  return ok;
}

void report(broadcast_printer& printer, bool ok, const std::string& build_id, const json& installed, bool resumed,
            const json& restore = nullptr) {
  json outcome = {{"updater", ok ? "installed" : "failed"}, {"build_id", build_id}, {"depots", installed}};
  if (resumed) outcome["resumed"] = true;
  if (!restore.is_null()) outcome["restore"] = restore;
  if (registry_disk::full_at() > 0) outcome["registry_full"] = registry_disk::full.load();
  emit(outcome);
  printer.note("updater", outcome);
}

// The uninstall entries an installation of `build` writes (those of its depots' products), as
// they are before it begins.
uninstall_entries entries_before(const pu::Depository& build) {
  uninstall_entries entries;
  for (const auto& depot : build.depots()) {
    try {
      const auto manifest = qorv::installer::load_depot_manifest(depot);
      const std::string& guid = manifest.installer().product().guid();
      if (!guid.empty()) entries[guid] = qorv::installer::read_uninstall_entry(guid);
    } catch (const std::exception&) {
      // A depot whose manifest cannot be read installs nothing, and writes no entry.
    }
  }
  return entries;
}

// Puts the installed build back after an installation of another build that could not end: its
// depots installed again over what the other build's had put in place, and its version registered
// again (the uninstall entry's and the applications'), whatever of the depots could go back. When
// they could not all go back, the uninstall entries the other build's depots wrote are put back
// as they were before (`before`), every value of them, so that no name, link or command of that
// build stays beside the installed one's files. What was done, as the outcome's "restore".
json restore_installed(qorv::pipeline::pipeline engine, qorv::installer::installer& inst,
                       const uninstall_entries& before) {
  json restored = json::array();
  const bool back = install_depots(engine.get_current_depository(), inst, restored);
  bool entries = true;
  if (!back)
    for (const auto& [guid, entry] : before) entries &= qorv::installer::put_back_uninstall_entry(guid, entry);
  const bool registered = inst.register_installed_version() && entries;
  if (!back)
    std::cerr << "the installed build's depots could not all be installed again: " << restored.dump() << std::endl;
  return {{"installed", back}, {"depots", restored}, {"registered", registered}};
}

// The status's words for an installation of `build_id` that did not end: what stayed installed and
// what could not be put back.
std::string failure_message(const std::string& build_id, const json& restore) {
  std::string text = "Build " + build_id + " was not installed";
  if (!restore.is_object()) return text;
  if (!restore.value("installed", false)) {
    std::string depots;
    for (const auto& d : restore["depots"])
      if (!d.value("installed", false)) depots += (depots.empty() ? "" : ", ") + d.value("depot", "");
    text += "; the installed build's depots could not all be installed again (" + depots + ")";
  }
  if (!restore.value("registered", false)) text += "; the installed build's version could not be registered again";
  return text;
}

// The status's words for a build recorded as installed whose registration could not be written.
std::string unregistered_message(const std::string& build_id) {
  return "Build " + build_id + " is in place but its registration could not be written: the registry names the "
         "build before it until the next start writes it";
}

// Installs the prepared build's depots, and only once every one of them is installed records the
// build as installed (current.json), then registers it: the registry values of its depots that name
// it (their uninstall entries, the applications' "Version") are held back while they install and
// written last, in one registry transaction, so that DisplayVersion names the build exactly when its
// installation succeeded. The journal is closed then. A depot that fails, or a record that cannot
// be written, leaves the installed build recorded as it was and put back (restore_installed), and
// the prepared build prepared: the journal stays, so the next start tries again. A registration
// that cannot be written (a full disk) leaves the registry naming the build before, the journal
// open and the outcome failed: the next start installs the recorded build's depots again and
// registers it. What could not be put back is in the outcome ("restore") and, while the install
// route waits, in the status (UPDATER_ERROR with failure_message). The caller holds the installation
// lock.
void install_prepared(qorv::pipeline::pipeline engine, qorv::installer::installer& inst,
                      updater_depository_source& source, broadcast_printer& printer, const updater_journal& journal,
                      bool resumed) {
  const pu::Depository next = engine.get_next_depository();
  // As they were before the installation began, when the journal was written.
  const uninstall_entries before = journal.pending().entries;
  json installed = json::array();
  registry_disk::counting = true;
  source.set_installing(next);
  inst.hold_registration();
  bool ok = install_depots(next, inst, installed);
  source.set_installing(std::nullopt);
  ok = ok && engine.get_storage()->promote_next_to_current();
  json restore = nullptr;
  if (ok) {
    // The installation's last write.
    if (inst.register_installed_version()) {
      journal.end();
    } else {
      ok = false;
      restore = {{"installed", true}, {"registered", false}};
      engine.change_status(pu::Status::UPDATE_INSTALLING, pu::Status::UPDATER_ERROR, unregistered_message(next.build_id()));
    }
  } else {
    inst.drop_registration();
    restore = restore_installed(engine, inst, before);
    engine.change_status(pu::Status::UPDATE_INSTALLING, pu::Status::UPDATER_ERROR,
                         failure_message(next.build_id(), restore));
  }
  report(printer, ok, next.build_id(), installed, resumed, restore);
}

// The updater's part: the prepared build's depots are installed, then it becomes the installed one.
bool play_updater(qorv::pipeline::pipeline engine, const std::shared_ptr<qorv::installer::installer>& inst,
                  updater_depository_source& source, broadcast_printer& printer, const updater_journal& journal) {
  const pu::Depository next = engine.get_next_depository();
  if (next.build_id().empty()) {
    printer.note("updater", {{"updater", "nothing to install"}});
    return false;
  }
  emit({{"updater", "installing"}, {"build_id", next.build_id()}});
  // Another process on the machine (a reinstall by the service) takes turns with the updater; a
  // lock not had within the wait installs nothing.
  qorv::util::installation_lock installing(installation_lock_wait, "updater's installation");
  const bool held = installing.held();
  if (!held || !journal.begin({next.build_id(), entries_before(next)})) {
    engine.change_status(pu::Status::UPDATE_INSTALLING, pu::Status::UPDATER_ERROR,
                         failure_message(next.build_id(), nullptr) +
                             (held ? ": its installation could not be noted" : ": another installation is running"));
    report(printer, false, next.build_id(), json::array(), false);
    return true;
  }
  install_prepared(engine, *inst, source, printer, journal, false);
  return true;
}

// An installation cut short (the host killed after the journal was written): a build still
// prepared is installed and then recorded; one recorded already (killed before the journal was
// closed) has its depots installed again; for one that is neither (dropped since), the
// registration the cut installation may have left goes back to the installed build's. Each end
// registers the installed build's version and says what could not be put back ("restore").
void finish_interrupted_install(qorv::pipeline::pipeline engine, const std::shared_ptr<qorv::installer::installer>& inst,
                                updater_depository_source& source, broadcast_printer& printer,
                                const updater_journal& journal) {
  const updater_journal::entry noted = journal.pending();
  const std::string& build = noted.build_id;
  if (build.empty()) return;
  qorv::util::installation_lock installing(installation_lock_wait, "updater's installation");
  if (!installing.held()) {
    report(printer, false, build, json::array(), true);
    return;
  }
  const auto storage = engine.get_storage();
  // A promotion cut between its two files leaves the build in both: it is still prepared.
  if (storage->get_build_id(pu::Depot::NEXT) == build) {
    install_prepared(engine, *inst, source, printer, journal, true);
    return;
  }
  if (storage->get_build_id(pu::Depot::CURRENT) != build) {
    // The journal names a build that is neither prepared nor installed.
    const json restore = restore_installed(engine, *inst, noted.entries);
    journal.end();
    report(printer, false, build, json::array(), true, restore);
    return;
  }
  json installed = json::array();
  inst->hold_registration();
  const bool ok = install_depots(engine.get_current_depository(), *inst, installed);
  const bool registered = inst->register_installed_version();
  // A registration not written keeps the journal: the next start writes it.
  if (ok && registered) journal.end();
  report(printer, ok && registered, build, installed, true,
         ok && registered ? json(nullptr) : json{{"installed", ok}, {"depots", installed}, {"registered", registered}});
}

int usage() {
  std::cerr << "usage: qorv_update_host [--pipeline-host URL] [--public-key PEM-FILE] [--installation-lock-wait-ms N]"
               " < script.jsonl\n"
               "       qorv_update_host --check-root   (says what is wrong with the machine root, if anything)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host;
  std::string public_key_file;
  bool check_root_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check-root") {
      check_root_only = true;
    } else if (arg == "--pipeline-host" && i + 1 < argc) {
      host = argv[++i];
    } else if (arg == "--installation-lock-wait-ms" && i + 1 < argc) {
      installation_lock_wait = std::chrono::milliseconds(std::strtoll(argv[++i], nullptr, 10));
    } else if (arg == "--public-key" && i + 1 < argc) {
      public_key_file = argv[++i];
    } else {
      return usage();
    }
  }
  if (const std::string problem = qorv::winapi::machine_root_problem(); !problem.empty()) {
    // The line a demo's user reads as it is (pindrel_demo_machine's check says it so too).
    std::cerr << problem << "\n";
    return 1;
  }
  if (check_root_only) return 0;
  std::string public_key;
  if (!public_key_file.empty()) {
    std::FILE* f = std::fopen(public_key_file.c_str(), "rb");
    if (!f) {
      std::cerr << "cannot read " << public_key_file << "\n";
      return 1;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) public_key.append(buffer, n);
    std::fclose(f);
  }

  // Standard output carries the JSON lines alone: a log line written into one would spoil it.
  spdlog::set_default_logger(spdlog::stderr_color_mt("update_host"));
  // For tests: the pipeline's state files named in QORV_UPDATE_HOST_REFUSED_WRITES fail every write.
  if (const char* refused = std::getenv("QORV_UPDATE_HOST_REFUSED_WRITES"); refused && *refused)
    qorv::pipeline::state_file::set_write_hook([](const std::string& file) { return !write_refused(file); });
  qorv::concurrent::dpInit();
  // The flags the service starts with (deltas, for one) come from the product's feature cache, read
  // once the data folder is the product's own: whatever another user made at its name is moved
  // aside first, unread. The folder is opened here, once, and handed to the pipeline and the journal.
  std::shared_ptr<const qorv::filesystem::folder_handle> data;
  {
    std::error_code ec;
    data = qorv::filesystem::open_data_folder(qorv::filesystem::path(qorv::paths::get_program_data_folder()), ec);
  }
  qorv::util::feature_flags::features::create();
  // Read through the opened folder, not by its path again; without a folder of the product's own
  // no flag is read at all.
  const std::string flag_cache = qorv::paths::get_features_cache_path();
  if (data)
    qorv::util::feature_flags::json_loader::load(*data, qorv::filesystem::path(flag_cache).filename().string(),
                                                 flag_cache);
  qorv::router::router::create("update_host");
  std::shared_ptr<qorv::updates::updates_endpoint_impl> endpoint;
  try {
    endpoint = std::static_pointer_cast<qorv::updates::updates_endpoint_impl>(qorv::updates::create_updates_endpoint(
        nullptr, [&](qorv::pipeline::pipeline_configuration& c) {
          if (c.data_folder == qorv::paths::get_program_data_folder()) c.opened_data_folder = data;
          if (!host.empty()) {
            c.pipeline_host = host;
            c.pipeline_hosts = {host};
          }
          if (!public_key.empty()) {
            c.public_key = public_key;
            c.public_key_2 = public_key;
          }
        }));
  } catch (const std::exception& e) {
    emit({{"error", std::string("the updates endpoint cannot be made: ") + e.what()}});
    qorv::router::router::destroy();
    qorv::concurrent::dpShutdown(true);
    qorv::util::feature_flags::features::destroy();
    return 1;
  }
  auto engine = endpoint->get_pipeline();
  qorv::installer::installer_options options;
  options.installation_lock_wait = installation_lock_wait;
  options.data_folder = data;
  auto source = std::make_shared<updater_depository_source>(engine);
  auto inst = std::make_shared<qorv::installer::installer>(source, options);
  auto printer = std::make_shared<broadcast_printer>();
  const updater_journal journal(data, "update_host_install.json");
  finish_interrupted_install(engine, inst, *source, *printer, journal);
  qorv::updates::set_installer_instance(std::make_shared<qorv::updates::installer_adapter>(
      inst, [engine, inst, source, printer, journal](bool) {
        return play_updater(engine, inst, *source, *printer, journal);
      }));
  qorv::router::register_endpoint(endpoint);
  qorv::router::register_endpoint(printer);
  qorv::router::router::instance()->start();
  emit({{"ready", true}});

  int status = 0;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.empty() || text[0] == '#') continue;
    const json line = json::parse(text, nullptr, false);
    if (!line.is_object()) {
      emit({{"error", "not a JSON object"}, {"line", text}});
      status = 1;
      continue;
    }
    if (line.contains("wait")) {
      const std::string path = line["wait"].get<std::string>();
      std::vector<std::string> states;
      if (line.contains("state") && path != "updater") {
        if (line["state"].is_array()) {
          for (const auto& s : line["state"]) states.push_back(s.get<std::string>());
        } else {
          states.push_back(line["state"].get<std::string>());
        }
      }
      json found;
      const bool ok = printer->wait(path, states, std::chrono::milliseconds(line.value("timeout_ms", 120000)),
                                    line.value("since", "") == "last wait", found);
      emit({{"waited", path}, {"ok", ok}, {"payload", found}});
      if (!ok) status = 1;
      continue;
    }
    const bool is_set = line.contains("set");
    if (!is_set && !line.contains("get")) {
      emit({{"error", "neither get, set nor wait"}, {"line", line}});
      status = 1;
      continue;
    }
    const std::string path = line[is_set ? "set" : "get"].get<std::string>();
    std::string error;
    auto payload = payload_of(line, error);
    if (!error.empty()) {
      emit({{"answer", path}, {"ok", false}, {"what", error}});
      status = 1;
      continue;
    }
    qorv::protocol::Message m;
    m.set_verb(is_set ? qorv::protocol::Message::SET : qorv::protocol::Message::GET);
    m.set_path(path);
    printer->mark();
    auto future = qorv::router::post_message(m, payload.get());
    qorv::router::request_ptr r;
    if (future->wait_for(line.value("timeout_ms", 120000))) r = future->get();
    emit(answer_line(path, r));
  }

  qorv::router::router::instance()->stop();
  qorv::updates::set_installer_instance(nullptr);
  qorv::router::router::destroy();
  endpoint.reset();
  printer.reset();
  qorv::concurrent::dpShutdown(true);
  qorv::util::feature_flags::features::destroy();
  return status;
}
