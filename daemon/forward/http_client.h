// The service's HTTP client, one file per OS: libcurl on Linux (http_client_posix.cpp), WinHTTP
// on Windows (http_client_windows.cpp, with the system's proxy settings and certificate
// store). One client keeps its connection for the requests after the first. Certificates are
// always checked against the system's trusted roots.
#ifndef ZELVO_DAEMON_FORWARD_HTTP_CLIENT_H_
#define ZELVO_DAEMON_FORWARD_HTTP_CLIENT_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Zelvo::Analytics::Daemon {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string body;           // up to 1 MiB of it
  int retryAfterSeconds = 0;  // the Retry-After header in seconds, 0 when absent
};

class HttpClient {
 public:
  // A client for POSTs to url ("https://host[:port]/path", or "http://" to a loopback host).
  // caFile: a PEM file of the CA certificates to trust in place of the system's bundle (Linux;
  // Windows trusts its certificate store alone and refuses one). nullptr and *error when the URL is
  // not one.
  static std::unique_ptr<HttpClient> Create(const std::string& url, const std::string& caFile,
                                            std::string* error);
  virtual ~HttpClient() = default;
  // POSTs body with headers. True with the answer for any HTTP status; false and *error when
  // none came (no connection, a certificate refused, a timeout, Cancel()). One thread at a
  // time.
  virtual bool Post(std::string_view body, const HttpHeaders& headers, HttpResponse* response,
                    std::string* error) = 0;
  // From any thread: the Post in progress fails at once, and so does every later one.
  virtual void Cancel() = 0;
};

// Whether url may carry a secret: https, or http to 127.0.0.0/8, [::1] or localhost.
bool UrlIsSafeForSecrets(std::string_view url);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_FORWARD_HTTP_CLIENT_H_
