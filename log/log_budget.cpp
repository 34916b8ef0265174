/*
 * Refills a token bucket by elapsed time at each Take() and spends one token per granted line;
 * refusals are counted until TakeHeldBackLine() reports and clears them.
 */
#include "log/log_budget.h"

#include <algorithm>

namespace Zelvo::Analytics::Daemon {

bool LineBudget::Take(Clock::time_point now) noexcept {
  if (!started_) {
    started_ = true;
    refilled_ = now;
  }
  const double elapsed = std::chrono::duration<double>(now - refilled_).count();
  // At 20 a second, 0.25 s adds 5 tokens; time running backwards adds none.
  tokens_ = std::min(burst_, tokens_ + std::max(0.0, elapsed) * perSecond_);
  refilled_ = now;
  if (tokens_ < 1) {
    ++heldBack_;
    return false;
  }
  tokens_ -= 1;
  return true;
}

std::string LineBudget::TakeHeldBackLine() {
  if (heldBack_ == 0) return std::string();
  const std::string line =
      std::to_string(heldBack_) + " log line(s) about client processes held back (more than " +
      std::to_string(static_cast<long long>(perSecond_)) + " a second from all processes together)";
  heldBack_ = 0;
  return line;
}

}  // namespace Zelvo::Analytics::Daemon
