/*
 * Keeps the state of one spell of failed database writes, from the first Failed to the next
 * Succeeded. Failed sets the retry time that Waiting compares with the clock, and both publish the
 * state: a text when it begins or its reason changes, an empty string when it ends.
 */
#include "daemon/storage/write_state.h"

#include <algorithm>
#include <utility>

#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {

WriteState::WriteState(std::function<void(const std::string&)> publish,
                       std::function<Clock::time_point()> now)
    : publish_(std::move(publish)),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      warnings_(LogLevel::kWarning, std::chrono::seconds(1), nullptr, now_) {}

void WriteState::Failed(const std::wstring& reason, const std::wstring& wallNow) {
  // Worked out before failing_ and reason_ are overwritten; the same reason again is counted and
  // logged but not published.
  const bool changed = !failing_ || reason != reason_;
  if (!failing_) {
    since_ = wallNow;
    wait_ = kFirstWait;
    failures_ = 0;
    kept_ = 0;
  } else {
    // From 100 ms the waits run 200, 400, 800, 1600, 3200, then 5000, because 6400 is over the
    // cap.
    wait_ = std::min(wait_ * 2, kLongestWait);
  }
  failing_ = true;
  reason_ = reason;
  ++failures_;
  retryAt_ = now_() + wait_;
  warnings_.Write("database: cannot write (" + Zelvo::Text::EncodeUtf8Replacing(reason_) +
                  "); batches are answered NotStored and stay with the applications");
  if (changed && publish_) {
    publish_("cannot write (" + Zelvo::Text::EncodeUtf8Replacing(reason_) + ") since " +
             Zelvo::Text::EncodeUtf8Replacing(since_));
  }
}

void WriteState::Succeeded() {
  if (!failing_) return;
  failing_ = false;
  LogInfo("database: writing again; it could not write (" +
          Zelvo::Text::EncodeUtf8Replacing(reason_) + ") since " +
          Zelvo::Text::EncodeUtf8Replacing(since_) + ": " + std::to_string(failures_) +
          " write(s) failed, " + std::to_string(kept_) +
          " more batch(es) answered NotStored while waiting");
  if (publish_) publish_("");
}

}  // namespace Zelvo::Analytics::Daemon
