/*
 * Packs stored records into OTLP JSON requests, posts them with a bearer token and turns the
 * receiver's answer into an outcome for the outbox loop. StartOtlpForwarder checks the settings,
 * builds the transports with an HTTP client each and hands them to StartForwardLoop. Within a
 * transport, Fit decides how many records go into a request and keeps them converted; the Send
 * after it writes the body, posts it and judges the response. The token, body buffer and prepared
 * records belong to one transport, so two requests in progress do not share them.
 */
#include "daemon/forward/otlp.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "daemon/forward/loop.h"
#include "daemon/forward/otlp_record.h"
#include "protocol/otlp_logs.h"

namespace Zelvo::Analytics::Daemon {
namespace {

constexpr std::string_view kLogsPath = "/v1/logs";
constexpr std::size_t kMaxRecordsPerRequest = 2048;
constexpr int kRequestsInFlight = 2;

// The token: the file's first line, without its line end and surrounding spaces.
bool ReadToken(const std::string& path, std::string* token, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) {
    *error = "cannot read the token file " + path;
    return false;
  }
  // getline has removed the "\n", so a "\r" from a Windows line end is trimmed here with the
  // spaces: " abc \r" has first 1 and last 3, which gives "abc". A blank first line gives an empty
  // token and is an error, whatever follows it.
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  *token = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
  if (token->empty()) {
    *error = "the token file " + path + " holds no token";
    return false;
  }
  return true;
}

class OtlpTransport final : public ForwardTransport {
 public:
  // url_ is built from the member settings_.url, since the parameter has been moved from by then;
  // settings_ must therefore stay declared before url_. url_ serves Destination and the messages,
  // while the address posted to is the one client was created with.
  OtlpTransport(OtlpForwardSettings settings, std::unique_ptr<HttpClient> client)
      : settings_(std::move(settings)),
        url_(OtlpLogsUrl(settings_.url)),
        client_(std::move(client)) {}

  // Returns how many records from the front fit one request, by adding up size bounds instead of
  // writing the JSON. With a budget of 1000 and bounds of 400, 500 and 100, the sum goes 64, 464,
  // 964; the third would make 1064, so the result is 2.
  std::size_t Fit(const std::vector<OutboxRecord>& records) override {
    prepared_.clear();
    preparedIds_.clear();
    const std::size_t budget = static_cast<std::size_t>(settings_.policy.maxRequestBytes);
    std::size_t bytes = 64;
    for (const OutboxRecord& r : records) {
      if (prepared_.size() == kMaxRecordsPerRequest) break;
      Protocol::OtlpLogRecord o = ToOtlpRecord(settings_.machineId, r);
      const std::size_t bound = Protocol::OtlpRecordSizeBound(o);
      // The first record is taken even when it alone exceeds the budget. Otherwise Fit would
      // return 0 for a non-empty list and the records behind it could not move.
      if (!prepared_.empty() && bytes + bound > budget) break;
      bytes += bound;
      prepared_.push_back(std::move(o));
      preparedIds_.push_back(r.id);
    }
    return prepared_.size();
  }

  SendOutcome Send(const std::vector<OutboxRecord>& records) override {
    // The loop may send other records than Fit chose, such as half of them after a 413. The ids
    // then no longer match and the records are converted again.
    if (!preparedFor(records)) {
      prepared_.clear();
      for (const OutboxRecord& r : records)
        prepared_.push_back(ToOtlpRecord(settings_.machineId, r));
    }
    body_.clear();
    Protocol::WriteOtlpLogs(prepared_, settings_.osType, settings_.version, &body_);
    return post(records.size());
  }

  bool CarriesConsent() const override { return true; }
  SendOutcome SendConsent(const Protocol::ConsentChanges& changes) override {
    std::vector<Protocol::OtlpConsentRecord> records;
    for (const Protocol::ConsentChange& c : changes.changes) {
      // The message id is made from this change's own number, so it stays the same whichever other
      // changes share the request.
      records.push_back(
          {settings_.machineId, std::string(), changes.database, changes.databaseStartedAt, c,
           Protocol::ConsentMessageId(settings_.machineId, changes.database, c.number, c.number)});
    }
    body_.clear();
    Protocol::WriteOtlpConsentLogs(records, settings_.osType, settings_.version, &body_);
    return post(records.size());
  }

  void Cancel() override { client_->Cancel(); }
  // A record's message must fit the stream's, and the record (escaped, at most twice its
  // size) a request.
  std::size_t MaxRecordBytes() const override {
    const std::size_t message = settings_.policy.maxMessageBytes;
    const std::size_t request = static_cast<std::size_t>(settings_.policy.maxRequestBytes) / 2;
    // The smaller limit wins, less the allowance for what surrounds the record. With 1000000 bytes
    // a message and 1500000 a request, half the request is 750000, so that is the limit before the
    // allowance. The comparison below keeps the unsigned subtraction from wrapping and gives 0
    // instead.
    const std::size_t limit = std::min(message, request);
    return limit > Protocol::kForwardAllowance ? limit - Protocol::kForwardAllowance : 0;
  }
  std::string Destination() const override { return url_; }

 private:
  bool preparedFor(const std::vector<OutboxRecord>& records) const {
    if (records.size() != preparedIds_.size() || records.size() != prepared_.size()) return false;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].id != preparedIds_[i]) return false;
    }
    return true;
  }

  // Posts body_ (of sent log records) with the device's token, and judges the answer.
  SendOutcome post(std::size_t sent) {
    SendOutcome out;
    // The token is read at the first request and again after a 401 or 403, not for each post. If
    // reading fails nothing is sent, and rereadToken_ keeps its value, so the next post tries the
    // file again. Without a token file the request goes out with no Authorization header.
    if (!settings_.policy.tokenFile.empty() && (token_.empty() || rereadToken_)) {
      std::string error;
      if (!ReadToken(settings_.policy.tokenFile, &token_, &error)) {
        out.detail = error;
        return out;
      }
      rereadToken_ = false;
    }
    HttpHeaders headers = {{"Content-Type", "application/json"}};
    if (!token_.empty()) headers.emplace_back("Authorization", "Bearer " + token_);
    HttpResponse response;
    std::string error;
    if (!client_->Post(body_, headers, &response, &error)) {
      out.detail = "cannot reach " + url_ + ": " + error;
      return out;
    }
    return judge(response, sent);
  }

  SendOutcome judge(const HttpResponse& response, std::size_t sent) {
    SendOutcome out;
    const std::string status = "HTTP " + std::to_string(response.status);
    // Any 2xx counts as delivered, even with an empty or unreadable body; a readable one may still
    // name records that were refused.
    if (response.status >= 200 && response.status < 300) {
      out.kind = SendOutcome::Kind::kDelivered;
      std::int64_t rejected = 0;
      std::string message;
      if (Protocol::ReadOtlpLogsResponse(response.body, &rejected, &out.refused, &message)) {
        // The indexes come from the receiver and point into the records just sent, so those past
        // the end are dropped before the loop uses them.
        out.refused.erase(std::remove_if(out.refused.begin(), out.refused.end(),
                                         [sent](const auto& r) { return r.first >= sent; }),
                          out.refused.end());
        // Refusals the receiver counted but did not name usably: with 3 rejected and only index 1
        // left in the list, refusedUnnamed is 2.
        if (static_cast<std::size_t>(rejected) > out.refused.size()) {
          out.refusedUnnamed = static_cast<std::size_t>(rejected) - out.refused.size();
        }
      }
      return out;
    }
    if (response.status == 401 || response.status == 403) {
      rereadToken_ = true;  // the operator may have put a new one in the file
      out.detail = url_ + " refused the device's token (" + status + ")";
      return out;
    }
    // Both answers are about the request itself, so repeating it unchanged would not help;
    // kTooMany makes the loop try fewer records.
    if (response.status == 413 || response.status == 400) {
      out.kind = SendOutcome::Kind::kTooMany;
      out.detail = url_ +
                   (response.status == 413 ? " finds the request too large ("
                                           : " cannot take the request (") +
                   status + ")";
      return out;
    }
    out.retryAfter = std::chrono::seconds(response.retryAfterSeconds);
    out.detail = url_ + " answered " + status;
    return out;
  }

  const OtlpForwardSettings settings_;
  const std::string url_;
  std::unique_ptr<HttpClient> client_;
  std::vector<Protocol::OtlpLogRecord> prepared_;  // by Fit, for the Send after it
  std::vector<std::int64_t> preparedIds_;
  std::string body_;  // kept for the next request's buffer
  std::string token_;
  bool rereadToken_ = false;
};

// Expects the host without its port and IPv6 in brackets. The digits-and-dots test is what turns
// away a name such as "127.0.0.1.evil.example", which also starts with "127.".
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (host.substr(0, 4) != "127.") return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

bool UrlIsSafeForSecrets(std::string_view url) {
  if (url.substr(0, 8) == "https://") return true;
  if (url.substr(0, 7) != "http://") return false;
  std::string_view authority = url.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  const auto colon = authority.rfind(':');
  // Cuts off the port: "[::1]:80" becomes "[::1]". An authority ending in "]" has no port, and its
  // last colon is part of the address. The npos test comes first so that back() is not called on
  // an empty authority.
  const std::string_view host = colon != std::string_view::npos && authority.back() != ']'
                                    ? authority.substr(0, colon)
                                    : authority;
  return IsLoopbackHost(host);
}

std::string OtlpLogsUrl(std::string_view url) {
  std::string out(url);
  const auto query = out.find_first_of("?#");
  std::string path = out.substr(0, query);
  if (path.size() >= kLogsPath.size() &&
      path.compare(path.size() - kLogsPath.size(), kLogsPath.size(), kLogsPath) == 0) {
    return out;
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + std::string(kLogsPath) + (query == std::string::npos ? "" : out.substr(query));
}

std::unique_ptr<ForwardTransport> MakeOtlpTransport(const OtlpForwardSettings& settings,
                                                    std::unique_ptr<HttpClient> client) {
  return std::make_unique<OtlpTransport>(settings, std::move(client));
}

std::unique_ptr<Forwarder> StartOtlpForwarder(const OtlpForwardSettings& settings,
                                              std::string* error) {
  if (settings.machineId.empty()) {
    *error = "no machine id (set the policy's device serial_number)";
    return nullptr;
  }
  const std::string url = OtlpLogsUrl(settings.url);
  if (!UrlIsSafeForSecrets(url)) {
    *error = "--forward-otlp needs an https:// URL (plain http:// only to a loopback address)";
    return nullptr;
  }
  // Read only so that a missing or empty token file stops the start with a reason; each transport
  // reads the file for itself at its first post.
  std::string token;
  if (!settings.policy.tokenFile.empty() && !ReadToken(settings.policy.tokenFile, &token, error)) {
    return nullptr;
  }
  // Two requests in flight, each on a connection of its own: the receiver reads one while the
  // next is made and sent.
  std::vector<std::unique_ptr<ForwardTransport>> transports;
  for (int i = 0; i < kRequestsInFlight; ++i) {
    std::unique_ptr<HttpClient> client = HttpClient::Create(url, settings.policy.caFile, error);
    if (!client) return nullptr;
    transports.push_back(MakeOtlpTransport(settings, std::move(client)));
  }
  ForwardLoopSettings loop;
  loop.database = settings.database;
  loop.machineId = settings.machineId;
  loop.maxReadBytes = static_cast<std::size_t>(settings.policy.maxRequestBytes);
  return StartForwardLoop(loop, std::move(transports), error);
}

}  // namespace Zelvo::Analytics::Daemon
