#include "gateway/ingest.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "daemon/forward/otlp_record.h"
#include "log/log.h"
#include "protocol/forwarded_record.h"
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

bool SameSession(const Protocol::OutboxRecord& a, const Protocol::OutboxRecord& b) {
  return a.application == b.application && a.appVersion == b.appVersion &&
         a.sessionId == b.sessionId && a.sessionNumber == b.sessionNumber && a.userId == b.userId &&
         a.osVersion == b.osVersion && a.environment == b.environment && a.startTime == b.startTime;
}

// Whether every message holds records (none is a record set aside for its size) and reads
// back as the collector reads it.
bool AllReadBack(const std::vector<Protocol::ForwardMessage>& messages) {
  Protocol::ForwardedMessage readBack;
  std::string why;
  for (const Protocol::ForwardMessage& m : messages) {
    if (m.setAside || !Protocol::ReadForwardMessage(m.body, &readBack, &why)) return false;
  }
  return true;
}

// The consent changes of a request (at their positions in it) as the messages a device on
// NATS publishes, under the token's machine: one run per database, in the request's order
// (a change not after the one before starts a run of its own, so that each message reads
// back in order). A change no message can hold, or that does not read back, is refused.
void ConsentMessages(
    const std::string& machine,
    const std::vector<std::pair<std::size_t, Protocol::OtlpConsentRecord>>& changes,
    std::size_t maxBytes, std::vector<Protocol::ForwardMessage>* out,
    std::vector<Protocol::OtlpRejection>* rejected, std::size_t* published) {
  std::size_t i = 0;
  while (i < changes.size()) {
    Protocol::ConsentChanges run;
    run.machine = machine;
    run.database = changes[i].second.database;
    run.databaseStartedAt = changes[i].second.databaseStartedAt;
    std::vector<std::size_t> positions;
    while (i < changes.size() && changes[i].second.database == run.database &&
           changes[i].second.databaseStartedAt == run.databaseStartedAt &&
           (run.changes.empty() || changes[i].second.change.number > run.changes.back().number)) {
      run.changes.push_back(changes[i].second.change);
      positions.push_back(changes[i].first);
      ++i;
    }
    std::size_t at = 0;
    for (Protocol::ForwardMessage& m : Protocol::GroupConsentMessages(run, maxBytes)) {
      Protocol::ConsentChanges readBack;
      std::string why;
      if (m.setAside) {
        why = "larger than the stream's message limit";
      } else if (!Protocol::ReadConsentChanges(m.body, &readBack, &why)) {
        why = "consent: " + why;
      }
      if (!why.empty()) {
        for (std::size_t k = 0; k < m.records; ++k) rejected->emplace_back(positions[at + k], why);
      } else {
        *published += m.records;
        out->push_back(std::move(m));
      }
      at += m.records;
    }
  }
}

}  // namespace

// The record's message alone must fit the stream and read as the collector reads it.
bool Ingest::checkAlone(const std::string& machine, const Protocol::OutboxRecord& record,
                        std::size_t maxBytes, std::string* why) {
  const std::vector<Protocol::ForwardMessage> alone =
      Protocol::GroupForwardMessages(machine, {record}, maxBytes, false);
  if (alone.size() != 1 || alone.front().setAside) {
    *why = "larger than the stream's message limit";
    return false;
  }
  Protocol::ForwardedMessage readBack;
  if (Protocol::ReadForwardMessage(alone.front().body, &readBack, why)) return true;
  // The reader names the record by its place in the message, here always the first.
  constexpr std::string_view kFirst = "record 1: ";
  if (why->compare(0, kFirst.size(), kFirst) == 0) why->erase(0, kFirst.size());
  return false;
}

IngestReply Ingest::Handle(std::string_view authorization, std::string_view contentType,
                           std::string_view body) {
  ++counters_.requests;
  const std::optional<std::string> machine = tokens_->MachineOf(authorization);
  if (!machine) {
    const std::uint64_t refused = ++counters_.unauthorized;
    // At most a line a minute, never the token: a device with a wrong token retries often.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = lastUnauthorizedLog_.load();
    if (now - last >= 60 && lastUnauthorizedLog_.compare_exchange_strong(last, now)) {
      Daemon::LogWarning("requests without a valid bearer token: " + std::to_string(refused) +
                         " since the start");
    }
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

  // The records grouped into messages as the device's own forwarder groups them, under the
  // token's machine, and each message read back as the collector reads it; when one fails,
  // each of its records is checked alone and the good ones grouped again.
  std::vector<Protocol::OtlpRejection> rejected;
  std::vector<Protocol::OutboxRecord> good;
  good.reserve(read.size());
  const std::size_t payload = publisher_->MaxPayload();
  const std::size_t maxBytes =
      payload > 0 ? std::min(payload, settings_.maxMessageBytes) : settings_.maxMessageBytes;
  std::vector<std::pair<std::size_t, Protocol::OtlpConsentRecord>> consent;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!read[i].refusal.empty()) {
      rejected.emplace_back(i, read[i].refusal);
      continue;
    }
    if (read[i].consent) {
      consent.emplace_back(i, std::move(read[i].consentRecord));
      continue;
    }
    Protocol::OutboxRecord record = Daemon::FromOtlpRecord(read[i].record);
    record.id = static_cast<std::int64_t>(i) + 1;  // the request's order
    // A message holds records of one session: a new run of session facts, a new session row.
    record.sessionRow = good.empty()                       ? 1
                        : SameSession(good.back(), record) ? good.back().sessionRow
                                                           : good.back().sessionRow + 1;
    good.push_back(std::move(record));
  }
  std::vector<Protocol::ForwardMessage> messages =
      Protocol::GroupForwardMessages(*machine, good, maxBytes, false);
  if (!AllReadBack(messages)) {
    std::vector<Protocol::OutboxRecord> checked;
    for (Protocol::OutboxRecord& record : good) {
      if (checkAlone(*machine, record, maxBytes, &why)) {
        checked.push_back(std::move(record));
      } else {
        rejected.emplace_back(static_cast<std::size_t>(record.id - 1), why);
      }
    }
    good = std::move(checked);
    std::sort(rejected.begin(), rejected.end());
    messages = Protocol::GroupForwardMessages(*machine, good, maxBytes, false);
  }
  std::size_t consentPublished = 0;
  if (!consent.empty()) {
    ConsentMessages(*machine, consent, maxBytes, &messages, &rejected, &consentPublished);
    std::sort(rejected.begin(), rejected.end());
  }
  const std::string subject = Protocol::ForwardSubject(settings_.subjectPrefix, *machine);
  if (!messages.empty() && !publisher_->PublishAll(subject, messages, &why)) {
    ++counters_.publishFailures;
    return {503, StatusBody(kUnavailable, "the stream did not take the records: " + why), 1};
  }
  counters_.published += good.size();
  counters_.consentPublished += consentPublished;
  counters_.messages += messages.size();
  counters_.refused += rejected.size();
  if (!rejected.empty()) {
    Daemon::LogWarning("refused " + std::to_string(rejected.size()) + " of " +
                       std::to_string(read.size()) + " records of machine " +
                       Daemon::Quoted(*machine) + ", the first: " + rejected.front().second);
  }
  return {200, Protocol::WriteOtlpLogsResponse(rejected)};
}

}  // namespace Zelvo::Analytics::Gateway
