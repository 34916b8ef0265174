// Whether the service can write its database, and what it does while it cannot (a full disk,
// an I/O error, a database locked past its wait, the bound of --max-db-mb with nothing it may
// delete): each batch is answered NotStored, so that the application keeps its records; the
// log says so at most once a second, with a count of the lines held back; after a failure the
// database is not tried again for a while (from 100 ms, doubling up to 5 s), so that
// applications that send again at once cost no write each; the state is published (the lock
// file, for `zelvo-analytics status`) as "cannot write (REASON) since TIME". The first write
// that succeeds ends the state by itself. For the storage thread.
#ifndef ZELVO_DAEMON_STORAGE_WRITE_STATE_H_
#define ZELVO_DAEMON_STORAGE_WRITE_STATE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "log/repeat_limit.h"

namespace Zelvo::Analytics::Daemon {

class WriteState {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstWait{100};
  static constexpr std::chrono::milliseconds kLongestWait{5000};

  // publish gets the state's text ("cannot write (REASON) since TIME", or "" once it can
  // write again); now gives the time (tests set their own).
  explicit WriteState(std::function<void(const std::string&)> publish = nullptr,
                      std::function<Clock::time_point()> now = nullptr);

  // A write failed, for reason; wallNow is the UTC time text.
  void Failed(const std::wstring& reason, const std::wstring& wallNow);
  // Writes succeeded: the state ends (and the log says so) if it was on.
  void Succeeded();
  // A batch answered without trying, while the service waits to try again.
  void Kept() { ++kept_; }

  bool Failing() const { return failing_; }
  // While failing: whether the next write is to wait (answered at once, NotStored).
  bool Waiting() const { return failing_ && now_() < retryAt_; }
  const std::wstring& Reason() const { return reason_; }

 private:
  std::function<void(const std::string&)> publish_;
  std::function<Clock::time_point()> now_;
  RepeatLimit warnings_;
  bool failing_ = false;
  std::wstring reason_;
  std::wstring since_;
  Clock::time_point retryAt_{};
  std::chrono::milliseconds wait_ = kFirstWait;
  std::int64_t failures_ = 0;  // writes that failed, in this spell
  std::int64_t kept_ = 0;      // batches answered without trying, in this spell
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_STORAGE_WRITE_STATE_H_
