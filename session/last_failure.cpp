#include "session/last_failure.h"

namespace Zelvo {
namespace Analytics {
namespace Session {

Emitters::AnalyticsResult NoteOutcome(FailureReason* reason, const wchar_t* operation,
                                      Emitters::AnalyticsResult result,
                                      const FailureReason* exchange) noexcept {
  *reason = FailureReason();
  if (result == Emitters::Success) return result;
  reason->result = result;
  try {
    reason->operation = operation;
    if (exchange != nullptr) {
      reason->transportCode = exchange->transportCode;
      reason->serviceError = exchange->serviceError;
      reason->message = exchange->message;
    }
  } catch (...) {
    // Out of memory: the result alone tells what failed.
  }
  return result;
}

}  // namespace Session
}  // namespace Analytics
}  // namespace Zelvo
