/*
 * Exercises COM initialisation, shell links and memory streams through the same interfaces a
 * Windows program would call. Most link tests go through save_link and load_link, which create
 * their own objects and so need COM initialised on the calling thread. Those tests set up a
 * temporary machine root first, so that C: paths land in a folder the test can inspect directly.
 * Others skip COM and pass bytes straight between write_shell_link and read_shell_link. The
 * round-trip test also has programs from outside the project read the files.
 */
#include <gtest/gtest.h>
#include <objbase.h>
#include <propkey.h>
#include <shobjidl.h>
#include <unistd.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace {

namespace fs = std::filesystem;

TEST(Com, InitialisationIsCountedPerThread) {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  // A refused change of mode does not count as an initialisation, so two CoUninitialize calls, not
  // three, balance this thread.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  std::thread([] {
    void* object = nullptr;
    // Another thread has not initialised COM.
    EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, &object),
              CO_E_NOTINITIALIZED);
    // The mode belongs to the thread: multithreaded is accepted here although the first thread,
    // still initialised, was just refused it.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
  CoUninitialize();
  CoUninitialize();
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, &object),
            CO_E_NOTINITIALIZED);
  // S_OK rather than S_FALSE shows that the count really went back to zero.
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

// What the tests write into a link and compare after reading it back; load_link leaves a field
// empty when it could not get it.
struct LinkFields {
  std::wstring target, working_dir, app_id;
};

// Creates a link, fills it and saves it under a Windows path. After creation, hr carries the first
// failure through the chain: each later step runs only while hr is a success, and the interfaces
// obtained are released at the end in either case.
HRESULT save_link(const LinkFields& fields, const std::wstring& file) {
  IShellLinkW* link = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link));
  if (FAILED(hr)) return hr;
  link->SetPath(fields.target.c_str());
  link->SetWorkingDirectory(fields.working_dir.c_str());
  IPropertyStore* store = nullptr;
  hr = link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store));
  PROPVARIANT value;
  if (SUCCEEDED(hr)) hr = InitPropVariantFromString(fields.app_id.c_str(), &value);
  if (SUCCEEDED(hr)) hr = store->SetValue(PKEY_AppUserModel_ID, value);
  // The id goes into the link through its property store and has to be committed before Save
  // writes the file.
  if (SUCCEEDED(hr)) hr = store->Commit();
  PropVariantClear(&value);
  IPersistFile* file_object = nullptr;
  if (SUCCEEDED(hr)) hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file_object));
  if (SUCCEEDED(hr)) hr = file_object->Save(file.c_str(), TRUE);
  if (file_object) file_object->Release();
  if (store) store->Release();
  link->Release();
  return hr;
}

// Reads a link file back through a new object, starting from IPersistFile and asking it for the
// other interfaces. If creation or loading fails the fields stay empty, so a comparison in the
// caller fails instead of this helper.
LinkFields load_link(const std::wstring& file) {
  LinkFields out;
  IPersistFile* file_object = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFile,
                              reinterpret_cast<void**>(&file_object))))
    return out;
  if (SUCCEEDED(file_object->Load(file.c_str(), STGM_READ))) {
    IShellLinkW* link = nullptr;
    IPropertyStore* store = nullptr;
    file_object->QueryInterface(IID_IShellLinkW, reinterpret_cast<void**>(&link));
    file_object->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store));
    // Shared by both texts: each is copied into out before the next call overwrites it.
    wchar_t buffer[MAX_PATH];
    link->GetPath(buffer, MAX_PATH, nullptr, 0);
    out.target = buffer;
    link->GetWorkingDirectory(buffer, MAX_PATH);
    out.working_dir = buffer;
    PROPVARIANT value;
    store->GetValue(PKEY_AppUserModel_ID, &value);
    // A link without the property yields a value of another type, and app_id then stays empty.
    if (value.vt == VT_LPWSTR) out.app_id = value.pwszVal;
    PropVariantClear(&value);
    store->Release();
    link->Release();
  }
  file_object->Release();
  return out;
}

// The application user model id of a link file, decoded by a reader written apart from ours from
// the published layouts (lnkinfo 20181227 does not show property store blocks).
std::string app_id_by_python(const std::string& file) {
  // The script starts after the 0x4C byte header and steps over each optional part whose flag bit
  // is set. The first part has a two-byte size that does not count itself, the second a four-byte
  // size that does, and the texts a character count: five characters take 2 + 2 * 5 = 12 bytes. It
  // then walks the blocks by size to the property store, and inside it the storages and their
  // values. The count of the id includes the terminator, hence count - 1. Exit code 1 means that
  // the id was not found.
  const std::string script = R"py(
import struct, sys, uuid
data = open(sys.argv[1], 'rb').read()
flags = struct.unpack_from('<I', data, 20)[0]
at = 0x4C
if flags & 0x1: at += 2 + struct.unpack_from('<H', data, at)[0]
if flags & 0x2: at += struct.unpack_from('<I', data, at)[0]
for bit in (0x4, 0x8, 0x10, 0x20, 0x40):
    if flags & bit: at += 2 + 2 * struct.unpack_from('<H', data, at)[0]
while True:
    size, = struct.unpack_from('<I', data, at)
    if size < 4: sys.exit(1)
    if struct.unpack_from('<I', data, at + 4)[0] == 0xA0000009: break
    at += size
store = at + 8
while True:
    storage_size, = struct.unpack_from('<I', data, store)
    if storage_size == 0: sys.exit(1)
    fmtid = uuid.UUID(bytes_le=data[store + 8:store + 24])
    value = store + 24
    while True:
        value_size, = struct.unpack_from('<I', data, value)
        if value_size == 0: break
        pid, = struct.unpack_from('<I', data, value + 4)
        vtype, = struct.unpack_from('<H', data, value + 9)
        if fmtid == uuid.UUID('9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3') and pid == 5 and vtype == 31:
            count, = struct.unpack_from('<I', data, value + 13)
            sys.stdout.write(data[value + 17:value + 17 + 2 * (count - 1)].decode('utf-16-le'))
            sys.exit(0)
        value += value_size
    store += storage_size
)py";
  // With -c the script itself is not an argument, so the file arrives as sys.argv[1].
  auto result = qorv::test::run_command({qorv::build::system_python, "-c", script, file});
  return result.exit_code == 0 ? result.out : "<none>";
}

// Picks one value out of a tool's "name : value" lines. The search for the colon starts at the
// name and stops at the first one, so "Local path : C:\a" gives "C:\a" with its own colon kept. A
// name that does not occur gives "<missing>", which shows up in the failed comparison.
std::string field(const std::string& text, const std::string& name) {
  auto at = text.find(name);
  if (at == std::string::npos) return "<missing>";
  at = text.find(':', at) + 1;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return text.substr(at, text.find('\n', at) - at);
}

TEST(ShellLink, WrittenLinksAreReadByLnkinfoAndByUs) {
  qorv::test::TempMachineRoot root;
  qorv::test::write_file(root.drive_c("Program Files/Qorv/app.exe").string(), "MZ");
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  // The expected texts are given a second time as UTF-8 because the outside programs answer in
  // bytes, not wide characters. Only the first target exists on disk; the second shows that a link
  // can be saved without its target.
  const struct {
    LinkFields fields;
    const char* target_utf8;
    const char* dir_utf8;
    const char* app_id_utf8;
  } cases[] = {
      {{L"C:\\Program Files\\Qorv\\app.exe", L"C:\\Program Files\\Qorv", L"Qorv.AmbitPlus.App"},
       "C:\\Program Files\\Qorv\\app.exe", "C:\\Program Files\\Qorv", "Qorv.AmbitPlus.App"},
      {{L"C:\\Programme\\Gr\u00fc\u00dfe\\\u30a2\u30d7\u30ea.exe", L"C:\\Programme\\Gr\u00fc\u00dfe", L"Qorv.\u00c4pp.1"},
       "C:\\Programme\\Gr\u00fc\u00dfe\\\u30a2\u30d7\u30ea.exe", "C:\\Programme\\Gr\u00fc\u00dfe", "Qorv.\u00c4pp.1"},
  };
  fs::create_directories(root.drive_c("Start"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target_utf8);
    const std::wstring file = L"C:\\Start\\link" + std::to_wstring(n) + L".lnk";
    // n is raised here, after the Windows path above has used it, so both paths name the same
    // file.
    const fs::path linux_file = root.drive_c("Start/link" + std::to_string(n++) + ".lnk");
    ASSERT_EQ(save_link(c.fields, file), S_OK);
    LinkFields back = load_link(file);
    EXPECT_EQ(back.target, c.fields.target);
    EXPECT_EQ(back.working_dir, c.fields.working_dir);
    EXPECT_EQ(back.app_id, c.fields.app_id);
    // Without the tool the loop still goes on, so that our own round trip is checked for every
    // case.
    if (!qorv::test::have_program("lnkinfo")) continue;
    auto info = qorv::test::run_command({"lnkinfo", linux_file.string()});
    ASSERT_EQ(info.exit_code, 0) << info.out;
    EXPECT_EQ(field(info.out, "Local path"), c.target_utf8) << info.out;
    EXPECT_EQ(field(info.out, "Working directory"), c.dir_utf8) << info.out;
    EXPECT_EQ(app_id_by_python(linux_file.string()), c.app_id_utf8);
  }
  CoUninitialize();
  // GTEST_SKIP returns from the test, so it stands last, after the checks that need no tool and
  // after CoUninitialize.
  if (!qorv::test::have_program("lnkinfo")) GTEST_SKIP() << "lnkinfo (liblnk-utils) is not installed";
}

TEST(ShellLink, ReaderRefusesDamagedFilesWithoutReadingPastThem) {
  qorv::winapi::ShellLinkData data;
  data.target = L"C:\\a\\b.exe";
  data.working_dir = L"C:\\a";
  data.properties.push_back({PKEY_AppUserModel_ID, L"Id.1"});
  // Writer and reader are used directly on bytes, without COM or a file, so thousands of damaged
  // variants would cost little.
  const std::string bytes = qorv::winapi::write_shell_link(data);
  auto back = qorv::winapi::read_shell_link(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->target, data.target);
  ASSERT_EQ(back->properties.size(), 1u);
  EXPECT_EQ(back->properties[0].second, L"Id.1");
  // Every cut short of the whole file and every single-byte change must be answered without a
  // crash (the sanitizer builds watch the reads). A file cut inside a structure is no link; one cut
  // where the extra data begins is a link without them.
  for (size_t cut = 0; cut + 4 < bytes.size(); ++cut) {
    auto partial = qorv::winapi::read_shell_link(bytes.substr(0, cut));
    if (partial) {
      EXPECT_TRUE(partial->properties.empty()) << cut;
    }
  }
  // The header alone is refused, because it announces a target and a folder that do not follow.
  EXPECT_FALSE(qorv::winapi::read_shell_link(bytes.substr(0, 0x4C)));
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    // XOR with 0xFF flips all eight bits, so the byte is certain to differ: 0x4C becomes 0xB3.
    changed[at] = static_cast<char>(changed[at] ^ 0xFF);
    // The result is not checked, as some changes, such as another letter in a path, may still
    // leave a readable link.
    qorv::winapi::read_shell_link(changed);
  }
  EXPECT_FALSE(qorv::winapi::read_shell_link("not a link at all"));
}

// A target holding a NUL is no path: it is never cut at the NUL into another link's target.
TEST(ShellLink, TargetWithANulIsRefusedNotCut) {
  // The lengths are passed explicitly; built from the literal alone, each string would end at its
  // first NUL and the case would test nothing.
  for (const std::wstring& target : {std::wstring(L"A:/\0", 4), std::wstring(L"C:\\a.exe\0b", 10),
                                     std::wstring(L"rel\0\\x.exe", 9)}) {
    qorv::winapi::ShellLinkData data;
    data.target = target;
    data.arguments = L"/x";
    // The check covers the pair: writing and reading together must not yield a link.
    const auto back = qorv::winapi::read_shell_link(qorv::winapi::write_shell_link(data));
    EXPECT_FALSE(back.has_value()) << "read back as a target of " << (back ? back->target.size() : 0) << " characters";
  }
}

TEST(ShellLink, LoadOfAFileThatIsNoLinkChangesNothing) {
  qorv::test::TempMachineRoot root;
  qorv::test::write_file(root.drive_c("x.lnk").string(), "garbage");
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  IPersistFile* file = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFile,
                             reinterpret_cast<void**>(&file)),
            S_OK);
  // The two failures are told apart: a file that exists but holds no link gives E_FAIL, a file
  // that is not there STG_E_FILENOTFOUND. Saving into a missing folder gives the latter too.
  EXPECT_EQ(file->Load(L"C:\\x.lnk", STGM_READ), E_FAIL);
  EXPECT_EQ(file->Load(L"C:\\missing.lnk", STGM_READ), STG_E_FILENOTFOUND);
  EXPECT_EQ(file->Save(L"C:\\no\\such\\folder\\y.lnk", TRUE), STG_E_FILENOTFOUND);
  void* other = nullptr;
  EXPECT_EQ(file->QueryInterface(IID_IStream, &other), E_NOINTERFACE);
  file->Release();
  CoUninitialize();
}

// Saving a link file writes nothing through what a user planted: a hard link or a link at the
// name the old save used beside the file, a link at the file itself (replaced, not followed), and
// a link in place of a folder on the way (refused).
TEST(ShellLink, SaveWritesNothingThroughPlantedLinks) {
  qorv::test::TempMachineRoot root;
  const std::filesystem::path outside = root.path() / "outside";
  std::filesystem::create_directories(outside / "folder");
  const std::filesystem::path victim = outside / "victim.txt";
  qorv::test::write_file(victim.string(), "victim");
  const std::filesystem::path folder = root.drive_c("Links");
  std::filesystem::create_directories(folder);
  // The name contains the process id, so the test can work it out beforehand and occupy it.
  const std::string old_temp = "a.lnk.tmp-" + std::to_string(::getpid());
  // A hard link shares its contents with victim.txt, so writing into it in place would change the
  // victim without any symbolic link being followed.
  std::filesystem::create_hard_link(victim, folder / old_temp);
  std::filesystem::create_symlink(victim, folder / ("b.lnk.tmp-" + std::to_string(::getpid())));
  std::filesystem::create_symlink(victim, folder / "c.lnk");
  std::filesystem::create_symlink(outside / "folder", root.drive_c("Planted"));
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  const LinkFields fields{L"C:\\app.exe", L"C:\\", L"Qorv.App"};
  for (const wchar_t* name : {L"C:\\Links\\a.lnk", L"C:\\Links\\b.lnk", L"C:\\Links\\c.lnk"}) {
    EXPECT_EQ(save_link(fields, name), S_OK);
    EXPECT_EQ(load_link(name).app_id, L"Qorv.App");
  }
  // The save has put a regular file at this name; had it followed the link, the link would still
  // be here and the victim overwritten.
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "c.lnk"));
  EXPECT_EQ(save_link(fields, L"C:\\Planted\\d.lnk"), HRESULT_FROM_WIN32(ERROR_REPARSE_POINT_ENCOUNTERED));
  CoUninitialize();
  // Read only after all four saves, so one comparison covers the hard link and both symbolic links
  // to the victim.
  EXPECT_EQ(qorv::test::read_file(victim.string()), "victim");
  // The refused save must not have created d.lnk behind the planted folder either.
  EXPECT_TRUE(std::filesystem::is_empty(outside / "folder"));
}

// A save that cannot put the link in place (a folder stands at its name) fails and leaves nothing
// of its own beside the name.
TEST(ShellLink, AFailedSaveLeavesNoPartMadeFile) {
  qorv::test::TempMachineRoot root;
  // Creates a folder at the very name the link is to get, with another folder inside it.
  std::filesystem::create_directories(root.drive_c("Links/taken.lnk/inside"));
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(save_link({L"C:\\app.exe", L"C:\\", L"Qorv.App"}, L"C:\\Links\\taken.lnk"), STG_E_WRITEFAULT);
  CoUninitialize();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root.drive_c("Links")))
    names.push_back(entry.path().filename().string());
  // Comparing the whole listing catches a leftover under any name. With a single expected entry
  // the order of the directory iterator does not matter.
  EXPECT_EQ(names, std::vector<std::string>{"taken.lnk"});
}

TEST(HGlobalStream, SizeIsTheStreamsNotTheAllocations) {
  IStream* stream = nullptr;
  // With no memory passed in, the stream allocates its own; TRUE makes it free that memory on its
  // last Release.
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  ULONG written = 0;
  ASSERT_EQ(stream->Write("0123456789", 10, &written), S_OK);
  EXPECT_EQ(written, 10u);
  ULARGE_INTEGER size;
  size.QuadPart = 3;
  ASSERT_EQ(stream->SetSize(size), S_OK);
  STATSTG stat;
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 3u);
  HGLOBAL memory = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(stream, &memory), S_OK);
  // After shrinking from ten bytes to three the block is still larger than the stream, so the
  // length of the data has to come from Stat, not from GlobalSize.
  EXPECT_GT(GlobalSize(memory), 3u);
  LARGE_INTEGER start;
  start.QuadPart = 0;
  // Writing left the position behind the tenth byte; without going back to the start the read
  // would not return the first bytes.
  ASSERT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
  char buffer[16] = {};
  ULONG read = 0;
  // Asking for 16 bytes when three are left is still S_OK; only the count in read tells how much
  // arrived.
  ASSERT_EQ(stream->Read(buffer, sizeof(buffer), &read), S_OK);
  EXPECT_EQ(std::string(buffer, read), "012");
  // One byte before the start: a seek to a negative position is refused.
  start.QuadPart = -1;
  EXPECT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
  stream->Release();
  EXPECT_EQ(GlobalSize(memory), 0u);  // freed with the stream
}

}  // namespace
