// Event records and the batch document.
//
// An event record files the event's own members under its data class's id and adds the time
// and the data-class version: {"<id>":{...event members...,"DT":"20240131T174502","V":"1"}}.
// The batch document carries the session's identity once and every queued record in order:
// {"events":[{"appsession":{"V":..,"DT":..,"1":..,"2":..,"3":..,"4":0,"5":..,"6":..,"7":..},
//             "data":[record, record, ...]}]}
#ifndef ZELVO_PROTOCOL_BATCH_H_
#define ZELVO_PROTOCOL_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "json/json.h"
#include "protocol/refusal.h"
#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Analytics {
namespace Protocol {

// The local time of t (seconds since 1970 UTC) as "%Y%m%dT%H%M%S" (20240131T174502); the
// empty text for t <= 0 and for a time the local calendar cannot represent.
std::wstring FormatEventTime(std::int64_t t);
// The same text written into buffer, without allocating; returns its length.
constexpr std::size_t kEventTimeBufferSize = 30;
std::size_t FormatEventTimeTo(std::int64_t t, wchar_t (&buffer)[kEventTimeBufferSize]);

// The event time as the service takes it: true, with its 15 characters in buffer, when t
// has one (t > 0, and its local time in the years 1000 to 9999); false otherwise (the
// service refuses a record without a usable "DT").
bool PutUsableEventTime(std::int64_t t, wchar_t (&buffer)[kEventTimeBufferSize]);
constexpr std::size_t kEventTimeLength = 15;

// The record text of a parsed event object: "DT" = eventTime and "V" = dataClassVersion set
// on it (replacing members of those names where they stand, else after the others), filed
// under dataClassId. The text is exactly what setting them on the event's JsonObject,
// building {"<id>": event} and writing it would give; its string holds no spare capacity,
// since it may wait long in the queue.
std::wstring EventRecord(const Json::JsonNode& event, std::wstring_view dataClassId,
                         std::wstring_view eventTime, std::wstring_view dataClassVersion);

// The text of the session object of a batch: {"V":..,"DT":..,"1":..,...,"7":..}.
std::wstring AppSessionText(const Session::AppSession& session);

// Appends the batch document of the records [first, last) under the given session object
// text: {"events":[{"appsession":<appsession>,"data":[<record>,<record>,...]}]}. The records
// are joined as they stand: parsing and writing them again would give the same text.
using RecordIterator = std::list<std::wstring>::const_iterator;
void AppendBatchDocument(std::wstring& out, std::wstring_view appsessionText, RecordIterator first,
                         RecordIterator last);
// The length in code units of what AppendBatchDocument appends.
std::size_t BatchDocumentLength(std::wstring_view appsessionText, RecordIterator first,
                                RecordIterator last) noexcept;

// The batch document of a session and all its queued records.
std::wstring BatchDocument(const Session::AppSession& session,
                           const std::list<std::wstring>& records);

// What the session object of a batch says about the application session, as the service
// reads it (ReadBatch below) and stores it.
struct SessionFacts {
  std::wstring sessionId;          // "3"
  std::wstring dataClassVersion;   // "V"
  std::wstring startTime;          // "DT"
  std::wstring appVersion;         // "2"
  std::int64_t sessionNumber = 0;  // "4"
  std::wstring userId;             // "5"
  std::wstring osVersion;          // "6"
  std::wstring environment;        // "7"
};

// --- reading a batch, as the service does -------------------------------------------------

// How a refusal names the number-th record of a batch (counted from 1): "record 3".
std::wstring RecordLabel(std::size_t number);

// One record of a batch as read: views into the batch's document and the command's text.
struct BatchRecord {
  std::wstring_view classId;              // the data class's id, the record's one member
  const Json::JsonNode* event = nullptr;  // the record's event object
  std::wstring_view text;                 // the record's text in the command
  std::string_view received;              // its bytes as they arrived, if known
};

struct BatchEntry {
  std::wstring_view appName;  // "1" (the service knows the application from its handshake)
  SessionFacts session;
  std::vector<BatchRecord> records;
};

struct Batch {
  Json::JsonDocument doc;  // what the records point into (with the command's text)
  std::vector<BatchEntry> entries;
  std::size_t recordCount = 0;
};

// Reads {"events":[{"appsession":{...},"data":[{"<id>":{...}},..]},..]} from payload into
// batch, parsed into one pooled document; a record is kept as it stands in the command,
// without being written again. payload is a part of command, whose text is the decoding of
// the bytes received (empty when they are not known): each record's bytes are given where
// they can be found. command and received must outlive the batch. A refusal (MalformedJson)
// says what is wrong with the document. batch may have been read into before: it is read
// anew, and its document's pool is parsed into again.
Verdict ReadBatch(std::wstring_view command, std::wstring_view payload, std::string_view received,
                  Batch* batch);

}  // namespace Protocol
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_PROTOCOL_BATCH_H_
