// "consent set marketing=Accepted support=Rejected": the permission assignments of the command
// line.
#ifndef ZELVO_CLI_PERMISSIONS_H_
#define ZELVO_CLI_PERMISSIONS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/analytics/Consent.h"

namespace Zelvo {
namespace Cli {

using PermissionValue = ProcessingPermissions::ProcessingPermissionValue;

// The permissions that the command line names; the others stay as they are.
struct PermissionChanges {
  std::optional<PermissionValue> marketing;
  std::optional<PermissionValue> support;
  std::optional<PermissionValue> productEnhancement;

  bool NamesAll() const { return marketing && support && productEnhancement; }
  void ApplyTo(ProcessingPermissions* permissions) const;
};

// Reads NAME=VALUE words: NAME is marketing, support or product_enhancement, VALUE is
// Accepted, Rejected or Unknown in any letter case. A name given twice is an error.
bool ParsePermissionChanges(const std::vector<std::string>& words, PermissionChanges* out,
                            std::string* error);

// "Accepted", "Rejected" or "Unknown" (any other number reads as Unknown, as the library
// writes it).
std::string_view PermissionText(PermissionValue value);

// "marketing=Accepted support=Rejected product_enhancement=Unknown"
std::string DescribePermissions(const ProcessingPermissions& permissions);

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_PERMISSIONS_H_
