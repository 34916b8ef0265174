#include <time.h>

#include "platform/clock.h"

namespace Zelvo {
namespace Analytics {
namespace Platform {
namespace {

class PosixClock final : public Clock {
 public:
  std::int64_t NowSeconds() const override { return static_cast<std::int64_t>(::time(nullptr)); }

  bool ToLocalTime(std::int64_t t, std::tm* out) const override {
    const time_t tt = static_cast<time_t>(t);
    if (static_cast<std::int64_t>(tt) != t) return false;
    return ::localtime_r(&tt, out) !=
           nullptr;  // reentrant: sessions on other threads share nothing
  }
};

}  // namespace

const Clock& SystemClock() noexcept {
  static const PosixClock clock;
  return clock;
}

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo
