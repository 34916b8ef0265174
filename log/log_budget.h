// The log's budget shared by every client process: however many processes the lines are
// about, together they get a burst of kLogSharedBurst lines, then kLogSharedPerSecond a second
// (each process also has its own, smaller allowance: log/log.h). What the budget holds back
// is counted, so that the log can say how much is missing.
#ifndef ZELVO_LOG_LOG_BUDGET_H_
#define ZELVO_LOG_LOG_BUDGET_H_

#include <chrono>
#include <string>

namespace Zelvo::Analytics::Daemon {

constexpr int kLogSharedBurst = 200;
constexpr int kLogSharedPerSecond = 20;

// A token bucket of lines: burst lines at once, refilled at perSecond. Not thread-safe (the
// log calls it under its lock).
class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;
  LineBudget(double burst, double perSecond) noexcept
      : burst_(burst), perSecond_(perSecond), tokens_(burst) {}

  // Whether one more line may be written at now; a line refused is counted as held back.
  bool Take(Clock::time_point now) noexcept;
  // The line that tells how many lines were held back since the last one ("" when none),
  // and the count set to zero again. Written once the budget lets a line through again.
  std::string TakeHeldBackLine();

 private:
  double burst_;
  double perSecond_;
  double tokens_;
  Clock::time_point refilled_{};
  bool started_ = false;
  long long heldBack_ = 0;
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_LOG_LOG_BUDGET_H_
