// The sending step of AnalyticsSession::SendEvents, with the size of one batch as a
// parameter so that tests can split a queue without building tens of megabytes.
#ifndef ZELVO_SESSION_SESSION_EVENTS_H_
#define ZELVO_SESSION_SESSION_EVENTS_H_

#include <cstddef>
#include <list>
#include <string>

#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Analytics {
namespace Session {

// The largest command SendEvents sends, in UTF-8 bytes (application name, marker and batch
// document): well under the 64 MiB frame that the RPC client and the service accept, so that
// a large queue is sent as several batches rather than refused whole.
constexpr std::size_t kMaxBatchCommandBytes = 48u * 1024u * 1024u;

struct SendOutcome {
  Emitters::AnalyticsResult result = Emitters::Success;
  // Every batch was answered by the service: the queue is empty and the session may take a
  // new identity.
  bool allAnswered = false;
};

// Sends the queued records, oldest first, as one or more batch documents under the same
// session object, each command at most maxCommandBytes in UTF-8 (at least one batch, empty
// when the queue is). Each batch's records leave the queue once the service answered it,
// accepting or refusing. The first batch the service did not answer (unreachable, no reply)
// ends the sending: it and everything after it stay queued in order, and its result is
// returned. A record too large to fit any batch can never be sent: it is dropped.
// Result when every batch was answered: the first refusal's, else GenericError when a record
// was dropped, else Success. Never throws; out of memory while building a batch counts as
// not answered.
SendOutcome SendQueuedEvents(const AppSession& session, std::list<std::wstring>& events,
                             std::size_t maxCommandBytes);

}  // namespace Session
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_SESSION_SESSION_EVENTS_H_
