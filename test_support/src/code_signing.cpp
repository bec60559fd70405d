/*
 * Makes short-lived certificate authorities and signers with the openssl command line, and signs
 * files with them. Keys and certificates lie in one folder as `name`.key and `name`.pem, so the
 * name alone links the calls. make_ca comes before a make_signer or trust_ca that names that CA,
 * and make_signer before sign.
 */
#include "test_support/code_signing.h"

#include <stdexcept>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace qorv::test {

TestSigning::TestSigning(std::filesystem::path folder) : folder_(std::move(folder)) {
  create_folders(folder_);
}

void TestSigning::openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_command(argv).exit_code != 0) throw std::runtime_error("openssl " + args[0] + " failed");
}

void TestSigning::make_ca(const std::string& name, const std::string& common_name) {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           path(name + ".key"), "-out", path(name + ".pem"), "-days", "2", "-subj", "/CN=" + common_name});
}

void TestSigning::make_signer(const std::string& name, const std::string& common_name, const std::string& ca) {
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/O=Quorvex/CN=" + common_name});
  // -CAcreateserial makes the CA's serial file when there is none, so a CA's first signer needs no
  // further setup.
  openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"), "-CAkey", path(ca + ".key"),
           "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2"});
}

void TestSigning::trust_ca(const std::string& ca, const std::filesystem::path& machine_root) {
  const auto store = machine_root / "trust" / "Root";
  create_folders(store);
  // Only the certificate is copied; the CA's key stays in folder_.
  write_file((store / (ca + ".pem")).string(), read_file(path(ca + ".pem")));
}

// -binary keeps openssl from translating line ends, so the signature covers the file's exact
// bytes.
void TestSigning::sign(const std::string& linux_file, const std::string& signer) {
  openssl({"cms", "-sign", "-binary", "-in", linux_file, "-signer", path(signer + ".pem"), "-inkey",
           path(signer + ".key"), "-outform", "DER", "-out", linux_file + ".p7s"});
}

}  // namespace qorv::test
