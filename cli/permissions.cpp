#include "cli/permissions.h"

#include <cctype>

namespace Zelvo {
namespace Cli {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

constexpr PermissionValue kValues[] = {ProcessingPermissions::Accepted,
                                       ProcessingPermissions::Rejected,
                                       ProcessingPermissions::Unknown};

}  // namespace

void PermissionChanges::ApplyTo(ProcessingPermissions* permissions) const {
  if (marketing) permissions->marketing = *marketing;
  if (support) permissions->support = *support;
  if (productEnhancement) permissions->productEnhancement = *productEnhancement;
}

bool ParsePermissionChanges(const std::vector<std::string>& words, PermissionChanges* out,
                            std::string* error) {
  PermissionChanges changes;
  for (const std::string& word : words) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) {
      *error = "'" + word + "' is not PERMISSION=VALUE";
      return false;
    }
    const std::string_view name = std::string_view(word).substr(0, eq);
    const std::string_view valueText = std::string_view(word).substr(eq + 1);
    std::optional<PermissionValue>* slot = nullptr;
    if (name == "marketing") {
      slot = &changes.marketing;
    } else if (name == "support") {
      slot = &changes.support;
    } else if (name == "product_enhancement") {
      slot = &changes.productEnhancement;
    } else {
      *error = "unknown permission '" + std::string(name) +
               "' (marketing, support, product_enhancement)";
      return false;
    }
    if (slot->has_value()) {
      *error = "'" + std::string(name) + "' is given twice";
      return false;
    }
    for (PermissionValue value : kValues) {
      if (EqualsIgnoringCase(valueText, PermissionText(value))) *slot = value;
    }
    if (!slot->has_value()) {
      *error = "'" + std::string(valueText) + "' is not Accepted, Rejected or Unknown";
      return false;
    }
  }
  *out = changes;
  return true;
}

std::string_view PermissionText(PermissionValue value) {
  switch (value) {
    case ProcessingPermissions::Accepted:
      return "Accepted";
    case ProcessingPermissions::Rejected:
      return "Rejected";
    default:
      return "Unknown";
  }
}

std::string DescribePermissions(const ProcessingPermissions& permissions) {
  return "marketing=" + std::string(PermissionText(permissions.marketing)) +
         " support=" + std::string(PermissionText(permissions.support)) +
         " product_enhancement=" + std::string(PermissionText(permissions.productEnhancement));
}

}  // namespace Cli
}  // namespace Zelvo
