#pragma once
// Resource identifiers of the form scheme "://" host "/" path, and the update pipeline's
// ("pipeline://<pipeline>/<file in its depot>"). Immutable after construction; any thread.
//
//   qorv::util::pipeline_uri id("pipeline://vazududeruzaz/data/devices.json");
//   if (id.is_valid()) open(depot_folder(id.pipeline_id()) / id.path());

#include <string>

namespace qorv::util {

extern const std::string pipeline_scheme;  // "pipeline"
extern const std::string poster_prefix;    // "poster://"

class uri {
 public:
  // Never throws. Text that does not match leaves every part empty and the identifier invalid;
  // a path with ".." anywhere keeps its parts but is invalid.
  explicit uri(const std::string& text);
  virtual bool is_valid() const { return valid; }
  std::string scheme() const { return scheme_; }
  std::string host() const { return host_; }
  std::string path() const { return path_; }
  // scheme "://" (host "/" when there is a host) path.
  std::string to_string() const;

 protected:
  bool valid = false;

 private:
  std::string scheme_;
  std::string host_;
  std::string path_;
};

class pipeline_uri : public uri {
 public:
  explicit pipeline_uri(const std::string& text);
  bool is_valid() const override;
  std::string pipeline_id() const { return host(); }
};

// "poster://" and the weakly canonical form of a local path with forward slashes. Throws
// qorv::filesystem::filesystem_error when the path cannot be made canonical.
std::string to_poster_uri(const std::string& path);

}  // namespace qorv::util
