/*
 * Captures a minidump of the running process, packs it with its metadata file and logs into one
 * zip in the dump folder, and then deletes what was packed. A call enters through
 * create_sentry_dump, which turns exceptions into false and leaves the work to create_dump: prune
 * old files, check the folder, write the dump, gather inputs, zip, remove. The folder check has to
 * come before anything is written there, and inputs are removed only once the archive is written.
 * No state is kept in memory between calls; what carries over is the files in the folder.
 */
#include "util/process_dumps.h"

#include <dbghelp.h>
#include <windows.h>

#include <chrono>
#include <exception>
#include <system_error>

#include "filesystem/directory_iterator.h"
#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "qorv_logging/controller.h"
#include "qorv_logging/zip.h"
#include "util/paths.h"
#include "util/platform_win.h"
#include "util/windows_filesystem_utils.h"
#include "utils/log.h"

namespace qorv::util::platform {

namespace fs = qorv::filesystem;

namespace {

constexpr DWORD kDumpType = MiniDumpScanMemory | MiniDumpWithIndirectlyReferencedMemory;  // 0x50
// The comparison is strict, so a file aged exactly 60 minutes is already pruned.
constexpr auto kPruneAge = std::chrono::minutes(60);

struct file_pair {
  std::string dump, meta;
};

// Origins match exactly, case included, so "Backend" is refused. On false, `out` is left
// untouched.
bool dump_files(const std::string& origin, const std::string& tag, file_pair& out) {
  if (origin == "backend") out = {qorv::paths::get_agent_sample_dump_path(tag), qorv::paths::get_agent_sample_meta_path(tag)};
  else if (origin == "updater") out = {qorv::paths::get_updater_sample_dump_path(tag), qorv::paths::get_updater_sample_meta_path(tag)};
  else if (origin == "voice") out = {qorv::paths::get_voice_sample_dump_path(tag), qorv::paths::get_voice_sample_meta_path(tag)};
  else return false;
  return true;
}

bool ends_with(const std::string& text, const std::string& end) {
  // The size test must come first: for a shorter text the unsigned subtraction would wrap and
  // compare would throw out_of_range.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The files these functions and their companions name in the dump folder; nothing else is pruned.
bool is_dump_folder_file(const std::string& name) {
  static const char* const kEnds[] = {"_sample.dmp", "_sample_meta.txt", "_inmemory.log", "_log.zip", "-logs.zip"};
  const std::string product = qorv::paths::get_product_name() + "_";
  const std::string folder_name = fs::path(qorv::paths::get_logs_archive_path("x")).filename().string();
  const std::string archive_prefix = folder_name.substr(0, folder_name.find('_') + 1);
  // rfind with position 0 can match only at the start, which makes it a prefix test that doesn't
  // search the rest of the name.
  if (name.rfind(product, 0) != 0 && name.rfind(archive_prefix, 0) != 0) return false;
  for (const char* end : kEnds)
    if (ends_with(name, end)) return true;
  return false;
}

// The dump folder, made secured when missing; false when it is a link or no folder.
bool ready_dump_folder(const fs::path& folder) {
  std::error_code ec;
  // Asked before exists, so that a link is refused whether or not its target is there.
  if (fs::is_reparse_point(folder)) {
    QORV_LOG_ERROR("The dump directory is a link, refusing to use it: %s\n", folder.string().c_str());
    return false;
  }
  if (!fs::exists(folder, ec)) {
    // create_directories also returns false when the parent is already there, so only false
    // together with an error code counts as failure.
    if (!fs::create_directories(folder.parent_path(), ec) && ec) {
      QORV_LOG_ERROR("An exception has been occurred during dump directory creation: %s\n", ec.message().c_str());
      return false;
    }
    std::error_code create_error;
    if (!create_secure_folder(folder.string(), &create_error) && create_error.value() != ERROR_ALREADY_EXISTS) {
      QORV_LOG_ERROR("An exception has been occurred during dump directory creation: %s\n",
                     create_error.message().c_str());
      return false;
    }
    // Made by someone else in the meantime: it is checked as any existing one.
    if (fs::is_reparse_point(folder)) {
      QORV_LOG_ERROR("The dump directory is a link, refusing to use it: %s\n", folder.string().c_str());
      return false;
    }
  }
  // The folder has a fixed name in a temporary folder where users may make folders: one that
  // another user made first, or may write to, would let them plant links at the dump's names.
  bool made = false;
  // Both routes end here: a folder just created gets the same check as one that was found. `made`
  // is only there to receive the call's result.
  if (!fs::open_private_folder(folder, made, ec)) {
    QORV_LOG_ERROR("The dump directory cannot be trusted, refusing to use it: %s (%s)\n", folder.string().c_str(),
                   fs::error_text(ec).c_str());
    return false;
  }
  return true;
}

// Returns true when the archive was written and also when there was nothing to pack. A failed dump
// is only a warning, since the metadata and logs are worth keeping without it.
bool create_dump(const std::string& origin, const std::string& tag, bool prune) {
  file_pair files;
  if (!dump_files(origin, tag, files)) {
    QORV_LOG_WARN("Unsupported origin has been provided: %s\n", origin.c_str());
    return false;
  }
  // Runs ahead of ready_dump_folder, so delete_sentry_dump does its own link and existence checks.
  if (prune) delete_sentry_dump(true);

  const fs::path folder(qorv::paths::get_xlog_temp_folder());
  if (!ready_dump_folder(folder)) return false;

  if (!write_current_process_dump_into_file(files.dump)) QORV_LOG_WARN("Failed to write current process dumps\n");

  std::vector<fs::path> inputs;
  if (fs::exists(files.dump)) inputs.emplace_back(files.dump);
  if (fs::exists(files.meta)) inputs.emplace_back(files.meta);
  const std::string high_cpu = qorv::paths::get_logs_archive_path("high_cpu");
  // Decided once and reused for the removal below, so a high_cpu archive that appears after this
  // point is not deleted unpacked.
  const bool high_cpu_archived = tag == "high_cpu" && fs::exists(high_cpu);
  if (high_cpu_archived) inputs.emplace_back(high_cpu);
  const std::string in_memory = qorv::paths::get_inmemory_log_path(tag);
  if (auto controller = qorv::logging::Controller::instance().lock()) {
    if (controller->SaveInMemoryLogs(in_memory)) inputs.emplace_back(in_memory);
  }

  if (inputs.empty()) {
    QORV_LOG_WARN("Nothing to add to the dump archive\n");
    return true;
  }
  if (!write_zip_archive(inputs, qorv::paths::get_component_log_archive_path(tag), folder.string())) {
    // The inputs stay for a later try; nothing was collected.
    QORV_LOG_ERROR("Failed to write the dump archive %s\n", qorv::paths::get_component_log_archive_path(tag).c_str());
    return false;
  }
  // The archive is already on disk, so a failed removal is logged and the result stays true.
  try {
    fs::remove(files.dump);
    fs::remove(files.meta);
    if (high_cpu_archived) fs::remove(high_cpu);
    if (fs::exists(in_memory)) fs::remove(in_memory);
  } catch (const fs::filesystem_error& e) {
    QORV_LOG_ERROR("An exception has been occurred during dump files removal: %s\n", e.what());
  }
  return true;
}

}  // namespace

bool write_current_process_dump_into_file(const std::string& path) {
  if (path.empty()) {
    QORV_LOG_WARN("An empty path string has been provided\n");
    return false;
  }
  // The search is limited to the system folder, so a DLL of the same name beside the executable is
  // not picked up.
  HMODULE library = LoadLibraryExW(L"DBGHELP.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    QORV_LOG_ERROR("Failed to load DBGHELP.DLL into process: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  auto write_dump = reinterpret_cast<MiniDumpWriteDumpFunction>(GetProcAddress(library, "MiniDumpWriteDump"));
  if (write_dump == nullptr) {
    // The error code is read before FreeLibrary, which may overwrite it.
    QORV_LOG_ERROR("Failed to get the \"MiniDumpWriteDump\" function address: 0x%08lX\n",
                   static_cast<unsigned long>(GetLastError()));
    FreeLibrary(library);
    return false;
  }
  // An existing dump at this path is truncated. Other processes may read the file while it is
  // open, but not write or delete it.
  HANDLE file = CreateFileW(to_wstring(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    QORV_LOG_ERROR("Failed to create file (path = \"%s\"): 0x%08lX\n", path.c_str(),
                   static_cast<unsigned long>(GetLastError()));
    FreeLibrary(library);
    return false;
  }
  const BOOL written = write_dump(GetCurrentProcess(), GetCurrentProcessId(), file, kDumpType, nullptr, nullptr, nullptr);
  if (!written)
    QORV_LOG_ERROR("Failed to create a minidump: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
  // Closed before the removal below, because the handle was opened without delete sharing.
  CloseHandle(file);
  FreeLibrary(library);
  if (!written) {
    std::error_code ec;
    fs::remove(fs::path(path), ec);  // a partial dump is no dump
  }
  return written != FALSE;
}

bool create_sentry_dump(const std::string& origin, const std::string& tag, bool prune) {
  if (origin.empty()) {
    QORV_LOG_WARN("An empty origin string has been provided\n");
    return false;
  }
  try {
    return create_dump(origin, tag, prune);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("An exception has been occurred during dump creation: %s\n", e.what());
  } catch (...) {
    QORV_LOG_ERROR("An exception has been occurred during dump creation: %s\n", "unknown");
  }
  return false;
}

// With `older_only` false, age is ignored and only entry type and name decide. The first
// filesystem error ends the pass, leaving later entries for another call.
void delete_sentry_dump(bool older_only) {
  try {
    const fs::path folder(qorv::paths::get_xlog_temp_folder());
    if (fs::is_reparse_point(folder) || !fs::exists(folder) || !fs::is_directory(folder)) return;
    const auto now = std::chrono::system_clock::now();
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
      const fs::path entry = it->path();
      // Judges the entry itself and not a link's target, so links and subfolders are passed over.
      if (it->symlink_type() != fs::file_type::regular) continue;
      if (!is_dump_folder_file(entry.filename().string())) continue;
      if (older_only && now - fs::last_write_time(entry) < kPruneAge) continue;
      fs::remove(entry);
    }
  } catch (const fs::filesystem_error& e) {
    QORV_LOG_INFO("An exception has been occurred during reports removal: %s\n", e.what());
  }
}

// Missing or unreadable files are skipped without failing the call. Everything is assembled in
// memory and written at the end, so a refused entry leaves no archive behind.
bool write_zip_archive(const std::vector<fs::path>& files, const std::string& archive, const std::string& base) {
  qorv::logging::ZipWriter writer;
  for (const auto& file : files) {
    if (!fs::is_regular_file(file)) continue;
    const auto data = fs::read_file(file);
    if (!data) continue;
    // With base "C:\t", the file "C:\t\a.dmp" is stored as "a.dmp"; with an empty base the full
    // path becomes the entry name.
    const std::string name = base.empty() ? file.string() : file.lexically_relative(fs::path(base)).string();
    // A refused entry (a name given twice) would leave the archive short of a file it was asked for.
    if (auto added = writer.AddFile(name, *data); !added) {
      QORV_LOG_ERROR("Cannot add %s to the archive %s: %s\n", name.c_str(), archive.c_str(), added.error().message.c_str());
      return false;
    }
  }
  auto bytes = writer.Finish();
  if (!bytes.has_value()) return false;
  return fs::write_file(fs::path(archive), bytes.value());
}

}  // namespace qorv::util::platform
