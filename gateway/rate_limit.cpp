/*
 * Refills a machine's bucket for the time since its last request, then takes the records or says
 * how long to wait.
 */
#include "gateway/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace Zelvo::Analytics::Gateway {

bool RateLimiter::Take(const std::string& machine, double n, Clock::time_point now,
                       int* retryAfter) {
  if (perSecond_ <= 0) return true;
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(machine, Bucket{burst_, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double seconds = std::chrono::duration<double>(now - b.at).count();
    b.level = std::min(burst_, b.level + std::max(0.0, seconds) * perSecond_);
    b.at = now;
  }
  const double wanted = std::min(n, burst_);
  if (b.level >= wanted) {
    // With a burst of 100 and 50 per second, a request for 250 needs a full bucket and leaves
    // -150, which takes 5 s to refill.
    b.level -= n;  // may go below zero for a request larger than the burst
    return true;
  }
  *retryAfter = std::max(1, static_cast<int>(std::ceil((wanted - b.level) / perSecond_)));
  return false;
}

}  // namespace Zelvo::Analytics::Gateway
