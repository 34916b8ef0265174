#include "daemon/reload.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

#include "daemon/log.h"
#include "daemon/notify.h"

namespace Zelvo::Analytics::Daemon {
namespace {

sigset_t HangupSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void HangupReloader::BlockHangup() {
  const sigset_t set = HangupSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

HangupReloader::HangupReloader(std::string policyPath, std::function<void(Policy)> apply)
    : policyPath_(std::move(policyPath)), apply_(std::move(apply)) {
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
    Reload();
    NotifyReady("reloaded");
  }
}

bool HangupReloader::Reload() {
  std::string error;
  if (!ReopenLogFile(&error)) LogError("SIGHUP: " + error + "; logging on to the old file");
  if (policyPath_.empty()) {
    LogInfo("SIGHUP: log reopened; no policy file to reload");
    return false;
  }
  Policy policy;
  if (!LoadPolicyFile(policyPath_, &policy, &error)) {
    LogError("SIGHUP: policy " + policyPath_ + " refused, the previous policy stays: " + error);
    return false;
  }
  apply_(std::move(policy));
  LogInfo("SIGHUP: policy reloaded from " + policyPath_);
  return true;
}

}  // namespace Zelvo::Analytics::Daemon
