#include "installer/process_data_folder.h"

#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "filesystem/data_folder.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/native_path.h"
#include "filesystem/path.h"
#include "util/paths.h"
#include "utils/log.h"

namespace qorv::installer {

namespace {

struct held_folder {
  std::mutex mutex;
  std::shared_ptr<const filesystem::folder_handle> folder;
  std::string where;  // the host's name of the folder held: another machine root (tests) opens anew
};

held_folder& held() {
  static auto* one = new held_folder();  // never destroyed: exports may run during the host's exit
  return *one;
}

}  // namespace

std::shared_ptr<const filesystem::folder_handle> process_data_folder() {
  held_folder& h = held();
  std::lock_guard<std::mutex> lock(h.mutex);
  const std::string path = paths::get_program_data_folder();
  const std::string where = filesystem::native_path(filesystem::path(path));
  // Still private (one look at the opened folder, no walk): one that others may write to by now is
  // given up, and open_data_folder moves it aside.
  if (h.folder && h.where == where && h.folder->is_private()) return h.folder;
  std::error_code ec;
  h.folder = filesystem::open_data_folder(filesystem::path(path), ec);
  h.where = where;
  if (!h.folder)
    QORV_LOG_ERROR("No private data folder '%s': %s\n", path.c_str(), filesystem::error_text(ec).c_str());
  return h.folder;
}

void hold_process_data_folder(std::shared_ptr<const filesystem::folder_handle> folder) {
  held_folder& h = held();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.folder = std::move(folder);
  h.where = filesystem::native_path(filesystem::path(paths::get_program_data_folder()));
}

}  // namespace qorv::installer
