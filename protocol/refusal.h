// Why a peer's document or command is refused: the result, and the message of the error
// reply (protocol/error_reply.h).
#ifndef ZELVO_PROTOCOL_REFUSAL_H_
#define ZELVO_PROTOCOL_REFUSAL_H_

#include <optional>
#include <string>

#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Analytics {
namespace Protocol {

struct Refusal {
  Emitters::AnalyticsResult result;
  std::wstring message;
};

// What a reader or a check gives: nothing when the document is good.
using Verdict = std::optional<Refusal>;

}  // namespace Protocol
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_PROTOCOL_REFUSAL_H_
