// The check of a forwarded record's body (daemon/forward_message.h writes it) before it
// goes to PostgreSQL: a message that is not one is never retried, it is set aside.
#ifndef ZELVO_COLLECTOR_FORWARDED_RECORD_H_
#define ZELVO_COLLECTOR_FORWARDED_RECORD_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace Zelvo::Analytics::Collector {

// True when body is a JSON object with every member the collector files, each of its kind:
// texts, whole numbers, and the record as an object. Otherwise false and the reason.
bool CheckForwardedRecord(std::string_view body, std::string* why);

// What the collector files an event by, from a body that passes the check (UTF-8 texts).
struct ForwardedRecord {
  std::string machine, application, sessionId, dataClass, dataClassVersion;
  std::string eventTime, storedAt;
  std::string record;  // the record object as JSON text
  std::int64_t recordNumber = 0;
  std::int64_t previousRecord = -1;
};

// As CheckForwardedRecord, and fills *out when it passes.
bool ReadForwardedRecord(std::string_view body, ForwardedRecord* out, std::string* why);

}  // namespace Zelvo::Analytics::Collector

#endif  // ZELVO_COLLECTOR_FORWARDED_RECORD_H_
