/*
 * Hands consent_history rows to a caller's send function in id order, a batch at a time, and
 * records how far it got. Due compares the newest id with the mark held in memory; Forward reads
 * the rows after the mark, drops those that cannot be filed, sends the rest and then moves the
 * mark in memory and in the table. A failed read or send leaves the mark alone and sets retryAt_,
 * which Due respects. The connection is opened without SQLite's own mutex, so calls must not
 * overlap.
 */
#include "daemon/forward/consent.h"

#include <sqlite3.h>

#include <algorithm>

#include "log/log.h"

namespace Zelvo::Analytics::Daemon {
namespace {

constexpr std::chrono::milliseconds kFirstBackoff{100};
// Repeated failures wait 100, 200, 400, 800, 1600, 3200 and then 5000 ms. The same limit caps a
// wait the receiver asks for.
constexpr std::chrono::milliseconds kMaxBackoff{5000};

// The CHECK allows a single row, and INSERT OR IGNORE leaves an existing one alone, so the name
// and the mark survive a reopening.
constexpr const char* kCreateState = R"sql(
CREATE TABLE IF NOT EXISTS forward_consent_state (
  id               INTEGER PRIMARY KEY CHECK (id = 1),
  database_id      TEXT NOT NULL,
  started_at       TEXT NOT NULL,
  forwarded_up_to  INTEGER NOT NULL,
  forwarded_at     TEXT NOT NULL DEFAULT ''
);
INSERT OR IGNORE INTO forward_consent_state(id, database_id, started_at, forwarded_up_to)
  VALUES (1, lower(hex(randomblob(8))), strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), 0);
)sql";

// NULL becomes an empty string. The byte count is asked for after the text, so it is the length of
// the UTF-8 form.
std::string Text(sqlite3_stmt* st, int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, column)))
           : std::string();
}

}  // namespace

std::unique_ptr<ConsentForwarding> ConsentForwarding::Open(const std::string& path,
                                                           std::string machine,
                                                           std::string* error) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Takes the handle before the result is checked: SQLite usually returns one even when opening
  // fails, and the destructor then closes it on every early return. Without the CREATE flag a
  // missing database is an error, not a new file.
  std::unique_ptr<ConsentForwarding> f(new ConsentForwarding(db, std::move(machine)));
  if (rc != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return nullptr;
  }
  // Waits up to 5 s for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  sqlite3_stmt* state = nullptr;
  const bool ok = sqlite3_exec(db, kCreateState, nullptr, nullptr, &message) == SQLITE_OK &&
                  sqlite3_prepare_v2(db,
                                     "SELECT database_id, started_at, forwarded_up_to FROM "
                                     "forward_consent_state WHERE id = 1",
                                     -1, &state, nullptr) == SQLITE_OK &&
                  sqlite3_step(state) == SQLITE_ROW;
  if (ok) {
    f->database_ = Text(state, 0);
    f->startedAt_ = Text(state, 1);
    f->mark_ = sqlite3_column_int64(state, 2);
  }
  // Ends the read that the SELECT began. Finalizing null does nothing, so this also holds when the
  // prepare was never reached.
  sqlite3_finalize(state);
  constexpr unsigned kKeep = SQLITE_PREPARE_PERSISTENT;
  if (!ok ||
      sqlite3_prepare_v3(db,
                         "SELECT id, marketing, support, product_enhancement, timestamp, "
                         "consent_source, received_at FROM consent_history WHERE id > ?1 "
                         "ORDER BY id LIMIT ?2",
                         -1, kKeep, &f->after_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db, "SELECT coalesce(max(id), 0) FROM consent_history", -1, kKeep,
                         &f->newest_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db,
                         "UPDATE forward_consent_state SET forwarded_up_to = ?1, "
                         "forwarded_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = 1",
                         -1, kKeep, &f->setMark_, nullptr) != SQLITE_OK) {
    *error = "cannot forward consent from " + path + ": " +
             (message ? std::string(message) : std::string(sqlite3_errmsg(db)));
    sqlite3_free(message);
    return nullptr;
  }
  return f;
}

// Statements go before their connection. Those that Open never prepared are null, which finalize
// accepts.
ConsentForwarding::~ConsentForwarding() {
  sqlite3_finalize(after_);
  sqlite3_finalize(newest_);
  sqlite3_finalize(setMark_);
  sqlite3_close_v2(db_);
}

bool ConsentForwarding::Due() {
  const auto now = std::chrono::steady_clock::now();
  if (now < retryAt_ || now < nextLook_) return false;
  // Set before the query, so a failed look also waits a full interval. It counts as newest 0,
  // which means nothing is due.
  nextLook_ = now + kPollInterval;
  const bool row = sqlite3_step(newest_) == SQLITE_ROW;
  const std::int64_t newest = row ? sqlite3_column_int64(newest_, 0) : 0;
  sqlite3_reset(newest_);
  return newest > mark_;
}

// Returns true with no changes when nothing follows the mark. On failure the list may hold part of
// the batch and must not be used.
bool ConsentForwarding::read(Protocol::ConsentChanges* out, std::string* error) {
  out->machine = machine_;
  out->database = database_;
  out->databaseStartedAt = startedAt_;
  out->changes.clear();
  sqlite3_bind_int64(after_, 1, mark_);
  sqlite3_bind_int64(after_, 2, static_cast<sqlite3_int64>(Protocol::kMaxConsentChangesPerMessage));
  int rc;
  while ((rc = sqlite3_step(after_)) == SQLITE_ROW) {
    out->changes.push_back({sqlite3_column_int64(after_, 0), Text(after_, 1), Text(after_, 2),
                            Text(after_, 3), Text(after_, 4), Text(after_, 5), Text(after_, 6)});
  }
  // The reset ends the read and makes the statement ready for the next call; after a failed step
  // it leaves the error message in place for the lines below.
  sqlite3_reset(after_);
  if (rc != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

bool ConsentForwarding::setMark(std::int64_t number, std::string* error) {
  sqlite3_bind_int64(setMark_, 1, number);
  const int rc = sqlite3_step(setMark_);
  sqlite3_reset(setMark_);
  if (rc == SQLITE_DONE) return true;
  *error = sqlite3_errmsg(db_);
  return false;
}

void ConsentForwarding::Forward(const Send& send) {
  Protocol::ConsentChanges changes;
  std::string error;
  if (!read(&changes, &error)) {
    LogWarning("forwarding: cannot read the consent changes: " + error);
    retryAt_ = std::chrono::steady_clock::now() + kMaxBackoff;
    return;
  }
  if (changes.changes.empty()) return;
  // Taken before the filtering, so the mark also passes a dropped change at the end. If 8, 9 and
  // 10 are read and 10 is unfit, 8 and 9 are sent and the mark becomes 10.
  const std::int64_t last = changes.changes.back().number;
  // A change no receiver can file (a time the service did not write) is passed over here.
  std::vector<Protocol::ConsentChange>& list = changes.changes;
  // Compacts the list in place: kept marks where the next good change goes, and the order stays
  // the same.
  auto kept = list.begin();
  for (auto c = list.begin(); c != list.end(); ++c) {
    const std::string why = Protocol::ConsentChangeRefusal(*c);
    if (!why.empty()) {
      LogWarning("forwarding: consent change " + std::to_string(c->number) +
                 " passed over: " + why);
      continue;
    }
    if (kept != c) *kept = std::move(*c);
    ++kept;
  }
  list.erase(kept, list.end());
  const Protocol::ConsentChanges& good = changes;
  SendOutcome outcome;
  // Preset so that a batch with nothing left to send still moves the mark; otherwise the same rows
  // would be read forever.
  outcome.kind = SendOutcome::Kind::kDelivered;
  if (!good.changes.empty()) outcome = send(good);
  if (outcome.kind != SendOutcome::Kind::kDelivered) {
    // Each distinct failure text is logged once until a delivery succeeds. After 32 texts no new
    // ones are logged, which bounds the set.
    if (failures_.size() < 32 && failures_.insert(outcome.detail).second) {
      LogWarning("forwarding: " + outcome.detail + "; the consent changes after " +
                 std::to_string(mark_) + " wait");
    }
    // The receiver's own wait takes precedence, but backoff_ doubles either way.
    const auto wait =
        outcome.retryAfter.count() > 0 ? std::min(outcome.retryAfter, kMaxBackoff) : backoff_;
    retryAt_ = std::chrono::steady_clock::now() + wait;
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
    return;
  }
  // Positions count within the filtered list that was sent, not the rows that were read.
  for (const auto& [position, reason] : outcome.refused) {
    if (position < good.changes.size()) {
      LogWarning("forwarding: consent change " + std::to_string(good.changes[position].number) +
                 " set aside, refused by the receiver: " + Quoted(reason, 300));
    }
  }
  if (!failures_.empty()) LogInfo("forwarding: consent changes flow again");
  failures_.clear();
  backoff_ = kFirstBackoff;
  mark_ = last;
  nextLook_ = {};  // more may wait behind these
  // The mark in memory has already moved, so a failed write repeats nothing in this run, and the
  // next batch writes a higher mark. If the database is reopened before that, the changes after
  // the stored mark are sent again.
  if (!setMark(mark_, &error)) {
    LogWarning("forwarding: cannot write the consent's forwarded-up-to mark (will retry): " +
               error);
  }
}

}  // namespace Zelvo::Analytics::Daemon
