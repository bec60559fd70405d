#pragma once
// The RSA public keys against which the suite's applications check signed depots.

#include <string>

namespace qorv::pipeline {

// The PEM text (one SubjectPublicKeyInfo block) of the named application's signing key:
// "updaterservice", "zolt" or "ambitplus", matched exactly and case-sensitively; "" for any other
// name. The machine root's trust/update-keys/<name>.pem, when present, replaces the compiled-in
// key of that name (the folder is writable by administrators only, as the trusted roots are); a
// present file that cannot be read gives "". Any thread; reads the file on every call.
std::string get_application_public_key(const std::string& application_name);

}  // namespace qorv::pipeline
