// The user's consent: processing permissions, the privacy documents' addresses and the
// consent record as the analytics service reports it.
//
// FromJson reads a document all or nothing: on failure it throws std::invalid_argument and
// the object keeps every field it had. TryFromJson does the same without throwing. The
// throwing forms are inline so that the exception is raised in the caller's own module.
#ifndef ZELVO_ANALYTICS_CONSENT_H_
#define ZELVO_ANALYTICS_CONSENT_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "zelvo/analytics/export.h"

// The user's three processing permissions. The permissions document is a JSON object with
// the string members "marketing", "support" and "product_enhancement", each "Accepted",
// "Rejected" or "Unknown".
class ZELVO_ANALYTICS_API ProcessingPermissions {
 public:
  enum ProcessingPermissionValue : std::int32_t { Accepted = 0, Rejected = 1, Unknown = 2 };

  // All three permissions Unknown.
  ProcessingPermissions();
  ProcessingPermissions(const ProcessingPermissions& other) = default;
  ProcessingPermissions& operator=(const ProcessingPermissions& other);
  // A move copies the three fields and leaves the source unchanged.
  ProcessingPermissions& operator=(ProcessingPermissions&& other) noexcept;

  // The permissions document. A field outside 0..2 is written as "Unknown".
  std::wstring ToJson();

  // Reads the three members of a permissions document (other members are ignored). A text
  // other than exactly "Accepted" or "Rejected" reads as Unknown. Throws std::invalid_argument
  // when the text is not a JSON object or a member is missing or not a string; the fields are
  // then left as they were.
  ProcessingPermissions* FromJson(std::wstring json) {
    std::string error;
    if (!TryFromJson(std::move(json), &error)) throw std::invalid_argument(error);
    return this;
  }
  // As FromJson, reporting failure by its result (and the reason in *error when given).
  bool TryFromJson(std::wstring json, std::string* error = nullptr) noexcept;

  ProcessingPermissionValue marketing;
  ProcessingPermissionValue support;
  ProcessingPermissionValue productEnhancement;

 private:
  std::wstring getPermissionValueStr(ProcessingPermissionValue value);
  ProcessingPermissionValue getPermissionValueType(std::wstring text);
};

// The addresses of the privacy, warranty and telemetry documents, as the service names them
// under "privacyurl", "warrantyurl" and "telemetryurl".
class ZELVO_ANALYTICS_API PrivacyDocuments {
 public:
  PrivacyDocuments();
  PrivacyDocuments(const PrivacyDocuments& other);
  PrivacyDocuments(PrivacyDocuments&& other) noexcept;
  PrivacyDocuments& operator=(const PrivacyDocuments& other);
  PrivacyDocuments& operator=(PrivacyDocuments&& other) noexcept;
  ~PrivacyDocuments();

  // Reads the three string members of a documents object (other members are ignored).
  // Throws std::invalid_argument when the text is not a JSON object or a member is missing or
  // not a string; the fields are then left as they were.
  PrivacyDocuments* FromJson(std::wstring json) {
    std::string error;
    if (!TryFromJson(std::move(json), &error)) throw std::invalid_argument(error);
    return this;
  }
  bool TryFromJson(std::wstring json, std::string* error = nullptr) noexcept;

  std::wstring privacyUrl;
  std::wstring warrantyUrl;
  std::wstring telemetryUrl;
};

// The user's consent record as the service reports it. A default record has empty texts,
// empty URLs, all permissions Unknown, and processData and managed false.
class ZELVO_ANALYTICS_API ConsentObject {
 public:
  ConsentObject();
  ConsentObject(const ConsentObject& other);
  // A move empties the source's texts and URLs and keeps its flags and permissions.
  ConsentObject(ConsentObject&& other) noexcept;
  ConsentObject& operator=(const ConsentObject& other);
  ConsentObject& operator=(ConsentObject&& other) noexcept;
  ~ConsentObject();

  // Reads a consent record: a JSON object with all nine members "device_serial_number",
  // "timestamp", "country_code", "tenant", "consent_source" (strings), "process_data",
  // "managed" (booleans), "privacy_documents" (a documents object) and
  // "processing_permissions" (a permissions document). Throws std::invalid_argument when a
  // member is missing or of another kind.
  static ConsentObject FromJson(std::wstring json) {
    ConsentObject record;
    std::string error;
    if (!record.TryFromJson(std::move(json), &error)) throw std::invalid_argument(error);
    return record;
  }
  // Replaces this whole record with the one read from json, or leaves it untouched and
  // returns false.
  bool TryFromJson(std::wstring json, std::string* error = nullptr) noexcept;

  std::wstring deviceSerialNumber;
  std::wstring timestamp;
  std::wstring countryCode;
  bool processData;
  bool managed;
  std::wstring tenant;
  std::wstring consentSource;
  PrivacyDocuments privacyDocuments;
  ProcessingPermissions processingPermissions;
};

#endif  // ZELVO_ANALYTICS_CONSENT_H_
