// Stored records as OpenTelemetry logs: the JSON encoding of an OTLP/HTTP
// ExportLogsServiceRequest (POST .../v1/logs) and of its ExportLogsServiceResponse, writer and
// reader side by side. zelvo-analyticsd writes the requests and reads the responses;
// zelvo-analytics-gateway reads the requests and writes the responses; any OTLP receiver can
// take the same requests (docs/fleet.md lists the attributes).
//
// The encoding follows the protocol's JSON mapping: lowerCamelCase member names, 64-bit
// integers as decimal strings, attributes as lists of {"key", "value": AnyValue}. One
// resourceLogs per run of records that share their resource (machine, application, version,
// OS); one logRecord per stored record, its body the record's JSON text as a stringValue (so
// that the text arrives byte for byte), every fact the collector files as an attribute.
#ifndef ZELVO_PROTOCOL_OTLP_LOGS_H_
#define ZELVO_PROTOCOL_OTLP_LOGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/consent_changes.h"

namespace Zelvo::Analytics::Protocol {

// One stored record with its resource, texts in UTF-8.
struct OtlpLogRecord {
  // The resource.
  std::string machine;  // host.id
  std::string application;
  std::string appVersion;
  std::string osVersion;
  // The log record.
  std::string sessionId;
  std::int64_t sessionNumber = 0;
  std::string userId;
  std::string environment;
  std::string startTime;
  std::string dataClass;
  std::string dataClassVersion;
  std::string dataClassName;
  std::int64_t recordNumber = 0;
  std::int64_t previousRecord = -1;  // -1: the first stored record of its session
  std::string eventTime;             // the record's "DT", "20240131T174502"
  std::string storedAt;              // "2024-01-31T17:45:02Z"
  std::string record;                // the record's JSON object text
  std::string recordId;              // unique per record; a repeat carries the same id
};

// The attribute keys, one table for the writer, the reader and the tests.
namespace OtlpKey {
inline constexpr const char* kMachine = "host.id";
inline constexpr const char* kApplication = "service.name";
inline constexpr const char* kAppVersion = "service.version";
inline constexpr const char* kOsType = "os.type";
inline constexpr const char* kOsVersion = "os.version";
inline constexpr const char* kSessionId = "zelvo.session_id";
inline constexpr const char* kSessionNumber = "zelvo.session_number";
inline constexpr const char* kUserId = "zelvo.user_id";
inline constexpr const char* kEnvironment = "zelvo.environment";
inline constexpr const char* kStartTime = "zelvo.session_start";
inline constexpr const char* kDataClass = "zelvo.data_class";
inline constexpr const char* kDataClassVersion = "zelvo.data_class_version";
inline constexpr const char* kDataClassName = "zelvo.data_class_name";
inline constexpr const char* kRecordNumber = "zelvo.record_number";
inline constexpr const char* kPreviousRecord = "zelvo.previous_record";
inline constexpr const char* kEventTime = "zelvo.event_time";
inline constexpr const char* kStoredAt = "zelvo.stored_at";
inline constexpr const char* kRecordId = "zelvo.record_id";
// A consent change's log record: zelvo.kind "consent" and the change's facts.
inline constexpr const char* kKind = "zelvo.kind";
inline constexpr const char* kConsentDatabase = "zelvo.consent.database";
inline constexpr const char* kConsentDatabaseStartedAt = "zelvo.consent.database_started_at";
inline constexpr const char* kConsentChange = "zelvo.consent.change";
inline constexpr const char* kConsentMarketing = "zelvo.consent.marketing";
inline constexpr const char* kConsentSupport = "zelvo.consent.support";
inline constexpr const char* kConsentProductEnhancement = "zelvo.consent.product_enhancement";
inline constexpr const char* kConsentTimestamp = "zelvo.consent.timestamp";
inline constexpr const char* kConsentApplication = "zelvo.consent.application";
inline constexpr const char* kConsentChangedAt = "zelvo.consent.changed_at";
}  // namespace OtlpKey

// The value of zelvo.kind on a consent change's log record (a stored record has none).
inline constexpr const char* kOtlpConsentKind = "consent";

// One consent change of a machine with its resource, texts in UTF-8.
struct OtlpConsentRecord {
  std::string machine;  // host.id
  std::string osVersion;
  std::string database;
  std::string databaseStartedAt;
  ConsentChange change;
  std::string recordId;  // unique per change; a repeat carries the same id
};

// The scope every record is written under.
inline constexpr const char* kOtlpScopeName = "zelvo-analyticsd";
// severityNumber INFO.
inline constexpr int kOtlpSeverityInfo = 9;

// Appends the request's JSON text for records (in their order) to *out. osType is the
// resource's os.type ("linux", "windows"); scopeVersion the scope's version. Every text must
// be valid UTF-8 (as the service stores it).
void WriteOtlpLogs(const std::vector<OtlpLogRecord>& records, std::string_view osType,
                   std::string_view scopeVersion, std::string* out);

// At least the bytes WriteOtlpLogs adds for one record, a resource of its own included:
// what a sender sizes its requests by.
std::size_t OtlpRecordSizeBound(const OtlpLogRecord& record);

// Appends the request's JSON text for consent changes (in their order) to *out: one
// resourceLogs per run of changes of one machine and OS version, its service.name the
// service's own (kOtlpScopeName); each change a log record whose time is when the service
// stored it, its body a line naming the three permissions, its facts the attributes above.
void WriteOtlpConsentLogs(const std::vector<OtlpConsentRecord>& changes, std::string_view osType,
                          std::string_view scopeVersion, std::string* out);

// At least the bytes WriteOtlpConsentLogs adds for one change, a resource of its own included.
std::size_t OtlpConsentSizeBound(const OtlpConsentRecord& change);

// One log record of a request as read: a stored record or (consent) a consent change, or the
// reason it cannot be filed.
struct OtlpReadRecord {
  OtlpLogRecord record;
  bool consent = false;  // zelvo.kind is "consent": consentRecord holds it
  OtlpConsentRecord consentRecord;
  std::string refusal;  // empty: a good record
};

// Reads an ExportLogsServiceRequest. False and *why when the text is not one (not a JSON
// object, resourceLogs / scopeLogs / logRecords not arrays of objects); a log record that
// lacks one of the attributes above, or holds one of the wrong kind, is returned with its
// refusal, in document order with the good ones. A log record whose zelvo.kind is "consent"
// is read as a consent change (its attributes above, checked by ConsentChangeRefusal).
bool ReadOtlpLogs(std::string_view json, std::vector<OtlpReadRecord>* out, std::string* why);

// A refused record of a request: its position among the request's log records, and why.
using OtlpRejection = std::pair<std::size_t, std::string>;

// The response's JSON text: {} when nothing was refused, else a partialSuccess with the count
// and an errorMessage naming each refused record as "record N: reason" (N its position in
// the request, from 0), joined by "; ".
std::string WriteOtlpLogsResponse(const std::vector<OtlpRejection>& rejected);

// Reads a 2xx response's body (empty or {} is full success). *rejected: the count the receiver
// gives; *named: the records its errorMessage names in the form above, with their reasons (a
// receiver that names none gives none); *message: the errorMessage. False when the body is
// not a response.
bool ReadOtlpLogsResponse(std::string_view json, std::int64_t* rejected,
                          std::vector<OtlpRejection>* named, std::string* message);

}  // namespace Zelvo::Analytics::Protocol

#endif  // ZELVO_PROTOCOL_OTLP_LOGS_H_
