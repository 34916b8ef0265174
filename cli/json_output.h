// What the reading commands print with --json: one JSON object per line, with the member
// names of the service's own documents, escaped for a terminal (text.h, EscapeStyle::kJson).
#ifndef ZELVO_CLI_JSON_OUTPUT_H_
#define ZELVO_CLI_JSON_OUTPUT_H_

#include <cstdint>
#include <string>

#include "cli/send.h"
#include "json/json.h"
#include "zelvo/analytics/Consent.h"

namespace Zelvo {
namespace Cli {

// A JSON string of UTF-8 text.
Analytics::Json::JsonValue JsonText(const std::string& utf8);
// A whole number as JSON.
Analytics::Json::JsonValue JsonNumber(std::int64_t n);
// The object's text, escaped for a terminal, and a line break.
std::string JsonLine(const Analytics::Json::JsonObject& object);

// The consent record as the service sends it: "device_serial_number", "timestamp",
// "country_code", "process_data", "managed", "tenant", "consent_source",
// "privacy_documents", "processing_permissions".
std::string ConsentJson(const ConsentObject& consent);
// {"privacyurl": ..., "warrantyurl": ..., "telemetryurl": ...}
std::string DocumentsJson(const PrivacyDocuments& documents);
// The summary of send: "input", "events", "accepted", "batches", "refused_by_library",
// "refused_by_service", "not_sent", "interrupted".
std::string SendSummaryJson(const std::string& input, const SendCounts& counts, bool interrupted);

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_JSON_OUTPUT_H_
