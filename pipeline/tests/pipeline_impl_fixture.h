#pragma once
// The engine alone over a recording downloader: a data folder with the installed and next builds
// as a test gives them, the engine made on it, and a record of the statuses and depot states it
// announced. For the tests of the engine's facade and of its parts.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/pipeline_impl_builder.h"
#include "pipeline_site_fixture.h"
#include "test_support/pipeline/download_test_support.h"
#include "test_support/pipeline/services_test_support.h"

namespace {

using namespace qorv::pipeline_test;
using qorv::pipeline::create_pipeline_impl;
using qorv::pipeline::pipeline_file_storage;
using qorv::pipeline::test::make_depository;
using qorv::protocol::updates::Depository;
using qorv::protocol::updates::Depot_DownloadContext;
namespace dl = qorv::downloader;

[[maybe_unused]] Depot depot(const std::string& name, Depot::State state, bool required, bool signed_depot = true,
                             std::vector<std::string> depends_on = {}) {
  Depot d = qorv::pipeline::test::make_depot(name, state, std::move(depends_on));
  d.set_url("/depots/" + name);
  d.set_mac(std::string(64, 'c'));
  d.set_size(1000);
  d.set_required(required);
  if (signed_depot) d.mutable_signatures()->add_signatures()->set_signature("00");
  return d;
}

// A handler that runs `on_summary_event` once, inside the event that tells why a summary is
// invalid: the summary's job is then in the middle of its report, its error still to come.
struct InterruptingHandler : RecordingHandler {
  std::function<void()> on_summary_event;
  void report_error(const std::string& category, const std::string& text) override {
    RecordingHandler::report_error(category, text);
    if (text.find("short_json_download_job") != std::string::npos && on_summary_event)
      std::exchange(on_summary_event, nullptr)();
  }
};

class PipelineImplTest : public qorv::pipeline::test::StorageTest {
 protected:
  PipelineImplTest() {
    configuration = qorv::pipeline::test::make_configuration(data_);
    configuration->os_build = "0.0";
    configuration->reporting_handler = handler;
  }
  ~PipelineImplTest() override { drop_pipeline(); }

  void drop_pipeline() {
    if (!pipeline) return;
    pipeline->set_status_callback(nullptr);
    pipeline->set_depot_info_callback(nullptr);
    pipeline.reset();
  }

  // Build 42 installed, its record then damaged; a started pipeline in a check.
  void check_with_an_unreadable_installed_record() {
    store(make_depository("42", "4.2", {}), make_depository("", "", {}));
    qorv::test::write_file(file("current.json"), "{");
    make_pipeline();
    pipeline->start();
    ASSERT_TRUE(storage->installed_record_unreadable());
    ASSERT_TRUE(pipeline->change_status(pipeline->get_status().state(), Status::CHECKING_FOR_UPDATES));
  }

  // CURRENT and NEXT as given, written to the data folder.
  void store(const Depository& current, const Depository& next) {
    auto s = make_storage();
    s->prepare();
    ASSERT_TRUE(s->save_next_depository(current));
    ASSERT_TRUE(s->promote_next_to_current());
    ASSERT_TRUE(s->save_next_depository(next));
  }
  // The group details give a prepared build (a build is never ready without one).
  bool set_group(const std::string& build) {
    auto s = make_storage();
    s->prepare();
    return s->set_build_group(build, kAppGroup);
  }
  void make_pipeline() {
    drop_pipeline();
    storage = make_storage();
    pipeline = create_pipeline_impl(configuration, storage, downloader, 86400, kMachineId);
    pipeline->set_status_callback([this](const Status& s) { record.add(s); });
    pipeline->set_depot_info_callback([this](const qorv::protocol::updates::Depot_Info& i) { depots.add(i); });
  }
  // The job's body, then its end with `code`, as the downloader reports them.
  static void answer(const std::shared_ptr<qorv::pipeline::pipeline_download_job>& job, const std::string& body,
                     std::uint8_t code = dl::Success) {
    job->useMemoryBuffer();
    job->writeData(body.data(), body.size());
    job->onDownloadCompleted(code);
  }
  // A key of the application's group in the key store, and the installed build's group named
  // (without a record of its stamp, so that a check asks for no time stamp): nothing of the
  // installed build is missing, so a check asks nothing about it.
  bool store_app_key() {
    qorv::protocol::updates::AccessGroup group;
    group.set_access_group(kAppGroup);
    auto* key = group.add_keys();
    key->set_name("k");
    key->set_key("m");
    const std::string installed = storage->get_build_id(Depot::CURRENT);
    return storage->add_keys(group) && (installed.empty() || storage->set_build_group(installed, kAppGroup));
  }
  // The installed build's details, which a check asks whenever its summary offers that build: the
  // last job taken, answered with build 10's group and no depots.
  void answer_installed_details() {
    auto job = std::dynamic_pointer_cast<qorv::pipeline::pipeline_download_job>(downloader->taken().back().second);
    ASSERT_NE(job, nullptr);
    ASSERT_NE(job->getUrl().find("/details.json"), std::string::npos) << job->getUrl();
    answer(job, R"({"buildId": 10, "version": "1.0", "branch": "main", "depots": [], "keys": {"accessGroup": ")" +
                    kAppGroup + R"("}})");
  }
  Depot::State state_of(const std::string& build, const std::string& name) {
    return storage->get_depot_state(build, name);
  }

  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<qorv::pipeline::pipeline_configuration> configuration;
  std::shared_ptr<RecordingDownloader> downloader = std::make_shared<RecordingDownloader>();
  std::shared_ptr<pipeline_file_storage> storage;
  StatusRecord record;
  DepotRecord depots;
  std::shared_ptr<qorv::pipeline::pipeline_impl> pipeline;
};

}  // namespace
