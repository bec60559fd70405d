#pragma once
// Depot manifests ("manifest.json" in a depot's folder, read only). The installation record
// ("installation.json") is read and written by installer::load_installation and
// installer::save_installation. Stateless; any thread.

#include <cstdint>
#include <string>

#include "common_protocol/installer.pb.h"
#include "common_protocol/manifest.pb.h"
#include "common_protocol/updates.pb.h"

namespace qorv::installer {

// The most a manifest may hold; a longer one is refused, not read.
inline constexpr std::uint64_t kManifestReadLimit = 8u << 20;

// The manifest at `path`. Throws std::runtime_error naming the reason when nothing stands at the
// name (its depot lists it: the depot is damaged), when the file cannot be read (a link, a folder,
// a FIFO, longer than kManifestReadLimit) or does not parse. Unknown fields are ignored.
protocol::manifest::Manifest load_manifest(const std::string& path);

// The depot's manifest: only a PRESENT depot whose `files` holds exactly "manifest.json" has one,
// read from its `local_folder` as load_manifest reads it (and throws, also when it is not there);
// any other depot gives an empty manifest.
protocol::manifest::Manifest load_depot_manifest(const protocol::updates::Depot& depot);

// The text "installation.json" holds for `installation`: the protobuf JSON form with every
// primitive field printed, members sorted by name, indented by 2 spaces.
std::string installation_to_text(const protocol::installer::Installation& installation);

}  // namespace qorv::installer
