#include "zelvo/analytics/Version.h"

namespace Zelvo {
namespace Analytics {

const char* LibraryVersion() noexcept { return ZELVO_ANALYTICS_VERSION; }

}  // namespace Analytics
}  // namespace Zelvo
