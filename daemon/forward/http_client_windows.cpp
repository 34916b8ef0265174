// The HTTP client with WinHTTP: the system's proxy settings (the proxy named for WinHTTP,
// else the automatic one) and its certificate store, one session and one connection handle,
// so that WinHTTP keeps the connection between requests.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <mutex>

#include "daemon/forward/http_client.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {
namespace {

// Create builds a client and runs Open, which splits the URL and makes the session and connection
// handles that each later Post uses. Post opens a request handle of its own, publishes it in
// request_ under mu_, and lets exchange do the blocking work without the lock. Cancel can
// therefore take mu_ at any moment and close that handle, which makes the blocked call fail.
// Whoever finds request_ set under the lock closes it and sets it to null, so it is closed exactly
// once.
constexpr std::size_t kMaxResponseBytes = 1 << 20;
constexpr int kResolveTimeoutMs = 5000;
constexpr int kConnectTimeoutMs = 5000;
constexpr int kSendTimeoutMs = 60000;
constexpr int kReceiveTimeoutMs = 60000;

// Codes without a case keep their number in the text, so that they can still be looked up.
std::string WinHttpErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect";
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the host name is not known";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate is not trusted";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the TLS handshake failed (is the server's certificate trusted?)";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the answer was not HTTP";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "cancelled";
    default:
      return "WinHTTP error " + std::to_string(code);
  }
}

// Whether WinHTTP's own setting (netsh winhttp set proxy) names a proxy.
bool HasNamedProxy() {
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return false;
  const bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy;
  // WinHTTP allocates both strings and leaves it to the caller to free them, whichever access type
  // was returned.
  if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
  return named;
}

class WinHttpClient final : public HttpClient {
 public:
  ~WinHttpClient() override {
    if (connect_ != nullptr) WinHttpCloseHandle(connect_);
    if (session_ != nullptr) WinHttpCloseHandle(session_);
  }

  // Must succeed before Post, which needs connect_ and path_. After a failure the destructor
  // closes whatever was opened.
  bool Open(const std::string& url, std::string* error) {
    const std::wstring wide = Zelvo::Text::DecodeUtf8Replacing(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks WinHttpCrackUrl to point into the text it was given
    // instead of copying. The parts are thus not zero-terminated, must be read with their lengths,
    // and are valid only while wide lives.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP)) {
      *error = "not an http:// or https:// URL: " + url;
      return false;
    }
    secure_ = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    path_.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) path_.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path_.empty()) path_ = L"/";
    // The proxy an administrator named for WinHTTP (netsh winhttp set proxy), else the
    // automatic one; before Windows 8.1, which has no automatic proxy, the named one or none.
    if (!HasNamedProxy()) {
      session_ = WinHttpOpen(L"zelvo-analyticsd", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
    // Reached with no session in two cases: a proxy is named, or the automatic type could not be
    // opened. The default type uses the named proxy if there is one and goes direct otherwise.
    if (session_ == nullptr) {
      session_ = WinHttpOpen(L"zelvo-analyticsd", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (session_ == nullptr) {
      *error = "WinHttpOpen: " + WinHttpErrorText(GetLastError());
      return false;
    }
    // Set on the session before the connection and requests are made, since handles inherit the
    // timeouts of their parent.
    WinHttpSetTimeouts(session_, kResolveTimeoutMs, kConnectTimeoutMs, kSendTimeoutMs,
                       kReceiveTimeoutMs);
    // Only makes a handle; the network is first used when a request is sent.
    connect_ = WinHttpConnect(session_, host.c_str(), parts.nPort, 0);
    if (connect_ == nullptr) {
      *error = "WinHttpConnect: " + WinHttpErrorText(GetLastError());
      return false;
    }
    return true;
  }

  bool Post(std::string_view body, const HttpHeaders& headers, HttpResponse* response,
            std::string* error) override {
    response->status = 0;
    response->body.clear();
    response->retryAfterSeconds = 0;
    HINTERNET request =
        WinHttpOpenRequest(connect_, L"POST", path_.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, secure_ ? WINHTTP_FLAG_SECURE : 0);
    if (request == nullptr) {
      *error = WinHttpErrorText(GetLastError());
      return false;
    }
    {
      // The check and the publishing share one lock. A Cancel before it is seen in cancelled_, and
      // a Cancel after it finds request_ to close; with a gap between the two steps, a request
      // could run on uncancelled.
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_) {
        WinHttpCloseHandle(request);
        *error = "cancelled";
        return false;
      }
      request_ = request;
    }
    std::wstring lines;
    for (const auto& [name, value] : headers) {
      lines += Zelvo::Text::DecodeUtf8Replacing(name + ": " + value);
      lines += L"\r\n";
    }
    // Runs without mu_; holding it would make Cancel wait for the very call it is meant to end.
    const bool ok = exchange(request, lines, body, response);
    // Read at once, before the lock and the handle's closing can overwrite the thread's last
    // error.
    const DWORD code = ok ? 0 : GetLastError();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (request_ != nullptr) WinHttpCloseHandle(request_);  // else Cancel() closed it
      request_ = nullptr;
      // After Cancel the code only tells how the closed handle made the call fail, so the flag
      // decides the text.
      if (!ok) *error = cancelled_ ? "cancelled" : WinHttpErrorText(code);
    }
    return ok;
  }

  void Cancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    // Closing the handle ends the call blocked on it.
    if (request_ != nullptr) WinHttpCloseHandle(request_);
    request_ = nullptr;
  }

 private:
  // Sends the request and reads the whole answer. On false the reason is left in GetLastError for
  // Post, so nothing that could change it may be added before a return.
  bool exchange(HINTERNET request, const std::wstring& lines, std::string_view body,
                HttpResponse* response) {
    // The body goes along with the headers in one call, so its length is given twice: as the bytes
    // passed here and as the total for the request.
    if (!WinHttpSendRequest(request, lines.c_str(), static_cast<DWORD>(lines.size()),
                            const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                            static_cast<DWORD>(body.size()), 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
      return false;
    }
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return false;
    }
    response->status = static_cast<int>(status);
    DWORD retry = 0;
    size = sizeof retry;
    // Fails when the header is absent or is not a number, such as the date form; the wait then
    // stays 0, and the request still succeeds.
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RETRY_AFTER | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &retry, &size, WINHTTP_NO_HEADER_INDEX)) {
      response->retryAfterSeconds = static_cast<int>(retry > 3600 ? 3600 : retry);
    }
    char buffer[16384];
    for (;;) {
      DWORD read = 0;
      if (!WinHttpReadData(request, buffer, sizeof buffer, &read)) return false;
      // A successful read of zero bytes marks the end of the answer.
      if (read == 0) return true;
      // Past the cap the bytes are dropped but still read, so that the answer is finished and the
      // connection can serve the next request.
      if (response->body.size() < kMaxResponseBytes) response->body.append(buffer, read);
    }
  }

  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;
  std::wstring path_;
  bool secure_ = true;
  std::mutex mu_;
  HINTERNET request_ = nullptr;  // the request in progress
  // Guarded by mu_ like request_, and never set back to false.
  bool cancelled_ = false;
};

}  // namespace

std::unique_ptr<HttpClient> HttpClient::Create(const std::string& url, const std::string& caFile,
                                               std::string* error) {
  // Refused rather than ignored, so that a configured CA file is not silently without effect.
  if (!caFile.empty()) {
    *error =
        "forward.ca_file is for Linux: add the CA to the Windows certificate store "
        "(Trusted Root Certification Authorities)";
    return nullptr;
  }
  auto client = std::make_unique<WinHttpClient>();
  if (!client->Open(url, error)) return nullptr;
  return client;
}

}  // namespace Zelvo::Analytics::Daemon
