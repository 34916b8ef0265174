// The wall clock and the local calendar, behind one seam so that tests can pin the time.
#ifndef ZELVO_PLATFORM_CLOCK_H_
#define ZELVO_PLATFORM_CLOCK_H_

#include <cstdint>
#include <ctime>

namespace Zelvo {
namespace Analytics {
namespace Platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970-01-01 00:00:00 UTC.
  virtual std::int64_t NowSeconds() const = 0;
  // Converts t to the local calendar time (the zone's daylight-saving rules included).
  // Returns false when t cannot be represented. Safe to call from several threads.
  virtual bool ToLocalTime(std::int64_t t, std::tm* out) const = 0;
};

// The system's clock (time() and localtime_r / localtime_s).
const Clock& SystemClock() noexcept;

// The clock the library reads: the system's, unless a test put another in place.
const Clock& CurrentClock() noexcept;
inline std::int64_t NowSeconds() { return CurrentClock().NowSeconds(); }
inline bool ToLocalTime(std::int64_t t, std::tm* out) { return CurrentClock().ToLocalTime(t, out); }

// For tests: puts clock in place for the lifetime of the object (not exported from the DLL).
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(const Clock* clock) noexcept;
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  const Clock* previous_;
};

// A clock for tests: a fixed time, and UTC as the local zone.
class FixedClock : public Clock {
 public:
  explicit FixedClock(std::int64_t now) noexcept : now_(now) {}
  void Set(std::int64_t now) noexcept { now_ = now; }
  std::int64_t NowSeconds() const override { return now_; }
  bool ToLocalTime(std::int64_t t, std::tm* out) const override;

 private:
  std::int64_t now_;
};

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_PLATFORM_CLOCK_H_
