#include "cli/interrupt.h"

#include <signal.h>

namespace Zelvo {
namespace Cli {
namespace {

volatile sig_atomic_t g_interrupted = 0;
struct sigaction g_previous {};

void OnInterrupt(int) { g_interrupted = 1; }

}  // namespace

InterruptGuard::InterruptGuard() {
  g_interrupted = 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // Once only: a second Ctrl-C has the default effect. Without SA_RESTART, a read that waits
  // on a terminal returns, so the command sees the flag at once.
  action.sa_flags = SA_RESETHAND;
  ::sigaction(SIGINT, &action, &g_previous);
}

InterruptGuard::~InterruptGuard() { ::sigaction(SIGINT, &g_previous, nullptr); }

bool InterruptGuard::Interrupted() { return g_interrupted != 0; }

}  // namespace Cli
}  // namespace Zelvo
