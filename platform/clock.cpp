/*
 * Keeps one process-wide override pointer, which CurrentClock reads on each call. The pointer is
 * not owned, so a clock must outlive its override, and nested overrides must end in reverse order,
 * as each puts back the one it replaced.
 */
#include "platform/clock.h"

#include <atomic>

#include "platform/calendar.h"

namespace Zelvo {
namespace Analytics {
namespace Platform {
namespace {

std::atomic<const Clock*> g_override{nullptr};

}  // namespace

const Clock& CurrentClock() noexcept {
  const Clock* clock = g_override.load(std::memory_order_acquire);
  return clock ? *clock : SystemClock();
}

ScopedClockOverride::ScopedClockOverride(const Clock* clock) noexcept
    : previous_(g_override.exchange(clock, std::memory_order_acq_rel)) {}

ScopedClockOverride::~ScopedClockOverride() {
  g_override.store(previous_, std::memory_order_release);
}

bool FixedClock::ToLocalTime(std::int64_t t, std::tm* out) const {
  *out = UtcCalendar(t);
  return true;
}

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo
