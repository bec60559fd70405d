#pragma once
// Signed messages and certificate stores of a file's signature, as CryptQueryObject finds them:
// here the detached signature "<file>.p7s" (see winapi/authenticode.h). The store holds the
// signature's certificates; the message answers its signers' issuer and serial number.

#include "winapi/authenticode.h"

using HCERTSTORE = void*;
using HCRYPTMSG = void*;

struct CRYPT_DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CERT_NAME_BLOB = CRYPT_DATA_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_DATA_BLOB;
using CRYPT_HASH_BLOB = CRYPT_DATA_BLOB;
using CRYPT_SERIAL_BLOB = CRYPT_DATA_BLOB;

struct CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
};
struct CRYPT_ATTRIBUTES {
  DWORD cAttr;
  void* rgAttr;
};
// The signer information of CMSG_SIGNER_INFO_PARAM. Issuer is the DER-encoded name, SerialNumber
// little-endian, as the platform gives them.
struct CMSG_SIGNER_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Issuer;
  CRYPT_SERIAL_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
};
using PCMSG_SIGNER_INFO = CMSG_SIGNER_INFO*;

// The part of a certificate's information that look-ups by issuer and serial use.
struct CERT_INFO {
  DWORD dwVersion;
  CRYPT_SERIAL_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
};
using PCERT_INFO = CERT_INFO*;

inline constexpr DWORD CERT_QUERY_OBJECT_FILE = 0x1;
inline constexpr DWORD CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED = 10;
inline constexpr DWORD CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED = 1u << CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED;
inline constexpr DWORD CERT_QUERY_FORMAT_BINARY = 1;
inline constexpr DWORD CERT_QUERY_FORMAT_FLAG_BINARY = 1u << CERT_QUERY_FORMAT_BINARY;
inline constexpr DWORD CMSG_SIGNER_INFO_PARAM = 6;
inline constexpr DWORD CERT_COMPARE_SHIFT = 16;
inline constexpr DWORD CERT_FIND_SUBJECT_CERT = 11 << CERT_COMPARE_SHIFT;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_NO_MATCH = 0x80092009;
inline constexpr DWORD CRYPT_E_INVALID_INDEX = 0x80091008;

// Only files whose signature is asked for as embedded PKCS #7 in binary form.
BOOL WINAPI CryptQueryObject(DWORD object_type, const void* object, DWORD expected_content_types,
                             DWORD expected_format_types, DWORD flags, DWORD* encoding, DWORD* content_type,
                             DWORD* format_type, HCERTSTORE* store, HCRYPTMSG* message, const void** context);
// CMSG_SIGNER_INFO_PARAM only: a null `data` asks for the size.
BOOL WINAPI CryptMsgGetParam(HCRYPTMSG message, DWORD parameter, DWORD index, void* data, DWORD* size);
BOOL WINAPI CryptMsgClose(HCRYPTMSG message);
// CERT_FIND_SUBJECT_CERT with a CERT_INFO naming issuer and serial; `previous` must be null.
PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD flags, DWORD find_type,
                                                 const void* find_para, PCCERT_CONTEXT previous);
BOOL WINAPI CertCloseStore(HCERTSTORE store, DWORD flags);
