// AnalyticsResultName: the spelling of each result, from the one table of results
// (protocol/results.h).
#include "protocol/results.h"

namespace Zelvo {
namespace Analytics {
namespace Emitters {

const char* AnalyticsResultName(AnalyticsResult result) noexcept {
  return Protocol::ResultName(result);
}

}  // namespace Emitters
}  // namespace Analytics
}  // namespace Zelvo
