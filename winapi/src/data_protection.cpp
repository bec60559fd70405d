// The data protection calls.
#include "winapi/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "descriptors/descriptor.h"
#include "held_folders.h"
#include "text.h"
#include "token_object.h"
#include "winapi/machine_root.h"
#include "winapi/path_mapping.h"

namespace {

using qorv::winapi::detail::from_utf16le;
using qorv::winapi::detail::to_utf16le;
using qorv::winapi::detail::to_utf8;
using qorv::descriptors::descriptor;
using qorv::winapi::detail::make_held_folder;
using qorv::winapi::detail::NotOurs;

constexpr char kMagic[4] = {'Q', 'D', 'P', 'B'};
constexpr std::size_t kKeyBytes = 32, kIvBytes = 12, kTagBytes = 16;

// Who may own a key's folders and the key: root, this process's user, and the user whose key it is.
bool trusted_owner(const struct stat& st, std::int64_t user) {
  return st.st_uid == 0 || st.st_uid == ::geteuid() || (user >= 0 && st.st_uid == static_cast<uid_t>(user));
}

// The key file `name` of the opened `folder`, made once: written whole to a temporary file that is
// then linked into place, so two processes that race never see half a key and agree on one. A user
// key lives in the user's profile, which she may change: neither file is followed if a link, the
// key is read only from a regular file of a trusted owner that nobody else may write (a FIFO there
// never holds the read up), and the temporary file is new or nothing. A key file that is there and
// cannot be read or trusted is no key, never replaced.
bool load_or_make_key(int folder, const char* name, std::int64_t user, std::string& key) {
  for (int attempt = 0; folder >= 0 && attempt < 2; ++attempt) {
    const descriptor kept(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (kept || errno != ENOENT) {
      struct stat st {};
      char bytes[kKeyBytes + 1];
      const ssize_t got = kept && ::fstat(kept.get(), &st) == 0 && S_ISREG(st.st_mode) && trusted_owner(st, user) &&
                                  (st.st_mode & (S_IWGRP | S_IWOTH)) == 0
                              ? ::read(kept.get(), bytes, sizeof(bytes))
                              : -1;
      if (got != static_cast<ssize_t>(kKeyBytes)) return false;
      key.assign(bytes, kKeyBytes);
      return true;
    }
    unsigned char bytes[kKeyBytes];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
    const std::string temp = std::string(name) + ".new." + std::to_string(::getpid());
    descriptor fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    const bool written =
        ::write(fd.get(), bytes, sizeof(bytes)) == static_cast<ssize_t>(sizeof(bytes)) && ::fsync(fd.get()) == 0;
    fd.reset();
    if (written) (void)::linkat(folder, temp.c_str(), folder, name, 0);  // fails when another process was first
    ::unlinkat(folder, temp.c_str(), 0);
  }
  return false;
}

// The scope's key and, for the user scope, the user's SID that the blob names.
bool scope_key(bool machine, std::string& key, std::string& owner) {
  try {
    descriptor folder;
    std::int64_t user = -1;
    if (machine) {
      owner.clear();
      // The machine root's own folder, held as a user's are: made 0755 whatever the umask; one of
      // root's or ours that older builds left open to its group is mended, another user's refused
      // (she could remove the key).
      folder = make_held_folder(qorv::winapi::machine_root().string(), qorv::winapi::machine_path("secrets").string(), -1,
                                NotOurs::refuse, /*mend_last=*/true);
    } else {
      auto token = qorv::winapi::detail::effective_token();
      if (!token || token->user_sid.empty()) return false;
      owner = to_utf8(token->user_sid);
      user = token->uid;
      const std::wstring path = token->profile + L"\\AppData\\Roaming\\Microsoft\\Protect\\" + token->user_sid;
      // Her profile's folders stay hers: anything of another user's on the way is refused, not moved.
      folder = make_held_folder(qorv::winapi::walk_anchor(path), qorv::winapi::to_linux_path(path), user,
                                NotOurs::refuse);
    }
    return load_or_make_key(folder.get(), machine ? "machine.key" : "qorv.key", user, key);
  } catch (const std::exception&) {
    return false;
  }
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
bool get_u32(const std::string& in, std::size_t& at, std::uint32_t& v) {
  if (in.size() - at < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  at += 4;
  return true;
}

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM over `data` with `aad`; `seal` false opens (and checks the tag).
bool gcm(bool seal, const std::string& key, const std::string& iv, const std::string& aad, const std::string& data,
         std::string& tag, std::string& out) {
  CipherContext c;
  if (c.ctx == nullptr) return false;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  int n = 0;
  out.assign(data.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (seal ? EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k, v) != 1
           : EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k, v) != 1)
    return false;
  auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  if (!aad.empty() && update(c.ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                             static_cast<int>(aad.size())) != 1)
    return false;
  int total = 0;
  if (!data.empty() &&
      update(c.ctx, o, &n, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1)
    return false;
  total = data.empty() ? 0 : n;
  if (seal) {
    if (EVP_EncryptFinal_ex(c.ctx, o + total, &n) != 1) return false;
    total += n;
    tag.assign(kTagBytes, '\0');
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) != 1) return false;
  } else {
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1) return false;
    if (EVP_DecryptFinal_ex(c.ctx, o + total, &n) != 1) return false;
    total += n;
  }
  out.resize(static_cast<std::size_t>(total));
  return true;
}

BOOL hand_out(const std::string& bytes, DATA_BLOB* out) {
  auto* memory = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bytes.empty() ? 1 : bytes.size()));
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (!bytes.empty()) std::memcpy(memory, bytes.data(), bytes.size());
  out->cbData = static_cast<DWORD>(bytes.size());
  out->pbData = memory;
  return TRUE;
}

std::string blob_bytes(const DATA_BLOB* blob) {
  if (blob == nullptr || blob->cbData == 0) return {};
  return std::string(reinterpret_cast<const char*>(blob->pbData), blob->cbData);
}

BOOL refuse() {
  SetLastError(ERROR_INVALID_DATA);
  return FALSE;
}

}  // namespace

BOOL WINAPI CryptProtectData(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                             DWORD flags, DATA_BLOB* out) {
  if (in == nullptr || out == nullptr || (in->cbData != 0 && in->pbData == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const bool machine = (flags & CRYPTPROTECT_LOCAL_MACHINE) != 0;
  std::string key, owner;
  if (!scope_key(machine, key, owner)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::string header(kMagic, 4);
  header.push_back(1);  // version
  header.push_back(machine ? 1 : 0);
  put_u32(header, static_cast<std::uint32_t>(owner.size()));
  header += owner;
  const std::string text = to_utf16le(description ? description : L"");
  put_u32(header, static_cast<std::uint32_t>(text.size()));
  header += text;
  std::string iv(kIvBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), kIvBytes) != 1) return refuse();
  std::string tag, sealed;
  if (!gcm(true, key, iv, header + blob_bytes(entropy), blob_bytes(in), tag, sealed)) return refuse();
  return hand_out(header + iv + tag + sealed, out);
}

BOOL WINAPI CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                               DWORD flags, DATA_BLOB* out) {
  if (in == nullptr || out == nullptr || (in->cbData != 0 && in->pbData == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string blob = blob_bytes(in);
  std::size_t at = 6;
  if (blob.size() < 6 || blob.compare(0, 4, kMagic, 4) != 0 || blob[4] != 1) return refuse();
  const bool machine = blob[5] == 1;
  if (machine != ((flags & CRYPTPROTECT_LOCAL_MACHINE) != 0)) return refuse();  // the other scope
  std::uint32_t owner_bytes = 0, text_bytes = 0;
  if (!get_u32(blob, at, owner_bytes) || blob.size() - at < owner_bytes) return refuse();
  const std::string owner = blob.substr(at, owner_bytes);
  at += owner_bytes;
  if (!get_u32(blob, at, text_bytes) || blob.size() - at < text_bytes) return refuse();
  const std::string text = blob.substr(at, text_bytes);
  at += text_bytes;
  if (blob.size() - at < kIvBytes + kTagBytes) return refuse();
  const std::string header = blob.substr(0, at);
  std::string iv = blob.substr(at, kIvBytes), tag = blob.substr(at + kIvBytes, kTagBytes);
  const std::string sealed = blob.substr(at + kIvBytes + kTagBytes);
  std::string key, me;
  if (!scope_key(machine, key, me) || me != owner) return refuse();  // another user's blob
  std::string plain;
  if (!gcm(false, key, iv, header + blob_bytes(entropy), sealed, tag, plain)) return refuse();
  if (description != nullptr) {
    const std::wstring wide = from_utf16le(text);
    auto* memory = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (wide.size() + 1) * sizeof(WCHAR)));
    if (memory == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    std::memcpy(memory, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    *description = memory;
  }
  return hand_out(plain, out);
}
