#pragma once
// Authenticode and signer certificates. A file's signature is a detached CMS (PKCS #7) signature
// "<file>.p7s" beside it (DER or PEM), made over the file's bytes; it is valid when it verifies
// against the certificates of the machine's "Root" store, <root>/trust/Root/ (PEM files, any
// number of certificates each). The signer certificate comes from the signature.

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/handles.h"

// WinVerifyTrust.
inline constexpr DWORD WTD_UI_ALL = 1;
inline constexpr DWORD WTD_UI_NONE = 2;
inline constexpr DWORD WTD_REVOKE_NONE = 0;
inline constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;
inline constexpr DWORD WTD_CHOICE_FILE = 1;
inline constexpr DWORD WTD_STATEACTION_IGNORE = 0;
inline constexpr DWORD WTD_STATEACTION_VERIFY = 1;
inline constexpr DWORD WTD_STATEACTION_CLOSE = 2;

inline constexpr LONG TRUST_E_PROVIDER_UNKNOWN = static_cast<LONG>(0x800B0001);
inline constexpr LONG TRUST_E_ACTION_UNKNOWN = static_cast<LONG>(0x800B0002);
inline constexpr LONG TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<LONG>(0x800B0003);
inline constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100);
inline constexpr LONG CERT_E_UNTRUSTEDROOT = static_cast<LONG>(0x800B0109);
inline constexpr LONG TRUST_E_BAD_DIGEST = static_cast<LONG>(0x80096010);

struct WINTRUST_FILE_INFO {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;
  GUID* pgKnownSubject;
};

struct WINTRUST_DATA {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  union {
    WINTRUST_FILE_INFO* pFile;
    void* pOther;
  };
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  LPWSTR pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  void* pSignatureSettings;
};

inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {0x00aac56b, 0xcd44, 0x11d0,
                                                           {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};

// WTD_STATEACTION_VERIFY keeps the verification's state in hWVTStateData (null when no signature
// was read), whatever the answer; WTD_STATEACTION_CLOSE releases it and answers 0.
// 0 when the file named by the WTD_CHOICE_FILE data carries a valid signature from a trusted root;
// with `hFile` (CreateFileW, GENERIC_READ) the bytes checked are read through that handle, from
// the start, and `pcwszFilePath` only locates the signature, so a file replaced at the path since
// it was opened does not change the answer;
// TRUST_E_NOSIGNATURE without a signature file, TRUST_E_BAD_DIGEST when the signature does not
// match the bytes, CERT_E_UNTRUSTEDROOT when its chain does not end in the Root store.
LONG WINAPI WinVerifyTrust(HWND window, GUID* action, LPVOID data);

// The certificate table of an image: here the one signature file beside it, when present.
inline constexpr WORD CERT_SECTION_TYPE_ANY = 0xFF;
inline constexpr WORD WIN_CERT_REVISION_1_0 = 0x0100;
inline constexpr WORD WIN_CERT_REVISION_2_0 = 0x0200;
inline constexpr WORD WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;

struct WIN_CERTIFICATE {
  DWORD dwLength;  // of the whole entry, header included
  WORD wRevision;
  WORD wCertificateType;
  BYTE bCertificate[1];
};
using LPWIN_CERTIFICATE = WIN_CERTIFICATE*;
inline constexpr DWORD WIN_CERTIFICATE_HEADER_SIZE = 8;

// `file` is a handle of CreateFileA (GENERIC_READ).
BOOL WINAPI ImageEnumerateCertificates(HANDLE file, WORD type_filter, PDWORD count, PDWORD indices, DWORD index_count);
BOOL WINAPI ImageGetCertificateHeader(HANDLE file, DWORD index, LPWIN_CERTIFICATE header);
BOOL WINAPI ImageGetCertificateData(HANDLE file, DWORD index, LPWIN_CERTIFICATE certificate, PDWORD required_length);

// Certificates and signed messages.
inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
inline constexpr DWORD CERT_NAME_EMAIL_TYPE = 1;
inline constexpr DWORD CERT_NAME_RDN_TYPE = 2;
inline constexpr DWORD CERT_NAME_ATTR_TYPE = 3;
inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;
inline constexpr DWORD CRYPT_E_NO_SIGNER = 0x8009200E;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;  // DER
  DWORD cbCertEncoded;
  void* pCertInfo;      // not decoded here
  HANDLE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

using PFN_CRYPT_GET_SIGNER_CERTIFICATE = PCCERT_CONTEXT (*)(void* arg, DWORD encoding, void* signer_id, HANDLE store);

struct CRYPT_VERIFY_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  ULONG_PTR hCryptProv;
  PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;
  void* pvGetArg;
};
using PCRYPT_VERIFY_MESSAGE_PARA = CRYPT_VERIFY_MESSAGE_PARA*;

// Finds the signer `signer_index` of a PKCS #7 signed-data blob and its certificate among the
// blob's certificates. An attached content is verified against the signature; a detached
// signature (the form used here) carries no content, so only the signer is found: the content
// check is WinVerifyTrust's. `decoded` must be null (content is not handed out). The certificate
// is freed with CertFreeCertificateContext.
BOOL WINAPI CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD signer_index, const BYTE* signed_blob,
                                        DWORD signed_blob_size, BYTE* decoded, DWORD* decoded_size,
                                        PCCERT_CONTEXT* signer_certificate);
BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT context);

// The subject's (or, with CERT_NAME_ISSUER_FLAG, the issuer's) name as wide text. For
// CERT_NAME_ATTR_TYPE `type_para` is an OID text ("2.5.4.3"); null means the common name, else the
// organisation. Returns the characters written including the terminator (1 for no name); with a
// null buffer or size 0 the size needed.
DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* type_para, LPWSTR name,
                                DWORD name_size);

// The provider data of a kept verification: its signer and that signer's certificate, taken from
// the very signature the verification read. Only the members used here are kept.
struct CRYPT_PROVIDER_CERT {
  DWORD cbStruct;
  PCCERT_CONTEXT pCert;
};
struct CRYPT_PROVIDER_SGNR {
  DWORD cbStruct;
  DWORD csCertChain;
  CRYPT_PROVIDER_CERT* pasCertChain;  // [0] is the signer's own certificate
  DWORD dwError;
};
struct CRYPT_PROVIDER_DATA {
  DWORD cbStruct;
  DWORD csSigners;
  CRYPT_PROVIDER_SGNR* pasSigners;
  DWORD dwFinalError;
};
using PCRYPT_PROVIDER_DATA = CRYPT_PROVIDER_DATA*;
using PCRYPT_PROVIDER_SGNR = CRYPT_PROVIDER_SGNR*;
using PCRYPT_PROVIDER_CERT = CRYPT_PROVIDER_CERT*;

// The data of hWVTStateData (null for none); it lives until WTD_STATEACTION_CLOSE.
PCRYPT_PROVIDER_DATA WINAPI WTHelperProvDataFromStateData(HANDLE state);
// Signer `index` of the data (counter-signers are not kept: null when asked for); null past the end.
PCRYPT_PROVIDER_SGNR WINAPI WTHelperGetProvSignerFromChain(PCRYPT_PROVIDER_DATA data, DWORD index, BOOL counter_signer,
                                                          DWORD counter_index);
