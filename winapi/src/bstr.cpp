// BSTR, the length-prefixed text a COM or export boundary hands over.
#include "winapi/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The byte count sits in the four bytes before the text; the block starts there (padded when a
// WCHAR needs a wider alignment than the count).
using prefix_t = std::uint32_t;
constexpr std::size_t kHeader = alignof(OLECHAR) > sizeof(prefix_t) ? alignof(OLECHAR) : sizeof(prefix_t);

BSTR allocate(const OLECHAR* text, UINT length) {
  const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(OLECHAR);
  if (bytes > std::numeric_limits<prefix_t>::max() - sizeof(OLECHAR)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kHeader + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  auto* result = reinterpret_cast<OLECHAR*>(block + kHeader);
  const prefix_t stored = static_cast<prefix_t>(bytes);
  std::memcpy(reinterpret_cast<unsigned char*>(result) - sizeof(prefix_t), &stored, sizeof(prefix_t));
  if (text != nullptr) {
    std::memcpy(result, text, bytes);
  } else {
    std::memset(result, 0, bytes);
  }
  result[length] = 0;
  return result;
}

}  // namespace

extern "C" {

BSTR WINAPI SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  if (length > std::numeric_limits<UINT>::max()) return nullptr;
  return allocate(text, static_cast<UINT>(length));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length) { return allocate(text, length); }

void WINAPI SysFreeString(BSTR text) {
  if (text == nullptr) return;
  std::free(reinterpret_cast<unsigned char*>(text) - kHeader);
}

UINT WINAPI SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  prefix_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(text) - sizeof(prefix_t), sizeof(prefix_t));
  return bytes;
}

UINT WINAPI SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

}  // extern "C"
