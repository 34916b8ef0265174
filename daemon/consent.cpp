// GET_CONSENT, SET_CONSENT and GET_PRIVACY_DOCUMENTS: the consent record that the service
// keeps for the device, its change by an application the policy allows, and the addresses of
// the privacy documents.
#include <mutex>

#include "daemon/analytics_service.h"
#include "daemon/document_members.h"
#include "daemon/log.h"
#include "service/markers.h"

namespace Zelvo::Analytics::Daemon {
namespace {

namespace Markers = Zelvo::Analytics::Service;

// Matched exactly, including case, so "accepted" is not a permission. The refusal text in
// setConsent lists these words and must change with them.
constexpr std::wstring_view kPermissionTexts[] = {L"Accepted", L"Rejected", L"Unknown"};

bool IsPermissionText(std::wstring_view text) {
  for (auto t : kPermissionTexts) {
    if (text == t) return true;
  }
  return false;
}

Json::JsonValue Text(const std::wstring& text) { return Json::JsonValue::CreateStringValue(text); }

// {"marketing":..,"support":..,"product_enhancement":..}, each a permission text.
bool ReadPermissions(std::wstring_view payload, ConsentRow* row) {
  // The checks run left to right and stop at the first failure, so the row may be partly filled
  // when this returns false, and the caller must drop it. All three permissions are required: a
  // document with only marketing and support is refused as a whole, not taken as a partial change.
  Json::JsonObject doc;
  return Json::JsonObject::TryParse(payload, &doc) &&
         StringMember(doc, L"marketing", &row->marketing) &&
         StringMember(doc, L"support", &row->support) &&
         StringMember(doc, L"product_enhancement", &row->productEnhancement) &&
         IsPermissionText(row->marketing) && IsPermissionText(row->support) &&
         IsPermissionText(row->productEnhancement);
}

}  // namespace

// The privacy documents object, as both the consent record and the documents reply carry it.
Json::JsonObject AnalyticsService::documentsObject() const {
  // Built anew from the current policy_ on each call, so the two replies that use it cannot differ
  // in their addresses.
  Json::JsonObject documents;
  documents.SetNamedValue(L"privacyurl", Text(policy_.documents.privacyUrl));
  documents.SetNamedValue(L"warrantyurl", Text(policy_.documents.warrantyUrl));
  documents.SetNamedValue(L"telemetryurl", Text(policy_.documents.telemetryUrl));
  return documents;
}

// Combines two sources: the permissions, their timestamp and their source come from the database,
// while the country, the tenant and the flags come from the policy's device section.
Reply AnalyticsService::getConsent(const ClientState& client) {
  ConsentRow consent;
  if (reader_ != nullptr) {
    // The mutex guards just the read through reader_; the row is copied out, and the JSON is built
    // after the lock is gone. Without a reader, storage_ is asked directly and this mutex is not
    // taken.
    std::lock_guard<std::mutex> lock(readerMutex_);
    consent = reader_->Consent();
  } else {
    consent = storage_->Consent();
  }
  const DevicePolicy& device = policy_.device;
  Json::JsonObject permissions;
  permissions.SetNamedValue(L"marketing", Text(consent.marketing));
  permissions.SetNamedValue(L"support", Text(consent.support));
  permissions.SetNamedValue(L"product_enhancement", Text(consent.productEnhancement));
  Json::JsonObject record;
  // A serial number set in the policy wins; otherwise the machine's id takes its place.
  record.SetNamedValue(L"device_serial_number", Text(device.serialNumber.value_or(env_.machineId)));
  record.SetNamedValue(L"timestamp", Text(consent.timestamp));
  record.SetNamedValue(L"country_code", Text(device.countryCode));
  record.SetNamedValue(L"process_data", Json::JsonValue::CreateBooleanValue(device.processData));
  record.SetNamedValue(L"managed", Json::JsonValue::CreateBooleanValue(device.managed));
  record.SetNamedValue(L"tenant", Text(device.tenant));
  record.SetNamedValue(L"consent_source", Text(consent.source));
  record.SetNamedValue(L"privacy_documents", Json::JsonValue(documentsObject()));
  record.SetNamedValue(L"processing_permissions", Json::JsonValue(std::move(permissions)));
  // The reply is the application's name, the marker and then the JSON, in one string, so the
  // prefix has to be in place before StringifyTo runs.
  std::wstring text = client.appName + std::wstring(Markers::kConsentRecordMarker);
  record.StringifyTo(text);
  return Reply{0, std::move(text)};
}

// A managed device is refused first, whatever rights the policy gives the application. The right
// to write comes next, and the payload is parsed last, so an application without that right gets
// the same refusal for a good or a bad document.
Reply AnalyticsService::setConsent(const ClientState& client, std::wstring_view payload) {
  if (policy_.device.managed) {
    return refuse(client, Emitters::UnableToSetConsentForManagedDevice,
                  L"the device is managed: its administrator sets the consent");
  }
  const ApplicationPolicy* app = policy_.Find(client.appName);
  if (app == nullptr || !policy_.ConsentWriteOf(*app)) {
    return refuse(client, Emitters::NotRightAccessToWrite,
                  L"the policy does not let this application change the consent");
  }
  ConsentRow row;
  if (!ReadPermissions(payload, &row)) {
    return refuse(client, Emitters::MalformedJson,
                  L"the permissions document needs marketing, support and product_enhancement, "
                  L"each Accepted, Rejected or Unknown");
  }
  // The time and the source are set by the service; ReadPermissions takes neither from the
  // payload.
  row.timestamp = now();
  row.source = client.appName;
  Storage::Savepoint unit(storage_);
  storage_->SetConsent(row);
  // Released before the log line and the acknowledgement, so neither reports a change whose
  // savepoint is still open.
  unit.Release();
  if (LogEnabled(LogLevel::kInfo)) {
    LogInfo("application " + Quoted(client.appName) + " set the consent: marketing " +
            Quoted(row.marketing) + ", support " + Quoted(row.support) + ", product_enhancement " +
            Quoted(row.productEnhancement));
  }
  return acknowledge(client);
}

// Framed like the consent reply but with its own marker. It reads only the policy, so it needs
// neither the storage nor the reader's mutex.
Reply AnalyticsService::privacyDocuments(const ClientState& client) const {
  Json::JsonObject documents = documentsObject();
  std::wstring text = client.appName + std::wstring(Markers::kPrivacyDocumentsMarker);
  documents.StringifyTo(text);
  return Reply{0, std::move(text)};
}

}  // namespace Zelvo::Analytics::Daemon
