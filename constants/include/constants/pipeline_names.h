#pragma once
// Names of the update pipeline's configuration.
// One definition of each for the whole program (inline: not a copy per including source file to
// build before main and destroy at exit), built before main and never written.

#include <cstdint>
#include <string>

namespace qorv::constants::pipeline_names {

// Stored in the canary record of the pipeline configuration.
inline const std::string canary_machine_identifier_ab = "canary_machine_identifier_ab";
// The member of "pipeline.json" that holds the stored channel.
inline const std::string current_channel_member = "currentChannel";
// The file of the pipeline's storage that holds its channel configuration.
inline const std::string pipeline_file_name = "pipeline.json";

// The machine-wide named mutex held while a build's depots are installed (the updater's
// installation, a reinstall by the service): two processes on one machine take turns.
inline const std::string installation_mutex_name = "qorv_installation";
// The largest depot the update details may name (bytes); its size bounds the depot's download.
constexpr std::uint64_t largest_depot_size = 64ull << 30;

}  // namespace qorv::constants::pipeline_names
