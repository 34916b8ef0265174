// The user's consent record as the analytics service reports it.
#include <string>
#include <utility>

#include "consent/failure.h"
#include "json/json.h"
#include "util/take.h"
#include "zelvo/analytics/Consent.h"

namespace Json = Zelvo::Analytics::Json;

namespace {

using Zelvo::Analytics::Util::Take;

}  // namespace

ConsentObject::ConsentObject() : processData(false), managed(false) {}
ConsentObject::ConsentObject(const ConsentObject& other) = default;
ConsentObject::~ConsentObject() = default;

ConsentObject& ConsentObject::operator=(const ConsentObject& other) {
  if (this != &other) {
    // Copied whole first, then swapped in: a failed copy leaves this record as it was.
    ConsentObject copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ConsentObject::ConsentObject(ConsentObject&& other) noexcept
    : deviceSerialNumber(Take(other.deviceSerialNumber)),
      timestamp(Take(other.timestamp)),
      countryCode(Take(other.countryCode)),
      processData(other.processData),
      managed(other.managed),
      tenant(Take(other.tenant)),
      consentSource(Take(other.consentSource)),
      privacyDocuments(std::move(other.privacyDocuments)),
      processingPermissions(other.processingPermissions) {}

ConsentObject& ConsentObject::operator=(ConsentObject&& other) noexcept {
  if (this != &other) {
    deviceSerialNumber = Take(other.deviceSerialNumber);
    timestamp = Take(other.timestamp);
    countryCode = Take(other.countryCode);
    processData = other.processData;
    managed = other.managed;
    tenant = Take(other.tenant);
    consentSource = Take(other.consentSource);
    privacyDocuments = std::move(other.privacyDocuments);
    processingPermissions = other.processingPermissions;
  }
  return *this;
}

bool ConsentObject::TryFromJson(std::wstring json, std::string* error) noexcept {
  // The record is built apart and moved in only once it is complete.
  ConsentObject record;
  try {
    const Json::JsonObject document = Json::JsonObject::Parse(json);
    record.deviceSerialNumber = document.GetNamedString(L"device_serial_number");
    record.timestamp = document.GetNamedString(L"timestamp");
    record.countryCode = document.GetNamedString(L"country_code");
    record.processData = document.GetNamedBoolean(L"process_data");
    record.managed = document.GetNamedBoolean(L"managed");
    record.tenant = document.GetNamedString(L"tenant");
    record.consentSource = document.GetNamedString(L"consent_source");
    const Json::JsonObject& documents = document.GetNamedObject(L"privacy_documents");
    const Json::JsonObject& permissions = document.GetNamedObject(L"processing_permissions");
    if (!record.processingPermissions.TryFromJson(permissions.Stringify(), error)) return false;
    if (!record.privacyDocuments.TryFromJson(documents.Stringify(), error)) return false;
  } catch (...) {
    Zelvo::Analytics::Consent::ReportFailure(error, "consent record",
                                             Zelvo::Analytics::Consent::CurrentFailureDetail());
    return false;
  }
  *this = std::move(record);
  return true;
}
