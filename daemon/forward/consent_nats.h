// A machine's consent changes published to JetStream (daemon/forward/consent.h), each
// message awaiting its acknowledgement: what the NATS transport sends them with.
#ifndef ZELVO_DAEMON_FORWARD_CONSENT_NATS_H_
#define ZELVO_DAEMON_FORWARD_CONSENT_NATS_H_

#include <nats/nats.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/forward/transport.h"
#include "protocol/consent_changes.h"

namespace Zelvo::Analytics::Daemon {

// Publishes the changes' messages (GroupConsentMessages, at most maxBytes each) on subject, one
// after the other, each waiting up to waitMs for JetStream's acknowledgement (a duplicate
// counts: it is in the stream). kDelivered when every one was acknowledged, changes that no
// message can hold named in refused; kRetry with the failure otherwise.
SendOutcome PublishConsentChanges(jsCtx* js, const std::string& subject,
                                  const Protocol::ConsentChanges& changes, std::size_t maxBytes,
                                  std::int64_t waitMs);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_FORWARD_CONSENT_NATS_H_
