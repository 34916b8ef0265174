#include "gateway/ingest.h"

#include "collector/forwarded_record.h"
#include "daemon/forward_message.h"
#include "daemon/forward_otlp_record.h"
#include "daemon/log.h"
#include "protocol/otlp_logs.h"

namespace Zelvo::Analytics::Gateway {
namespace {

// The body of a refused request: a google.rpc.Status, as OTLP/HTTP answers errors.
std::string StatusBody(int code, std::string_view message) {
  std::string body = "{\"code\":" + std::to_string(code) + ",\"message\":\"";
  for (const char c : message) {
    if (c == '"' || c == '\\') body += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) body += c;
  }
  return body + "\"}";
}

// gRPC status codes, which the Status body carries.
constexpr int kInvalidArgument = 3;
constexpr int kResourceExhausted = 8;
constexpr int kUnauthenticated = 16;
constexpr int kUnavailable = 14;

bool IsJson(std::string_view contentType) {
  const auto semicolon = contentType.find(';');
  std::string_view type = contentType.substr(0, semicolon);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type == "application/json";
}

}  // namespace

IngestReply Ingest::Handle(std::string_view authorization, std::string_view contentType,
                           std::string_view body) {
  ++counters_.requests;
  const std::string* machine = tokens_->MachineOf(authorization);
  if (machine == nullptr) {
    ++counters_.unauthorized;
    return {401, StatusBody(kUnauthenticated, "no valid bearer token")};
  }
  if (!IsJson(contentType)) {
    ++counters_.malformed;
    return {415, StatusBody(kInvalidArgument, "only application/json (OTLP/HTTP JSON) is taken")};
  }
  std::vector<Protocol::OtlpReadRecord> read;
  std::string why;
  if (!Protocol::ReadOtlpLogs(body, &read, &why)) {
    ++counters_.malformed;
    return {400, StatusBody(kInvalidArgument, "not an OTLP logs request: " + why)};
  }
  int retryAfter = 0;
  if (!rate_->Take(*machine, static_cast<double>(read.size()), RateLimiter::Clock::now(),
                   &retryAfter)) {
    ++counters_.rateLimited;
    return {429, StatusBody(kResourceExhausted, "too many records from this machine"), retryAfter};
  }

  // Each record as the message a device on NATS would publish, under the token's machine.
  std::vector<Protocol::OtlpRejection> rejected;
  std::vector<Outgoing> messages;
  messages.reserve(read.size());
  const std::size_t maxPayload = publisher_->MaxPayload();
  const std::string subject = Daemon::ForwardSubject(settings_.subjectPrefix, *machine);
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!read[i].refusal.empty()) {
      rejected.emplace_back(i, read[i].refusal);
      continue;
    }
    const Daemon::OutboxRecord record = Daemon::FromOtlpRecord(read[i].record);
    Outgoing m;
    m.body = Daemon::ForwardMessageBody(*machine, record);
    if (!Collector::CheckForwardedRecord(m.body, &why)) {
      rejected.emplace_back(i, why);
      continue;
    }
    if (maxPayload > 0 && m.body.size() + 512 > maxPayload) {
      rejected.emplace_back(i, "larger than the stream's message limit");
      continue;
    }
    m.subject = subject;
    m.msgId = Daemon::ForwardMessageId(*machine, record);
    m.machine = Daemon::HeaderValue(*machine);
    m.application = Daemon::HeaderValue(record.application);
    m.dataClass = Daemon::HeaderValue(record.dataClass);
    m.dataClassVersion = Daemon::HeaderValue(record.dataClassVersion);
    messages.push_back(std::move(m));
  }
  if (!messages.empty() && !publisher_->PublishAll(messages, &why)) {
    ++counters_.publishFailures;
    return {503, StatusBody(kUnavailable, "the stream did not take the records: " + why), 1};
  }
  counters_.published += messages.size();
  counters_.refused += rejected.size();
  if (!rejected.empty()) {
    Daemon::LogWarning("refused " + std::to_string(rejected.size()) + " of " +
                       std::to_string(read.size()) + " records of machine " +
                       Daemon::Quoted(*machine) + ", the first: " + rejected.front().second);
  }
  return {200, Protocol::WriteOtlpLogsResponse(rejected)};
}

}  // namespace Zelvo::Analytics::Gateway
