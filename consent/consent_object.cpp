// The user's consent record as the analytics service reports it; its document is
// protocol/consent.h.
#include <string>
#include <utility>

#include "consent/failure.h"
#include "json/json.h"
#include "protocol/consent.h"
#include "util/take.h"
#include "zelvo/analytics/Consent.h"

namespace Json = Zelvo::Analytics::Json;

namespace {

using Zelvo::Analytics::Util::Take;

}  // namespace

// The two flags have no default value of their own, so they are set here; a record not yet filled
// says no to both.
ConsentObject::ConsentObject() : processData(false), managed(false) {}
ConsentObject::ConsentObject(const ConsentObject& other) = default;
ConsentObject::~ConsentObject() = default;

// Only the copy can throw, as the move assignment after it is noexcept.
ConsentObject& ConsentObject::operator=(const ConsentObject& other) {
  if (this != &other) {
    // Copied whole first, then swapped in: a failed copy leaves this record as it was.
    ConsentObject copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The flags and the permissions are copied, so the source keeps them. A new field must be added
// here and in the move assignment by hand, while the defaulted copy constructor picks it up by
// itself.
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

// Copy assignment and TryFromJson both end here, so a field left out would be lost from copies and
// parsed records as well.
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

// Returns true with the whole record replaced, or false with this record unchanged.
bool ConsentObject::TryFromJson(std::wstring json, std::string* error) noexcept {
  namespace Protocol = Zelvo::Analytics::Protocol;
  // The record is built apart and moved in only once it is complete.
  ConsentObject record;
  // The function is noexcept, so an exception from parsing, reading or Stringify that got past
  // this block would end the program.
  try {
    Protocol::ConsentRecordFields read = Protocol::ReadConsentRecord(Json::JsonObject::Parse(json));
    // The texts can be moved out because read is a local that is not asked for them again; its
    // permissions and documents are still needed below.
    record.deviceSerialNumber = std::move(read.deviceSerialNumber);
    record.timestamp = std::move(read.timestamp);
    record.countryCode = std::move(read.countryCode);
    record.processData = read.processData;
    record.managed = read.managed;
    record.tenant = std::move(read.tenant);
    record.consentSource = std::move(read.consentSource);
    // The permissions take their texts as their own reader reads them.
    if (!record.processingPermissions.TryFromJson(
            Protocol::PermissionsObject(read.permissions).Stringify(), error)) {
      // No ReportFailure here, as the permissions' reader was handed error itself. The half-filled
      // record is simply dropped.
      return false;
    }
    record.privacyDocuments.privacyUrl = std::move(read.documents.privacyUrl);
    record.privacyDocuments.warrantyUrl = std::move(read.documents.warrantyUrl);
    record.privacyDocuments.telemetryUrl = std::move(read.documents.telemetryUrl);
  } catch (...) {
    Zelvo::Analytics::Consent::ReportFailure(error, "consent record",
                                             Zelvo::Analytics::Consent::CurrentFailureDetail());
    return false;
  }
  *this = std::move(record);
  return true;
}
