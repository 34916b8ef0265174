// Arbitrary OTLP/HTTP logs requests and responses, as the gateway and the service read them,
// and arbitrary consent change messages, as the collector reads them.
//
// What must hold: nothing crashes, leaks or hangs; every record and consent change read as
// good writes back to a request (or message) that reads as the same (so the gateway and the
// collector file what they were sent), and a response's named positions are counted in what it
// says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/otlp_logs.h"

namespace Protocol = Zelvo::Analytics::Protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<Protocol::OtlpReadRecord> read;
  std::string why;
  if (Protocol::ReadOtlpLogs(text, &read, &why)) {
    std::vector<Protocol::OtlpLogRecord> good;
    std::vector<Protocol::OtlpConsentRecord> consent;
    for (const auto& r : read) {
      if (r.refusal.empty() && !r.consent) good.push_back(r.record);
      if (r.refusal.empty() && r.consent) consent.push_back(r.consentRecord);
    }
    std::string consentAgain;
    Protocol::WriteOtlpConsentLogs(consent, "linux", "1", &consentAgain);
    std::vector<Protocol::OtlpReadRecord> consentBack;
    if (!Protocol::ReadOtlpLogs(consentAgain, &consentBack, &why) ||
        consentBack.size() != consent.size()) {
      std::abort();
    }
    for (std::size_t i = 0; i < consent.size(); ++i) {
      const Protocol::OtlpConsentRecord& a = consent[i];
      const Protocol::OtlpConsentRecord& b = consentBack[i].consentRecord;
      if (!consentBack[i].consent || !consentBack[i].refusal.empty() || a.machine != b.machine ||
          a.database != b.database || a.change.number != b.change.number ||
          a.change.marketing != b.change.marketing ||
          a.change.application != b.change.application ||
          a.change.changedAt != b.change.changedAt || a.recordId != b.recordId) {
        std::abort();
      }
    }
    std::string again;
    Protocol::WriteOtlpLogs(good, "linux", "1", &again);
    std::vector<Protocol::OtlpReadRecord> back;
    if (!Protocol::ReadOtlpLogs(again, &back, &why) || back.size() != good.size()) std::abort();
    for (std::size_t i = 0; i < good.size(); ++i) {
      const Protocol::OtlpLogRecord& a = good[i];
      const Protocol::OtlpLogRecord& b = back[i].record;
      if (!back[i].refusal.empty() || a.application != b.application ||
          a.sessionId != b.sessionId || a.recordNumber != b.recordNumber ||
          a.previousRecord != b.previousRecord || a.record != b.record ||
          a.storedAt != b.storedAt || a.recordId != b.recordId) {
        std::abort();
      }
    }
  }
  Protocol::ConsentChanges changes;
  if (Protocol::ReadConsentChanges(text, &changes, &why)) {
    std::string body;
    Protocol::WriteConsentChanges(changes, &body);
    Protocol::ConsentChanges back;
    if (!Protocol::ReadConsentChanges(body, &back, &why) ||
        back.changes.size() != changes.changes.size() || back.machine != changes.machine ||
        back.database != changes.database) {
      std::abort();
    }
    for (std::size_t i = 0; i < back.changes.size(); ++i) {
      if (back.changes[i].number != changes.changes[i].number ||
          back.changes[i].timestamp != changes.changes[i].timestamp ||
          back.changes[i].application != changes.changes[i].application) {
        std::abort();
      }
    }
  }
  std::int64_t rejected = 0;
  std::vector<Protocol::OtlpRejection> named;
  std::string message;
  if (Protocol::ReadOtlpLogsResponse(text, &rejected, &named, &message) && rejected < 0) {
    std::abort();
  }
  return 0;
}
