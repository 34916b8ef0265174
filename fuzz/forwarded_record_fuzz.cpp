// Arbitrary bodies from the fleet's stream, as the collector reads them.
//
// What must hold: nothing crashes, leaks or hangs; a body read as good, written again from
// what was read, reads as the same session and the same records, each record's text
// unchanged (so what the collector files is what the service sent).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/forwarded_record.h"

namespace Protocol = Zelvo::Analytics::Protocol;

namespace {

// Turns a read message back into the flat rows that GroupForwardMessages takes, repeating the
// session's fields on each record. Ids run 1, 2, 3 in the order read, and sessionRow is the same
// for all, as they belong to one session. The machine has no place in a row and is handed over
// separately. A field left out here would come back empty and fail the comparison.
std::vector<Protocol::OutboxRecord> Stored(const Protocol::ForwardedMessage& m) {
  std::vector<Protocol::OutboxRecord> out;
  for (const Protocol::ForwardedRecord& f : m.records) {
    Protocol::OutboxRecord r;
    r.id = static_cast<std::int64_t>(out.size()) + 1;
    r.sessionRow = 1;
    r.application = m.session.application;
    r.appVersion = m.session.appVersion;
    r.sessionId = m.session.sessionId;
    r.sessionNumber = m.session.sessionNumber;
    r.userId = m.session.userId;
    r.osVersion = m.session.osVersion;
    r.environment = m.session.environment;
    r.startTime = m.session.startTime;
    r.dataClass = f.dataClass;
    r.dataClassVersion = f.dataClassVersion;
    r.dataClassName = f.dataClassName;
    r.recordNumber = f.recordNumber;
    r.previousRecord = f.previousRecord;
    r.eventTime = f.eventTime;
    r.record = std::string(f.record);
    r.storedAt = f.storedAt;
    out.push_back(std::move(r));
  }
  return out;
}

// Compares field by field, so a field added to ForwardedSession goes unchecked until it is named
// here too.
bool SameSession(const Protocol::ForwardedSession& a, const Protocol::ForwardedSession& b) {
  return a.machine == b.machine && a.application == b.application && a.appVersion == b.appVersion &&
         a.sessionId == b.sessionId && a.userId == b.userId && a.osVersion == b.osVersion &&
         a.environment == b.environment && a.startTime == b.startTime &&
         a.sessionNumber == b.sessionNumber;
}

// jsonbCanHold is compared though Stored does not carry it over: the second reading must reach the
// same verdict from the record alone.
bool SameRecord(const Protocol::ForwardedRecord& a, const Protocol::ForwardedRecord& b) {
  return a.dataClass == b.dataClass && a.dataClassVersion == b.dataClassVersion &&
         a.dataClassName == b.dataClassName && a.eventTime == b.eventTime &&
         a.storedAt == b.storedAt && a.recordNumber == b.recordNumber &&
         a.previousRecord == b.previousRecord && a.record == b.record &&
         a.jsonbCanHold == b.jsonbCanHold;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Protocol::ForwardedMessage read;
  std::string why;
  // A refused body is a normal outcome, not a finding; only a body read as good goes on to the
  // round trip.
  if (!Protocol::ReadForwardMessage(body, &read, &why)) return 0;
  const std::vector<Protocol::OutboxRecord> records = Stored(read);
  const std::vector<Protocol::ForwardMessage> messages =
      Protocol::GroupForwardMessages(read.session.machine, records, std::size_t{1} << 30, false);
  // Counts across messages, since grouping may split the records. With three records sent as two
  // and one, it goes from 0 to 2 to 3, which also holds their order.
  std::size_t next = 0;
  for (const Protocol::ForwardMessage& m : messages) {
    Protocol::ForwardedMessage back;
    // Every record came out of a good body, so one set aside, or a message that cannot be read
    // again, is a finding.
    if (m.setAside || !Protocol::ReadForwardMessage(m.body, &back, &why)) std::abort();
    if (!SameSession(read.session, back.session)) std::abort();
    for (const Protocol::ForwardedRecord& r : back.records) {
      // The bound is tested first, so a surplus record aborts before anything past the end is
      // read.
      if (next >= read.records.size() || !SameRecord(read.records[next++], r)) std::abort();
    }
  }
  // Catches records lost on the way, which the loop alone would not notice.
  if (next != read.records.size()) std::abort();
  return 0;
}
