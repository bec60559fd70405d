// Keeps the supported-devices file in step with the installed build's devices data.
#include "updates/npi_helper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common_protocol/updates.pb.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "pipeline/pipeline_read_only_storage.h"
#include "protocol/devices_support.pb.h"
#include "resource_access/depot_file.h"
#include "resource_access/npi_builder.h"
#include "crash_reporting/report.h"
#include "qorv_util/named_mutex.h"
#include "qorv_util/paths.h"
#include "qorv_util/process_dumps.h"
#include "qorv_util/protobuf_utils.h"
#include "qorv_util/uri.h"
#include "utils/log.h"
#include "utils/string/format.h"

namespace qorv::updates::npi_helper {

// The name is what ties the processes together: a program that uses a different one would no
// longer exclude the others while writing the file.
const char* const DEVICES_FILE_MUTEX_NAME = "AmbitPlus_A7D4B139-F9F9-44A6-9F5D-7BC0A9B8B80F";

// Serializes unpack_devices_data within this process, including the thumbnail files rewritten
// during it. It is released before the wait for the named mutex begins, so the two are not held
// together.
std::mutex npi_mutex;

namespace {

using qorv::pipeline::pipeline_read_only_storage;
using qorv::protocol::updates::Depot;

// Used for failed unpacking and failed writing. The mutex timeout sends its event without a dump.
void dump_and_report(const char* event, const std::string& text) {
  qorv::util::platform::create_sentry_dump("updater", "npi_helper", true);
  qorv::crash_reporting::simple_event_text(2, event, text);
}

void replace_thumbnail(const std::shared_ptr<pipeline_read_only_storage>& storage, const std::string& folder,
                       const std::string& thumbnail, const char* owner) {
  // One entry without a picture must not keep every other device out of the file.
  if (thumbnail.empty()) {
    QORV_LOG_WARN("Skipping an empty %s thumbnail of the devices data\n", owner);
    return;
  }
  replace_file_with_resource(storage, folder, thumbnail);
}

}  // namespace

// Builds the whole text in memory first and takes the cross-process mutex just for the write, so
// other processes are not held up by the unpacking. Failures are logged and not returned. A
// mutex_wait_seconds of 0 or less picks the default wait, while 3 waits 3 seconds.
void update_supported_devices_json(std::shared_ptr<pipeline_read_only_storage> storage,
                                   std::int32_t mutex_wait_seconds) {
  QORV_LOG_INFO("Starting NPI initialization.");
  std::string devices;
  // False stands for a depot that is not present as well as for a failure; either way the existing
  // file stays as it is.
  if (!unpack_devices_data(storage, devices)) {
    QORV_LOG_ERROR("Unable to get NPI metadata");
    return;
  }
  // Success with an empty text means that the build has no devices depot. Writing it would replace
  // the existing file with an empty one.
  if (devices.empty()) {
    QORV_LOG_INFO("No NPI metadata to store.");
    return;
  }
  const qorv::filesystem::path file(qorv::paths::get_devices_json_path());
  // Another process holding the mutex for ever must not stall the endpoint's refreshes.
  const std::int32_t wait = mutex_wait_seconds > 0 ? mutex_wait_seconds : DEVICES_FILE_MUTEX_WAIT_SECONDS;
  qorv::util::NamedMutex mutex(DEVICES_FILE_MUTEX_NAME, wait, false);
  if (!mutex.lock()) {
    const std::string text = utils::string::format(
        "Failed to store initial NPIs to '%s': its mutex was not free within %d seconds!",
        file.string().c_str(), wait);
    QORV_LOG_ERROR("%s", text.c_str());
    qorv::crash_reporting::simple_event_text(2, "store_npi_data", text);
    return;
  }
  // Replaced through a new file, so readers never meet a partial file, and nothing on the way followed.
  std::error_code ec;
  const bool written = qorv::filesystem::write_file_no_follow(file, devices, ec);
  const int error = ec.value();
  // Released before any reporting, so other processes need not wait while a dump is made.
  mutex.unlock();
  if (!written) {
    const std::string text = utils::string::format("Failed to store initial NPIs to '%s' with error %d!",
                                                   file.string().c_str(), error);
    QORV_LOG_ERROR("%s", text.c_str());
    dump_and_report("store_npi_data", text);
  }
}

// Returns true with the devices text, true with an empty text when the build has no devices depot,
// and false when the depot is not present or something threw. On false, out keeps its earlier
// content.
bool unpack_devices_data(std::shared_ptr<pipeline_read_only_storage> storage, std::string& out) {
  std::lock_guard guard(npi_mutex);
  try {
    // Thrown inside the try, so a null storage ends in the same log, dump and false as other
    // failures.
    if (!storage) throw std::runtime_error("No pipeline storage");
    const std::string devices_uri = qorv::paths::get_devices_json_uri();
    const qorv::util::pipeline_uri address(devices_uri);
    const std::string build_id = storage->get_build_id(Depot::CURRENT);
    // A build without the devices depot, or none installed yet, delivers no devices data: a
    // condition of the build, not a failure to report.
    const std::vector<Depot> depots = build_id.empty() ? std::vector<Depot>{} : storage->get_depots(build_id);
    // The devices address names its depot: the URI's pipeline id must equal the depot's name
    // exactly, and the first match is taken.
    const auto found = std::find_if(depots.begin(), depots.end(),
                                    [&](const Depot& d) { return d.name() == address.pipeline_id(); });
    if (found == depots.end()) {
      QORV_LOG_INFO("The installed build '%s' has no depot %s: no devices data to store\n", build_id.c_str(),
                    address.pipeline_id().c_str());
      out.clear();
      return true;
    }
    const Depot& depot = *found;
    // An ordinary state while a build is not fully there, so it is logged without a dump or an
    // event.
    if (depot.state() != Depot::PRESENT) {
      QORV_LOG_INFO("Depot is not present %s\n", depot.name().c_str());
      return false;
    }
    qorv::resource_access::npi_data_builder builder(storage, depot.local_folder());
    // Set before the build starts, so that the builder has it while it works through the root
    // file.
    builder.set_file_callback(copy_device_thumbnails);
    const bool assembled = builder.proto_from_root_json_file(devices_uri);
    const auto status = builder.get_status();
    // Both the return value and the status must be good; the exception carries the status text to
    // the handler below.
    if (!assembled || !status.ok()) {
      throw std::runtime_error("Invalid supported_devices_uri file formatting. Status: " +
                               std::string(status.message()));
    }
    out = builder.get_result_string();
    return true;
  } catch (const std::exception& e) {
    const std::string text = utils::string::format("NPI processing is failed: %s", e.what());
    QORV_LOG_ERROR("%s", text.c_str());
    dump_and_report("unpack_npi_data", text);
    return false;
  }
}

// Rewrites the picture files that the JSON names, for devices and for the derivatives nested under
// their modes and interfaces. The JSON itself is left unchanged. A picture that cannot be read or
// written throws and ends the walk, so later entries are not reached.
void copy_device_thumbnails(std::shared_ptr<pipeline_read_only_storage> storage, const std::string& folder,
                            std::string& json) {
  qorv::protocol::devices_support::Devices devices;
  qorv::util::protobuf::Status status;
  if (!qorv::util::protobuf::proto_from_json_string(json, devices, true, false, &status)) {
    throw std::runtime_error("Invalid NPIs formatting. Status: " + std::string(status.message()));
  }
  for (const auto& device : devices.devices()) {
    replace_thumbnail(storage, folder, device.thumbnail(), "device");
    for (const auto& mode : device.modes()) {
      for (const auto& interface : mode.interfaces()) {
        for (const auto& derivative : interface.derivatives()) {
          replace_thumbnail(storage, folder, derivative.thumbnail(), "derivative");
        }
      }
    }
  }
}

void replace_file_with_resource(std::shared_ptr<pipeline_read_only_storage> storage, const std::string& folder,
                                const std::string& uri) {
  const qorv::util::pipeline_uri address(uri);
  if (!address.is_valid()) throw std::runtime_error("Invalid pipeline_uri " + uri);
  const qorv::resource_access::depot_file file(uri, std::move(storage), folder);
  std::stringstream content;
  // The resource is read completely into memory before writing starts, because the destination is
  // the very path it was read from.
  file.read(content);
  const std::string bytes = content.str();
  // Stops before the write, as an empty result would otherwise replace the picture with a file of
  // zero bytes.
  if (bytes.empty()) {
    throw std::runtime_error("Invalid buffer, probably resource unpacking is failed. Can't replace the file " +
                             address.path());
  }
  // The file that was just read: the resource's own path, already checked to stay in the folder.
  const qorv::filesystem::path destination = file.get_path();
  std::error_code ec;
  if (!qorv::filesystem::write_file_no_follow(destination, bytes, ec)) {
    throw std::runtime_error("Can't replace the file " + destination.string());
  }
}

}  // namespace qorv::updates::npi_helper
