// Resource identifiers of the form scheme://host/path, and the pipeline's.
#include "qorv_util/uri.h"

#include "filesystem/operations.h"
#include "filesystem/path.h"

namespace qorv::util {

const std::string pipeline_scheme = "pipeline";
const std::string poster_prefix = "poster://";

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The longest run of name characters (and of "/" and "." when `path`) from `at`.
std::size_t run_of(const std::string& text, std::size_t at, bool path) {
  std::size_t end = at;
  while (end < text.size() && (is_name_char(text[end]) || (path && (text[end] == '/' || text[end] == '.')))) ++end;
  return end;
}

}  // namespace

// Scanned by hand in one pass: the text may come from any router client, and a regular
// expression engine recurses once per character.
uri::uri(const std::string& text) {
  const std::size_t scheme_end = run_of(text, 0, false);
  if (scheme_end == 0 || text.compare(scheme_end, 3, "://") != 0) return;
  const std::size_t host_begin = scheme_end + 3;
  const std::size_t host_end = run_of(text, host_begin, false);
  if (host_end == host_begin || host_end >= text.size() || text[host_end] != '/') return;
  if (run_of(text, host_end + 1, true) != text.size()) return;
  scheme_ = text.substr(0, scheme_end);
  host_ = text.substr(host_begin, host_end - host_begin);
  path_ = text.substr(host_end + 1);
  valid = path_.size() < 2 || path_.find("..") == std::string::npos;
}

std::string uri::to_string() const { return scheme_ + "://" + (host_.empty() ? "" : host_ + "/") + path_; }

pipeline_uri::pipeline_uri(const std::string& text) : uri(text) {
  if (scheme() != pipeline_scheme) valid = false;
}

bool pipeline_uri::is_valid() const { return uri::is_valid() && !host().empty(); }

std::string to_poster_uri(const std::string& path) {
  return poster_prefix + qorv::filesystem::weakly_canonical(qorv::filesystem::path(path)).generic_string();
}

}  // namespace qorv::util
