// AnalyticsResultName: the spelling of each result, from the one table of names.
#include "service/result_names.h"

namespace Zelvo {
namespace Analytics {
namespace Emitters {

const char* AnalyticsResultName(AnalyticsResult result) noexcept {
  for (const Service::ResultNameEntry& entry : Service::kResultNames) {
    if (entry.result == result) return entry.name;
  }
  return nullptr;
}

}  // namespace Emitters
}  // namespace Analytics
}  // namespace Zelvo
