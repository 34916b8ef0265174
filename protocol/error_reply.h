// The service's error replies, written by the service and read by the library:
//
//   ZelvoAnalytics::ERROR::{"Results":["ErrorCode:Name"],"Message":"..."}
//
// The reader accepts what the service has ever sent: an optional framing header (everything
// up to and including the fourth ':'), then a JSON object whose "Results" array ends with the
// string "ErrorCode:" + error name.
#ifndef ZELVO_PROTOCOL_ERROR_REPLY_H_
#define ZELVO_PROTOCOL_ERROR_REPLY_H_

#include <string>
#include <string_view>

#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Analytics {
namespace Protocol {

// The error reply for result; message (the service's explanation) may be empty, and is then
// left out.
std::wstring ErrorReplyText(Emitters::AnalyticsResult result, std::wstring_view message = {});

// The error reply of a command the service could not store (kNotStoredError): status
// GenericError, the name NotStored and the reason as its message.
std::wstring NotStoredReplyText(std::wstring_view reason);

// The result that an error reply names. A reply that cannot be read (empty, not a JSON
// object once the header is removed, no "Results" array) gives GenericError. Never throws.
Emitters::AnalyticsResult ResultFromReply(std::wstring_view reply) noexcept;

// ResultFromReply, and what the reply says beyond its result (for AnalyticsSession's
// LastFailure and the command-line tool): *errorName is the error name after "ErrorCode:" in
// the last "Results" element, as sent, and *message its "Message" string; each is left empty
// when the reply does not carry it readably. Never throws.
Emitters::AnalyticsResult ReadErrorReply(std::wstring_view reply, std::wstring* errorName,
                                         std::wstring* message) noexcept;

}  // namespace Protocol
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_PROTOCOL_ERROR_REPLY_H_
