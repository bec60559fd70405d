// What a judged start reads of the program it starts before it runs anything: a script's "#!" line
// (the interpreter it names, or the program env would look up) and an ELF program's header (the
// loader the kernel would open, the library folders and libraries the loader would search and
// open). The first byte chooses: 0 the input is a script (its "#!" put
// first), anything else a program header. Whatever the bytes, an interpreter is handed out only
// as an opened descriptor with its leading arguments, every refusal says why and holds nothing
// open, and a header is read only inside the file.

#include <sys/mman.h>
#include <unistd.h>
#include <windows.h>

#include <string>

#include "file_object.h"
#include "fuzz_check.h"

namespace {

// The bytes as an open file without a name, or -1.
int file_of(const std::string& bytes) {
  const int fd = ::memfd_create("start-leads", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool script = data[0] == 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (script) bytes = "#!" + bytes;
  const int fd = file_of(bytes);
  if (fd < 0) return 0;
  std::string why;
  if (script) {
    qorv::winapi::detail::ScriptStart start;
    const DWORD error = qorv::winapi::detail::open_interpreter(fd, -1, "/usr/bin:/bin", start, why);
    if (error == ERROR_SUCCESS) {
      QORV_FUZZ_CHECK(start.fd && !start.leading.empty() && !start.leading.front().empty());
      // Only a binary program is ever handed out: the kernel opens nothing more by path for it.
      char magic[4] = {};
      QORV_FUZZ_CHECK(::pread(start.fd.get(), magic, 4, 0) == 4 && magic[0] == 0x7f && magic[1] == 'E');
    } else {
      QORV_FUZZ_CHECK(!start.fd && !why.empty());
    }
  } else {
    qorv::winapi::detail::ProgramLeads leads;
    const DWORD read = qorv::winapi::detail::read_program_leads(fd, leads, why);
    QORV_FUZZ_CHECK(read == ERROR_SUCCESS || (read == ERROR_BAD_EXE_FORMAT && !why.empty()));
    // What was read is each a name without its NUL, and nothing of it without an ELF header.
    for (const auto* names : {&leads.runpath, &leads.rpath, &leads.libraries})
      for (const std::string& name : *names) QORV_FUZZ_CHECK(leads.elf && name.find('\0') == std::string::npos);
    QORV_FUZZ_CHECK(leads.loader.find('\0') == std::string::npos && (leads.elf || leads.loader.empty()));
    why.clear();
    const DWORD error = qorv::winapi::detail::judge_binary(fd, -1, why);
    QORV_FUZZ_CHECK(error == ERROR_SUCCESS || !why.empty());
  }
  ::close(fd);
  return 0;
}
