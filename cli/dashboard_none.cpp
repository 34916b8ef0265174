// "dashboard" where this build has no device view (Windows, or built without cpp-httplib or
// uPlot).
#include "cli/commands.h"

namespace Zelvo {
namespace Cli {

int RunDashboard(const Invocation&, std::ostream&, std::ostream& err) {
  err << "zelvo-analytics: dashboard: this build has no device view (it is built on Linux "
         "with libcpp-httplib-dev and uPlot from scripts/deps native)\n";
  return kExitFailure;
}

}  // namespace Cli
}  // namespace Zelvo
