// Who serves a pipe: the peer's process id, start time, image and whether it is signed.
#include "local_connection/PeerIdentity.h"

#include <windows.h>

#include <vector>

#include "qorv_util/api_utils.h"
#include "utils/string/unicode.h"

#ifndef QORV_PUBLISHER_NAME
// A build may define its own name before this point; it has to be a wide literal, since it
// initialises a std::wstring.
#define QORV_PUBLISHER_NAME L"Quorvex Inc."
#endif

namespace qorv::local_connection {

const std::wstring& publisherName() {
  static const std::wstring name = QORV_PUBLISHER_NAME;
  return name;
}

// `side` says which end the peer is. An unknown side, or a failure to get the pid, open the
// process or read its times, yields nullopt; a failed image lookup does not, so callers must allow
// for an empty imagePath.
std::optional<PeerProcessInfo> queryPeerProcess(PipeHandle pipe, PeerSide side) {
  ULONG pid = 0;
  if (side == ClientSide) {
    if (!GetNamedPipeClientProcessId(pipe, &pid)) return std::nullopt;
  } else if (side == ServerSide) {
    if (!GetNamedPipeServerProcessId(pipe, &pid)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
    CloseHandle(process);
    return std::nullopt;
  }
  PeerProcessInfo info;
  info.processId = pid;
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // FILETIME counts 100 ns ticks from 1601, and the subtraction moves the origin to 1970:
  // 116444736010000000 becomes 10000000, one second after it.
  const uint64_t since1601 = static_cast<uint64_t>(creation.dwHighDateTime) << 32 | creation.dwLowDateTime;
  info.startTime = static_cast<int64_t>(since1601 - 116444736000000000ull);
  char image[MAX_PATH] = {};
  // Goes in as the buffer's capacity and comes back as the length without the terminator, which is
  // why it can bound the string_view.
  DWORD size = MAX_PATH;
  if (QueryFullProcessImageNameA(process, 0, image, &size)) {
    utils::string::unicode::utf8_to_wide(std::string_view(image, size), info.imagePath);
  }
  CloseHandle(process);
  return info;
}

RemoteInfo makeRemoteInfo(PipeHandle pipe, PeerSide side) {
  RemoteInfo info;
  if (auto peer = queryPeerProcess(pipe, side)) {
    info.processId = peer->processId;
    info.startTime = peer->startTime;
    info.imagePath = peer->imagePath;
  }
  // Three outcomes: with no peer found isSigned is left untouched, an empty path gives false
  // without opening a file, and otherwise the signature decides.
  if (info.imagePath) info.isSigned = !info.imagePath->empty() && isSignedByPublisher(*info.imagePath);
  return info;
}

// Policy 0 accepts without querying the peer, 1 demands the publisher's signature, and other
// values are refused. Under policy 1 an unidentified peer or an empty image path also counts as
// refusal.
bool checkSignerPolicy(int32_t signerPolicy, PipeHandle pipe, PeerSide side) {
  if (signerPolicy == 0) return true;
  if (signerPolicy != 1) return false;
  auto peer = queryPeerProcess(pipe, side);
  return peer && !peer->imagePath.empty() && isSignedByPublisher(peer->imagePath);
}

bool isSignedByPublisher(const std::wstring& path) { return isSignedBy(path, publisherName()); }

bool isSignedBy(const std::wstring& path, const std::wstring& publisher) {
  // One opened file: its bytes are what is verified, and the signer named is the one the
  // verification checked, whatever the path names by then.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // The handle must stay open across this call; sharing only reads, it keeps others from opening
  // the file for writing meanwhile.
  const auto signer = qorv::api::GetSignerName(path, file);
  CloseHandle(file);
  // Exact comparison of code units: no case folding, no normalisation.
  return signer && *signer == publisher;
}

std::optional<std::wstring> getSignerName(const std::wstring& path) {
  std::string narrow;
  if (!utils::string::unicode::wide_to_utf8(path, narrow)) return std::nullopt;
  HANDLE file = CreateFileA(narrow.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD count = 0;
  // With no index array the call merely counts. Exactly one entry is required, so index 0 below is
  // unambiguous.
  if (!ImageEnumerateCertificates(file, CERT_SECTION_TYPE_ANY, &count, nullptr, 0) || count != 1) {
    CloseHandle(file);
    return std::nullopt;
  }
  WIN_CERTIFICATE header{};
  if (!ImageGetCertificateHeader(file, 0, &header)) {
    CloseHandle(file);
    return std::nullopt;
  }
  // The entry with room for its header, zeroed, as the platform's certificate reader expects.
  std::vector<uint8_t> block(static_cast<size_t>(header.dwLength) + sizeof(WIN_CERTIFICATE), 0);
  auto* certificate = reinterpret_cast<WIN_CERTIFICATE*>(block.data());
  certificate->dwLength = static_cast<DWORD>(block.size());
  certificate->wRevision = WIN_CERT_REVISION_1_0;
  DWORD length = static_cast<DWORD>(block.size());
  const BOOL read = ImageGetCertificateData(file, 0, certificate, &length);
  CloseHandle(file);
  // The length is unsigned, so one below the header size would wrap to a huge message size in the
  // subtraction below.
  if (!read || certificate->dwLength < WIN_CERTIFICATE_HEADER_SIZE) return std::nullopt;

  CRYPT_VERIFY_MESSAGE_PARA para{};
  para.cbSize = sizeof(para);
  para.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  PCCERT_CONTEXT signer = nullptr;
  if (!CryptVerifyMessageSignature(&para, 0, certificate->bCertificate,
                                   certificate->dwLength - WIN_CERTIFICATE_HEADER_SIZE, nullptr, nullptr, &signer) ||
      signer == nullptr)
    return std::nullopt;
  // The first call returns the size including the terminator, the second fills the buffer: ten
  // characters give 11, and pop_back leaves 10.
  const DWORD size = CertGetNameStringW(signer, CERT_NAME_ATTR_TYPE, 0, nullptr, nullptr, 0);
  std::wstring name(size, L'\0');
  CertGetNameStringW(signer, CERT_NAME_ATTR_TYPE, 0, nullptr, name.data(), size);
  CertFreeCertificateContext(signer);
  if (!name.empty()) name.pop_back();  // the terminator
  return name;
}

}  // namespace qorv::local_connection
