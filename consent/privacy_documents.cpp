// The addresses of the privacy, warranty and telemetry documents; their document is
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

// The copy operations have to be spelled out: a class that declares its own move operations
// otherwise has its implicit copy operations deleted.
PrivacyDocuments::PrivacyDocuments() = default;
PrivacyDocuments::PrivacyDocuments(const PrivacyDocuments& other) = default;
PrivacyDocuments& PrivacyDocuments::operator=(const PrivacyDocuments& other) = default;
PrivacyDocuments::~PrivacyDocuments() = default;

// The source's texts have to be empty afterwards, as consent_test.cpp checks. A plain move of a
// std::wstring leaves the source valid but with unspecified contents, hence Take for each field.
PrivacyDocuments::PrivacyDocuments(PrivacyDocuments&& other) noexcept
    : privacyUrl(Take(other.privacyUrl)),
      warrantyUrl(Take(other.warrantyUrl)),
      telemetryUrl(Take(other.telemetryUrl)) {}

PrivacyDocuments& PrivacyDocuments::operator=(PrivacyDocuments&& other) noexcept {
  // A move onto itself changes nothing.
  if (this != &other) {
    privacyUrl = Take(other.privacyUrl);
    warrantyUrl = Take(other.warrantyUrl);
    telemetryUrl = Take(other.telemetryUrl);
  }
  return *this;
}

bool PrivacyDocuments::TryFromJson(std::wstring json, std::string* error) noexcept {
  try {
    // Everything is read before anything is stored, so a failure changes no field.
    Zelvo::Analytics::Protocol::DocumentUrls urls =
        Zelvo::Analytics::Protocol::ReadDocuments(Json::JsonObject::Parse(json));
    // Swapping std::wstring objects does not throw, so once reading has succeeded all three fields
    // change together. The old texts end up in urls and are freed with it.
    privacyUrl.swap(urls.privacyUrl);
    warrantyUrl.swap(urls.warrantyUrl);
    telemetryUrl.swap(urls.telemetryUrl);
    return true;
  } catch (...) {
    Zelvo::Analytics::Consent::ReportFailure(error, "privacy documents",
                                             Zelvo::Analytics::Consent::CurrentFailureDetail());
    return false;
  }
}
