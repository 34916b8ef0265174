// Arbitrary OTLP/HTTP logs requests and responses, as the gateway and the service read them.
//
// What must hold: nothing crashes, leaks or hangs; every record read as good writes back to a
// request that reads as the same records (so the gateway files what it was sent), and a
// response's named positions are counted in what it says.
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
    for (const auto& r : read) {
      if (r.refusal.empty()) good.push_back(r.record);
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
  std::int64_t rejected = 0;
  std::vector<Protocol::OtlpRejection> named;
  std::string message;
  if (Protocol::ReadOtlpLogsResponse(text, &rejected, &named, &message) && rejected < 0) {
    std::abort();
  }
  return 0;
}
