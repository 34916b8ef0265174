// Forwarding the consent changes the service keeps (consent_history, the newest
// kConsentHistoryRows), beside its records and with the same promises: in order, the mark
// moved only over what the receiver took, nothing waiting for the network. The table
// forward_consent_state holds the consent's own forwarded-up-to mark (the highest
// consent_history.id the receiver took with every change before it) and the database's name,
// a random one made with the table: a database made afresh numbers its changes from 1 again
// under another name, so that the collector does not take them for repeats
// (protocol/consent_changes.h).
//
// A forwarding loop calls Due() when it can spare a send and, when it says so, Forward() with
// its transport's way of sending changes (ForwardTransport::SendConsent). It belongs to one
// thread at a time and has its own SQLite connection.
#ifndef ZELVO_DAEMON_FORWARD_CONSENT_H_
#define ZELVO_DAEMON_FORWARD_CONSENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "daemon/forward/transport.h"
#include "protocol/consent_changes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Zelvo::Analytics::Daemon {

class ConsentForwarding {
 public:
  using Send = std::function<SendOutcome(const Protocol::ConsentChanges& changes)>;

  // Opens the database (the service's, made by it) and makes forward_consent_state when it is
  // missing, its mark at 0. nullptr and the reason on failure.
  static std::unique_ptr<ConsentForwarding> Open(const std::string& path, std::string machine,
                                                 std::string* error);
  ~ConsentForwarding();
  ConsentForwarding(const ConsentForwarding&) = delete;
  ConsentForwarding& operator=(const ConsentForwarding&) = delete;

  // Whether changes wait after the mark and no backoff holds them (a look at the newest
  // change at most every poll interval).
  bool Due();
  // Sends the changes after the mark (up to kMaxConsentChangesPerMessage) and moves the mark
  // past them when the receiver took them; those it refused for good (or that cannot be sent)
  // are logged once and passed over. Otherwise they wait, 100 ms doubling to 5 s.
  void Forward(const Send& send);
  // The mark and the changes after it.
  std::int64_t Mark() const { return mark_; }

  static constexpr std::chrono::milliseconds kPollInterval{200};

 private:
  explicit ConsentForwarding(sqlite3* db, std::string machine)
      : db_(db), machine_(std::move(machine)) {}
  bool read(Protocol::ConsentChanges* out, std::string* error);
  bool setMark(std::int64_t number, std::string* error);

  sqlite3* db_;
  sqlite3_stmt* after_ = nullptr;
  sqlite3_stmt* newest_ = nullptr;
  sqlite3_stmt* setMark_ = nullptr;
  const std::string machine_;
  std::string database_, startedAt_;
  std::int64_t mark_ = 0;
  std::chrono::steady_clock::time_point nextLook_{}, retryAt_{};
  std::chrono::milliseconds backoff_{100};
  std::set<std::string> failures_;  // each logged once until changes flow again
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_FORWARD_CONSENT_H_
