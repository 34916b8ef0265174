// The user's three processing permissions; their document is protocol/consent.h.
#include <string>
#include <utility>

#include "consent/failure.h"
#include "json/json.h"
#include "protocol/consent.h"
#include "zelvo/analytics/Consent.h"

namespace Json = Zelvo::Analytics::Json;

namespace Protocol = Zelvo::Analytics::Protocol;

ProcessingPermissions::ProcessingPermissions()
    : marketing(Unknown), support(Unknown), productEnhancement(Unknown) {}

ProcessingPermissions& ProcessingPermissions::operator=(const ProcessingPermissions& other) {
  marketing = other.marketing;
  support = other.support;
  productEnhancement = other.productEnhancement;
  return *this;
}

ProcessingPermissions& ProcessingPermissions::operator=(ProcessingPermissions&& other) noexcept {
  // Nothing to take over: a move is a copy and the source keeps its values.
  marketing = other.marketing;
  support = other.support;
  productEnhancement = other.productEnhancement;
  return *this;
}

std::wstring ProcessingPermissions::getPermissionValueStr(ProcessingPermissionValue value) {
  // Compared as numbers: a field that holds a value outside the enumeration is "Unknown".
  switch (static_cast<std::int32_t>(value)) {
    case Accepted:
      return L"Accepted";
    case Rejected:
      return L"Rejected";
    default:
      return L"Unknown";
  }
}

ProcessingPermissions::ProcessingPermissionValue ProcessingPermissions::getPermissionValueType(
    std::wstring text) {
  // Whole, exact comparison: other letter case or surrounding blanks give Unknown.
  if (text == L"Accepted") return Accepted;
  if (text == L"Rejected") return Rejected;
  return Unknown;
}

std::wstring ProcessingPermissions::ToJson() {
  return Protocol::PermissionsObject({getPermissionValueStr(marketing),
                                      getPermissionValueStr(support),
                                      getPermissionValueStr(productEnhancement)})
      .Stringify();
}

bool ProcessingPermissions::TryFromJson(std::wstring json, std::string* error) noexcept {
  try {
    // Everything is read before anything is stored, so a failure changes no field.
    const Protocol::PermissionTexts texts =
        Protocol::ReadPermissions(Json::JsonObject::Parse(json));
    const ProcessingPermissionValue newMarketing = getPermissionValueType(texts.marketing);
    const ProcessingPermissionValue newProductEnhancement =
        getPermissionValueType(texts.productEnhancement);
    const ProcessingPermissionValue newSupport = getPermissionValueType(texts.support);
    marketing = newMarketing;
    productEnhancement = newProductEnhancement;
    support = newSupport;
    return true;
  } catch (...) {
    Zelvo::Analytics::Consent::ReportFailure(error, "permissions document",
                                             Zelvo::Analytics::Consent::CurrentFailureDetail());
    return false;
  }
}
