// A file's detached signature ("<file>.p7s") as anyone who can drop a file beside a program may
// write it: the signature readers answer or refuse without a crash, and with no trusted root on
// the machine nothing is ever trusted.

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "winapi/crypt_query.h"
#include "winapi/path_mapping.h"

namespace fs = std::filesystem;

namespace {

// Reads the certificate of the first signer (index 0) in three steps: the query yields a message
// and a certificate store, the message names the signer by issuer and serial number, and the store
// is searched for that pair. Bytes that fail a step end the reading early, with no check failing.
void read_signer(const std::wstring& file) {
  DWORD encoding = 0, content = 0, format = 0;
  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &store, &message, nullptr))
    return;
  // The first call, without a buffer, only asks for the size; the second fills a buffer of that
  // size.
  DWORD size = 0;
  if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size > 0) {
    std::vector<BYTE> buffer(size);
    if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) {
      const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
      CERT_INFO wanted{};
      // Issuer and SerialNumber are lengths with pointers into buffer, so buffer must outlive the
      // search. The subject search compares just these two fields, so the rest of wanted stays
      // zero.
      wanted.Issuer = signer->Issuer;
      wanted.SerialNumber = signer->SerialNumber;
      if (PCCERT_CONTEXT certificate =
              CertFindCertificateInStore(store, encoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr)) {
        wchar_t name[256];
        CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
        CertFreeCertificateContext(certificate);
      }
    }
  }
  // Once the query has succeeded, every path comes through here, signer found or not, since both
  // handles belong to the caller.
  CryptMsgClose(message);
  CertCloseStore(store, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::own_machine_root();
  const std::string signature(reinterpret_cast<const char*>(data), size);
  const std::wstring file = L"C:\\signed\\app.exe";
  const fs::path local = qorv::winapi::to_linux_path(file);
  qorv::fuzz::write_file(local, "MZ a program of the fuzzer's own");
  // The suffix follows the whole name: app.exe gives app.exe.p7s.
  qorv::fuzz::write_file(local.string() + ".p7s", signature);

  read_signer(file);

  CRYPT_VERIFY_MESSAGE_PARA para{};
  para.cbSize = sizeof(para);
  para.dwMsgAndCertEncodingType = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
  PCCERT_CONTEXT signer = nullptr;
  // Success is allowed here: this call checks the signature against the signer's certificate but
  // builds no chain to a root, so a self-made certificate can pass.
  if (CryptVerifyMessageSignature(&para, 0, reinterpret_cast<const BYTE*>(signature.data()),
                                  static_cast<DWORD>(signature.size()), nullptr, nullptr, &signer) &&
      signer != nullptr)
    CertFreeCertificateContext(signer);

  // The image calls, as the local connection's peer check asks them of an opened program.
  HANDLE opened = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  QORV_FUZZ_CHECK(opened != INVALID_HANDLE_VALUE);
  DWORD count = 0;
  QORV_FUZZ_CHECK(ImageEnumerateCertificates(opened, CERT_SECTION_TYPE_ANY, &count, nullptr, 0) && count <= 1);
  DWORD length = 0;
  // The size query is expected to fail while setting length, hence the negation. A length below
  // the header size would leave no room for the dwLength read afterwards.
  if (count == 1 && !ImageGetCertificateData(opened, 0, nullptr, &length) && length >= WIN_CERTIFICATE_HEADER_SIZE) {
    std::vector<BYTE> block(length);
    auto* entry = reinterpret_cast<WIN_CERTIFICATE*>(block.data());
    QORV_FUZZ_CHECK(ImageGetCertificateData(opened, 0, entry, &length) && entry->dwLength == length);
  }
  CloseHandle(opened);

  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof(file_info);
  file_info.pcwszFilePath = file.c_str();
  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof(trust);
  trust.dwUIChoice = WTD_UI_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &file_info;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // Zero would mean trusted, so every input must give an error.
  QORV_FUZZ_CHECK(WinVerifyTrust(nullptr, &action, &trust) != 0);
  // The verify call may leave state in trust even when it refuses, so the same structure goes back
  // to be released.
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action, &trust);
  return 0;
}
