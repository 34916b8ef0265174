/*
 * Decides under the mutex whether a line passes, then calls the sink with the mutex released, so a
 * slow sink does not keep other threads from being counted.
 */
#include "log/repeat_limit.h"

#include <utility>

namespace Zelvo::Analytics::Daemon {

RepeatLimit::RepeatLimit(LogLevel level, std::chrono::milliseconds interval, Sink sink,
                         std::function<Clock::time_point()> now)
    : level_(level), interval_(interval), sink_(std::move(sink)), now_(std::move(now)) {
  if (!sink_) sink_ = [](LogLevel l, std::string_view line) { Daemon::Write(l, line); };
  if (!now_) now_ = [] { return Clock::now(); };
}

void RepeatLimit::Write(std::string_view line) {
  std::int64_t held = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = now_();
    // wrote_ lets the first line through whatever last_ holds; with a 1 s interval, lines at 0,
    // 0.4 and 1.0 s are written, counted, and written with "1 more held back".
    if (wrote_ && now - last_ < interval_) {
      ++heldBack_;
      return;
    }
    wrote_ = true;
    last_ = now;
    held = heldBack_;
    heldBack_ = 0;
  }
  if (held == 0) {
    sink_(level_, line);
  } else {
    sink_(level_, std::string(line) + " (" + std::to_string(held) + " more held back)");
  }
}

std::int64_t RepeatLimit::HeldBack() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldBack_;
}

}  // namespace Zelvo::Analytics::Daemon
