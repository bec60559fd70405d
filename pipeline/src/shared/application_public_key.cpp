// The RSA public keys against which the suite's applications check signed depots.
#include "pipeline/application_public_key.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "utils/log.h"
#include "winapi/machine_root.h"

namespace qorv::pipeline {

namespace {

// Public halves only; the private halves are not kept anywhere in the tree.
const char* const k_updaterservice_key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA1MEE7j4/DBn/MSXxIppC\n"
    "fX+pFdI/1ZBvIVHg5vIXUzXrcdUAHuNhDW4BXBmrBR/fGkRucMf/OWwQfXLnDwNU\n"
    "EovjpXNKrnCHR5mGioDEwrvho/gjM8ccZ+RmxSULsvWOgemwzBgdezUTDJ5D2vgm\n"
    "LsGuJhbF93DhwSP4mH73exOddimwUIvfCNSKpl0XkLuQcCh6HnNl+KHylFUofYpw\n"
    "F2A3C/qeGRmMa9615UIKBWl0sWGjY3ROsUOeT/gXALm8lo+fbX2/shiNlBZ92gSy\n"
    "N4bmGovQ9iU4uJJqQdlfKNEYS6zED0fv2fELe749RjRxG63fUR+8Ki1Y3gaPXYsn\n"
    "jwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

const char* const k_zolt_key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIICIjANBgkqhkiG9w0BAQEFAAOCAg8AMIICCgKCAgEAm9u5abFgCxgsONXC9bok\n"
    "EEHvijegPwCNPwZj4UwOa18dW4JpXiBn9rnQz+hXl+W2V1HtfZe9EkovhMnatYkA\n"
    "h0lQmvXyeJrZXWk0HV5Z8zSoOWQmYXKjw2GdHOkwoMSCYWAs8K+NkH3p7Wc8WqfB\n"
    "5Lk1Z8zCtRG6QxT+Ugzc9m2Cy7JMBUGt1q0xNCNrIJerB/ep9Stq7Mf2ykCDexRO\n"
    "HoziRNBt+HuLn8GPNVSU8o30h1uCFdI6tDGefDY48Fa4+kVXqd+hxxmhnsn/bMqx\n"
    "YmAiaOQDlgqPjdnl4SYWNZxEG4ZGToPFfBkGQaAnFoXWOB5Eh9R6VLdPKNKohm7V\n"
    "KwUhPj32oHDGYWIPE1zbt59gAfdyMWrWxfd3q2gNWXnxBcrfUgIBmyPfkaxKdq7v\n"
    "LMSPEvI/v6PyI+d1HSn6EOW9UcKk6A3T4qgbSP1ZB56Ufxx/3tLjUUGxS1Gl4kAz\n"
    "HIFWB6GociU3FAyHaqNtFYstYvoib3/4RBTaHr8C/N4Mzm+7RpZetZCRb18UNEXF\n"
    "Lw9qefafAtl11DraMVE85Vpjm1kC8nX/B1iNTL39iIGtP6QbRcrxv7Aui/IENWd7\n"
    "ErgNjZkAGUE5wjYUKwPiviVllgjaGh/2Xh9RYwYIoPcNKW9LHKEo5BLwKIU/7ZOo\n"
    "XwoQIYCvNJsr5/bKefezHaUCAwEAAQ==\n"
    "-----END PUBLIC KEY-----\n";

const char* const k_ambitplus_key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAy/LKJdZGSeVUHEg/RVvp\n"
    "2+eTxQL0EDa2nvuJx2uoi5/OqSlUStIRgE60L53uXSTqHAz4ygllnURkuLGiC+y9\n"
    "eGdRBTsuY/IjB+I3rDJQQOKZE+1AqDHSjZuRIbuRJqVDB0NaAEgPAEk5I0bP1O8q\n"
    "t/XNZkT+NeZUiyJ4XqnQSn8vEb3cy9wjMBUQ9Odmgf4w7H/LmhVJugb5hx9paInY\n"
    "BimyUft+n/aLcUDZGNXsBGgMTXc/2cMHXi6PYOSPi/zJVBXuVe4rxx0LR3mLudbS\n"
    "MOe7zFUyjggUFlbnEx+A87jj+HNrXOXc/850VhNN+jy4VMK6CaaqfUh70aSCkdB+\n"
    "nwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

struct application_key {
  const char* name;
  const char* pem;
};

const std::array<application_key, 3> kKeys = {{
    {"updaterservice", k_updaterservice_key},
    {"zolt", k_zolt_key},
    {"ambitplus", k_ambitplus_key},
}};

// A key file is a few hundred bytes; anything far larger is not one.
constexpr std::streamoff kMaxKeyFileBytes = 64 * 1024;

}  // namespace

std::string get_application_public_key(const std::string& application_name) {
  for (const auto& key : kKeys) {
    if (application_name != key.name) continue;
    std::filesystem::path file;
    try {
      file = qorv::winapi::machine_root() / "trust" / "update-keys" / (application_name + ".pem");
    } catch (const std::exception& e) {
      QORV_LOG_WARN("No machine root for update key overrides: %s\n", e.what());
      return key.pem;
    }
    // Only nothing at the name keeps the compiled-in key. Whatever is there (a link included) was
    // put there on purpose, and a name that cannot be looked at may hide one: when it cannot be
    // used, nothing verifies rather than the compiled-in key.
    std::error_code ec;
    const auto named = std::filesystem::symlink_status(file, ec);
    if (named.type() == std::filesystem::file_type::not_found && ec == std::errc::no_such_file_or_directory)
      return key.pem;
    if (ec) {
      QORV_LOG_ERROR("Update key file %s cannot be looked at: %s\n", file.string().c_str(), ec.message().c_str());
      return {};
    }
    // Only a regular file where a link leads is opened: a FIFO there would hold the open, and the
    // check with it, until something writes to it.
    std::ifstream in;
    if (std::filesystem::is_regular_file(std::filesystem::status(file, ec))) in.open(file, std::ios::binary);
    std::ostringstream text;
    if (in.is_open() && in.seekg(0, std::ios::end) && in.tellg() <= kMaxKeyFileBytes && in.seekg(0) &&
        (text << in.rdbuf())) {
      return text.str();
    }
    QORV_LOG_ERROR("Update key file %s cannot be read or is too large\n", file.string().c_str());
    return {};
  }
  return {};
}

}  // namespace qorv::pipeline
