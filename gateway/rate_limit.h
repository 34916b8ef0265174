// Records per second per machine: a token bucket for each, refilled at a steady rate up to a
// burst, so that one device cannot take the gateway (or the stream) from the others.
#ifndef ZELVO_GATEWAY_RATE_LIMIT_H_
#define ZELVO_GATEWAY_RATE_LIMIT_H_

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Zelvo::Analytics::Gateway {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // perSecond 0: no limit. A request may take up to burst records at once.
  RateLimiter(double perSecond, double burst) : perSecond_(perSecond), burst_(burst) {}

  // Takes n records from the machine's bucket. False, and in *retryAfter the seconds until
  // they would fit (at least 1), when the bucket holds fewer; nothing is taken then. A request
  // of more than the burst is let through when the bucket is full, so that no size is refused
  // for ever. Safe from any thread.
  bool Take(const std::string& machine, double n, Clock::time_point now, int* retryAfter);

 private:
  struct Bucket {
    double level;
    Clock::time_point at;
  };
  const double perSecond_;
  const double burst_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;  // one per machine of the token file
};

}  // namespace Zelvo::Analytics::Gateway

#endif  // ZELVO_GATEWAY_RATE_LIMIT_H_
