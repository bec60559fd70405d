// TEMPORARY definitions of placeholder resolution so that the library links until the
// placeholder step lands; removed then.
#include "filesystem/path.h"
#include "installer/placeholders.h"
#include "util/paths.h"

namespace qorv::installer {

// Resolves a text or a whole command line against a map rebuilt on each call from the product
// paths, the depot folder and the extra values. The command line version sends its executable and
// arguments through the text version, which also converts slashes to backslashes.
std::string resolve_placeholders(const std::string& text, const std::string& depot_folder,
                                 const placeholder_map& extra) {
  auto map = paths::get_path_placeholders();
  map["{depot}"] = depot_folder;
  // Applied last, so an extra value overrides a product path or "{depot}" of the same key.
  for (const auto& [key, value] : extra) map[key] = value;
  return filesystem::path(paths::replace_placeholders(text, map)).make_preferred().string();
}

protocol::installer::CommandLine resolve_command_line(const protocol::installer::CommandLine& command,
                                                      const std::string& depot_folder, const placeholder_map& extra) {
  auto resolved = command;
  resolved.set_executable(resolve_placeholders(command.executable(), depot_folder, extra));
  resolved.clear_arguments();
  for (const auto& argument : command.arguments()) {
    // A switch such as "/S" must keep its slash, so it skips resolution.
    resolved.add_arguments(!argument.empty() && argument[0] == '/' ? argument
                                                                   : resolve_placeholders(argument, depot_folder, extra));
  }
  return resolved;
}

}  // namespace qorv::installer
