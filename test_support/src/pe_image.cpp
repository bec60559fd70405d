/*
 * Builds PE images that hold resources alone, using the MinGW tools, and reads version and icon
 * resources back with Python's pefile. build_pe() compiles a resource script into an object and
 * links it. The two readers each hand an embedded script to run_pefile(), which parses the JSON it
 * prints. have_pe_tools() probes for the outside programs, so a test can ask it before using the
 * rest.
 */
#include "test_support/build_paths.h"
#include "test_support/pe_image.h"

#include <stdexcept>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace qorv::test {
namespace {

const char* kWindres = "x86_64-w64-mingw32-windres";
const char* kLinker = "x86_64-w64-mingw32-ld";

constexpr const char* kVersionScript = R"PY(
import json, sys, pefile
pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY['IMAGE_DIRECTORY_ENTRY_RESOURCE']])
if not getattr(pe, 'VS_FIXEDFILEINFO', None):
    print('null'); sys.exit(0)
f = pe.VS_FIXEDFILEINFO[0]
out = {'file_version': [f.FileVersionMS, f.FileVersionLS],
       'product_version': [f.ProductVersionMS, f.ProductVersionLS], 'strings': {}, 'translations': []}
for info in pe.FileInfo[0]:
    for table in getattr(info, 'StringTable', []):
        out['strings'][table.LangID.decode()] = {k.decode(): v.decode() for k, v in table.entries.items()}
    for var in getattr(info, 'Var', []):
        out['translation_bytes'] = var.ValueLength
        for text in var.entry.values():  # pefile keeps the last pair only
            words = text.split()
            out['translations'] += [[int(words[i], 16), int(words[i + 1], 16)] for i in range(0, len(words), 2)]
print(json.dumps(out))
)PY";

// An icon group has a 6-byte header, whose third word is the count, then 14-byte entries, so the
// entry with index 2 starts at 6 + 14 * 2 = 34. Width is a single byte in which 0 stands for 256.
// Of each group, the first language is read.
constexpr const char* kIconScript = R"PY(
import json, struct, sys, pefile
pe = pefile.PE(sys.argv[1])
out = []
for kind in (pe.DIRECTORY_ENTRY_RESOURCE.entries if hasattr(pe, 'DIRECTORY_ENTRY_RESOURCE') else []):
    if kind.id != pefile.RESOURCE_TYPE['RT_GROUP_ICON']:
        continue
    for name in kind.directory.entries:
        lang = name.directory.entries[0]
        data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
        count = struct.unpack_from('<HHH', data)[2]
        entries = []
        for i in range(count):
            w, h, colors, _, planes, bits, size, ident = struct.unpack_from('<BBBBHHIH', data, 6 + 14 * i)
            entries.append({'id': ident, 'width': w or 256, 'bits': bits})
        out.append({'group': name.id, 'entries': entries})
print(json.dumps(out))
)PY";

nlohmann::json run_pefile(const char* script, const std::filesystem::path& image) {
  const auto r = run_command({qorv::build::system_python, "-c", script, image.string()});
  // Checked before the parse, so a failed script is reported with its output and not as a JSON
  // error.
  if (r.exit_code != 0) throw std::runtime_error("pefile could not read " + image.string() + ": " + r.out);
  return nlohmann::json::parse(r.out);
}

}  // namespace

bool have_pe_tools() {
  return have_program(kWindres) && have_program(kLinker) &&
         run_command({qorv::build::system_python, "-c", "import pefile"}).exit_code == 0;
}

void build_pe(const std::filesystem::path& output, const std::string& rc_script,
              const std::vector<std::pair<std::string, std::string>>& files) {
  const std::filesystem::path work = output.string() + ".work";
  create_folders(work);
  // The file names are relative to the work folder, which is also the include folder, so the
  // resource script can refer to them by bare name.
  for (const auto& [name, bytes] : files) write_file((work / name).string(), bytes);
  write_file((work / "resources.rc").string(), rc_script);
  const std::string object = (work / "resources.o").string();
  auto r = run_command({kWindres, "--preprocessor=cpp", "--include-dir=" + work.string(),
                        (work / "resources.rc").string(), "-O", "coff", "-o", object});
  if (r.exit_code != 0) throw std::runtime_error("windres failed: " + r.out);
  // No code: an entry point of 0 is enough for an image that is only read.
  r = run_command({kLinker, "-e", "0", "--subsystem", "windows", "-o", output.string(), object});
  if (r.exit_code != 0) throw std::runtime_error("ld failed: " + r.out);
  // Reached after a successful link; when a tool fails, the work folder stays with its inputs. The
  // error code keeps a failed cleanup from failing a finished build.
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
}

nlohmann::json pefile_version_info(const std::filesystem::path& image) { return run_pefile(kVersionScript, image); }

nlohmann::json pefile_icon_groups(const std::filesystem::path& image) { return run_pefile(kIconScript, image); }

}  // namespace qorv::test
