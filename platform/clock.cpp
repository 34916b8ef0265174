#include "platform/clock.h"

#include <atomic>

namespace Zelvo {
namespace Analytics {
namespace Platform {
namespace {

std::atomic<const Clock*> g_override{nullptr};

// Days since 1970-01-01 to a civil date (proleptic Gregorian), for the UTC test clock.
void CivilFromDays(std::int64_t z, int* year, unsigned* month, unsigned* day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(y + (*month <= 2));
}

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
  std::int64_t days = t / 86400;
  std::int64_t rest = t % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  *out = std::tm{};
  out->tm_year = year - 1900;
  out->tm_mon = static_cast<int>(month) - 1;
  out->tm_mday = static_cast<int>(day);
  out->tm_hour = static_cast<int>(rest / 3600);
  out->tm_min = static_cast<int>(rest / 60 % 60);
  out->tm_sec = static_cast<int>(rest % 60);
  out->tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return true;
}

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo
