// The consent documents, written and read on both sides of the conversation:
//
//   permissions (SET_CONSENT, and inside the consent record)
//     {"marketing":"Accepted","support":"Rejected","product_enhancement":"Unknown"}
//   privacy documents (the PRIVACY_DOCUMENTS reply, and inside the consent record)
//     {"privacyurl":..,"warrantyurl":..,"telemetryurl":..}
//   consent record (the CONSENT_RECORD reply)
//     {"device_serial_number":..,"timestamp":..,"country_code":..,"process_data":true,
//      "managed":false,"tenant":..,"consent_source":..,"privacy_documents":{..},
//      "processing_permissions":{..}}
//
// The readers take a parsed object and throw the JSON layer's exception (which names what is
// missing) when a member is absent or of another kind.
#ifndef ZELVO_PROTOCOL_CONSENT_H_
#define ZELVO_PROTOCOL_CONSENT_H_

#include <string>
#include <string_view>

#include "json/json.h"

namespace Zelvo {
namespace Analytics {
namespace Protocol {

// The texts of a permission. The library reads any other text as Unknown; the service
// accepts no other.
inline constexpr std::wstring_view kPermissionTexts[] = {L"Accepted", L"Rejected", L"Unknown"};
bool IsPermissionText(std::wstring_view text) noexcept;

struct PermissionTexts {
  std::wstring marketing;
  std::wstring support;
  std::wstring productEnhancement;
};

struct DocumentUrls {
  std::wstring privacyUrl;
  std::wstring warrantyUrl;
  std::wstring telemetryUrl;
};

struct ConsentRecordFields {
  std::wstring deviceSerialNumber;
  std::wstring timestamp;
  std::wstring countryCode;
  bool processData = false;
  bool managed = false;
  std::wstring tenant;
  std::wstring consentSource;
  DocumentUrls documents;
  PermissionTexts permissions;
};

Json::JsonObject PermissionsObject(const PermissionTexts& permissions);
PermissionTexts ReadPermissions(const Json::JsonObject& document);

Json::JsonObject DocumentsObject(const DocumentUrls& documents);
DocumentUrls ReadDocuments(const Json::JsonObject& document);

// The consent record as an object (the command-line tool prints it so), and as its text.
Json::JsonObject ConsentRecordObject(const ConsentRecordFields& record);
std::wstring ConsentRecordDocument(const ConsentRecordFields& record);
ConsentRecordFields ReadConsentRecord(const Json::JsonObject& document);

}  // namespace Protocol
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_PROTOCOL_CONSENT_H_
