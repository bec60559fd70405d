#pragma once
// Placeholders of depot manifests ("{backend_root}", "{depot}", detected host-application tags,
// a caller's "{plugin_path}") and their resolution in paths, command lines and driver packages.
// Pure functions over their arguments (they read the product paths afresh); any thread. The
// installer resolves a section through resolved_section.h alone, once; its steps call none of these.

#include <map>
#include <string>

#include "common_protocol/installer.pb.h"

namespace qorv::installer {

// Placeholder text (braces included, e.g. "{depot}") to value, in key order.
using placeholder_map = std::map<std::string, std::string>;

// Replaces the product path placeholders, "{depot}" (= depot_folder) and then `extra` (whose
// entries win over the first two) in `text`, and turns every '/' into '\'. Unknown placeholders
// stay as they are.
std::string resolve_placeholders(const std::string& text, const std::string& depot_folder,
                                 const placeholder_map& extra);

// The same replacements, slashes kept as written.
std::string resolve_placeholders_keeping_slashes(const std::string& text, const std::string& depot_folder,
                                                 const placeholder_map& extra);

// `text` with the product path placeholders alone replaced: "{depot}" and every other placeholder
// stay as written, and so do slashes.
std::string resolve_product_paths(const std::string& text);

// A copy whose executable and arguments are resolved; an argument starting with '/' (a switch)
// is copied unchanged.
protocol::installer::CommandLine resolve_command_line(const protocol::installer::CommandLine& command,
                                                      const std::string& depot_folder,
                                                      const placeholder_map& extra);

// A copy whose drivers' `source` is resolved with `depot_folder` and no extra placeholders.
protocol::installer::DriverPackage resolve_driver_package(const protocol::installer::DriverPackage& package,
                                                          const std::string& depot_folder);

// The resolutions above with the product paths read once, when it is made: a whole section is
// resolved against one reading of them rather than one for each text (each reading looks up every
// product folder). Copyable; any thread.
class placeholder_resolver {
 public:
  placeholder_resolver();

  std::string resolve(const std::string& text, const std::string& depot_folder, const placeholder_map& extra) const;
  std::string resolve_keeping_slashes(const std::string& text, const std::string& depot_folder,
                                      const placeholder_map& extra) const;
  protocol::installer::CommandLine resolve_command_line(const protocol::installer::CommandLine& command,
                                                        const std::string& depot_folder,
                                                        const placeholder_map& extra) const;
  protocol::installer::DriverPackage resolve_driver_package(const protocol::installer::DriverPackage& package,
                                                            const std::string& depot_folder) const;

 private:
  placeholder_map product_paths_;
};

// Whether a caller's placeholder may enter a depot's placeholder map: the key is a well-formed
// "{name}" that `section` refers to, and the value is empty or an absolute path below one of the
// machine's program, program-data or user-profile folders without "." / ".." elements or braces.
bool is_allowed_caller_placeholder(const std::string& key, const std::string& value,
                                   const protocol::installer::Installer& section);

// After detection: drops from `map` every value that came from a caller's placeholder (the
// caller's own keys in `caller`, and every detected tag that another_tag derives from one) and no
// longer passes is_allowed_caller_placeholder, so that a landmark or appended path cannot lead a
// caller's value out of the allowed folders.
void drop_caller_values_outside(const protocol::installer::Installer& section, const placeholder_map& caller,
                                placeholder_map& map);

}  // namespace qorv::installer
