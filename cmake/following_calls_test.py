#!/usr/bin/env python3
"""Test of following_calls.py: every spelling of a following call, planted in a small project built
with the project's compiler, is refused under the symbol it ends in; test code and the no-follow
forms pass; an allowance must match what is there and give its reason.

Usage: following_calls_test.py [CMAKE MAKE_PROGRAM C_COMPILER CXX_COMPILER]
(exits 1 naming each case that went wrong)
"""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import argument_rules  # noqa: E402
import following_calls  # noqa: E402
import product_objects  # noqa: E402

LAYER_H = """#pragma once
#include <string>
namespace qorv::filesystem {
struct path { path(const char*); std::string text; };
bool exists(const path& p);
bool write_file(const path& p, const std::string& data);
void remove_all_no_follow(const path& p);
}
typedef int BOOL;
typedef unsigned long DWORD;
BOOL SetFileAttributesW(const wchar_t* name, DWORD attributes);
DWORD SetNamedSecurityInfoW(wchar_t* name, int type, DWORD what, void* owner, void* group, void* dacl, void* sacl);
void* CreateFileW(const wchar_t* name, DWORD access, DWORD share, void* sa, DWORD how, DWORD flags, void* tmpl);
"""
FS = "#include <filesystem>\n#include <cstdio>\n#include <fstream>\n#include \"layer.h\"\nnamespace fs = std::filesystem;\n"


def headers_for(body):
    """What a plant's body needs of FS: <filesystem> and <fstream> cost a compile seconds each, and
    most plants use neither."""
    text = "#include <cstdio>\n#include \"layer.h\"\n"
    if re.search(r"\bfs::", body):
        text = "#include <filesystem>\n" + text + "namespace fs = std::filesystem;\n"
    if re.search(r"stream|filebuf", body):
        text = "#include <fstream>\n" + text
    return text

# file -> (body, the allowance name the check must find there)
PLANTED = {
    "adl.cpp": ("void f(const fs::path& p) { remove_all(p); }", "std::filesystem::remove_all"),
    "after_url.cpp": ("const char* f(const fs::path& p) { const char* u = \"http://host/x\"; fs::remove(p);\n"
                      "  return u; }", "std::filesystem::remove"),
    "split.cpp": ("void f(const fs::path& p) { std::filesystem::\n    rename(p, p); }", "std::filesystem::rename"),
    "std_rename.cpp": ("int f(const char* a) { return std::rename(a, a); }", "rename"),
    "std_remove.cpp": ("int f(const char* a) { return std::remove(a); }", "remove"),
    "global_rename.cpp": ("int f(const char* a) { return ::rename(a, a); }", "rename"),
    "permissions.cpp": ("void f(const fs::path& p) { fs::permissions(p, fs::perms::owner_all); }",
                        "std::filesystem::permissions"),
    "resize.cpp": ("void f(const fs::path& p) { fs::resize_file(p, 0); }", "std::filesystem::resize_file"),
    "write_time.cpp": ("void f(const fs::path& p, fs::file_time_type t) { fs::last_write_time(p, t); }",
                       "std::filesystem::last_write_time"),
    "symlink.cpp": ("void f(const fs::path& p) { fs::create_symlink(p, p); }", "std::filesystem::create_symlink"),
    "attributes.cpp": ("int f(const wchar_t* n) { return SetFileAttributesW(n, 0); }", "SetFileAttributesW"),
    "security.cpp": ("DWORD f(wchar_t* n) { return SetNamedSecurityInfoW(n, 1, 4, 0, 0, 0, 0); }",
                     "SetNamedSecurityInfoW"),
    "create_file.cpp": ("void* f(const wchar_t* n) { return CreateFileW(n, 0, 0, 0, 3, 0, 0); }", "CreateFileW"),
    "macro.cpp": ("#define WIPE(x) fs::remove_all(x)\nvoid f(const fs::path& p) { WIPE(p); }",
                  "std::filesystem::remove_all"),
    "alias.cpp": ("namespace files = std::filesystem;\nusing files::copy_file;\n"
                  "bool f(const fs::path& p) { return copy_file(p, p); }", "std::filesystem::copy_file"),
    "address.cpp": ("using remover = std::uintmax_t (*)(const fs::path&);\n"
                    "remover f() { return static_cast<remover>(&fs::remove_all); }", "std::filesystem::remove_all"),
    "plant.cxx": ("std::FILE* f(const char* n) { return std::fopen(n, \"w\"); }", "fopen"),
    "inl_user.cpp": ("#include \"spelt.inl\"\nvoid f(const fs::path& p) { spelt(p); }", "std::filesystem::create_directories"),
    "tests/in_product.cpp": ("#include <unistd.h>\nint f(const char* n) { return ::unlink(n); }", "unlink"),
    "open.cpp": ("#include <fcntl.h>\n#include <sys/stat.h>\nint f(const char* n) { return ::open(n, O_RDONLY) + "
                 "::chmod(n, 0); }", "open"),
    "chmod.cpp": ("#include <sys/stat.h>\nint f(const char* n) { return ::chmod(n, 0); }", "chmod"),
    "wfstream.cpp": ("bool f(const fs::path& p) { std::wfstream s(p); return s.good(); }", "std::basic_fstream(in|out)"),
    "ofstream.cpp": ("void f(const fs::path& p) { std::ofstream s(p); s << 1; }", "std::basic_ofstream(out)"),
    "stream_open.cpp": ("void f(const char* n) { std::ofstream s; s.open(n); s << 1; }", "std::basic_ofstream(out)"),
    "ifstream.cpp": ("int f(const char* n) { std::ifstream s(n); return s.get(); }", "std::basic_ifstream(read)"),
    "exists.cpp": ("bool f(const fs::path& p) { return fs::exists(p); }", "std::filesystem::exists"),
    "layer.cpp": ("bool f(const qorv::filesystem::path& p) { return qorv::filesystem::write_file(p, \"x\"); }",
                  "qorv::filesystem::write_file"),
    "layer_adl.cpp": ("bool f(const qorv::filesystem::path& p) { return exists(p); }", "qorv::filesystem::exists"),
    "std_system.cpp": ("#include <cstdlib>\nint f(const char* c) { return std::system(c); }", "system"),
    "popen.cpp": ("std::FILE* f(const char* c) { return ::popen(c, \"r\"); }", "popen"),
    "ofstream_char8.cpp": ("void f(const char* n) { std::basic_ofstream<char8_t> s(n); s.put(u8'x'); }",
                           "std::basic_ofstream(out)"),
    "stream_in_make_unique.cpp": ("#include <memory>\nstd::unique_ptr<std::istream> f(const char* n) {\n"
                                  "  return std::make_unique<std::ifstream>(n); }", "std::basic_ifstream(read)"),
    "filebuf.cpp": ("bool f(const char* n) { std::filebuf b; return b.open(n, std::ios::out) != nullptr; }",
                    "std::basic_filebuf::open(out)"),
    "pugixml_save.cpp": ("#include <pugixml.hpp>\nbool f(const char* n) { pugi::xml_document d; return d.save_file(n); }",
                         "pugi::xml_document::save_file"),
    "sqlite_open_v2.cpp": ("#include <sqlite3.h>\nint f(const char* n, sqlite3** d) {\n"
                           "  return sqlite3_open_v2(n, d, SQLITE_OPEN_READWRITE, nullptr); }", "sqlite3_open_v2"),
    # Compiled as the product uses spdlog, as its compiled library (header-only, the sink's own code
    # would be compiled into the plant: the costliest compile of the test).
    "spdlog_file.cpp": ("#define SPDLOG_COMPILED_LIB\n#define SPDLOG_SHARED_LIB\n#define SPDLOG_FMT_EXTERNAL\n"
                        "#define FMT_SHARED\n#include <spdlog/logger.h>\n#include <spdlog/sinks/basic_file_sink.h>\n"
                        "auto f(const std::string& n) { return spdlog::basic_logger_mt(\"l\", n); }",
                        "spdlog::sinks::basic_file_sink::basic_file_sink"),
    "gzopen.cpp": ("#include <zlib.h>\ngzFile f(const char* n) { return gzopen(n, \"wb\"); }", "gzopen"),
    "atomic_wait.cpp": ("#include <atomic>\nvoid f(std::atomic<int>& a) { a.wait(1); a.notify_all(); }", None),
    # The standard library's own syscall one inline call inside the project's line: still the library's.
    "platform_notify.cpp": ("#include <atomic>\nvoid f(int* a) { std::__detail::__platform_notify(a, true); }", None),
    # The type information of a struct named like a call names no call.
    "typeinfo.cpp": ("#include <sys/stat.h>\n#include <typeinfo>\n"
                     "const std::type_info& f() { return typeid(struct stat); }", None),
    "held_stream.cpp": ("#include <memory>\nstruct cache { virtual std::unique_ptr<std::ifstream> find() = 0; };\n"
                        "int f(cache& c) { auto s = c.find(); return s ? s->peek() : 0; }", None),
    # An option's number as each preset's code passes it (see PRESET_PLANTS).
    "curl_options.cpp": ("#include <curl/curl.h>\nint f(CURL* h, const char* n) {\n"
                         "  return curl_easy_setopt(h, CURLOPT_URL, n) + curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L); }", None),
    "curl_jar.cpp": ("#include <curl/curl.h>\nint f(CURL* h, const char* n) {\n"
                     "  curl_easy_setopt(h, CURLOPT_URL, n);\n  return curl_easy_setopt(h, CURLOPT_COOKIEJAR, n); }",
                     "curl_easy_setopt(CURLOPT_COOKIEJAR)"),
    "raw_syscall.cpp": ("#include <unistd.h>\n#include <sys/syscall.h>\n"
                        "long f(const char* n) { return ::syscall(SYS_unlink, n); }", "syscall(unlink)"),
}
# The file layer and the stand-in are judged like the rest: a folder descriptor they did not open,
# AT_FDCWD or an absolute name is a path.
AT_HEADERS = ("#include <fcntl.h>\n#include <unistd.h>\n#include <sys/stat.h>\n#include <sys/xattr.h>\n"
              "#include <sys/syscall.h>\n#include <cstdio>\n")
# Where an allowance names the function making each call, kept here apart from the check's list:
# a plant in each folder (LAYER_PLANTED) must be named with its function.
BY_FUNCTION = ("winapi/", "filesystem/")
# file -> (body, the call, the function an allowance names). winapi/ is compiled as one batch: its
# line table names the batch's own source for its first member's lines, whose function is still the
# one written there (of a namespace, which the line table names otherwise).
LAYER_PLANTED = {
    "winapi/src/openat.cpp": ("namespace stand_in {\n"
                              "int f(const char* n) { return ::openat(AT_FDCWD, n, O_WRONLY | O_CREAT, 0600); }\n}",
                              "openat", "stand_in::f"),
    # The ways to a path no symbol of its own names, each in the platform folders too.
    "winapi/src/asm_syscall.cpp": ("namespace stand_in {\nlong raw(long n, const char* p) {\n  long r;\n"
                                   "  asm volatile(\"syscall\" : \"=a\"(r) : \"a\"(n), \"D\"(p) : \"rcx\", \"r11\", \"memory\");\n"
                                   "  return r;\n}\n}", "syscall instruction", "stand_in::raw"),
    "winapi/src/attach.cpp": ("#include <sqlite3.h>\nnamespace stand_in {\nint publish(sqlite3* d) {\n"
                              "  return sqlite3_exec(d, \"ATTACH DATABASE '/tmp/pub.db' AS pub\", nullptr, nullptr, nullptr);\n}\n}",
                              "SQL ATTACH", "stand_in::publish"),
    "winapi/src/cookie_jar.cpp": ("#include <curl/curl.h>\nnamespace stand_in {\nint keep(CURL* h, const char* n) {\n"
                                  "  return curl_easy_setopt(h, CURLOPT_COOKIEJAR, n);\n}\n}",
                                  "curl_easy_setopt(CURLOPT_COOKIEJAR)", "stand_in::keep"),
    "winapi/src/mounts.cpp": ("#include <mntent.h>\nnamespace stand_in {\nstd::FILE* mounts(const char* n) "
                              "{ return ::setmntent(n, \"r\"); }\n}", "setmntent", "stand_in::mounts"),
    "filesystem/src/bio_file.cpp": ("#include <openssl/bio.h>\nnamespace qorv::filesystem {\n"
                                    "int write_to(BIO* b, char* n) { return BIO_write_filename(b, n); }\n}",
                                    "BIO_ctrl(BIO_C_SET_FILENAME)", "qorv::filesystem::write_to"),
    "filesystem/src/cwd.cpp": ("#include <filesystem>\nnamespace qorv::filesystem {\n"
                               "void enter(const std::filesystem::path& p) { std::filesystem::current_path(p); }\n}",
                               "std::filesystem::current_path", "qorv::filesystem::enter"),
    "filesystem/src/canonical_name.cpp": ("#include <cstdlib>\nnamespace qorv::filesystem {\nnamespace {\n"
                                          "char* whole(const char* n) { return ::canonicalize_file_name(n); }\n}\n"
                                          "char* named(const char* n) { return whole(n); }\n}", "canonicalize_file_name",
                                          "qorv::filesystem::(anonymous namespace)::whole"),
    "filesystem/src/expand.cpp": ("#include <wordexp.h>\nnamespace qorv::filesystem {\n"
                                  "int expand(const char* n, wordexp_t* w) { return ::wordexp(n, w, 0); }\n}",
                                  "wordexp", "qorv::filesystem::expand"),
    "winapi/src/renameat.cpp": ("int g() { return ::renameat(-1, \"a\", AT_FDCWD, \"b\"); }", "renameat", "g"),
    "filesystem/src/linkat.cpp": ("int f(const char* n) { return ::linkat(AT_FDCWD, n, AT_FDCWD, \"/x\", 0); }",
                                  "linkat", "f"),
    "filesystem/src/setxattr.cpp": ("int f(const char* n) { return ::setxattr(n, \"user.a\", \"b\", 1, 0); }",
                                    "setxattr", "f"),
    "filesystem/src/syscall.cpp": ("long f(const char* n) { return ::syscall(SYS_openat, AT_FDCWD, n, 0); }",
                                   "syscall(openat)", "f"),
}
# There an allowance names each function that makes a path call: a primitive written several ways
# (a helper inlined into it, named as the function whose body makes the call; a lambda, named as
# the function it is written in; a member), and a new call planted in another function beside
# it, which the primitives' allowance does not let through.
PRIMITIVES = """#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
namespace layer {
namespace {
inline int walk(int folder, const char* n) { return ::openat(folder, n, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }
}
struct folder { int fd; int make(const char* n) const; };
int folder::make(const char* n) const {
  auto made = [&](int mode) { return ::mkdirat(fd, n, static_cast<mode_t>(mode)); };
  return made(0700) == 0 ? walk(fd, n) : -1;
}
int open_no_follow_at(int folder, const char* n) { return walk(folder, n); }
int planted(const char* n) { return ::openat(AT_FDCWD, n, O_WRONLY | O_CREAT, 0600); }
int local_socket(int s, const char* n) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, n, sizeof a.sun_path - 1);
  return ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}
}
namespace beside {
int walk(int folder, const char* n) { return ::openat(folder, n, O_RDWR | O_CREAT, 0600); }
struct folder { int fd; int make(const char* n) const { return ::mkdirat(fd, n, 0777); } };
int use(const folder& f, const char* n) { return f.make(n); }
}
"""
PRIMITIVES_PATH = "filesystem/src/primitives.cpp"
PRIMITIVES_FOUND = {"layer::folder::make: mkdirat", "layer::(anonymous namespace)::walk: openat",
                    "layer::planted: openat", "layer::local_socket: connect"}
# Functions whose written names are those of allowed ones, in another namespace: judged apart.
NAMESAKES = {"beside::walk: openat", "beside::folder::make: mkdirat"}

# The ways to a path that no symbol of their own names, kept here apart from the check's lists:
# {name the check refuses: [plant bodies]}, each compiled against the library's own header, so an
# option's number the check gets wrong fails here. The plants are one batch in a folder of their own.
CURL_OPTIONS = """CURLOPT_COOKIEFILE CURLOPT_COOKIEJAR CURLOPT_COOKIELIST CURLOPT_CAINFO CURLOPT_CAPATH
CURLOPT_PROXY_CAINFO CURLOPT_PROXY_CAPATH CURLOPT_SSLCERT CURLOPT_SSLKEY CURLOPT_PROXY_SSLCERT CURLOPT_PROXY_SSLKEY
CURLOPT_CRLFILE CURLOPT_PROXY_CRLFILE CURLOPT_ISSUERCERT CURLOPT_PROXY_ISSUERCERT CURLOPT_NETRC_FILE CURLOPT_NETRC
CURLOPT_RANDOM_FILE CURLOPT_EGDSOCKET CURLOPT_SSH_KNOWNHOSTS CURLOPT_SSH_PRIVATE_KEYFILE CURLOPT_SSH_PUBLIC_KEYFILE
CURLOPT_ALTSVC CURLOPT_HSTS CURLOPT_UNIX_SOCKET_PATH CURLOPT_PINNEDPUBLICKEY CURLOPT_PROXY_PINNEDPUBLICKEY
CURLOPT_PROXY CURLOPT_PRE_PROXY CURLOPT_ABSTRACT_UNIX_SOCKET CURLOPT_SSLENGINE""".split()
SPELLED_TOP = "spelled"
SPELLED_HEADERS = "#include <curl/curl.h>\n#include <openssl/bio.h>\n#include <openssl/x509_vfy.h>\n#include <sqlite3.h>\n"
ASM = 'long r;\n  asm volatile("{}" : "=a"(r) : "a"(n), "D"(p) : "rcx", "r11", "memory");\n  return r;'
SPELLED_PLANTS = {
    "syscall instruction": [f"long f(long n, const char* p) {{\n  {ASM.format(i)}\n}}"
                            for i in ("syscall", "sysenter", "int $0x80")],
    **{f"curl_easy_setopt({o})": [f"int f(CURL* h, const char* n) {{ return curl_easy_setopt(h, {o}, "
                                  + ("1L" if o == "CURLOPT_NETRC" else "n") + "); }"] for o in CURL_OPTIONS},
    # An option from elsewhere may be any of them.
    "curl_easy_setopt(?)": ["int f(CURL* h, CURLoption o, const char* n) { return curl_easy_setopt(h, o, n); }"],
    "BIO_ctrl(BIO_C_SET_FILENAME)": ["int f(BIO* b, char* n) { return BIO_write_filename(b, n); }",
                                     "int f(BIO* b, char* n) { return BIO_read_filename(b, n); }",
                                     "int f(BIO* b, char* n) { return BIO_append_filename(b, n); }"],
    "BIO_ctrl(?)": ["long f(BIO* b, int c, char* n) { return BIO_ctrl(b, c, 0, n); }"],
    "X509_LOOKUP_ctrl(X509_L_FILE_LOAD)": ["int f(X509_LOOKUP* l, const char* n) { return X509_LOOKUP_load_file(l, n, "
                                           "X509_FILETYPE_PEM); }"],
    "X509_LOOKUP_ctrl(X509_L_ADD_DIR)": ["int f(X509_LOOKUP* l, const char* n) { return X509_LOOKUP_add_dir(l, n, "
                                         "X509_FILETYPE_PEM); }"],
    "X509_LOOKUP_ctrl(X509_L_ADD_STORE)": ["int f(X509_LOOKUP* l, const char* n) { return X509_LOOKUP_add_store(l, n); }"],
    "X509_LOOKUP_ctrl(X509_L_LOAD_STORE)": ["int f(X509_LOOKUP* l, const char* n) { return X509_LOOKUP_load_store(l, n); }"],
    "X509_LOOKUP_ctrl(?)": ["int f(X509_LOOKUP* l, int c, const char* n) { return X509_LOOKUP_ctrl(l, c, n, 0, nullptr); }"],
    "SQL ATTACH": ['int f(sqlite3* d) { return sqlite3_exec(d, "ATTACH DATABASE \'/tmp/x.db\' AS x", 0, 0, 0); }',
                   'int f(sqlite3* d, sqlite3_stmt** s) { return sqlite3_prepare_v2(d, "BEGIN; attach ?1 as x", -1, s, 0); }'],
    "SQL VACUUM INTO": ['int f(sqlite3* d, sqlite3_stmt** s) { return sqlite3_prepare_v2(d, "VACUUM INTO ?1", -1, s, 0); }',
                        'static const char kVacuum[] = "vacuum main into ?1";\nconst char* f() { return kVacuum; }'],
    "SQL load_extension": ['int f(sqlite3* d) { return sqlite3_exec(d, "SELECT load_extension(\'x.so\')", 0, 0, 0); }'],
}
# What must pass beside them: options, controls and statements that name no file.
SPELLED_CLEAN = ["int f(CURL* h) { return curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) + "
                 "curl_easy_setopt(h, CURLOPT_URL, \"https://host/\"); }",
                 "int f(BIO* b) { return BIO_flush(b); }",
                 'int f(sqlite3* d) { return sqlite3_exec(d, "SELECT 1; VACUUM; DETACH x", 0, 0, 0); }']


def spelled_plants():
    """{path: (body, the name refused there or None)} of the plants of SPELLED_PLANTS and SPELLED_CLEAN."""
    plants = {}
    for name, bodies in SPELLED_PLANTS.items():
        for n, body in enumerate(bodies):
            plants[f"{SPELLED_TOP}/src/" + re.sub(r"\W+", "_", name).strip("_") + f"_{n}.cpp"] = (body, name)
    for n, body in enumerate(SPELLED_CLEAN):
        plants[f"{SPELLED_TOP}/src/clean_{n}.cpp"] = (body, None)
    # Each plant in a namespace of its own, its f named after it: they are compiled as one batch,
    # where a batch's line table may name the batch for a member's lines, and the member is then
    # found by the function's name.
    return {path: (f"namespace plant_{n} {{\n" + re.sub(r"\bf\(", f"planted_{n}(", body) + "\n}\n", name)
            for n, (path, (body, name)) in enumerate(sorted(plants.items()))}


CLEAN = ("bool f(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)) && !fs::read_symlink(p).empty(); }\n"
         "void g(const qorv::filesystem::path& p) { qorv::filesystem::remove_all_no_follow(p); }\n"
         "// fs::remove_all(p) in a comment\nconst char* h() { return \"fs::rename(a, b)\"; }\n")

# Every name the check judges by, kept here apart from the check's lists: each gets a plant of its
# own, so a name dropped from (or added to) a list of the check fails this test.
NAMES = """
BIO_new_file CONF_modules_load_file CopyFile2 CopyFileA CopyFileExA CopyFileExW CopyFileW CreateDirectoryA
CreateDirectoryExA CreateDirectoryExW CreateDirectoryW CreateFile2 CreateFileA CreateFileW CreateHardLinkA
CreateHardLinkW CreateProcessA CreateProcessAsUserW CreateProcessW CreateSymbolicLinkA CreateSymbolicLinkW
DeleteFileA DeleteFileW LoadLibraryA LoadLibraryExA LoadLibraryExW LoadLibraryW MoveFileA MoveFileExA
MoveFileExW MoveFileW MoveFileWithProgressA MoveFileWithProgressW RAND_load_file RAND_write_file
RemoveDirectoryA RemoveDirectoryW ReplaceFileA ReplaceFileW SHCreateDirectory SHCreateDirectoryExA
SHCreateDirectoryExW SHFileOperationA SHFileOperationW SSL_CTX_load_verify_dir SSL_CTX_load_verify_file
SSL_CTX_load_verify_locations SSL_CTX_use_PrivateKey_file SSL_CTX_use_certificate_chain_file
SSL_CTX_use_certificate_file SetFileAttributesA SetFileAttributesW SetFileSecurityA SetFileSecurityW
SetNamedSecurityInfoA SetNamedSecurityInfoW ShellExecuteA ShellExecuteExA ShellExecuteExW ShellExecuteW
TreeResetNamedSecurityInfoW WritePrivateProfileStringA WritePrivateProfileStringW X509_STORE_load_file
X509_STORE_load_locations X509_STORE_load_path __fxstatat __fxstatat64 __lxstat __lxstat64 __open64_2 __open_2
__openat64_2 __openat_2 __xstat __xstat64 _fsopen _wchmod _wfopen _wfopen_s _wfreopen _wfsopen _wmkdir _wopen
_wremove _wrename _wrmdir _wsopen _wsopen_s _wunlink access chdir chmod chown chroot creat creat64
curl_mime_filedata dlmopen dlopen eaccess euidaccess execl execle execlp execv execve execveat execvp execvpe
faccessat faccessat2 fanotify_mark fchmodat fchownat fexecve fmt::buffered_file::buffered_file fmt::file::file
fmt::output_file fopen fopen64 fopen_s freopen freopen64 fstatat fstatat64 ftw ftw64 futimesat getxattr glob
glob64 gzopen gzopen64 gzopen_w inotify_add_watch lchmod lchown lgetxattr link linkat listxattr llistxattr
lremovexattr lsetxattr lstat lstat64 lutimes mkdir mkdirat mkdtemp mkfifo mkfifoat mknod mknodat mkostemp
mkostemp64 mkostemps mkstemp mkstemp64 mkstemps mktemp mount name_to_handle_at newfstatat nftw nftw64 open
open64 openat openat64 opendir pathconf png_image_begin_read_from_file png_image_write_to_file popen
posix_spawn posix_spawnp pugi::xml_document::load_file pugi::xml_document::save_file
qorv::filesystem::available_space qorv::filesystem::canonical qorv::filesystem::copy
qorv::filesystem::copy_directory qorv::filesystem::copy_file qorv::filesystem::create_directories
qorv::filesystem::create_directory qorv::filesystem::create_symlink
qorv::filesystem::directory_iterator::directory_iterator qorv::filesystem::exists qorv::filesystem::file_size
qorv::filesystem::is_directory qorv::filesystem::is_empty qorv::filesystem::is_regular_file
qorv::filesystem::is_writable qorv::filesystem::last_write_time qorv::filesystem::open_file
qorv::filesystem::permissions qorv::filesystem::read_file
qorv::filesystem::recursive_directory_iterator::recursive_directory_iterator qorv::filesystem::remove
qorv::filesystem::remove_all qorv::filesystem::rename qorv::filesystem::resize_file qorv::filesystem::status
qorv::filesystem::weakly_canonical qorv::filesystem::write_file qorv::filesystem::write_replacing readlink
readlinkat realpath remove removexattr rename renameat renameat2 rmdir scandir scandir64 scandirat setxattr
spdlog::basic_logger_mt spdlog::basic_logger_st spdlog::daily_logger_mt spdlog::daily_logger_st
spdlog::details::file_helper::open spdlog::rotating_logger_mt spdlog::rotating_logger_st
spdlog::sinks::basic_file_sink::basic_file_sink spdlog::sinks::daily_file_sink::daily_file_sink
spdlog::sinks::rotating_file_sink::rotating_file_sink sqlite3_open sqlite3_open16 sqlite3_open_v2 stat stat64
statfs statfs64 statvfs statvfs64 statx std::__basic_file::open std::basic_filebuf::open
std::filesystem::canonical std::filesystem::copy std::filesystem::copy_file std::filesystem::copy_symlink
std::filesystem::create_directories std::filesystem::create_directory
std::filesystem::create_directory_symlink std::filesystem::create_hard_link std::filesystem::create_symlink
std::filesystem::directory_iterator::directory_iterator std::filesystem::equivalent std::filesystem::exists
std::filesystem::file_size std::filesystem::hard_link_count std::filesystem::is_empty
std::filesystem::last_write_time std::filesystem::permissions std::filesystem::proximate
std::filesystem::recursive_directory_iterator::recursive_directory_iterator std::filesystem::relative
std::filesystem::remove std::filesystem::remove_all std::filesystem::rename std::filesystem::resize_file
std::filesystem::space std::filesystem::status std::filesystem::weakly_canonical symlink symlinkat syscall
system tempnam tmpnam truncate truncate64 umount umount2 unlink unlinkat utime utimensat utimes
std::basic_ifstream::basic_ifstream std::basic_ofstream::basic_ofstream std::basic_fstream::basic_fstream
bind connect sendmsg sendto SetEnvironmentVariableA SetEnvironmentVariableW
setmntent canonicalize_file_name wordexp std::filesystem::current_path sqlite3_load_extension
posix_spawn_file_actions_addopen posix_spawn_file_actions_addchdir_np std::filesystem::temp_directory_path
"""

# What the check reads past as naming no call, kept here apart from its list (product_objects.py).
# Each entry that a plant can show is shown by one that must pass (typeinfo.cpp: the type information
# of a struct named like a call, and its name). A guard variable or a thread's initialiser comes with
# the variable itself, referenced under the same plain name, so no plant shows those apart from it:
# they are compared only.
NOT_CALLS = ("typeinfo for ", "typeinfo name for ", "guard variable for ", "TLS init function for ",
             "TLS wrapper function for ")
SHOWN_NOT_CALLS = {"typeinfo for ": "lib/src/typeinfo.cpp", "typeinfo name for ": "lib/src/typeinfo.cpp"}


# How the libraries spell what is named: the inline namespace of a library's version or ABI
# (std::filesystem::__cxx11::directory_iterator, fmt::v9::file) and the ABI tag of a function that
# returns a string (qorv::filesystem::read_file[abi:cxx11]), which the check reads past.
INLINE_SPACES = {"std::filesystem": "__cxx11", "fmt": "v9"}
ABI_TAGGED = "qorv::filesystem"


def plant_of(name):
    """A call that ends in `name`, declared here so that nothing else is read: a C function, a
    function of a namespace or class, or a constructor (A::B::B). The plants are compiled as one
    batch, so each function making a call is named after its plant."""
    *spaces, last = name.split("::")
    planted = "planted_" + name.replace("::", "_")
    if not spaces:
        return f'extern "C" long {name}(...);\nlong {planted}() {{ return {name}(0); }}\n'
    constructor = spaces[-1] == last
    space = "::".join(spaces[:-1] if constructor else spaces)
    outer = next((s for s in INLINE_SPACES if space == s or space.startswith(s + "::")), None)
    inner = space[len(outer) + 2:] if outer else ""
    declared = f"struct {last} {{ {last}(...); }};" if constructor else \
        ('[[gnu::abi_tag("cxx11")]] ' if space == ABI_TAGGED else "") + f"long {last}(...);"
    if inner:
        declared = f"namespace {inner} {{ {declared} }}"
    if outer:
        declared = f"inline namespace {INLINE_SPACES[outer]} {{ {declared} }}"
    declared = f"namespace {outer or space} {{ {declared} }}\n"
    if constructor:
        return declared + f"void {planted}() {{ {space}::{last} planted_object(0); }}\n"
    return declared + f"long {planted}() {{ return {space}::{last}(0); }}\n"


def spelt(name):
    """How the compiled plant of `name` spells the symbol it references (a C function's whole name,
    else the start of the demangled name): what plant_of means to show the check."""
    *spaces, last = name.split("::")
    if not spaces:
        return name
    outer = next((s for s in INLINE_SPACES if name.startswith(s + "::")), None)
    if outer:
        name = f"{outer}::{INLINE_SPACES[outer]}{name[len(outer):]}"
    if spaces[-1] != last and "::".join(spaces) == ABI_TAGGED:
        name += "[abi:cxx11]"
    return name + "("


def allowance_name(name):
    """The name an allowance gives a call of `name`: a file stream's constructor as its class, the
    file buffer's inner open as the buffer's."""
    if name == "std::__basic_file::open":
        return "std::basic_filebuf::open"
    stream = re.fullmatch(r"(std::basic_(i|o|)fstream)::basic_\2fstream", name)
    return stream.group(1) if stream else name


def ruled_name(name):
    """The name the check gives a names' plant (`name(0)`): a call whose argument decides with the
    argument that shows, 0 for a number (syscall 0 is read), none for a name or a stream's mode."""
    called = allowance_name(name)
    if name == "syscall":
        return "syscall(read)"
    if argument_rules.ruled(name) or called != name or name == "std::basic_filebuf::open":
        return f"{called}(?)"
    return called


# A logger factory made for a file sink makes that sink: one factory call for each sink, kept here
# apart from the check's list.
FILE_SINKS = ("basic", "rotating", "daily")


def sink_plant(kind):
    return ("namespace spdlog { namespace sinks { template <class M> struct %s_file_sink; }\n"
            "struct synchronous_factory { template <class S, class... A> static long create(A... a); }; }\n"
            "long planted() { return spdlog::synchronous_factory::create<spdlog::sinks::%s_file_sink<int>>(0); }\n"
            % (kind, kind))


# The one plant per name, in a folder of their own compiled as one batch.
NAMES_TOP = "names"


def plant_path(name):
    return f"{NAMES_TOP}/src/" + name.replace("::", "__") + ".cpp"


# What the sanitizers' builds could judge otherwise: inline library code, streams held only, an
# option number passed to a setter.
PRESET_PLANTS = ("exists.cpp", "ofstream.cpp", "ifstream.cpp", "ofstream_char8.cpp", "stream_in_make_unique.cpp",
                 "held_stream.cpp", "layer_adl.cpp", "atomic_wait.cpp", "curl_options.cpp", "curl_jar.cpp")


def sanitizer_presets():
    """{preset: its compile options} of the project's presets that build with a sanitizer, as the
    project gives them (CMakePresets.json's QORV_SANITIZE, QorvToolchain.cmake's options for it),
    so that the plants are judged under the flags the product is built with."""
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(top, "CMakePresets.json"), encoding="utf-8") as f:
        presets = json.load(f)["configurePresets"]
    with open(os.path.join(top, "cmake", "QorvToolchain.cmake"), encoding="utf-8") as f:
        toolchain = f.read()
    found = {}
    for preset in presets:
        kind = preset.get("cacheVariables", {}).get("QORV_SANITIZE")
        if kind:
            branch = re.search(rf'QORV_SANITIZE STREQUAL "{kind}"\)\n(.*?)\n(?:elseif|else|endif)', toolchain, re.S)
            # The plain options; one through a generator expression is for whole programs only.
            found[preset["name"]] = " ".join(re.findall(r'^\s*add_compile_options\(([^"$\n]*)\)$', branch.group(1), re.M))
    return found


# Each plant compiled again with a preset's flags, in a folder of its own beside the plant.
PRESETS = sanitizer_presets()


def toolchain_options(cmake, folder):
    """{preset: its compile options} as CMake itself reads QorvToolchain.cmake for each preset's
    sanitizer (a configure of no language), but those through a generator expression: what
    sanitizer_presets must have read from the text."""
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(top, "CMakePresets.json"), encoding="utf-8") as f:
        presets = json.load(f)["configurePresets"]
    found = {}
    for preset in presets:
        kind = preset.get("cacheVariables", {}).get("QORV_SANITIZE")
        if not kind:
            continue
        project = os.path.join(folder, "options_" + preset["name"])
        os.makedirs(project)
        with open(os.path.join(project, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(f"cmake_minimum_required(VERSION 3.20)\nproject(options NONE)\nset(QORV_SANITIZE {kind})\n"
                    f"include({top}/cmake/QorvToolchain.cmake)\nget_directory_property(options COMPILE_OPTIONS)\n"
                    "message(STATUS \"options=${options}\")\n")
        out = subprocess.run([cmake, "-S", project, "-B", os.path.join(project, "build")], check=True,
                             capture_output=True, text=True).stdout
        options = re.search(r"^-- options=(.*)$", out, re.M).group(1).split(";")
        # The source folder's prefix map is every build's, not the sanitizer's.
        found[preset["name"]] = " ".join(o for o in options if "$<" not in o and not o.startswith("-ffile-prefix-map="))
    return found


def preset_copies():
    """{plant: {preset: the copy's path}} of the plants compiled again with each preset's flags."""
    plants = ["lib/src/" + name for name in PRESET_PLANTS] + [PRIMITIVES_PATH]
    return {plant: {preset: f"{os.path.dirname(plant)}/{preset}/{os.path.basename(plant)}" for preset in PRESETS}
            for plant in plants}


def preset_flags():
    """{folder: flags} of the preset copies' folders."""
    return {os.path.dirname(copy): PRESETS[preset] for copies in preset_copies().values()
            for preset, copy in copies.items()}


# A statement text in one member of a platform folder's batch, and members beside it that name
# none: each build must find the text in its member's function only (a sanitizer's build hands its
# runtime a table of the batch's literals, which no member's line makes).
TEXT_BATCH = {
    "winapi/src/publish.cpp": ("#include <sqlite3.h>\nnamespace stand_in {\nint publish(sqlite3* d) {\n"
                               "  return sqlite3_exec(d, \"VACUUM INTO ?1\", nullptr, nullptr, nullptr);\n}\n}\n"),
    "winapi/src/beside.cpp": ("#include <string>\nnamespace stand_in {\n"
                              "std::size_t named(const std::string& n) { return n.size() + std::string(\"beside\").size(); }\n}\n"),
    "winapi/src/sid.cpp": "namespace stand_in {\nconst char* sid() { return \"S-1-5-18\"; }\n}\n",
}
TEXT_FOUND = {"winapi/src/publish.cpp": {"stand_in::publish: SQL VACUUM INTO"}}


def text_batches(root, tools):
    """[what is wrong] with how each build (the default's flags and each sanitizer preset's) judges
    TEXT_BATCH compiled as one batch."""
    wrong = []
    for preset, flags in [("default", "")] + sorted(PRESETS.items()):
        folder = os.path.join(root, "texts_" + preset)
        os.makedirs(folder)
        build = product_objects.build_project(folder, TEXT_BATCH, tools, flags=flags, batched=("winapi",))
        found, missing, objects = following_calls.following(folder, build)
        if len({str(o) for objs in objects.values() for o in objs}) != 1 or missing:
            wrong.append(f"the statement text's batch not one object in the {preset} build: {objects} {missing}")
        judged = {source: set(keys) for source, keys in found.items()}
        if judged != TEXT_FOUND:
            wrong.append(f"the statement text's batch judged otherwise in the {preset} build: {judged}")
    return wrong


# The top folders that hold only test code, kept here apart from the check's list: a path call in
# each is the tests' own business.
TEST_TOPS = ("bench", "fuzz", "test_support", "cmake")


def files():
    tree = {"lib/include/layer.h": LAYER_H, "lib/src/clean.cpp": FS + CLEAN,
            "lib/src/spelt.inl": "inline void spelt(const fs::path& p) { fs::create_directories(p); }\n",
            # A test program's calls are its own business.
            "lib/tests/planted_test.cpp": FS + "void t(const fs::path& p) { fs::remove_all(p); }\n"}
    for name, (body, _) in PLANTED.items():
        tree["lib/src/" + name] = headers_for(body) + body + "\n"
    tree[PRIMITIVES_PATH] = AT_HEADERS + PRIMITIVES
    for plant, copies in preset_copies().items():
        for copy in copies.values():
            tree[copy] = tree[plant]
    for path, (body, _, _) in LAYER_PLANTED.items():
        tree[path] = AT_HEADERS + body + "\n"
    for name in NAMES.split():
        tree[plant_path(name)] = plant_of(name)
    for path, (body, _) in spelled_plants().items():
        tree[path] = SPELLED_HEADERS + body
    for kind in FILE_SINKS:
        tree[f"lib/src/sinks/{kind}.cpp"] = sink_plant(kind)
    for top in TEST_TOPS:
        tree[f"{top}/src/helper.cpp"] = 'extern "C" int unlink(const char*);\nint helper(const char* n) { return unlink(n); }\n'
    return tree


def run_main(root, build, allowed):
    return product_objects.run_check(following_calls, [root, build], allowed)


def main():
    wrong = []
    names = set(NAMES.split())
    judged = set(following_calls.lists())
    for name in sorted(judged - names - set(SPELLED_PLANTS)):
        wrong.append(f"judged by the check but not planted here: {name}")
    for name in sorted((names | set(SPELLED_PLANTS)) - judged):
        wrong.append(f"planted here but no longer on the check's lists: {name}")
    if set(NOT_CALLS) != set(product_objects.NOT_CALLS):
        wrong.append(f"what the check reads past as no call and this test's differ: {product_objects.NOT_CALLS}")
    if set(FILE_SINKS) != set(following_calls.FILE_SINKS):
        wrong.append(f"the check's file sinks and this test's differ: {following_calls.FILE_SINKS}")
    if set(BY_FUNCTION) != set(following_calls.BY_FUNCTION) or \
            {path.split("/")[0] + "/" for path in LAYER_PLANTED} != set(BY_FUNCTION):
        wrong.append(f"the check's folders named by function and this test's differ: {following_calls.BY_FUNCTION}")
    if {"asan", "tsan"} - set(PRESETS) or not all("-fsanitize=" in flags for flags in PRESETS.values()):
        wrong.append(f"the sanitizers' presets and their flags not found: {PRESETS}")
    with tempfile.TemporaryDirectory() as root:
        # Every option the toolchain gives the preset, each word, as CMake reads it.
        options = toolchain_options(sys.argv[1] if len(sys.argv) > 1 else "cmake", root)
        if options != PRESETS:
            wrong.append(f"the presets' flags read {PRESETS}, not the toolchain's {options}")
        build = product_objects.build_project(root, files(), sys.argv[1:5], folder_flags=preset_flags(),
                                              batched=(NAMES_TOP, "winapi", SPELLED_TOP))
        found, missing, objects = following_calls.following(root, build)
        wrong += text_batches(root, sys.argv[1:5])
        # One compile for the names' plants, each a member judged alone.
        batch = [o for name in names for o in objects.get(plant_path(name), ())]
        if len({str(o) for o in batch}) != 1 or not all(isinstance(o, product_objects.Part) for o in batch):
            wrong.append(f"the names' plants not compiled as one batch: {sorted({str(o) for o in batch})[:3]}")
        # Each spelt as the libraries spell it: an inline namespace, an ABI tag, a constructor.
        referenced = {symbol for obj in {str(o) for o in batch} for _, _, symbol in product_objects.relocations(obj)}
        for name in sorted(names):
            start = spelt(name)
            if not any(symbol == start or "::" in name and symbol.startswith(start) for symbol in referenced):
                wrong.append(f"no plant references {start}...: {plant_path(name)} shows nothing")
        expected = {"lib/src/" + name: call for name, (_, call) in PLANTED.items() if call}
        # Named with the function that makes the call, by this test's own list of where that is.
        expected.update({path: f"{function}: {call}" for path, (_, call, function) in LAYER_PLANTED.items()})
        if set(found.get(PRIMITIVES_PATH, {})) != PRIMITIVES_FOUND | NAMESAKES:
            wrong.append(f"the primitives' calls by function: {sorted(found.get(PRIMITIVES_PATH, {}))}, "
                         f"not {sorted(PRIMITIVES_FOUND | NAMESAKES)}")
        expected.update({plant_path(name): ruled_name(name) for name in names})
        expected.update({path: name for path, (_, name) in spelled_plants().items() if name})
        expected.update({f"lib/src/sinks/{kind}.cpp": f"spdlog::sinks::{kind}_file_sink::{kind}_file_sink"
                         for kind in FILE_SINKS})
        for source, call in sorted(expected.items()):
            if call not in found.get(source, {}):
                wrong.append(f"not refused: {source} ({call}); found {sorted(found.get(source, {}))}")
        for prefix, plant in SHOWN_NOT_CALLS.items():
            symbols = {s for o in objects.get(plant, ()) for _, _, s in product_objects.relocations(str(o))}
            if not any(s.startswith(prefix) and following_calls.refused(product_objects.plain_name(s)) for s in symbols):
                wrong.append(f"{plant} references nothing the check must read past as {prefix!r}: it shows nothing")
        for clean in ["lib/src/clean.cpp", "lib/tests/planted_test.cpp"] + \
                ["lib/src/" + name for name, (_, call) in PLANTED.items() if call is None] + \
                [path for path, (_, name) in spelled_plants().items() if name is None]:
            if clean in found:
                wrong.append(f"refused: {clean} {sorted(found[clean])}")
        # Every preset is judged the same: the sanitizers' builds inline otherwise and name the type
        # information of what they check.
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
            commands = {os.path.relpath(os.path.realpath(e["file"]), os.path.realpath(root)): e["command"]
                        for e in json.load(f)}
        if set(TEST_TOPS) != product_objects.TEST_TOP_FOLDERS:
            wrong.append(f"the test folders and this test's differ: {sorted(product_objects.TEST_TOP_FOLDERS)}")
        for test_code in ["lib/tests/planted_test.cpp"] + [f"{top}/src/helper.cpp" for top in TEST_TOPS]:
            if test_code not in commands:
                wrong.append(f"{test_code} not compiled: passing it shows nothing")
            elif test_code in objects:
                wrong.append(f"{test_code}: test code taken for product code")
        for plant, copies in preset_copies().items():
            for preset, copy in copies.items():
                if PRESETS[preset] not in commands.get(copy, ""):
                    wrong.append(f"{copy} not compiled with the {preset} preset's flags: {commands.get(copy)}")
                if found.get(plant, {}).keys() != found.get(copy, {}).keys():
                    wrong.append(f"judged otherwise in the {preset} build: {plant}: "
                                 f"{sorted(found.get(plant, {}))} against {sorted(found.get(copy, {}))}")
        exact = {s: {"calls": sorted(calls), "why": "planted"} for s, calls in found.items()
                 if not s.startswith(following_calls.BY_FUNCTION)}
        for s, calls in found.items():
            if s.startswith(following_calls.BY_FUNCTION):
                functions = {}
                for found_key in calls:
                    function, _, call = found_key.partition(": ")
                    functions.setdefault(function, []).append(call)
                exact[s] = {"functions": functions, "why": "planted"}
        one = "lib/src/adl.cpp"
        cases = [
            # Each refused call named where nothing allows it.
            ("no allowance", {}, 1, *[f"{s}: calls {call}" for s, hits in found.items()
                                      if not s.startswith(following_calls.BY_FUNCTION) for call in hits.values()]),
            ("an allowance of each call there", exact, 0),
            ("an allowance of a call not there", dict(exact, **{one: {"calls": exact[one]["calls"] + ["rename"],
                                                                     "why": "planted"}}), 1),
            ("an allowance of a file that is not there", dict(exact, **{"lib/src/gone.cpp": {
                "calls": ["rename"], "why": "planted"}}), 1, "lib/src/gone.cpp: allowed calls, but no such product source"),
            ("an allowance without its reason", dict(exact, **{one: {"calls": exact[one]["calls"],
                                                                     "why": following_calls.NEW}}), 1),
            ("an allowance with an empty reason", dict(exact, **{one: {"calls": exact[one]["calls"], "why": ""}}), 1,
             f"{one}: an allowance needs its reason"),
            # Outside the platform folders no function is named: what an allowance names there is
            # still held to what is there, beside its calls.
            ("an allowance naming a function outside the platform folders", dict(exact, **{one: dict(
                exact[one], functions={"f": ["std::filesystem::rename"]})}), 1,
             f"{one}: f: std::filesystem::rename allowed but no longer called"),
        ]
        # The platform folders' allowances name functions: the primitives' calls pass, the one planted
        # beside them does not, nor an allowance of bare calls there.
        def by_function_of(keys):
            functions = {}
            for found_key in keys:
                function, _, call = found_key.partition(": ")
                functions.setdefault(function, []).append(call)
            return functions

        by_function = by_function_of(PRIMITIVES_FOUND | NAMESAKES)
        primitives = {"functions": by_function, "why": "planted"}
        planted = dict(primitives, functions={f: c for f, c in by_function.items() if f != "layer::planted"})
        walk = "layer::(anonymous namespace)::walk"
        cases += [
            ("every function of the primitives named", dict(exact, **{PRIMITIVES_PATH: primitives}), 0),
            ("a new call in another function of an allowed file", dict(exact, **{PRIMITIVES_PATH: planted}), 1,
             f"{PRIMITIVES_PATH}: layer::planted calls openat"),
            # An allowance names a function with its namespace: one of the same written name in
            # another namespace (a free function, a member) is judged on its own.
            ("namesakes in another namespace", dict(exact, **{PRIMITIVES_PATH: dict(
                primitives, functions=by_function_of(PRIMITIVES_FOUND))}), 1,
             f"{PRIMITIVES_PATH}: beside::walk calls openat", f"{PRIMITIVES_PATH}: beside::folder::make calls mkdirat"),
            ("a function's call moved to another function", dict(exact, **{PRIMITIVES_PATH: dict(
                primitives, functions=dict(by_function, **{"layer::folder::make": [], walk: ["mkdirat", "openat"]}))}), 1),
            ("bare calls in the platform folders", dict(exact, **{PRIMITIVES_PATH: {
                "calls": sorted({c for cs in by_function.values() for c in cs}), "why": "planted"}}), 1,
             f"{PRIMITIVES_PATH}: the platform folders' allowances name the function of each call"),
            ("an allowance naming a function that makes no such call", dict(exact, **{PRIMITIVES_PATH: dict(
                primitives, functions=dict(by_function, **{"layer::open_no_follow_at": ["openat"]}))}), 1,
             f"{PRIMITIVES_PATH}: layer::open_no_follow_at: openat allowed but no longer called"),
            ("an allowance naming a call its function does not make", dict(exact, **{PRIMITIVES_PATH: dict(
                primitives, functions=dict(by_function, **{walk: ["openat", "mkdirat"]}))}), 1,
             f"{PRIMITIVES_PATH}: {walk}: mkdirat allowed but no longer called"),
        ]
        wrong += product_objects.allowance_problems(following_calls, "following", (found, missing, objects),
                                                    [root, build], cases, exact, "lib/src/adl.cpp",
                                                    "lib/src/exists.cpp")
        # An object not built yet is not a pass (what the others reference was judged above).
        os.remove(objects[one][0])
        chains, product_objects.chains = product_objects.chains, lambda objects, *_, **__: {source: [] for source in objects}
        try:
            rc, out = run_main(root, build, exact)
        finally:
            product_objects.chains = chains
        if rc != 1 or "not built" not in out:
            wrong.append("a missing object passed the check")
        # Nor is a build without a product object.
        reader, following_calls.following = following_calls.following, lambda *_: ({}, [], {})
        try:
            rc, out = run_main(root, build, {})
        finally:
            following_calls.following = reader
        if rc != 1 or "no product object found" not in out:
            wrong.append(f"a build without product objects: exit {rc}\n{out}")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
