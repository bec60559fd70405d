/*
 * Checks which routes the updates endpoint declares and how its handlers behave at the edges,
 * without a running router. A recording queue stands in for the router's queue and keeps each
 * declaration as a comparable value, so the parameterized test can compare the whole list with a
 * fixed table, with and without the device ownership rows. The other tests cover ownership:
 * registration needs a shared owner, and a handler kept after its endpoint is gone throws. The
 * last one calls a handler directly with right, wrong and absent payloads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common_protocol/message.pb.h"
#include "common_protocol/updates.pb.h"
#include "protocol/integrations.pb.h"
#include "router/message_queue_impl.h"
#include "router/request.h"
#include "updates/updates_endpoint.h"
#include "updates/updates_endpoint_impl.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/feature_flags_loader.h"

namespace qorv::updates {
namespace {

// One declaration reduced to values that can be compared. The handler itself cannot be compared,
// so only its presence is kept, and the prototype is kept by its message name.
struct declared_route {
  uint32_t verb;
  std::string path;
  bool has_handler;
  std::string prototype;  // full message name, empty when none
  bool operator==(const declared_route&) const = default;
};

// Lets gtest print the rows when the comparison of two route lists fails, for example "1
// /updates/info +handler ".
std::ostream& operator<<(std::ostream& out, const declared_route& r) {
  return out << r.verb << " " << r.path << (r.has_handler ? " +handler " : " ") << r.prototype;
}

// A queue no router serves that records every declaration, in order, as the updater proxy's
// harvesting queue sees them.
class recording_queue : public router::message_queue_impl {
 public:
  // The router reference is empty from the start, so the queue exists on its own and the tests
  // need no router to build an endpoint.
  recording_queue() : message_queue_impl(std::weak_ptr<router::router_impl>(), "recording") {}
  // Overrides the queue's registration without calling the base, so nothing is stored there; a
  // handler has to be looked up through the endpoint instead.
  uint32_t register_handler(uint32_t verb, const std::string& path, router::request_handler handler,
                            std::shared_ptr<google::protobuf::Message> prototype) override {
    std::lock_guard lock(mutex);
    // A null prototype becomes an empty name, which is how the expected table writes a route
    // without one. The order of push_back is what makes declaration order testable.
    routes.push_back({verb, path, static_cast<bool>(handler),
                      prototype ? std::string(prototype->GetDescriptor()->full_name()) : std::string()});
    // The same value for every declaration; these tests do not use it.
    return 1;
  }
  std::mutex mutex;
  std::vector<declared_route> routes;
};

constexpr uint32_t GET = 1, SET = 2, BROADCAST = 3, REMOVE = 4, SUBSCRIBE = 5;
const std::string CHANNEL = "qorv.protocol.updates.Channel";
const std::string PERIODIC = "qorv.protocol.updates.PeriodicCheck";
const std::string DEPOT_INFO = "qorv.protocol.updates.Depot.Info";
const std::string STATUS_NAME = "qorv.protocol.updates.Status";
const std::string PLUGIN_STATUS = "qorv.protocol.integrations.PluginInstallerStatus";
const std::string OWNERSHIP = "qorv.protocol.devices.DeviceOwnership";

// The whole table in declaration order; a GET/SET/REMOVE row gives three declarations.
std::vector<declared_route> expected_routes(bool with_device_ownership) {
  // Adding, removing or moving a route in the endpoint means editing this list at the same
  // position, because the comparison covers order as well as content.
  std::vector<declared_route> rows = {
      {GET, "/updates/info", true, ""},
      {GET, "/updates/next/info", true, ""},
      {GET, "/updates/status", true, ""},
      {SET, "/updates/reset", true, ""},
      {SET, "/updates/restart_now", true, ""},
      {SET, "/updates/purge", true, ""},
      {GET, "/updates/channel", true, CHANNEL},
      {SET, "/updates/channel", true, CHANNEL},
      {REMOVE, "/updates/channel", true, CHANNEL},
      {GET, "/updates/periodic_check", true, PERIODIC},
      {SET, "/updates/periodic_check", true, PERIODIC},
      {REMOVE, "/updates/periodic_check", true, PERIODIC},
      {SET, "/updates/enable", true, "qorv.protocol.updates.EnableUpdate"},
      {SET, "/updates/check_now", true, ""},
      {SET, "/updates/download", true, ""},
      {GET, "/updates/depots", true, ""},
      {GET, "/updates/next/depots", true, ""},
      {GET, "/updates/depot/info", true, DEPOT_INFO},
      {SET, "/updates/depot/info", true, DEPOT_INFO},
      {REMOVE, "/updates/depot/info", true, DEPOT_INFO},
      {SET, "/updates/install", true, "qorv.protocol.updates.InstallUpdate"},
      {SUBSCRIBE, "/updates/next/depot/info", true, ""},
      {SUBSCRIBE, "/updates/depot/info", true, ""},
      {GET, "/updates/depot/content", true, "qorv.protocol.updates.ContentRequest"},
      {GET, "/updates/pipeline", true, "qorv.protocol.updates.ContentRequest"},
      {GET, "/updates/reboot_needed", true, "qorv.protocol.updates.PackageNameList"},
      {GET, "/updates/auto_update_needed", true, ""},
      {BROADCAST, "/updates/status", false, STATUS_NAME},
      {BROADCAST, "/updates/depot/info", false, DEPOT_INFO},
      {BROADCAST, "/updates/next/depot/info", false, DEPOT_INFO},
      {BROADCAST, "/updates/periodic_check", false, PERIODIC},
      {BROADCAST, "/updates/channel", false, CHANNEL},
      {BROADCAST, "/updates/restart_incoming", false, ""},
      {BROADCAST, "/updates/restart_now", false, ""},
      {BROADCAST, "/updates/reboot", false, ""},
      {SUBSCRIBE, "/lifecycle/backend_started", true, ""},
      {SET, "/updates/depot/reinstall", true, "qorv.protocol.updates.Depot.Reinstall"},
      {SET, "/updates/plugin_installer_status", true, PLUGIN_STATUS},
      {BROADCAST, "/updates/plugin_installer_status_changed", false, PLUGIN_STATUS},
  };
  // These three rows come last, so the table without them is a plain prefix: 39 declarations
  // without device ownership and 42 with it.
  if (with_device_ownership) {
    for (uint32_t verb : {GET, SET, REMOVE}) rows.push_back({verb, "/updates/device_ownership", true, OWNERSHIP});
  }
  return rows;
}

struct flag_case {
  const char* name;
  // Three values rather than a bool, because a missing store and a flag set to false give
  // different tables: without a store the ownership routes are declared, as with the flag on.
  int flag;  // -1: no store, 0: set false, 1: set true
  bool with_device_ownership;
};

class UpdatesRouteTable : public ::testing::TestWithParam<flag_case> {
 protected:
  // The feature store is shared by the whole process. Destroying it here keeps one case's flag
  // from reaching the next, and lets the "NoStore" case really run without a store whatever ran
  // before it.
  void TearDown() override { util::feature_flags::features::destroy(); }
};

TEST_P(UpdatesRouteTable, DeclaresEveryRouteInOrderWithItsPrototype) {
  qorv::test::TempMachineRoot root;
  const flag_case& c = GetParam();
  // The flag is set before the endpoint is created and its routes are declared, so it is in place
  // whenever the endpoint reads it. With -1 the store is not created at all.
  if (c.flag >= 0) util::feature_flags::features::create()->set("device_cross_support_enabled", c.flag == 1);
  auto queue = std::make_shared<recording_queue>();
  auto endpoint = create_updates_endpoint(queue);
  ASSERT_EQ(endpoint->name(), "updates");
  endpoint->register_routes();
  // Vector equality checks the number of rows, their order and all four fields of each row.
  EXPECT_EQ(queue->routes, expected_routes(c.with_device_ownership));
  EXPECT_EQ(endpoint->lifecycle_state(), "init");  // declaring routes starts nothing
}

INSTANTIATE_TEST_SUITE_P(DeviceOwnershipFlag, UpdatesRouteTable,
                         ::testing::Values(flag_case{"NoStore", -1, true}, flag_case{"FlagOn", 1, true},
                                           flag_case{"FlagOff", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpdatesEndpoint, TableCountsByKind) {
  std::map<uint32_t, int> kinds;
  // Counts the expected table, not the endpoint, so a row dropped from the table by mistake shows
  // up here.
  for (const auto& r : expected_routes(true)) kinds[r.verb]++;
  // 9 GET + 4 GET/SET/REMOVE rows, 9 SET + 4, 4 REMOVE, 3 SUBSCRIBE, 9 BROADCAST.
  EXPECT_EQ(kinds[GET], 13);
  EXPECT_EQ(kinds[SET], 13);
  EXPECT_EQ(kinds[REMOVE], 4);
  EXPECT_EQ(kinds[SUBSCRIBE], 3);
  EXPECT_EQ(kinds[BROADCAST], 9);
}

TEST(UpdatesEndpoint, RegisterRoutesWithoutSharedOwnerThrowsBadWeakPtr) {
  qorv::test::TempMachineRoot root;
  // Built on the stack on purpose: no shared_ptr owns it, and sharing itself while registering its
  // routes then throws std::bad_weak_ptr. Endpoints must therefore be owned by a shared_ptr before
  // register_routes().
  updates_endpoint_impl endpoint(std::make_shared<recording_queue>());
  EXPECT_THROW(endpoint.register_routes(), std::bad_weak_ptr);
}

TEST(UpdatesEndpoint, HandlerOfDestroyedEndpointThrowsWithTypeName) {
  qorv::test::TempMachineRoot root;
  auto endpoint = create_updates_endpoint(std::make_shared<recording_queue>());
  endpoint->register_routes();
  auto pair = endpoint->find_handlers(SET, "/updates/plugin_installer_status");
  ASSERT_TRUE(pair && !pair->handlers.empty());
  // A copy of the handler, so that it can still be called after the endpoint and the lookup result
  // are released.
  router::request_handler handler = pair->handlers.front().first;
  pair.reset();
  // Drops the test's reference to the endpoint. The handler must not keep it alive, or the call
  // below would succeed instead of throwing.
  endpoint.reset();
  auto request = router::make_request("/updates/plugin_installer_status", handler, nullptr);
  try {
    handler(request);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The match is exact, including the two spaces after the colon and the "class " prefix, which
    // is how MSVC spells a type name.
    EXPECT_STREQ(e.what(), "Failed to get strong ptr to:  class qorv::updates::updates_endpoint_impl");
  }
}

router::request_ptr request_with(const google::protobuf::Message* payload) {
  protocol::Message message;
  message.set_verb(protocol::Message::SET);
  message.set_path("/updates/plugin_installer_status");
  // PackFrom stores the message's type along with its bytes, which is what lets a handler tell a
  // wrong payload from the right one. With nullptr the payload field stays unset.
  if (payload != nullptr) message.mutable_payload()->PackFrom(*payload);
  return router::make_request(std::shared_ptr<router::endpoint_context>(), message, nullptr);
}

TEST(UpdatesEndpoint, PluginInstallerStatusAcceptsOnlyItsPayload) {
  qorv::test::TempMachineRoot root;
  auto endpoint = std::make_shared<updates_endpoint_impl>(std::make_shared<recording_queue>());
  protocol::integrations::PluginInstallerStatus status;
  status.set_integration_guid("ABCDEFGHIJKLMNOP");
  auto good = request_with(&status);
  // Called directly, so neither routes nor a router take part; the outcome is read from the
  // request itself.
  EXPECT_EQ(endpoint->on_plugin_installer_status(good), router::request::completed);
  EXPECT_TRUE(good->succeeded());

  protocol::updates::Channel other;
  // A payload of another type and no payload at all must end the same way, with code -1 and the
  // same text.
  for (auto bad : {request_with(&other), request_with(nullptr)}) {
    endpoint->on_plugin_installer_status(bad);
    EXPECT_EQ(bad->result_code(), -1);
    EXPECT_EQ(bad->result_what(), "Invalid payload");
  }
}

}  // namespace
}  // namespace qorv::updates
