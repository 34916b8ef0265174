// The session's record of why its last operation failed (AnalyticsSession::LastFailure).
#ifndef ZELVO_SESSION_LAST_FAILURE_H_
#define ZELVO_SESSION_LAST_FAILURE_H_

#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Analytics {
namespace Session {

// Records an operation's outcome in *reason and returns result. Success clears the record; a
// failure records the operation's name and result, and the exchange's detail (the RPC code,
// the service's error name and message) when the operation talked to the service. Never
// throws: out of memory, the record keeps the result and what could be copied.
Emitters::AnalyticsResult NoteOutcome(FailureReason* reason, const wchar_t* operation,
                                      Emitters::AnalyticsResult result,
                                      const FailureReason* exchange = nullptr) noexcept;

}  // namespace Session
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_SESSION_LAST_FAILURE_H_
