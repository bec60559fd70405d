/*
 * Runs a Python script with the recipe's JSON text and parses what it prints as the result; a
 * non-zero exit or unparsable output throws an exception instead.
 */
#include "test_support/build_paths.h"
#include "test_support/update_site.h"

#include <stdexcept>

#include "test_support/command.h"

namespace qorv::test {

nlohmann::json make_update_site(const nlohmann::json& recipe) {
  const auto r = run_command({qorv::build::system_python, std::string(qorv::build::source_dir) + "/test_support/update_server/make_update_site.py"},
                             recipe.dump());
  if (r.exit_code != 0)
    throw std::runtime_error("make_update_site.py failed");
  return nlohmann::json::parse(r.out);
}

}  // namespace qorv::test
