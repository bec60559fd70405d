#pragma once
// Certificates and detached signatures made by the openssl program, for the tests of the
// signature checks: test CAs (one may be trusted by the machine root), signer certificates issued
// by them, and "<file>.p7s" DER CMS signatures beside signed files. One object per test.
//
//   qorv::test::TestSigning pki(root.path() / "work");
//   pki.make_ca("ca", "Test Root");
//   pki.trust_ca("ca", root.path());
//   pki.make_signer("publisher", "Quorvex Inc.", "ca");
//   pki.sign(file, "publisher");

#include <filesystem>
#include <string>
#include <vector>

namespace qorv::test {

class TestSigning {
 public:
  // Keys and certificates go to `folder` (created), as <name>.key and <name>.pem.
  explicit TestSigning(std::filesystem::path folder);

  // Each throws std::runtime_error when openssl fails.
  void make_ca(const std::string& name, const std::string& common_name);
  void make_signer(const std::string& name, const std::string& common_name, const std::string& ca);
  // Makes the machine root at `machine_root` trust the CA (trust/Root).
  void trust_ca(const std::string& ca, const std::filesystem::path& machine_root);
  // Writes "<file>.p7s": a detached DER CMS signature of the file by `signer`.
  void sign(const std::string& linux_file, const std::string& signer);

  std::string path(const std::string& name) const { return (folder_ / name).string(); }

 private:
  void openssl(const std::vector<std::string>& args);
  std::filesystem::path folder_;
};

}  // namespace qorv::test
