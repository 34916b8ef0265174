// GET_CONSENT, SET_CONSENT and GET_PRIVACY_DOCUMENTS: the consent record that the service
// keeps for the device, its change by an application the policy allows, and the addresses of
// the privacy documents.
#include "protocol/consent.h"

#include <mutex>

#include "daemon/commands/analytics_service.h"
#include "log/log.h"
#include "protocol/markers.h"

namespace Zelvo::Analytics::Daemon {
namespace {

namespace Markers = Zelvo::Analytics::Protocol;

// {"marketing":..,"support":..,"product_enhancement":..}, each a permission text.
bool ReadPermissionTexts(std::wstring_view payload, ConsentRow* row) {
  Json::JsonObject doc;
  if (!Json::JsonObject::TryParse(payload, &doc)) return false;
  try {
    const Protocol::PermissionTexts texts = Protocol::ReadPermissions(doc);
    row->marketing = texts.marketing;
    row->support = texts.support;
    row->productEnhancement = texts.productEnhancement;
  } catch (const Json::JsonException&) {
    return false;  // a member is missing or no string
  }
  return Protocol::IsPermissionText(row->marketing) && Protocol::IsPermissionText(row->support) &&
         Protocol::IsPermissionText(row->productEnhancement);
}

}  // namespace

Protocol::DocumentUrls AnalyticsService::documentUrls() const {
  return Protocol::DocumentUrls{policy_.documents.privacyUrl, policy_.documents.warrantyUrl,
                                policy_.documents.telemetryUrl};
}

Reply AnalyticsService::getConsent(const ClientState& client) {
  ConsentRow consent;
  if (reader_ != nullptr) {
    std::lock_guard<std::mutex> lock(readerMutex_);
    consent = reader_->Consent();
  } else {
    consent = storage_->Consent();
  }
  const DevicePolicy& device = policy_.device;
  Protocol::ConsentRecordFields record;
  record.deviceSerialNumber = device.serialNumber.value_or(env_.machineId);
  record.timestamp = consent.timestamp;
  record.countryCode = device.countryCode;
  record.processData = device.processData;
  record.managed = device.managed;
  record.tenant = device.tenant;
  record.consentSource = consent.source;
  record.documents = documentUrls();
  record.permissions = {consent.marketing, consent.support, consent.productEnhancement};
  return Reply{0, Protocol::CommandText(client.appName, Markers::kConsentRecordMarker,
                                        Protocol::ConsentRecordDocument(record))};
}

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
  if (!ReadPermissionTexts(payload, &row)) {
    return refuse(client, Emitters::MalformedJson,
                  L"the permissions document needs marketing, support and product_enhancement, "
                  L"each Accepted, Rejected or Unknown");
  }
  row.timestamp = now();
  row.source = client.appName;
  Storage::Savepoint unit(storage_);
  storage_->SetConsent(row, row.timestamp);
  unit.Release();
  if (LogEnabled(LogLevel::kInfo)) {
    LogInfo("application " + Quoted(client.appName) + " set the consent: marketing " +
            Quoted(row.marketing) + ", support " + Quoted(row.support) + ", product_enhancement " +
            Quoted(row.productEnhancement));
  }
  return acknowledge(client);
}

Reply AnalyticsService::privacyDocuments(const ClientState& client) const {
  std::wstring text = Protocol::CommandText(client.appName, Markers::kPrivacyDocumentsMarker);
  Protocol::DocumentsObject(documentUrls()).StringifyTo(text);
  return Reply{0, std::move(text)};
}

}  // namespace Zelvo::Analytics::Daemon
