// What a forwarding transport does for the outbox loop (daemon/forward/loop.h): send a run of
// stored records, in order, and say what became of them. The loop owns the outbox, the
// forwarded-up-to mark, the set-aside records, the backoff and the thread; a transport only
// talks to its receiver. NATS JetStream (daemon/forward/nats.cpp) and OTLP/HTTP
// (daemon/forward/otlp.cpp) are the two.
#ifndef ZELVO_DAEMON_FORWARD_TRANSPORT_H_
#define ZELVO_DAEMON_FORWARD_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "daemon/forward/outbox.h"
#include "protocol/consent_changes.h"

namespace Zelvo::Analytics::Daemon {

struct SendOutcome {
  enum class Kind {
    // The receiver has every record (or the first `delivered`) but those in refused: the
    // mark moves past them all.
    kDelivered,
    // Nothing (beyond the first `delivered`) is known to be delivered; send the same records
    // again after a pause.
    kRetry,
    // The receiver refuses the request as a whole (too large, unreadable): send fewer
    // records; a single record refused so is set aside.
    kTooMany,
  };
  Kind kind = Kind::kRetry;
  // kDelivered: positions in the run that the receiver refused for good, with the reason.
  std::vector<std::pair<std::size_t, std::string>> refused;
  // kDelivered: records the receiver says it refused without naming them.
  std::size_t refusedUnnamed = 0;
  // How many records of the run, from the first, the receiver has: kDelivered, 0 for all of
  // them, or fewer when the transport sent only so many (NATS sends for at most 200 ms, so that
  // the mark follows) and the rest go again at once; kRetry, those it has all the same, the
  // mark moving over them before the pause. Positions in refused beyond it are not taken.
  std::size_t delivered = 0;
  // What the counters count as published for what was delivered, in the transport's own
  // unit (NATS: messages); 0 counts the records delivered.
  std::size_t acknowledged = 0;
  // kRetry, kTooMany: why, for the log and `forward status` (never a secret); empty when
  // nothing went out (not connected: the transport's ConnectionState says it; stopping), which
  // the counters do not count as a failed publish.
  std::string detail;
  // kRetry: the receiver's own wait (Retry-After), or zero for the loop's backoff.
  std::chrono::milliseconds retryAfter{0};
};

class ForwardTransport {
 public:
  virtual ~ForwardTransport() = default;
  // How many of records, from the first, fit into one send (at least 1). Records are read up
  // to a limit, so the last of them may be followed by more: NATS leaves out a last message
  // that could take more, so that a message is the same whenever it is made.
  virtual std::size_t Fit(const std::vector<OutboxRecord>& records) = 0;
  // Sends records, blocking until the receiver answers or Cancel() is called. With none, a
  // probe of the receiver (kDelivered when it answers as it would to records).
  virtual SendOutcome Send(const std::vector<OutboxRecord>& records) = 0;
  // From another thread: the Send in progress and every later one return kRetry at once (a
  // transport may first give what is on its way a short grace: NATS waits up to a second for
  // the acknowledgements of what it published, and says in `delivered` what came).
  virtual void Cancel() = 0;
  // The largest record (its JSON text in bytes) the transport can always carry: the service
  // refuses a larger one at acceptance.
  virtual std::size_t MaxRecordBytes() const = 0;
  // Where the records go, for the log and `forward status`.
  virtual std::string Destination() const = 0;
  // From any thread: the state of a connection the transport keeps by itself ("connecting",
  // "connected", "reconnecting", "closed"), which `forward status` then shows in place of the
  // loop's own ("connecting", "connected", "retrying"); empty for a transport that keeps none.
  virtual std::string ConnectionState() const { return std::string(); }
  // Whether the transport carries consent changes too (daemon/forward/consent.h).
  virtual bool CarriesConsent() const { return false; }
  // Sends a machine's consent changes, blocking as Send does; kDelivered's refused names
  // positions in changes.changes. Called only when CarriesConsent().
  virtual SendOutcome SendConsent(const Protocol::ConsentChanges& changes) {
    (void)changes;
    return {};
  }
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_FORWARD_TRANSPORT_H_
