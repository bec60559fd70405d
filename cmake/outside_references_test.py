#!/usr/bin/env python3
"""Test of outside_references.py: each spelling of a way to a file that a list of forbidden calls
missed, planted in a small project built with the project's compiler, is refused with the check's
own allow list, in product code and in the layers alike; what the product does (references that take
no path, a libcurl handle restricted to http and https, calls into the layers, a layer's path call
that following_calls.py judges) passes; per-source allowances must match what is there.

Usage: outside_references_test.py [CMAKE MAKE_PROGRAM C_COMPILER CXX_COMPILER]
(exits 1 naming each case that went wrong)
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import outside_references  # noqa: E402
import product_objects  # noqa: E402

HEADERS = """#include <dlfcn.h>
#include <fts.h>
#include <utmp.h>
#include <spawn.h>
#include <nl_types.h>
#include <chrono>
#include <ios>
#include <string>
#include <typeinfo>
#include <sqlite3.h>
#include <curl/curl.h>
#include <openssl/provider.h>
#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>
#define SPDLOG_COMPILED_LIB
#define SPDLOG_SHARED_LIB
#define SPDLOG_FMT_EXTERNAL
#define FMT_SHARED
#include <spdlog/details/os.h>
"""
# An overload beside an allowed function (spdlog::flush_every(std::chrono::seconds) is allowed).
# A plant's declarations before DECLARED stand outside the namespace its body is put in.
DECLARED = "// declared\n"
OVERLOAD = "namespace spdlog { void flush_every(const std::string& file); }\n" + DECLARED
ALLOWED_FORM = "namespace spdlog { void flush_every(std::chrono::seconds interval); }\n" + DECLARED
CURL_MADE = "CURL* h = curl_easy_init();\n  curl_easy_setopt(h, CURLOPT_URL, u);\n"

# name -> (body of f, the symbol (start) or libcurl problem the check must name there). Each is one
# member of a unity batch, judged alone.
PLANTED = {
    "dlsym": ('void* f() { return dlsym(RTLD_DEFAULT, "open"); }', 'dlsym("open")'),
    "spdlog_rename": ('int f(const std::string& a) { return spdlog::details::os::rename(a, a + ".old"); }',
                      "spdlog::details::os::rename("),
    "spdlog_fopen_s": ('bool f(std::FILE** s, const std::string& a) { return spdlog::details::os::fopen_s(s, a, "ab"); }',
                       "spdlog::details::os::fopen_s("),
    "provider_load": ('OSSL_PROVIDER* f(const char* n) { return OSSL_PROVIDER_load(nullptr, n); }', "OSSL_PROVIDER_load"),
    "lib_ctx_config": ("int f(const char* n) { return OSSL_LIB_CTX_load_config(nullptr, n); }",
                       "OSSL_LIB_CTX_load_config"),
    "x509_cert_file": ("int f(X509_LOOKUP* l, const char* n) { return X509_load_cert_file(l, n, X509_FILETYPE_PEM); }",
                       "X509_load_cert_file"),
    "sql_comment_attach": ('int f(sqlite3* d) { return sqlite3_exec(d, "/* keep */ ATTACH DATABASE \'/tmp/x.db\' AS x", '
                           "nullptr, nullptr, nullptr); }", "sqlite3_exec"),
    "sql_comment_vacuum": ('int f(sqlite3* d, sqlite3_stmt** s) { return sqlite3_prepare_v2(d, "VACUUM /* all */ INTO ?1", '
                           "-1, s, nullptr); }", "sqlite3_prepare_v2"),
    "sql_concatenated": ('int f(sqlite3* d, const std::string& n) { const std::string s = std::string("ATT") + "ACH \'" + n + '
                         '"\' AS x";\n  return sqlite3_exec(d, s.c_str(), nullptr, nullptr, nullptr); }', "sqlite3_exec"),
    "sqlite_temp_directory": ("void f(char* n) { sqlite3_temp_directory = n; }", "sqlite3_temp_directory"),
    "curl_file_upload": ("int f(const char* u) {\n  " + CURL_MADE +
                         "  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);\n  return curl_easy_perform(h); }",
                         "a libcurl easy handle made without CURLOPT_PROTOCOLS_STR"),
    "curl_file_protocol": ("int f(const char* u) {\n  " + CURL_MADE + '  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");\n'
                           '  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https,file");\n  return curl_easy_perform(h); }',
                           "curl_easy_setopt(CURLOPT_REDIR_PROTOCOLS_STR, 'https,file')"),
    "curl_protocols_passed_on": ("int f(const char* u, const char* p) {\n  " + CURL_MADE +
                                 "  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, p);\n  return curl_easy_perform(h); }",
                                 "curl_easy_setopt(CURLOPT_PROTOCOLS_STR, None)"),
    "curl_protocols_writable": ('char protocols[] = "https";\n' + DECLARED + "int f(const char* u) {\n  " + CURL_MADE +
                                "  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);\n  return curl_easy_perform(h); }",
                                "curl_easy_setopt(CURLOPT_PROTOCOLS_STR, None)"),
    "curl_option_passed_on": ("int f(const char* u, CURLoption o) {\n  " + CURL_MADE +
                              '  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");\n  curl_easy_setopt(h, o, u);\n'
                              "  return curl_easy_perform(h); }", "curl_easy_setopt(an option the code does not show)"),
    "curl_reset": ("void f(CURL* h) { curl_easy_reset(h); }", "curl_easy_reset"),
    "fts_open": ("FTS* f(char* const* n) { return fts_open(n, FTS_PHYSICAL, nullptr); }", "fts_open"),
    "updwtmp": ("void f(const char* n, const utmp* u) { updwtmp(n, u); }", "updwtmp"),
    "spawn_addopen": ("int f(posix_spawn_file_actions_t* a, const char* n) {\n"
                      "  return posix_spawn_file_actions_addopen(a, 1, n, 0, 0); }", "posix_spawn_file_actions_addopen"),
    "spawn_addchdir": ("int f(posix_spawn_file_actions_t* a, const char* n) {\n"
                       "  return posix_spawn_file_actions_addchdir_np(a, n); }", "posix_spawn_file_actions_addchdir_np"),
    "catopen": ("nl_catd f(const char* n) { return catopen(n, 0); }", "catopen"),
    "overload": (OVERLOAD + 'void f() { spdlog::flush_every(std::string("/tmp/x")); }',
                 "spdlog::flush_every(std::__cxx11::basic_string<char"),
}
# What must pass beside them: references on the list, an easy handle restricted as the product's.
CLEAN = {
    "allowed_form": ALLOWED_FORM + "void f() { spdlog::flush_every(std::chrono::seconds(1)); }",
    "curl_restricted": ("int f(const char* u) {\n  " + CURL_MADE + '  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");\n'
                        '  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");\n'
                        "  const int rc = curl_easy_perform(h);\n  curl_easy_cleanup(h);\n  return rc; }"),
    # Type information calls nothing: a sanitizer's checks name it for each class they check.
    "type_information": "const std::type_info& f() { return typeid(std::ios_base); }",
    "memory": "std::size_t f(const char* a) { return std::string(a).size() + std::strlen(a); }",
    "layer_call": ("namespace stand_in { long made_by_the_layer(const char* n); }\n" + DECLARED +
                   "long f(const char* n) { return stand_in::made_by_the_layer(n); }"),
}
PLANTS = "plants"
SANITIZED = "-fsanitize=address,undefined -fno-omit-frame-pointer"
UNINLINED = "-fno-inline"
# Sources beside the plants. A layer's path calls are judged by following_calls.py, so one passes
# here, and so does a call into the layers; anything else a layer references is judged as anywhere
# (a symbol looked up by name in the layer is refused); what the layers define under a C library's
# bare name is that library's and is judged.
LAYER = {
    "winapi/src/stand_in.cpp": ('#include <fcntl.h>\nnamespace stand_in {\nlong made_by_the_layer(const char* n) '
                                '{ return ::open(n, O_RDONLY | O_CLOEXEC); }\n}\n'
                                'extern "C" void curl_easy_reset(void*) {}\nextern "C" int layer_c_entry(const char*) { return 0; }\n'),
    "filesystem/src/unreviewed.cpp": ('#include <dlfcn.h>\nnamespace layer {\nvoid* looked_up(const char* n) '
                                      '{ return dlsym(RTLD_DEFAULT, n); }\n}\n'),
    "lib/src/layer_c.cpp": 'extern "C" int layer_c_entry(const char*);\nint g(const char* n) { return layer_c_entry(n); }\n',
    # A file-local function of a library's name defines nothing for the others: the library's call
    # in another source is still judged.
    "lib/src/local_namesake.cpp": ('extern "C" {\n[[gnu::used, gnu::noinline]] static int updwtmp(int x) { return x + 1; }\n}\n'
                                   "int h(int x) { return updwtmp(x); }\n"),
    # What a sanitizer's build adds passes; its runtime's setter of a report path does not.
    "sanitized/src/checked.cpp": "#include <sanitizer/common_interface_defs.h>\n#include <string>\n"
                                 "std::size_t f(const std::string& s, const char* n) {\n"
                                 "  __sanitizer_set_report_path(n);\n  return s.size() + static_cast<unsigned char>(n[1]); }\n",
    # What a build keeps out of line that another inlines is judged alike: the standard library's
    # stream inserters, each called out of line here as an unoptimised build calls them.
    "uninlined/src/streams.cpp": "#include <istream>\n#include <ostream>\n#include <sstream>\n#include <string>\n"
                                 "std::string g(const std::string& s, const char* c, char ch, int i, long l, unsigned long u) {\n"
                                 "  std::ostringstream out;\n"
                                 "  out << s << c << ch << ':' << i << l << u << '\\n' << std::endl;\n"
                                 "  std::istringstream in(s);\n  std::string line;\n  long n = 0;\n"
                                 "  while (std::getline(in, line) && in.good() && !in.fail()) in >> n >> std::ws;\n"
                                 "  return out.str() + line + (out ? std::to_string(n) : std::string()); }\n",
    # Test code's references are its own business.
    "lib/tests/planted_test.cpp": "#include <dlfcn.h>\nvoid* t() { return dlsym(RTLD_DEFAULT, \"open\"); }\n",
}


def plant_path(name):
    return f"{PLANTS}/src/{name}.cpp"


def files():
    tree = dict(LAYER)
    for n, (name, body) in enumerate(sorted([(k, v[0]) for k, v in PLANTED.items()] + list(CLEAN.items()))):
        # One namespace each: they are compiled as one batch.
        declared, _, body = body.rpartition(DECLARED)
        tree[plant_path(name)] = HEADERS + "#include <cstring>\n" + declared + f"namespace plant_{n} {{\n" + \
            re.sub(r"\bf\(", f"planted_{name}(", body) + "\n}\n"
    return tree


def allow_list_problems(root):
    """What the allow list's reader lets through that it must not: a symbol twice, one without its reason."""
    wrong = []
    path = os.path.join(root, "list.allow")
    for text, expected in [("# why\nmemcpy\n\n# why too\nmemcpy\n", "allowed twice"),
                           ("# why\nmemcpy\n\nstrlen\n", "starts with its reason"),
                           ("# why\nmemcpy \n", "spaces around")]:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        allowed, problems = outside_references.read_allow_list(path)
        if not any(expected in p for p in problems):
            wrong.append(f"allow list {text!r} read without '{expected}': {problems}")
    _, problems = outside_references.read_allow_list()
    wrong += [f"the check's own allow list: {p}" for p in problems]
    # A class line allows each member of the class, of every instantiation, and nothing beside it:
    # what one build keeps out of line (a sanitizer's RepeatedField<int>::Reserve) passes in all.
    rules = outside_references.class_rules({"google::protobuf::RepeatedField<*>::*": 1,
                                            "google::protobuf::internal::LogMessage::*": 2})
    for symbol, expected in [("google::protobuf::RepeatedField<int>::Reserve(int)", True),
                             ("google::protobuf::RepeatedField<unsigned int>::elements() const", True),
                             ("google::protobuf::internal::LogMessage::operator<<(int)", True),
                             ("google::protobuf::RepeatedFieldX<int>::Reserve(int)", False),
                             ("google::protobuf::RepeatedField(int)", False),
                             ("google::protobuf::internal::LogMessageX::Finish()", False),
                             ("vtable for google::protobuf::internal::LogMessage", False)]:
        if outside_references.allowed_by_list(symbol, {}, rules) != expected:
            wrong.append(f"a class line's member {symbol}: allowed is not {expected}")
    return wrong


def main():
    wrong = []
    allowed, _ = outside_references.read_allow_list()
    with tempfile.TemporaryDirectory() as root:
        wrong += allow_list_problems(root)
        build = product_objects.build_project(root, files(), sys.argv[1:5], batched=(PLANTS,),
                                              folder_flags={"sanitized": SANITIZED, "uninlined": UNINLINED})
        hits, missing, objects, curl, every = outside_references.references(root, build, allowed)
        problems = curl
        if missing:
            wrong.append(f"not built: {missing}")
        batch = {str(o) for name in PLANTED for o in objects.get(plant_path(name), ())}
        if len(batch) != 1:
            wrong.append(f"the plants not compiled as one batch: {sorted(batch)}")
        for name, (_, expected) in sorted(PLANTED.items()):
            source = plant_path(name)
            said = list(hits.get(source, {})) + problems.get(source, [])
            if not any(s.startswith(expected) for s in said):
                wrong.append(f"not refused: {source} ({expected}); found {sorted(said)}")
        for name in CLEAN:
            if plant_path(name) in hits or plant_path(name) in curl:
                wrong.append(f"refused: {plant_path(name)} {sorted(hits.get(plant_path(name), {}))} {curl.get(plant_path(name))}")
        for source in ("winapi/src/stand_in.cpp", "lib/tests/planted_test.cpp", "uninlined/src/streams.cpp"):
            if source in hits:
                wrong.append(f"refused: {source} {sorted(hits[source])}")
        if set(hits.get("sanitized/src/checked.cpp", {})) != {"__sanitizer_set_report_path"}:
            wrong.append(f"a sanitizer's build judged otherwise: {sorted(hits.get('sanitized/src/checked.cpp', {}))}")
        if "dlsym(?)" not in hits.get("filesystem/src/unreviewed.cpp", {}):
            wrong.append(f"a layer's reference off the list passed: {hits.get('filesystem/src/unreviewed.cpp')}")
        if "layer_c_entry" not in hits.get("lib/src/layer_c.cpp", {}):
            wrong.append(f"a layer's C-named entry passed: {hits.get('lib/src/layer_c.cpp')}")
        # The whole check: each refusal named with its object and symbol; an allowance of a plant's
        # reference passes it, one no longer made or without its reason fails.
        one, symbol = plant_path("dlsym"), 'dlsym("open")'
        exact = {s: {"references": sorted(h), "why": "planted"} for s, h in hits.items()}
        cases = [
            ("no allowance", {}, 1, f"{one} (", f"references {symbol}: not on the list",
             "a libcurl easy handle made without CURLOPT_PROTOCOLS_STR"),
            ("an allowance of a reference not made", dict(exact, **{one: {"references": [symbol, "fts_open"],
                                                                          "why": "planted"}}), 1,
             f"{one}: fts_open allowed but no longer referenced"),
            ("an allowance without its reason", dict(exact, **{one: {"references": [symbol], "why": ""}}), 1,
             f"{one}: an allowance needs its reason"),
            ("an allowance of a source not there", dict(exact, **{"lib/src/gone.cpp": {"references": [symbol],
                                                                                      "why": "planted"}}), 1,
             "lib/src/gone.cpp: allowed references, but no such product source"),
        ]
        reader = outside_references.references
        outside_references.references = lambda *_: (hits, missing, objects, {}, every)
        try:
            rc, out = product_objects.run_check(outside_references, [root, build], exact)
            if rc != 0:
                wrong.append(f"every reference allowed for its source: exit {rc}\n{out}")
        finally:
            outside_references.references = reader
        for name, allowance, expected, *said in cases:
            rc, out = product_objects.run_check(outside_references, [root, build], allowance)
            if rc != expected or not all(text in out for text in said):
                wrong.append(f"{name}: exit {rc}, not {expected}, or {said} not said\n{out}")
        # An object not built is not a pass.
        os.remove(str(objects["lib/src/layer_c.cpp"][0]))
        rc, out = product_objects.run_check(outside_references, [root, build], exact)
        if rc != 1 or "not built" not in out:
            wrong.append(f"a missing object passed the check: exit {rc}\n{out}")
    outside_references.ALLOWED = {}
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
