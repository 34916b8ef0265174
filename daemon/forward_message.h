// What one forwarded record looks like on the stream: its subject, its message id, its
// headers and its body. Pure functions, shared by the forwarder and its tests; the collector
// reads the same body (docs/fleet.md lists the members).
#ifndef ZELVO_DAEMON_FORWARD_MESSAGE_H_
#define ZELVO_DAEMON_FORWARD_MESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace Zelvo::Analytics::Daemon {

// One stored record with what the collector needs to file it. Texts are UTF-8 as stored.
struct OutboxRecord {
  std::int64_t id = 0;  // events.id: the outbox order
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

// The message id that JetStream de-duplicates on: machine, application, session id and
// record number, each with '%' and ':' (and control characters) percent-encoded, joined by
// ':' so that no two records share one.
std::string ForwardMessageId(std::string_view machine, const OutboxRecord& record);

// A header value: '%' and bytes below 0x20 or 0x7F percent-encoded, so that no peer text can
// end a header line.
std::string HeaderValue(std::string_view text);

// The subject of a machine's records: prefix + "." + the machine id with every byte that a
// subject token may not hold ('.', '*', '>', spaces and controls) replaced by '_'.
std::string ForwardSubject(std::string_view prefix, std::string_view machine);

// The body: one JSON object with the machine, the session's facts, the data class, the
// record number, the previous stored record number and the record itself.
std::string ForwardMessageBody(std::string_view machine, const OutboxRecord& record);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_FORWARD_MESSAGE_H_
