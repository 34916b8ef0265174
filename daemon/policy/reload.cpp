#include "daemon/policy/reload.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "daemon/os/notify.h"
#include "log/log.h"

namespace Zelvo::Analytics::Daemon {
namespace {

sigset_t HangupSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

PolicyRead ReadPolicy(const PolicySource& source, Policy* policy, std::string* error) {
  struct stat info {};
  if (source.path.empty() ||
      (source.missingMeansDefaults && ::stat(source.path.c_str(), &info) != 0 && errno == ENOENT)) {
    *policy = Policy();
    return PolicyRead::kDefaults;
  }
  Policy read;
  if (!LoadPolicyFile(source.path, &read, error)) return PolicyRead::kRefused;
  *policy = std::move(read);
  return PolicyRead::kRead;
}

void HangupReloader::BlockHangup() {
  const sigset_t set = HangupSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

HangupReloader::HangupReloader(PolicySource source, std::function<void(Policy)> apply)
    : source_(std::move(source)), apply_(std::move(apply)) {
  // The thread starts with SIGHUP blocked, whatever the caller's mask, so that a SIGHUP is
  // never delivered to it (which would end the process) but always waited for; and with the
  // stop signals blocked, so that they go to a thread that runs their handler at once (this
  // one only waits for SIGHUP).
  sigset_t set = HangupSet();
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &set, &previous);
  thread_ = std::thread([this] { run(); });
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

HangupReloader::~HangupReloader() {
  stop_ = true;
  // A SIGHUP aimed at the thread ends its wait; it sees stop_ and returns.
  ::pthread_kill(thread_.native_handle(), SIGHUP);
  thread_.join();
}

void HangupReloader::run() {
  const sigset_t set = HangupSet();
  while (!stop_) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0 || stop_) continue;
    NotifyReloading();
    std::string status;
    Reload(&status);
    NotifyReady(status);
  }
}

bool HangupReloader::Reload(std::string* status) {
  std::string error, outcome;
  if (!ReopenLogFile(&error)) LogError("SIGHUP: " + error + "; logging on to the old file");
  bool replaced = false;
  Policy policy;
  if (source_.path.empty()) {
    outcome = "log reopened; no policy file to reload";
    LogInfo("SIGHUP: " + outcome);
  } else {
    switch (ReadPolicy(source_, &policy, &error)) {
      case PolicyRead::kRefused:
        outcome = "policy " + source_.path + " refused, the previous policy stays: " + error;
        LogError("SIGHUP: " + outcome);
        break;
      case PolicyRead::kDefaults:
        outcome = "no policy at " + source_.path + "; every application of this user admitted";
        replaced = true;
        break;
      case PolicyRead::kRead:
        outcome = "policy reloaded from " + source_.path;
        replaced = true;
        break;
    }
    if (replaced) {
      apply_(std::move(policy));
      LogInfo("SIGHUP: " + outcome);
    }
  }
  if (status != nullptr) *status = std::move(outcome);
  return replaced;
}

}  // namespace Zelvo::Analytics::Daemon
