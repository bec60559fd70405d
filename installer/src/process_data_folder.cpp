// The product's data folder as an installer host's process holds it.
#include "installer/process_data_folder.h"

#include <string>
#include <system_error>

#include "filesystem/data_folder.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/path.h"
#include "qorv_util/paths.h"
#include "utils/log.h"

namespace qorv::installer {

std::shared_ptr<const filesystem::folder_handle> process_data_folder() {
  const std::string path = paths::get_program_data_folder();
  std::error_code ec;
  // The file layer's one memory of the process's data folders: the folder opened before, while
  // its name still names it and it is private; else opened anew (a foreign one moved aside).
  auto folder = filesystem::open_data_folder(filesystem::path(path), ec);
  if (!folder) QORV_LOG_ERROR("No private data folder '%s': %s\n", path.c_str(), filesystem::error_text(ec).c_str());
  return folder;
}

}  // namespace qorv::installer
