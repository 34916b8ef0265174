// The HTTP client with libcurl: one easy handle, so its connection is kept between requests.
#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <string>

#include "daemon/forward/http_client.h"

namespace Zelvo::Analytics::Daemon {
namespace {

// Create accepts a URL by its scheme and returns a client whose blocking Post sets every option
// afresh on the one curl handle, then performs the request. While it runs, curl calls back into
// OnData, which fills the caller's response, and OnProgress, which tells curl whether to go on.
// Cancel only sets a flag that Post checks on entry and OnProgress checks during the transfer. The
// flag is never cleared, so a cancelled client stays unusable.
constexpr std::size_t kMaxResponseBytes = 1 << 20;
constexpr long kConnectTimeoutMs = 5000;
constexpr long kRequestTimeoutMs = 60000;

// curl_global_init must run once per process, before the first handle is made, however many
// clients exist.
std::once_flag g_curlInit;

class CurlClient final : public HttpClient {
 public:
  CurlClient(std::string url, std::string caFile)
      : url_(std::move(url)), caFile_(std::move(caFile)) {
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
  }
  ~CurlClient() override { curl_easy_cleanup(curl_); }

  bool Post(std::string_view body, const HttpHeaders& headers, HttpResponse* response,
            std::string* error) override {
    if (cancelled_) {
      *error = "cancelled";
      return false;
    }
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
      list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
    response->body.clear();
    response->status = 0;
    response->retryAfterSeconds = 0;
    CURL* c = curl_;
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    // The body is a view with no terminating zero, so curl needs its length. Curl does not copy it
    // either: the bytes must stay valid until curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // Keeps curl from using signals for its timeouts, which is not sound in a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    // A redirect is not followed: its 3xx status goes back to the caller, and the headers reach no
    // other host.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!caFile_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlClient::OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, response);
    // Without this curl never calls OnProgress, and Cancel could not end a transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CurlClient::OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    const CURLcode rc = curl_easy_perform(c);
    // The handle outlives detail, a local array, so it must not keep the pointer.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) {
      *error = cancelled_ ? "cancelled" : curl_easy_strerror(rc);
      // What is wrong with the certificate (its issuer unknown, say); not for the other
      // failures, whose details change from try to try (times) and would be logged each time.
      const bool certificate = rc == CURLE_PEER_FAILED_VERIFICATION ||
                               rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_CERTPROBLEM;
      if (certificate && !cancelled_ && detail[0] != '\0') *error += std::string(": ") + detail;
      return false;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t retryAfter = 0;
    if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0) {
      // Capped at an hour: a header of 7200 gives 3600.
      response->retryAfterSeconds = static_cast<int>(std::min<curl_off_t>(retryAfter, 3600));
    }
    response->status = static_cast<int>(status);
    return true;
  }

  void Cancel() override { cancelled_ = true; }

 private:
  static size_t OnData(char* data, size_t size, size_t count, void* closure) {
    auto* response = static_cast<HttpResponse*>(closure);
    const std::size_t n = size * count;
    // With 1,048,000 bytes held, room is 576: of a 1000-byte piece 576 are kept, yet 1000 is
    // returned, because curl fails the transfer when the count differs.
    const std::size_t room = kMaxResponseBytes - std::min(kMaxResponseBytes, response->body.size());
    response->body.append(data, std::min(n, room));
    return n;
  }
  // A nonzero result makes curl_easy_perform fail, which Post then reports as "cancelled".
  static int OnProgress(void* closure, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CurlClient*>(closure)->cancelled_ ? 1 : 0;
  }

  const std::string url_;
  const std::string caFile_;
  CURL* curl_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::unique_ptr<HttpClient> HttpClient::Create(const std::string& url, const std::string& caFile,
                                               std::string* error) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    *error = "not an http:// or https:// URL: " + url;
    return nullptr;
  }
  return std::make_unique<CurlClient>(url, caFile);
}

}  // namespace Zelvo::Analytics::Daemon
