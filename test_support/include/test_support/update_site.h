#pragma once
// The files of an update server for tests (update and details documents, plain or encrypted, key
// documents of access groups, depots as capsules, ".xz" and ".delta-<mac>", signed), built by
// test_support/update_server/make_update_site.py, with the route table that HttpsTestServer
// serves them with. The recipe's fields are listed in the script's header.
//
//   auto site = qorv::test::make_update_site({{"out", server.folder() / "site"}, {"depots", ...}});
//   server.set_routes(site["routes"]);

#include <nlohmann/json.hpp>

namespace qorv::test {

// Throws std::runtime_error when the script fails.
nlohmann::json make_update_site(const nlohmann::json& recipe);

}  // namespace qorv::test
