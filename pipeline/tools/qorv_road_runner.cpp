// qorv_road_runner SETTINGS.json: one run of the update road on the machine root of
// QORV_MACHINE_ROOT, for the tests that kill it part way: the real pipeline, storage and downloader
// check the channel, download, verify and unpack the offered build; once it is ready, NEXT is
// promoted to CURRENT (where the installer would take over). A promotion cut short earlier is
// finished first. SETTINGS: {"data": folder, "host": "https://...", "public_key": PEM,
// "deltas": bool, "timeout_seconds": 180, "end_after_ms": N}. With "end_after_ms" the run ends
// after N ms whatever the road is doing, tearing everything down as a process does at its end.
// Exit status: 0 the offered build is installed, 1 the pipeline reported an error, 2 bad use or
// no answer in time, 3 ended by "end_after_ms" before an answer.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "concurrent/dp_queue.h"
#include "pipeline/pipeline_impl.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "qorv_downloader/Downloader.h"

namespace {

using Status = qorv::protocol::updates::Status;
using Depot = qorv::protocol::updates::Depot;

class Outcome {
 public:
  void add(const Status& s) {
    std::lock_guard lock(mutex_);
    switch (s.state()) {
      case Status::UPDATE_READY:
      case Status::NO_UPDATES:
      case Status::FEATURE_KEYS_AVAILABLE:
      case Status::UPDATER_ERROR:
      case Status::UNSUPPORTED_OS_ERROR:
        break;
      default:
        return;
    }
    {
      last_ = s;
      done_ = true;
      changed_.notify_all();
    }
  }
  bool wait(Status& out, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return done_; })) return false;
    out = last_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  Status last_;
};

bool all_present(qorv::pipeline::pipeline_file_storage& storage, Depot::Usage usage) {
  const std::string build = storage.get_build_id(usage);
  if (build.empty()) return false;
  for (const auto& depot : storage.get_depots(build))
    if (depot.state() != Depot::PRESENT) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qorv_road_runner SETTINGS.json\n";
    return 2;
  }
  nlohmann::json settings;
  try {
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    settings = nlohmann::json::parse(text.str());
  } catch (const std::exception& e) {
    std::cerr << "bad settings: " << e.what() << "\n";
    return 2;
  }
  qorv::concurrent::dpInit();
  auto c = std::make_shared<qorv::pipeline::pipeline_configuration>();
  c->data_folder = settings.at("data").get<std::string>();
  c->product_id = "ambitplus4";
  c->channel_name = "public";
  c->pipeline_host = settings.at("host").get<std::string>();
  c->pipeline_hosts = {c->pipeline_host};
  c->os_build = "0.0";
  c->public_key = settings.at("public_key").get<std::string>();
  c->xdelta_enabled = settings.value("deltas", false);

  {
    // A promotion cut short leaves the same build in both files: finish it.
    qorv::pipeline::pipeline_file_storage storage(c, [] { return std::string("DE"); });
    storage.prepare();
    const std::string next = storage.get_build_id(Depot::NEXT);
    if (!next.empty() && next == storage.get_build_id(Depot::CURRENT) && !storage.clear_depository(Depot::NEXT))
      return 2;
  }

  auto storage = std::make_shared<qorv::pipeline::pipeline_file_storage>(c, [] { return std::string("DE"); });
  auto downloader = qorv::downloader::makeDownloader({.backends = {qorv::downloader::Curl}}, true);
  auto pipeline = qorv::pipeline::create_pipeline_impl(c, storage, downloader, 86400, std::string(64, 'a'));
  Outcome outcome;
  pipeline->set_status_callback([&](const Status& s) { outcome.add(s); });
  pipeline->start();
  pipeline->check_for_updates();
  Status last;
  const bool ends_early = settings.contains("end_after_ms");
  const auto limit = ends_early ? std::chrono::milliseconds(settings.value("end_after_ms", 0))
                                : std::chrono::milliseconds(std::chrono::seconds(settings.value("timeout_seconds", 180)));
  const bool answered = outcome.wait(last, limit);
  pipeline->set_status_callback(nullptr);
  if (!answered && ends_early) {
    // Whatever is in flight meets the ordinary end of the process.
    std::cerr << "ending while the road runs\n";
    return 3;
  }
  pipeline->stop();
  if (!answered) {
    std::cerr << "no answer in time\n";
    return 2;
  }
  if (last.state() == Status::UPDATER_ERROR || last.state() == Status::UNSUPPORTED_OS_ERROR) {
    std::cerr << "error " << last.error_code() << ": " << last.error_message() << "\n";
    return 1;
  }
  if (last.state() == Status::UPDATE_READY) {
    if (!all_present(*storage, Depot::NEXT) || !storage->promote_next_to_current()) {
      std::cerr << "cannot promote the next build\n";
      return 1;
    }
  }
  if (!all_present(*storage, Depot::CURRENT) || !storage->get_build_id(Depot::NEXT).empty()) {
    std::cerr << "the installed build is not complete\n";
    return 1;
  }
  std::cout << storage->get_build_id(Depot::CURRENT) << std::endl;
  return 0;
}
