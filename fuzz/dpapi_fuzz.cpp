// Protected blobs read back from the registry or a settings file: any bytes are refused or
// opened without a crash, and what was sealed opens to exactly what went in, under the same
// entropy only.

#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "winapi/data_protection.h"

namespace {

// The blob borrows the string's buffer without copying, so the string must outlive it and keep its
// size. Such blobs are never passed to LocalFree, unlike those the API fills in.
DATA_BLOB blob_of(std::string& bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::own_machine_root();
  qorv::fuzz::InputCutter input(data, size);
  std::string entropy = input.piece();
  // These bytes serve twice: first as a supposed sealed blob, then as the plaintext to seal.
  std::string bytes = input.rest();
  DATA_BLOB entropy_blob = blob_of(entropy);

  {
    DATA_BLOB in = blob_of(bytes);
    DATA_BLOB out{};
    // Either outcome is accepted here; only success leaves an output buffer to free.
    if (CryptUnprotectData(&in, nullptr, &entropy_blob, nullptr, nullptr,
                           CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      LocalFree(out.pbData);
    }
  }

  DATA_BLOB plain = blob_of(bytes);
  DATA_BLOB sealed{};
  QORV_FUZZ_CHECK(CryptProtectData(&plain, L"fuzz", &entropy_blob, nullptr, nullptr,
                                   CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &sealed));
  DATA_BLOB opened{};
  LPWSTR description = nullptr;
  QORV_FUZZ_CHECK(CryptUnprotectData(&sealed, &description, &entropy_blob, nullptr, nullptr,
                                     CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &opened));
  QORV_FUZZ_CHECK(opened.cbData == bytes.size());
  // With empty input the size check above settles equality, so memcmp gets no pointer from an
  // empty blob.
  QORV_FUZZ_CHECK(bytes.empty() || std::memcmp(opened.pbData, bytes.data(), bytes.size()) == 0);
  QORV_FUZZ_CHECK(description != nullptr && std::wstring(description) == L"fuzz");
  LocalFree(opened.pbData);
  LocalFree(description);

  // Appending one byte makes the entropy differ for every input; an empty one becomes "x".
  std::string other_entropy = entropy + "x";
  DATA_BLOB other = blob_of(other_entropy);
  DATA_BLOB refused{};
  QORV_FUZZ_CHECK(!CryptUnprotectData(&sealed, nullptr, &other, nullptr, nullptr,
                                      CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &refused));
  // Freed only now because both unprotect calls above read it.
  LocalFree(sealed.pbData);
  return 0;
}
