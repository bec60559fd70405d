#pragma once
// Who serves a pipe: the peer process's id, start time and image, and whether that image is signed
// by the maker's code-signing publisher. Runs on the calling thread; failures give nothing/false.

#include <cstdint>
#include <optional>
#include <string>

#include "local_connection/Connection.h"

namespace qorv::local_connection {

using PipeHandle = void*;

enum PeerSide : int32_t {
  ClientSide = 0,
  ServerSide = 1,
};

struct PeerProcessInfo {
  uint64_t processId = 0;
  int64_t startTime = 0;  // 100-ns units since 1970
  std::wstring imagePath;
};

// The publisher name compared with the signer's; configuration of the build.
const std::wstring& publisherName();

std::optional<PeerProcessInfo> queryPeerProcess(PipeHandle pipe, PeerSide side);
RemoteInfo makeRemoteInfo(PipeHandle pipe, PeerSide side);
bool checkSignerPolicy(int32_t signerPolicy, PipeHandle pipe, PeerSide side);
// True when the file's signature is valid and its signer's name equals the publisher's exactly.
bool isSignedByPublisher(const std::wstring& path);
bool isSignedBy(const std::wstring& path, const std::wstring& publisher);
std::optional<std::wstring> getSignerName(const std::wstring& path);

}  // namespace qorv::local_connection
