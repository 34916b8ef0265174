/*
 * Copies a record's facts field by field between the outbox form and the OTLP form. The two
 * functions must name the same fields, or a fact is lost on the way through the gateway.
 */
#include "daemon/forward/otlp_record.h"

namespace Zelvo::Analytics::Daemon {

Protocol::OtlpLogRecord ToOtlpRecord(std::string_view machine, const Protocol::OutboxRecord& r) {
  Protocol::OtlpLogRecord o;
  o.machine = std::string(machine);
  o.application = r.application;
  o.appVersion = r.appVersion;
  o.osVersion = r.osVersion;
  o.sessionId = r.sessionId;
  o.sessionNumber = r.sessionNumber;
  o.userId = r.userId;
  o.environment = r.environment;
  o.startTime = r.startTime;
  o.dataClass = r.dataClass;
  o.dataClassVersion = r.dataClassVersion;
  o.dataClassName = r.dataClassName;
  o.recordNumber = r.recordNumber;
  o.previousRecord = r.previousRecord;
  o.eventTime = r.eventTime;
  o.storedAt = r.storedAt;
  o.record = r.record;
  // Derived from the record alone, so sending it again gives the same id: machine "m1",
  // application "App", session "S1" and record 1 give "m1:App:S1:1".
  o.recordId = Protocol::ForwardMessageId(machine, r, r);
  return o;
}

// The machine and the record id have no field in the result, so a caller that needs them takes
// them from o; sessionRow is not set either.
Protocol::OutboxRecord FromOtlpRecord(const Protocol::OtlpLogRecord& o) {
  Protocol::OutboxRecord r;
  r.application = o.application;
  r.appVersion = o.appVersion;
  r.osVersion = o.osVersion;
  r.sessionId = o.sessionId;
  r.sessionNumber = o.sessionNumber;
  r.userId = o.userId;
  r.environment = o.environment;
  r.startTime = o.startTime;
  r.dataClass = o.dataClass;
  r.dataClassVersion = o.dataClassVersion;
  r.dataClassName = o.dataClassName;
  r.recordNumber = o.recordNumber;
  r.previousRecord = o.previousRecord;
  r.eventTime = o.eventTime;
  r.storedAt = o.storedAt;
  r.record = o.record;
  return r;
}

}  // namespace Zelvo::Analytics::Daemon
