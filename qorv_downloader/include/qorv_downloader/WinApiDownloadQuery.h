/*
 * Declares the part of the downloader that carries out a GET through WinHTTP. The factory's
 * createQuery makes a query for one attempt, whose executeDownload takes the job and returns a
 * one-byte result code; getResponseInfo has meaning only after a success. The query keeps its
 * session, connection and request handles as fields and reaches WinHTTP through a shared wrapper,
 * so a test can pass its own wrapper to the constructor. WinHTTP fixes the order of calls: open,
 * connect, openRequest, sendRequest, receiveResponse, and only then the headers and the body.
 */
#pragma once
// The WinHTTP back end (DownloadBackend WinApi): one synchronous WinHTTP session per attempt. The
// WinHTTP calls go through IWinHttpWrapper so that tests can put failures in between.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qorv_downloader/Downloader.h"
#include "winhttp.h"

namespace qorv::downloader {

class IWinHttpWrapper {
 public:
  virtual ~IWinHttpWrapper() = default;
  virtual HINTERNET open(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) = 0;
  // Only names the target server; network traffic begins with sendRequest, so an unreachable host
  // shows up there and not here.
  virtual HINTERNET connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved) = 0;
  virtual HINTERNET openRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version,
                                LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags) = 0;
  virtual BOOL sendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                           DWORD optionalLength, DWORD totalLength, DWORD_PTR context) = 0;
  virtual BOOL receiveResponse(HINTERNET request, LPVOID reserved) = 0;
  // bufferLength goes in as the buffer's size in bytes and comes back as the size used, or as the
  // size needed when the buffer was too small, so it must be set again before each call.
  virtual BOOL queryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer, LPDWORD bufferLength,
                            LPDWORD index) = 0;
  // TRUE with *available at 0 means the end of the body, not an error; FALSE is the failure.
  virtual BOOL queryDataAvailable(HINTERNET request, LPDWORD available) = 0;
  virtual BOOL readData(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read) = 0;
  // An empty handle returns false without a call.
  virtual BOOL closeHandle(HINTERNET handle) = 0;
  virtual BOOL crackUrl(LPCWSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTS components) = 0;
  virtual BOOL setOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) = 0;
  // Answers false by default: a wrapper that does not ask knows nothing more of the answer.
  virtual BOOL queryOption(HINTERNET, DWORD, LPVOID, LPDWORD) { return FALSE; }
};

// Passes every call to the WinHTTP function of the same name.
class WinHttpWrapper : public IWinHttpWrapper {
 public:
  HINTERNET open(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) override;
  HINTERNET connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved) override;
  HINTERNET openRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version, LPCWSTR referrer,
                        LPCWSTR* acceptTypes, DWORD flags) override;
  BOOL sendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength,
                   DWORD totalLength, DWORD_PTR context) override;
  BOOL receiveResponse(HINTERNET request, LPVOID reserved) override;
  BOOL queryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer, LPDWORD bufferLength,
                    LPDWORD index) override;
  BOOL queryDataAvailable(HINTERNET request, LPDWORD available) override;
  BOOL readData(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read) override;
  BOOL closeHandle(HINTERNET handle) override;
  BOOL crackUrl(LPCWSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTS components) override;
  BOOL setOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) override;
  BOOL queryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD bufferLength) override;
};

// A URL_COMPONENTS whose scheme, host, path and extra information point at owned buffers.
class UrlComponentsWrapper {
 public:
  explicit UrlComponentsWrapper(DWORD bufferLength = 2048);
  // Handed out by mutable reference because crackUrl writes the lengths it finds into the
  // structure; the reference is valid only while this object lives.
  URL_COMPONENTS& components() { return components_; }
  DWORD bufferLength() const { return bufferLength_; }
  void logComponents() const;

 private:
  DWORD bufferLength_;
  std::vector<wchar_t> scheme_, host_, path_, extra_;
  // Holds raw pointers into the vectors above, so those must not be resized or replaced while it
  // is in use.
  URL_COMPONENTS components_{};
};

// WinHTTP error codes and HTTP statuses to result codes.
std::uint8_t resultFromWinHttpCode(DWORD code);

class WinApiDownloadQuery final : public DownloadQuery {
 public:
  // Throws std::runtime_error when the session cannot be set up.
  WinApiDownloadQuery(const std::string& url, const std::string& proxy,
                      const std::unordered_map<std::string, std::string>& headers,
                      std::shared_ptr<IWinHttpWrapper> wrapper = nullptr);
  ~WinApiDownloadQuery() override;
  // The result must be compared with Success (200) and not tested as a boolean: 0 is the failure
  // ContentLengthMismatch, and the other failures are nonzero.
  std::uint8_t executeDownload(const std::shared_ptr<DownloadJob>& job) override;
  std::pair<std::int32_t, std::uint64_t> getResponseInfo() override;

 private:
  bool validateInstances(const std::shared_ptr<DownloadJob>& job);
  std::uint8_t attempt(const std::shared_ptr<DownloadJob>& job);
  std::uint8_t extractUrlComponents(UrlComponentsWrapper& components);
  static bool validateHostnameResolution(const std::wstring& host);
  std::uint8_t handleDataAvailable(const std::shared_ptr<DownloadJob>& job, DWORD available);
  std::uint8_t handleWinApiError(const std::string& context);
  // The length is 64 bits wide because a 5 GiB body (5368709120 bytes) does not fit a DWORD.
  bool queryContentLength(std::uint64_t& length);

  std::shared_ptr<IWinHttpWrapper> wrapper_;
  std::string url_;
  std::optional<std::string> proxy_;
  // Wide text, since WinHTTP takes the request headers as one UTF-16 string with CRLF between the
  // lines, not as a list.
  std::wstring headerBlock_;
  HINTERNET session_ = nullptr;
  HINTERNET connection_ = nullptr;
  HINTERNET request_ = nullptr;
  std::uint64_t contentLength_ = 0;
  // Kept apart from the length because 0 is a valid Content-Length, while a chunked answer has
  // none to compare with.
  bool hasContentLength_ = false;
  std::uint64_t bodyBytes_ = 0;
};

// Has no fields, so workers calling createQuery at the same time share no state through it.
class WinApiDownloadQueryFactory final : public DownloadQueryFactory {
 public:
  std::shared_ptr<DownloadQuery> createQuery(const std::string& url, const std::string& proxy,
                                             const std::unordered_map<std::string, std::string>& headers) override;
};

}  // namespace qorv::downloader
