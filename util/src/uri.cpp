#include "util/uri.h"

#include <regex>

#include "filesystem/operations.h"
#include "filesystem/path.h"

namespace qorv::util {

const std::string pipeline_scheme = "pipeline";
const std::string poster_prefix = "poster://";

uri::uri(const std::string& text) {
  const std::regex pattern(R"(([a-zA-Z0-9_-]+):\/\/([a-zA-Z0-9_-]+)\/([a-zA-Z0-9_\/.-]*))", std::regex::ECMAScript);
  std::smatch match;
  // The whole text must match; otherwise all three parts stay empty.
  if (!std::regex_match(text, match, pattern)) return;
  scheme_ = match[1].str();
  host_ = match[2].str();
  path_ = match[3].str();
  // ".." is refused anywhere in the path, even inside a name such as "a..b"; a path under two
  // characters cannot hold it.
  valid = !scheme_.empty() && (path_.size() < 2 || path_.find("..") == std::string::npos);
}

std::string uri::to_string() const { return scheme_ + "://" + (host_.empty() ? "" : host_ + "/") + path_; }

pipeline_uri::pipeline_uri(const std::string& text) : uri(text) {
  // Only ever withdraws the base class's verdict.
  if (scheme() != pipeline_scheme) valid = false;
}

bool pipeline_uri::is_valid() const { return uri::is_valid() && !host().empty(); }

std::string to_poster_uri(const std::string& path) {
  return poster_prefix + qorv::filesystem::weakly_canonical(qorv::filesystem::path(path)).generic_string();
}

}  // namespace qorv::util
