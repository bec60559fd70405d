// Loading ahead what the first calls of a process pay for.
#include "winapi/first_use.h"

#include <windows.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "winapi/registry.h"

namespace qorv::winapi {

void prepare_first_use() noexcept {
  // The library's configuration file and its default provider: the first fetch of a cipher
  // builds the provider's table of ciphers, which every later fetch reuses.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1) {
    if (EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)) EVP_CIPHER_free(cipher);
  }
  // A read of the machine's software key: the store opened (its schema made or checked), the
  // machine's identity read, and the statements of a key and value look-up prepared. Any failure
  // is met again, and reported, by the call that needs the registry.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD bytes = 0;
    (void)RegQueryValueExW(key, L"", nullptr, nullptr, nullptr, &bytes);
    RegCloseKey(key);
  }
}

void start_library_state() noexcept {
  // The library's start registers its exit handler (unless a program asked for none first). A
  // start with no option returns before doing anything; its fork handlers are the cheapest option
  // (they do nothing), where the error texts would cost milliseconds.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr);
}

}  // namespace qorv::winapi
