#include <time.h>

#include "platform/clock.h"

namespace Zelvo {
namespace Analytics {
namespace Platform {
namespace {

class WindowsClock final : public Clock {
 public:
  std::int64_t NowSeconds() const override { return static_cast<std::int64_t>(::_time64(nullptr)); }

  bool ToLocalTime(std::int64_t t, std::tm* out) const override {
    const __time64_t tt = static_cast<__time64_t>(t);
    return ::_localtime64_s(out, &tt) == 0;  // reentrant form: no shared static buffer
  }
};

}  // namespace

const Clock& SystemClock() noexcept {
  static const WindowsClock clock;
  return clock;
}

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo
