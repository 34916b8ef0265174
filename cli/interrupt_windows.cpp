#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

#include "cli/interrupt.h"

namespace Zelvo {
namespace Cli {
namespace {

std::atomic<bool> g_interrupted{false};

// Ctrl+C: the first one only raises the flag; a second one ends the tool, as usual (the
// handler then says it did not take the event).
BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  return g_interrupted.exchange(true) ? FALSE : TRUE;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  g_interrupted = false;
  ::SetConsoleCtrlHandler(OnControl, TRUE);
}

InterruptGuard::~InterruptGuard() { ::SetConsoleCtrlHandler(OnControl, FALSE); }

bool InterruptGuard::Interrupted() { return g_interrupted.load(); }

}  // namespace Cli
}  // namespace Zelvo
