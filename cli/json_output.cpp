#include "cli/json_output.h"

#include "cli/text.h"
#include "json/json.h"
#include "protocol/consent.h"
#include "text/utf8.h"

namespace Zelvo {
namespace Cli {
namespace {

namespace Json = Zelvo::Analytics::Json;
namespace Protocol = Zelvo::Analytics::Protocol;

Json::JsonValue Count(std::size_t n) {
  return Json::JsonValue::CreateNumberValue(static_cast<double>(n));
}

Protocol::DocumentUrls Urls(const PrivacyDocuments& documents) {
  return Protocol::DocumentUrls{documents.privacyUrl, documents.warrantyUrl,
                                documents.telemetryUrl};
}

}  // namespace

Json::JsonValue JsonText(const std::string& utf8) {
  std::wstring wide;
  Zelvo::Text::DecodeUtf8(utf8, &wide);
  return Json::JsonValue::CreateStringValue(wide);
}

Json::JsonValue JsonNumber(std::int64_t n) {
  return Json::JsonValue::CreateNumberValue(static_cast<double>(n));
}

std::string JsonLine(const Json::JsonObject& object) {
  return Printable(Zelvo::Text::EncodeUtf8Replacing(object.Stringify()), EscapeStyle::kJson) + "\n";
}

// The record with the members of the service's consent record, the permissions in the
// library's own texts.
std::string ConsentJson(const ConsentObject& consent) {
  Protocol::ConsentRecordFields record;
  record.deviceSerialNumber = consent.deviceSerialNumber;
  record.timestamp = consent.timestamp;
  record.countryCode = consent.countryCode;
  record.processData = consent.processData;
  record.managed = consent.managed;
  record.tenant = consent.tenant;
  record.consentSource = consent.consentSource;
  record.documents = Urls(consent.privacyDocuments);
  ProcessingPermissions permissions = consent.processingPermissions;
  record.permissions = Protocol::ReadPermissions(Json::JsonObject::Parse(permissions.ToJson()));
  return JsonLine(Protocol::ConsentRecordObject(record));
}

std::string DocumentsJson(const PrivacyDocuments& documents) {
  return JsonLine(Protocol::DocumentsObject(Urls(documents)));
}

std::string SendSummaryJson(const std::string& input, const SendCounts& counts, bool interrupted) {
  Json::JsonObject object;
  object.SetNamedValue(L"input", JsonText(input));
  object.SetNamedValue(L"events", Count(counts.events));
  object.SetNamedValue(L"accepted", Count(counts.accepted));
  object.SetNamedValue(L"batches", Count(counts.batches));
  object.SetNamedValue(L"refused_by_library", Count(counts.refusedLocally));
  object.SetNamedValue(L"refused_by_service", Count(counts.refusedByService));
  object.SetNamedValue(L"not_sent", Count(counts.notSent));
  object.SetNamedValue(L"interrupted", Json::JsonValue::CreateBooleanValue(interrupted));
  return JsonLine(object);
}

}  // namespace Cli
}  // namespace Zelvo
