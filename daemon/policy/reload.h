// SIGHUP, as daemons take it: the policy file is read again and, when it is a valid policy,
// put in place of the old one; a file that is not is refused and the old policy kept. The
// log file is opened again too (for log rotation). Each outcome is logged, and the service
// manager is told of the reload and of its outcome (READY=1 with STATUS=, daemon/os/notify.h).
#ifndef ZELVO_DAEMON_POLICY_RELOAD_H_
#define ZELVO_DAEMON_POLICY_RELOAD_H_

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "daemon/policy/policy.h"

namespace Zelvo::Analytics::Daemon {

// Where the policy comes from: a file named on the command line, or the default path, where a
// missing file means the default policy.
struct PolicySource {
  std::string path;  // empty: no policy file at all
  bool missingMeansDefaults = false;
};

enum class PolicyRead { kRead, kDefaults, kRefused };

// Reads the policy of source into *policy: kRead, kDefaults (no path, or the default path
// with no file: *policy is a default Policy) or kRefused (*error says why, *policy untouched).
PolicyRead ReadPolicy(const PolicySource& source, Policy* policy, std::string* error);

class HangupReloader {
 public:
  // Blocks SIGHUP in the calling thread and so in every thread it starts afterwards; call it
  // before the service's threads start. A SIGHUP is then held until the reloader takes it.
  static void BlockHangup();

  // Starts the thread that waits for SIGHUP. An empty path: there is no policy to reload (a
  // SIGHUP only reopens the log). apply puts a new policy in place; it runs on the reloader's
  // thread.
  HangupReloader(PolicySource source, std::function<void(Policy)> apply);
  // Ends the thread.
  ~HangupReloader();
  HangupReloader(const HangupReloader&) = delete;
  HangupReloader& operator=(const HangupReloader&) = delete;

  // One reload, as a SIGHUP gives it. True when a new policy was put in place; *status (when
  // given) is what the service manager is told ("policy reloaded from FILE", "policy reload
  // refused, the previous policy stays: WHY", ...).
  bool Reload(std::string* status = nullptr);

 private:
  void run();

  PolicySource source_;
  std::function<void(Policy)> apply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_POLICY_RELOAD_H_
