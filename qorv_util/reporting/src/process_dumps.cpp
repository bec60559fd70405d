// Process dumps for crash reporting: a mini-dump and logs packed in one zip archive per tag.
#include "qorv_util/process_dumps.h"

#include <dbghelp.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>

#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "qorv_logging/controller.h"
#include "qorv_logging/zip.h"
#include "qorv_util/file.h"
#include "qorv_util/paths.h"
#include "qorv_util/platform_win.h"
#include "utils/log.h"

namespace qorv::util::platform {

namespace fs = qorv::filesystem;

namespace {

constexpr DWORD kDumpType = MiniDumpScanMemory | MiniDumpWithIndirectlyReferencedMemory;  // 0x50
constexpr auto kPruneAge = std::chrono::minutes(60);
// The most one file of the dump folder brings to an archive, which is made in memory.
constexpr std::uint64_t kInputLimit = std::uint64_t{256} << 20;

struct file_pair {
  std::string dump, meta;
};

bool dump_files(const std::string& origin, const std::string& tag, file_pair& out) {
  if (origin == "backend") out = {qorv::paths::get_agent_sample_dump_path(tag), qorv::paths::get_agent_sample_meta_path(tag)};
  else if (origin == "updater") out = {qorv::paths::get_updater_sample_dump_path(tag), qorv::paths::get_updater_sample_meta_path(tag)};
  else if (origin == "voice") out = {qorv::paths::get_voice_sample_dump_path(tag), qorv::paths::get_voice_sample_meta_path(tag)};
  else return false;
  return true;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The files these functions and their companions name in the dump folder; nothing else is pruned.
bool is_dump_folder_file(const std::string& name) {
  static const char* const kEnds[] = {"_sample.dmp", "_sample_meta.txt", "_inmemory.log", "_log.zip", "-logs.zip"};
  const std::string product = qorv::paths::get_product_name() + "_";
  const std::string folder_name = fs::path(qorv::paths::get_logs_archive_path("x")).filename().string();
  const std::string archive_prefix = folder_name.substr(0, folder_name.find('_') + 1);
  if (name.rfind(product, 0) != 0 && name.rfind(archive_prefix, 0) != 0) return false;
  for (const char* end : kEnds)
    if (ends_with(name, end)) return true;
  return false;
}

// The dump folder opened, this user's or root's and written by nobody else. Its name in the
// temporary folder is fixed and users may make folders there: whatever another user put at the
// name first (a folder of theirs, one others may write to, a link) is moved aside and the folder
// made anew, so no one can plant links at the dump's names or swap the folder while it is pruned.
fs::folder_handle open_dump_folder() {
  const fs::path folder(qorv::paths::get_xlog_temp_folder());
  std::error_code ec;
  bool made = false;
  std::string aside;
  fs::folder_handle opened = fs::take_private_folder(folder, ".untrusted-", made, aside, ec);
  if (!aside.empty())
    QORV_LOG_WARN("The dump directory %s was not this process's own: moved aside as %s\n", folder.string().c_str(),
                  aside.c_str());
  if (!opened)
    QORV_LOG_ERROR("The dump directory cannot be trusted, refusing to use it: %s (%s)\n", folder.string().c_str(),
                   fs::error_text(ec).c_str());
  return opened;
}

// Removes the dump folder's own files (see is_dump_folder_file) from the opened folder; with
// `older_only` those last written an hour ago or more.
void prune_folder(const fs::folder_handle& folder, bool older_only) {
  std::error_code ec;
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : folder.names(ec)) {
    if (!is_dump_folder_file(name)) continue;
    const fs::entry_info info = folder.info(name, ec);
    if (ec || info.type != fs::file_type::regular) continue;
    if (older_only && now - info.last_written < kPruneAge) continue;
    if (!folder.remove_file(name, ec) && ec)
      QORV_LOG_INFO("An exception has been occurred during reports removal: %s\n", fs::error_text(ec).c_str());
  }
}

// The name of a dump folder file in the folder.
std::string name_in_folder(const std::string& file) { return fs::path(file).filename().string(); }

bool is_regular_in(const fs::folder_handle& folder, const std::string& file) {
  std::error_code ec;
  return folder.info(name_in_folder(file), ec).type == fs::file_type::regular;
}

// The zip archive of the regular files of `files` (entry names relative to `base` when it is not
// empty), each read whole, never through a link, at most kInputLimit bytes; nothing, after an
// error line, when an entry is refused or a regular file cannot be read: an archive short of a
// file it was asked for would have that file removed with the others.
std::optional<std::string> zip_archive(const std::vector<fs::path>& files, const std::string& archive,
                                       const std::string& base) {
  qorv::logging::ZipWriter writer;
  for (const auto& file : files) {
    if (!fs::is_regular_file(file)) continue;
    bool present = false;
    std::error_code ec;
    const std::string data = read_regular_file(file.string(), kInputLimit, present, ec);
    if (ec) {
      QORV_LOG_ERROR("Cannot read %s for the archive %s: %d (%s)\n", file.string().c_str(), archive.c_str(), ec.value(),
                     fs::error_text(ec).c_str());
      return std::nullopt;
    }
    if (!present) continue;  // gone since it was listed: nothing of it to lose
    const std::string name = base.empty() ? file.string() : file.lexically_relative(fs::path(base)).string();
    // A refused entry (a name given twice) would leave the archive short of a file it was asked for.
    if (auto added = writer.AddFile(name, data); !added) {
      QORV_LOG_ERROR("Cannot add %s to the archive %s: %s\n", name.c_str(), archive.c_str(), added.error().message.c_str());
      return std::nullopt;
    }
  }
  auto bytes = writer.Finish();
  if (!bytes.has_value()) return std::nullopt;
  return std::move(bytes.value());
}

bool create_dump(const std::string& origin, const std::string& tag, bool prune_old) {
  file_pair files;
  if (!dump_files(origin, tag, files)) {
    QORV_LOG_WARN("Unsupported origin has been provided: %s\n", origin.c_str());
    return false;
  }
  const fs::folder_handle folder = open_dump_folder();
  if (!folder) return false;
  if (prune_old) prune_folder(folder, true);

  // The folder is private from here on: its files are named by path only where a writer below
  // (the dump writer, the log controller) takes a path.
  if (!write_current_process_dump_into_file(files.dump)) QORV_LOG_WARN("Failed to write current process dumps\n");

  std::vector<fs::path> inputs;
  if (is_regular_in(folder, files.dump)) inputs.emplace_back(files.dump);
  if (is_regular_in(folder, files.meta)) inputs.emplace_back(files.meta);
  const std::string high_cpu = qorv::paths::get_logs_archive_path("high_cpu");
  const bool high_cpu_archived = tag == "high_cpu" && is_regular_in(folder, high_cpu);
  if (high_cpu_archived) inputs.emplace_back(high_cpu);
  const std::string in_memory = qorv::paths::get_inmemory_log_path(tag);
  if (auto controller = qorv::logging::Controller::instance().lock()) {
    if (controller->SaveInMemoryLogs(in_memory)) inputs.emplace_back(in_memory);
  }

  if (inputs.empty()) {
    QORV_LOG_WARN("Nothing to add to the dump archive\n");
    return true;
  }
  const std::string archive = qorv::paths::get_component_log_archive_path(tag);
  const std::optional<std::string> bytes = zip_archive(inputs, archive, qorv::paths::get_xlog_temp_folder());
  std::error_code ec;
  if (bytes) folder.replace_file(name_in_folder(archive), *bytes, ec);
  if (!bytes || ec) {
    // The inputs stay for a later try; nothing was collected.
    QORV_LOG_ERROR("Failed to write the dump archive %s\n", archive.c_str());
    return false;
  }
  for (const fs::path& input : inputs) {
    if (!folder.remove_file(name_in_folder(input.string()), ec) && ec)
      QORV_LOG_ERROR("An exception has been occurred during dump files removal: %s\n", fs::error_text(ec).c_str());
  }
  return true;
}

}  // namespace

bool write_current_process_dump_into_file(const std::string& path) {
  if (path.empty()) {
    QORV_LOG_WARN("An empty path string has been provided\n");
    return false;
  }
  HMODULE library = LoadLibraryExW(L"DBGHELP.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    QORV_LOG_ERROR("Failed to load DBGHELP.DLL into process: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  auto write_dump = reinterpret_cast<MiniDumpWriteDumpFunction>(GetProcAddress(library, "MiniDumpWriteDump"));
  if (write_dump == nullptr) {
    QORV_LOG_ERROR("Failed to get the \"MiniDumpWriteDump\" function address: 0x%08lX\n",
                   static_cast<unsigned long>(GetLastError()));
    FreeLibrary(library);
    return false;
  }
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

void delete_sentry_dump(bool older_only) {
  // Pruning never makes the folder, and never acts on one that is not private.
  std::error_code ec;
  const fs::folder_handle folder = fs::open_folder_no_follow(fs::path(qorv::paths::get_xlog_temp_folder()), ec);
  if (!folder || !folder.is_private()) return;
  prune_folder(folder, older_only);
}

bool write_zip_archive(const std::vector<fs::path>& files, const std::string& archive, const std::string& base) {
  const std::optional<std::string> bytes = zip_archive(files, archive, base);
  return bytes && fs::write_file(fs::path(archive), *bytes);
}

}  // namespace qorv::util::platform
