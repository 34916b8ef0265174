// Taking the service's lock past the readers of its lock file, the same on every platform
// (daemon/store/database_lock.h).
#include <chrono>
#include <string>
#include <thread>

#include "daemon/store/database_lock.h"

namespace Zelvo::Analytics::Daemon {

LockOutcome TakeServiceLock(std::intptr_t file, const LockCalls& calls, int* osError) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReaderWaitMs);
  for (;;) {
    const LockTry exclusive = calls.attempt(file, true, osError);
    if (exclusive == LockTry::kTaken) return LockOutcome::kTaken;
    if (exclusive == LockTry::kFailed) return LockOutcome::kFailed;
    // A service holds it exclusively; when it can be had shared, only readers hold it, and
    // they let go in a moment.
    const LockTry shared = calls.attempt(file, false, osError);
    if (shared == LockTry::kBusy) return LockOutcome::kHeldByService;
    if (shared == LockTry::kFailed) return LockOutcome::kFailed;
    calls.releaseShared(file);
    if (std::chrono::steady_clock::now() >= deadline) return LockOutcome::kHeldByReader;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string LockRefusalText(LockOutcome outcome, const std::string& database,
                            const std::string& path) {
  if (outcome == LockOutcome::kHeldByService) {
    return "another zelvo-analyticsd already uses the database " + database + " (" + path +
           " is locked)";
  }
  return "cannot lock " + path + ": another process has held it shared for " +
         std::to_string(kReaderWaitMs / 1000) + " s";
}

}  // namespace Zelvo::Analytics::Daemon
