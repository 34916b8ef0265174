#include "cli/json_output.h"

#include "cli/text.h"
#include "json/json.h"

namespace Zelvo {
namespace Cli {
namespace {

namespace Json = Zelvo::Analytics::Json;

Json::JsonValue Text(const std::wstring& text) { return Json::JsonValue::CreateStringValue(text); }
Json::JsonValue Count(std::size_t n) {
  return Json::JsonValue::CreateNumberValue(static_cast<double>(n));
}

Json::JsonObject Documents(const PrivacyDocuments& documents) {
  Json::JsonObject object;
  object.SetNamedValue(L"privacyurl", Text(documents.privacyUrl));
  object.SetNamedValue(L"warrantyurl", Text(documents.warrantyUrl));
  object.SetNamedValue(L"telemetryurl", Text(documents.telemetryUrl));
  return object;
}

}  // namespace

Json::JsonValue JsonText(const std::string& utf8) {
  std::wstring wide;
  DecodeUtf8(utf8, &wide);
  return Json::JsonValue::CreateStringValue(wide);
}

Json::JsonValue JsonNumber(std::int64_t n) {
  return Json::JsonValue::CreateNumberValue(static_cast<double>(n));
}

std::string JsonLine(const Json::JsonObject& object) {
  return Printable(EncodeUtf8(object.Stringify()), EscapeStyle::kJson) + "\n";
}

std::string ConsentJson(const ConsentObject& consent) {
  Json::JsonObject object;
  object.SetNamedValue(L"device_serial_number", Text(consent.deviceSerialNumber));
  object.SetNamedValue(L"timestamp", Text(consent.timestamp));
  object.SetNamedValue(L"country_code", Text(consent.countryCode));
  object.SetNamedValue(L"process_data", Json::JsonValue::CreateBooleanValue(consent.processData));
  object.SetNamedValue(L"managed", Json::JsonValue::CreateBooleanValue(consent.managed));
  object.SetNamedValue(L"tenant", Text(consent.tenant));
  object.SetNamedValue(L"consent_source", Text(consent.consentSource));
  object.SetNamedValue(L"privacy_documents", Documents(consent.privacyDocuments));
  ProcessingPermissions permissions = consent.processingPermissions;
  Json::JsonObject permissionsObject;
  if (Json::JsonObject::TryParse(permissions.ToJson(), &permissionsObject)) {
    object.SetNamedValue(L"processing_permissions", std::move(permissionsObject));
  }
  return JsonLine(object);
}

std::string DocumentsJson(const PrivacyDocuments& documents) {
  return JsonLine(Documents(documents));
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
