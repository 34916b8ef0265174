// A warning that can repeat many times a second (every batch refused while the disk is full,
// every try of the forwarded-up-to mark): written at most once an interval, and the line that
// ends a quiet spell says how many like it were held back.
#ifndef ZELVO_LOG_REPEAT_LIMIT_H_
#define ZELVO_LOG_REPEAT_LIMIT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace Zelvo::Analytics::Daemon {

class RepeatLimit {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(LogLevel, std::string_view)>;

  // Lines at level, at most one an interval, written through sink (the log by default); now
  // gives the time (tests set their own).
  explicit RepeatLimit(LogLevel level = LogLevel::kWarning,
                       std::chrono::milliseconds interval = std::chrono::seconds(1),
                       Sink sink = nullptr, std::function<Clock::time_point()> now = nullptr);

  // Writes line, followed by " (N more held back)" when lines were held back since the last
  // one written, unless a line was written less than an interval ago: then it is counted.
  // Any thread.
  void Write(std::string_view line);
  // Lines held back since the last one written.
  std::int64_t HeldBack() const;

 private:
  const LogLevel level_;
  const std::chrono::milliseconds interval_;
  Sink sink_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  bool wrote_ = false;
  Clock::time_point last_{};
  std::int64_t heldBack_ = 0;
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_LOG_REPEAT_LIMIT_H_
