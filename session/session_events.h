// What the event operations of AnalyticsSession share with the rest of the session: the
// bound of the queue, and the state of a moved-from session.
#ifndef ZELVO_SESSION_SESSION_EVENTS_H_
#define ZELVO_SESSION_SESSION_EVENTS_H_

#include <cstddef>
#include <string>

#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Analytics {
namespace Session {

// A session moved from has no application name (construction refuses an empty one): no
// service would take anything from it, so its operations refuse at once.
inline bool IsMovedFrom(const AppSession& session) noexcept { return session.appName.empty(); }

// The UTF-8 bytes a record adds to the batch command: its text and the comma before it (one
// counted for every record, to stay on the safe side).
std::size_t QueuedRecordBytes(const std::wstring& record) noexcept;
// The most that can be, without reading the text: every code unit at its longest.
std::size_t QueuedRecordBytesAtMost(const std::wstring& record) noexcept;

// An upper bound of the UTF-8 bytes of a batch command of the session beside its records: the
// application name, the marker, the document's own punctuation and the session object.
std::size_t BatchFrameBytes(const AppSession& session) noexcept;

// Whether a record of recordBytes (QueuedRecordBytes) fits beside queuedBytes of records
// already queued in a batch command of at most limit bytes, frameBytes of which are not
// records (BatchFrameBytes).
bool FitsInBatch(std::size_t queuedBytes, std::size_t recordBytes, std::size_t frameBytes,
                 std::size_t limit) noexcept;

}  // namespace Session
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_SESSION_SESSION_EVENTS_H_
