/*
 * Builds and parses the JSON objects of the permissions, the privacy documents and the consent
 * record, each builder paired with a reader of the same member names. The record's builder and
 * reader go through the two smaller pairs for the nested objects, so renaming a member in a small
 * pair changes the record too. No state is kept between calls, and a reader hands back its struct
 * only after fetching every member, so a throw leaves no half-read result. Permission texts pass
 * both ways unchecked.
 */
#include "protocol/consent.h"

#include <utility>

namespace Zelvo {
namespace Analytics {
namespace Protocol {

namespace {

constexpr const wchar_t* kMarketing = L"marketing";
constexpr const wchar_t* kSupport = L"support";
constexpr const wchar_t* kProductEnhancement = L"product_enhancement";

Json::JsonValue Text(const std::wstring& text) { return Json::JsonValue::CreateStringValue(text); }

}  // namespace

// The comparison is exact in length and case, so "accepted" and the empty text both give false.
bool IsPermissionText(std::wstring_view text) noexcept {
  for (std::wstring_view t : kPermissionTexts) {
    if (text == t) return true;
  }
  return false;
}

Json::JsonObject PermissionsObject(const PermissionTexts& permissions) {
  Json::JsonObject document;
  document.SetNamedValue(kMarketing, Text(permissions.marketing));
  document.SetNamedValue(kSupport, Text(permissions.support));
  document.SetNamedValue(kProductEnhancement, Text(permissions.productEnhancement));
  return document;
}

// The order of the fetches decides which absent member the exception names: with both "support"
// and "product_enhancement" missing, it is the latter.
PermissionTexts ReadPermissions(const Json::JsonObject& document) {
  PermissionTexts out;
  out.marketing = document.GetNamedString(kMarketing);
  out.productEnhancement = document.GetNamedString(kProductEnhancement);
  out.support = document.GetNamedString(kSupport);
  return out;
}

Json::JsonObject DocumentsObject(const DocumentUrls& documents) {
  Json::JsonObject object;
  object.SetNamedValue(L"privacyurl", Text(documents.privacyUrl));
  object.SetNamedValue(L"warrantyurl", Text(documents.warrantyUrl));
  object.SetNamedValue(L"telemetryurl", Text(documents.telemetryUrl));
  return object;
}

DocumentUrls ReadDocuments(const Json::JsonObject& document) {
  DocumentUrls out;
  out.privacyUrl = document.GetNamedString(L"privacyurl");
  out.warrantyUrl = document.GetNamedString(L"warrantyurl");
  out.telemetryUrl = document.GetNamedString(L"telemetryurl");
  return out;
}

Json::JsonObject ConsentRecordObject(const ConsentRecordFields& r) {
  Json::JsonObject record;
  record.SetNamedValue(L"device_serial_number", Text(r.deviceSerialNumber));
  record.SetNamedValue(L"timestamp", Text(r.timestamp));
  record.SetNamedValue(L"country_code", Text(r.countryCode));
  record.SetNamedValue(L"process_data", Json::JsonValue::CreateBooleanValue(r.processData));
  record.SetNamedValue(L"managed", Json::JsonValue::CreateBooleanValue(r.managed));
  record.SetNamedValue(L"tenant", Text(r.tenant));
  record.SetNamedValue(L"consent_source", Text(r.consentSource));
  record.SetNamedValue(L"privacy_documents", Json::JsonValue(DocumentsObject(r.documents)));
  record.SetNamedValue(L"processing_permissions",
                       Json::JsonValue(PermissionsObject(r.permissions)));
  return record;
}

std::wstring ConsentRecordDocument(const ConsentRecordFields& record) {
  return ConsentRecordObject(record).Stringify();
}

ConsentRecordFields ReadConsentRecord(const Json::JsonObject& document) {
  ConsentRecordFields out;
  out.deviceSerialNumber = document.GetNamedString(L"device_serial_number");
  out.timestamp = document.GetNamedString(L"timestamp");
  out.countryCode = document.GetNamedString(L"country_code");
  out.processData = document.GetNamedBoolean(L"process_data");
  out.managed = document.GetNamedBoolean(L"managed");
  out.tenant = document.GetNamedString(L"tenant");
  out.consentSource = document.GetNamedString(L"consent_source");
  // Both nested objects are fetched before either is read, so a missing "processing_permissions"
  // is reported ahead of a bad member inside "privacy_documents".
  const Json::JsonObject& documents = document.GetNamedObject(L"privacy_documents");
  const Json::JsonObject& permissions = document.GetNamedObject(L"processing_permissions");
  out.permissions = ReadPermissions(permissions);
  out.documents = ReadDocuments(documents);
  return out;
}

}  // namespace Protocol
}  // namespace Analytics
}  // namespace Zelvo
