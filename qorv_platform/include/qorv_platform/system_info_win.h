#pragma once
// Questions about the machine for the update pipeline: serial and hash for the installation's
// identifier, the Windows version text, the platform name and the interactive user's country.
// All static, any thread; none throws.

#include <optional>
#include <string>

namespace qorv::platform {

class SystemInfo {
 public:
  // The drive root of the Windows folder ("C:\"), "C:\" when it cannot be read.
  static std::wstring GetWinDirectory();
  // The volume's 32-bit serial as unsigned decimal text; "" on failure.
  static std::string GetVolumeSerial(const std::wstring& root);
  // The serial of the Windows folder's volume; "" on failure.
  static std::string GetMachineSerial();
  // SHA-256 (lower-case hex) of the computer name's UTF-16LE bytes followed by the little-endian
  // serial of C:; no value when either cannot be read.
  static std::optional<std::string> GetMachineHash();
  // "10.0.<CurrentBuild>.<UBR>" on Windows 10 and later, "8.1", "8.0", "7.0", or "". A registry
  // failure gives "" (and a log line).
  static std::string OSVersion();
  static std::string PlatformName();
  // The interactive user's two-letter country code, or "".
  static std::string getCountryRegion();
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& bytes);

}  // namespace qorv::platform
