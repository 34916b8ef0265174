// The forwarded record: what stored records look like on the stream, both sides of it. The
// service's forwarder (daemon/forward/) and the gateway write the messages (several records
// of one stored session a message, under the stream's payload limit); the collector reads
// them with the reader beside the writer here. Pure functions. docs/fleet.md lists the
// members; forwarded_record_test.cpp holds the exact text.
#ifndef ZELVO_PROTOCOL_FORWARDED_RECORD_H_
#define ZELVO_PROTOCOL_FORWARDED_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/consent_changes.h"

namespace Zelvo::Analytics::Protocol {

// One stored record with what the collector needs to file it. Texts are UTF-8 as stored.
struct OutboxRecord {
  std::int64_t id = 0;          // events.id: the outbox order
  std::int64_t sessionRow = 0;  // sessions.id: the records of one message share it
  std::string application;
  std::string appVersion;
  std::string sessionId;
  std::int64_t sessionNumber = 0;
  std::string userId;
  std::string osVersion;
  std::string environment;
  std::string startTime;
  std::string dataClass;
  std::string dataClassVersion;
  std::string dataClassName;
  std::int64_t recordNumber = 0;     // the record's position in its session
  std::int64_t previousRecord = -1;  // the stored record before it in the session, or -1
  std::string eventTime;
  std::string record;    // the record's JSON object text
  std::string storedAt;  // when the service stored it
};

// The headers of a message, in order, as they are published.
using ForwardHeaders = std::vector<std::pair<std::string, std::string>>;

// One message for the stream, or a record set aside because no message can hold it.
struct ForwardMessage {
  std::int64_t firstId = 0, lastId = 0;  // the outbox ids it covers
  std::size_t records = 0;
  bool setAside = false;  // too large: nothing to publish, the mark passes over it
  std::string id;         // Nats-Msg-Id
  ForwardHeaders headers;
  std::string body;
  std::size_t Size() const;  // the bytes the server counts against its payload limit
};

// How many records one message holds at most.
constexpr std::size_t kMaxRecordsPerMessage = 128;
// What a record's message needs besides the record's own JSON text, at most, for texts of the
// sizes the service admits: a record whose text is larger than the limit less this is refused
// at acceptance while forwarding is on.
constexpr std::size_t kForwardAllowance = 8 * 1024;

// The message id that JetStream de-duplicates on: machine, application and session id, each
// with '%' and ':' (and control characters) percent-encoded, then the first record number and,
// for a message of several records, "-" and the last: "M:A:S:7" or "M:A:S:7-40".
std::string ForwardMessageId(std::string_view machine, const OutboxRecord& first,
                             const OutboxRecord& last);

// A header value: '%' and bytes below 0x20 or 0x7F percent-encoded, so that no peer text can
// end a header line.
std::string HeaderValue(std::string_view text);

// The subject of a machine's records: prefix + "." + the machine id with every byte that a
// subject token may not hold ('.', '*', '>', spaces and controls) replaced by '_'.
std::string ForwardSubject(std::string_view prefix, std::string_view machine);

// A server URL as logs and the status may show it: a password in it ("nats://user:pw@host")
// left out ("nats://user@host").
std::string WithoutPassword(std::string_view url);

// The records of the outbox (in id order) as messages of at most maxBytes each: consecutive
// records of one stored session, at most kMaxRecordsPerMessage a message. A record that does
// not fit a message alone comes out as a set-aside entry. The grouping from a message's first
// record depends on nothing before it, so that publishing again from the mark makes the same
// messages and JetStream drops them as duplicates. With cut (the read stopped at its limit)
// the last message, which may be missing records that follow, is left for the next read.
std::vector<ForwardMessage> GroupForwardMessages(std::string_view machine,
                                                 const std::vector<OutboxRecord>& records,
                                                 std::size_t maxBytes, bool cut);

// --- consent changes --------------------------------------------------------------------------

// The header that tells a message of consent changes (its value kConsentKind) from one of
// records (which has none).
inline constexpr const char* kKindHeader = "Zelvo-Kind";
inline constexpr const char* kConsentKind = "consent";

// The id of a message of consent changes: "MACHINE:consent:DATABASE:FIRST:LAST", the machine
// encoded as in ForwardMessageId. Five parts where a record message's id has four, so that no
// record message's id is ever one of these.
std::string ConsentMessageId(std::string_view machine, std::string_view database,
                             std::int64_t first, std::int64_t last);

// A machine's consent changes (in change order, of the one database the message names) as
// messages of at most maxBytes each, up to Protocol::kMaxConsentChangesPerMessage changes a
// message, on the machine's own subject: headers Nats-Msg-Id, Zelvo-Machine, Zelvo-Kind and
// Zelvo-Consent-Changes (the count). firstId and lastId are change numbers; a change that no
// message can hold comes out as a set-aside entry. As for records, the grouping from a
// message's first change depends on nothing before it.
std::vector<ForwardMessage> GroupConsentMessages(const ConsentChanges& changes,
                                                 std::size_t maxBytes);

// --- the reading side ------------------------------------------------------------------------

struct ForwardedSession {
  std::string machine, application, appVersion, sessionId, userId, osVersion, environment,
      startTime;
  std::int64_t sessionNumber = 0;
};

struct ForwardedRecord {
  std::string dataClass, dataClassVersion, dataClassName, eventTime, storedAt;
  std::int64_t recordNumber = 0;
  std::int64_t previousRecord = -1;
  std::string_view record;  // the record object's JSON text exactly as sent (into the body)
  // False when the text holds what PostgreSQL's jsonb refuses (\u0000, a lone surrogate).
  bool jsonbCanHold = true;
};

struct ForwardedMessage {
  ForwardedSession session;
  std::vector<ForwardedRecord> records;
};

// Reads a body the forwarder wrote (or the single-record body of earlier services). False and
// the reason when it is not one: ill-formed JSON or UTF-8, a member missing or of the wrong
// kind, a text that PostgreSQL cannot hold, "stored_at" not a UTC time.
bool ReadForwardMessage(std::string_view body, ForwardedMessage* out, std::string* why);

}  // namespace Zelvo::Analytics::Protocol

#endif  // ZELVO_PROTOCOL_FORWARDED_RECORD_H_
