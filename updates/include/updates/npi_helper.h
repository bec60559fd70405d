#pragma once
// Keeps the suite's supported-devices file ("devices.json" in the product's data folder) in step
// with the devices data that the installed build delivers in its depot "vazududeruzaz": the split
// document at "pipeline://vazududeruzaz/data/devices.json" is assembled, every device thumbnail it
// names is made readable in the depot folder, and the result replaces the file.
//
// Threading: any thread, but never one that holds the pipeline's writer lock. The refresh takes
// only the storage's own lock (per query) and the machine-wide mutex of the file, which other
// processes hold too, so a caller inside a pipeline observer posts it to the background queue:
//
//   qorv::concurrent::dpAsync([storage](bool cancelled) {
//     if (!cancelled) qorv::updates::npi_helper::update_supported_devices_json(storage);
//   });
//
// Two refreshes of one process assemble the data one after the other (`npi_mutex`); the file is
// written whole, atomically, under the machine-wide mutex, so a reader that takes that mutex (or
// none) sees the previous file or the new one, never a part.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qorv::pipeline {
class pipeline_read_only_storage;
}  // namespace qorv::pipeline

namespace qorv::updates::npi_helper {

// The machine-wide mutex that every process writing or reading devices.json takes.
extern const char* const DEVICES_FILE_MUTEX_NAME;  // "AmbitPlus_A7D4B139-F9F9-44A6-9F5D-7BC0A9B8B80F"
// How long a refresh waits for that mutex before it gives up (the file keeps its content).
inline constexpr std::int32_t DEVICES_FILE_MUTEX_WAIT_SECONDS = 30;

// Held for the whole of unpack_devices_data.
extern std::mutex npi_mutex;

// Assembles the devices data of the installed build and writes it to the devices file. Failures of
// the data are logged and reported, never thrown, and leave the file as it was; an empty result
// leaves the file and the mutex untouched. When the mutex cannot be had within
// `mutex_wait_seconds` (0 is taken as the default wait, never as "without limit") the file is not
// written. Errors of the path functions and of the mutex object itself pass through.
void update_supported_devices_json(std::shared_ptr<qorv::pipeline::pipeline_read_only_storage> storage,
                                   std::int32_t mutex_wait_seconds = DEVICES_FILE_MUTEX_WAIT_SECONDS);

// The assembled devices JSON of the installed build in `out`. True with an empty `out` (logged, never
// reported) when the installed build has no devices depot or no build is installed. False (logged;
// reported with a dump unless the depot is merely not PRESENT) when the data fails: depot not
// PRESENT, root file missing or malformed, a listed piece or a thumbnail failing.
bool unpack_devices_data(std::shared_ptr<qorv::pipeline::pipeline_read_only_storage> storage, std::string& out);

// The builder's callback for each decrypted piece: replaces every thumbnail that `json` names (the
// device's and each derivative's) by its plain bytes in `folder`. An empty thumbnail is skipped with
// a log line. Throws std::runtime_error for JSON that is not a devices list or a thumbnail that
// cannot be replaced. Leaves `json` unchanged.
void copy_device_thumbnails(std::shared_ptr<qorv::pipeline::pipeline_read_only_storage> storage,
                            const std::string& folder, std::string& json);

// Writes the plain (decrypted when needed) bytes of the resource at `uri` over its own file in
// `folder`. Throws std::runtime_error when the address is invalid, the resource cannot be read or
// is empty, or the file cannot be written.
void replace_file_with_resource(std::shared_ptr<qorv::pipeline::pipeline_read_only_storage> storage,
                                const std::string& folder, const std::string& uri);

}  // namespace qorv::updates::npi_helper
