/*
 * Runs a thread that reads the records stored after the mark, hands a run of them to a transport
 * and acts on the outcome: it moves the mark, makes the run smaller, or waits and sends again.
 * StartForwardLoop opens the two database connections first, one for the outbox and one for the
 * set-aside records, and only then starts the thread. While it runs, the thread alone uses both
 * connections and the loop's position, backoff and limit. The stop flag is shared, under the
 * mutex; Stop sets it, cancels the transport and joins the thread before it touches the outbox
 * again.
 */
#include "daemon/forward_loop.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/forward_outbox.h"
#include "daemon/log.h"
#include "platform/calendar.h"
#include "platform/clock.h"
#include "rpc/wire.h"

namespace Zelvo::Analytics::Daemon {
namespace {

using std::chrono::milliseconds;

std::string NowText() {
  return Zelvo::Parlen::Wire::ToUtf8(Platform::UtcTimeText(Platform::SystemClock().NowSeconds()));
}

// The records a receiver refused for good, beside the outbox in the service's database.
class SetAside {
 public:
  // Both SQLite calls accept null, so this also cleans up after an Open that failed half way.
  ~SetAside() {
    sqlite3_finalize(add_);
    sqlite3_close_v2(db_);
  }
  bool Open(const std::string& path, std::string* error) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
    // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking, so two threads must never use this
    // connection at once.
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
      // Other connections write to the same file; a statement that finds it locked waits up to 5 s
      // before it fails.
      sqlite3_busy_timeout(db_, 5000);
      // The table has to exist before the INSERT is prepared, since SQLite resolves table names
      // when it prepares. event_id is the key and the INSERT replaces, so a record refused again
      // after a restart keeps a single row.
      if (sqlite3_exec(db_,
                       "CREATE TABLE IF NOT EXISTS forward_set_aside ("
                       "  event_id INTEGER PRIMARY KEY, reason TEXT NOT NULL,"
                       "  set_aside_at TEXT NOT NULL)",
                       nullptr, nullptr, nullptr) == SQLITE_OK &&
          sqlite3_prepare_v2(db_,
                             "INSERT OR REPLACE INTO forward_set_aside(event_id, reason, "
                             "set_aside_at) VALUES (?1, ?2, ?3)",
                             -1, &add_, nullptr) == SQLITE_OK) {
        return true;
      }
    }
    *error = "cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    return false;
  }
  bool Add(std::int64_t id, const std::string& reason) {
    const std::string now = NowText();
    sqlite3_bind_int64(add_, 1, id);
    sqlite3_bind_text(add_, 2, reason.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add_, 3, now.c_str(), -1, SQLITE_TRANSIENT);
    const bool ok = sqlite3_step(add_) == SQLITE_DONE;
    // The reset is needed after a failure too: a statement that has been stepped takes no new
    // bindings until it is reset.
    sqlite3_reset(add_);
    return ok;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* add_ = nullptr;
};

class ForwardLoop final : public Forwarder {
 public:
  ForwardLoop(ForwardLoopSettings settings, std::unique_ptr<Outbox> outbox,
              std::unique_ptr<SetAside> setAside, std::unique_ptr<ForwardTransport> transport)
      : settings_(std::move(settings)),
        outbox_(std::move(outbox)),
        setAside_(std::move(setAside)),
        transport_(std::move(transport)),
        backoff_(settings_.firstBackoff),
        limit_(settings_.maxRecords) {
    // The mark is read before the thread starts, while the outbox is still this thread's. Starting
    // the thread in the body, not in the initializer list, means that the members declared after
    // thread_, such as mu_ and cv_, exist when run() begins.
    mark_ = outbox_->Mark();
    thread_ = std::thread([this] { run(); });
  }
  ~ForwardLoop() override { Stop(); }

  void Stop() override {
    {
      // The flag is set under the mutex so that sleepFor cannot miss it between testing it and
      // starting to wait. A second call, such as the destructor's after an explicit Stop, returns
      // here.
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    // The notification ends a pause and Cancel ends a blocked Send; the join needs both, as the
    // thread may be in either. Only after the join may this thread write "stopped" through the
    // outbox.
    transport_->Cancel();
    if (thread_.joinable()) thread_.join();
    std::string error;
    outbox_->SetConnection("stopped", transport_->Destination(), NowText(), &error);
  }

 private:
  void run();
  bool sleepFor(milliseconds d) {  // false when stopping
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate guards against spurious wakeups, which would otherwise cut a backoff short.
    cv_.wait_for(lock, d, [this] { return stop_; });
    return !stop_;
  }
  bool stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }
  void setState(const std::string& state, const std::string& detail);
  void delivered(const std::vector<OutboxRecord>& sent, const SendOutcome& outcome);
  void putAside(const OutboxRecord& record, const std::string& reason);

  const ForwardLoopSettings settings_;
  std::unique_ptr<Outbox> outbox_;
  std::unique_ptr<SetAside> setAside_;
  std::unique_ptr<ForwardTransport> transport_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;

  // The thread's own.
  std::int64_t mark_ = 0;
  milliseconds backoff_;
  std::size_t limit_;  // records per send; halved while the receiver finds them too many
  std::string state_;  // as last recorded
  std::set<std::string> failures_;  // each logged once until records flow again
};

void ForwardLoop::setState(const std::string& state, const std::string& detail) {
  // Only a change of state is written, which spares a database write for each run delivered.
  // state_ changes only when the write succeeds, so a failed one is tried again at the next call.
  if (state == state_) return;
  std::string error;
  if (outbox_->SetConnection(state, detail, NowText(), &error)) state_ = state;
}

void ForwardLoop::putAside(const OutboxRecord& record, const std::string& reason) {
  if (!setAside_->Add(record.id, reason)) {
    LogWarning("forwarding: cannot note a set-aside record in the database");
  }
  LogWarning("forwarding: record " + std::to_string(record.id) + " of " +
             Quoted(record.application) +
             " set aside, refused by the receiver: " + Quoted(reason, 300));
}

void ForwardLoop::delivered(const std::vector<OutboxRecord>& sent, const SendOutcome& outcome) {
  // Refused records are noted before the mark moves. If the process ends in between, they are sent
  // and noted again; in the other order they could be passed over without a note.
  for (const auto& [position, reason] : outcome.refused) {
    if (position < sent.size()) putAside(sent[position], reason);
  }
  if (outcome.refusedUnnamed > 0) {
    LogWarning("forwarding: the receiver refused " + std::to_string(outcome.refusedUnnamed) +
               " record(s) of records " + std::to_string(sent.front().id) + " to " +
               std::to_string(sent.back().id) + " without naming them");
  }
  mark_ = sent.back().id;
  std::string error;
  // The loop reads on from mark_ in memory, so a failed write does not hold it up, and the next
  // delivery writes a later mark. A restart before that sends the records after the old mark
  // again.
  if (!outbox_->SetMark(mark_, NowText(), &error)) {
    LogWarning("forwarding: cannot write the forwarded-up-to mark (will retry): " + error);
  }
  if (!failures_.empty()) LogInfo("forwarding: records flow again to " + transport_->Destination());
  failures_.clear();
  backoff_ = settings_.firstBackoff;
  limit_ = settings_.maxRecords;
  setState("connected", transport_->Destination());
}

void ForwardLoop::run() {
  LogInfo("forwarding: to " + transport_->Destination() + " after record " + std::to_string(mark_));
  setState("connecting", transport_->Destination());
  while (!stopping()) {
    std::string error;
    std::vector<OutboxRecord> records = outbox_->After(mark_, limit_, &error);
    if (!error.empty()) LogWarning("forwarding: cannot read the outbox: " + error);
    // After gives an empty list on a read error too, so an unreadable database is tried again at
    // the poll interval. Nothing wakes the loop for new records; they wait at most that long.
    if (records.empty()) {
      if (!sleepFor(settings_.pollInterval)) break;
      continue;
    }
    // Keeps the run between one record and what was read, whatever Fit answers: with 100 read and
    // a Fit of 40, 40 are sent and the rest are read again later.
    records.resize(std::max<std::size_t>(1, std::min(records.size(), transport_->Fit(records))));
    const SendOutcome outcome = transport_->Send(records);
    if (stopping()) break;
    switch (outcome.kind) {
      case SendOutcome::Kind::kDelivered:
        delivered(records, outcome);
        break;
      case SendOutcome::Kind::kTooMany:
        if (records.size() == 1) {
          putAside(records.front(), outcome.detail);
          mark_ = records.front().id;
          outbox_->SetMark(mark_, NowText(), &error);
        } else {
          // Halves what was sent, not the old limit: a run of 40 refused under a limit of 100
          // gives 20, then 10, 5, 2 and 1. The limit stays low until a delivery restores it.
          limit_ = records.size() / 2;
        }
        break;
      case SendOutcome::Kind::kRetry:
        // A reason that repeats is logged once until the next delivery, and the cap of 32 bounds
        // the set when the reasons keep varying.
        if (failures_.size() < 32 && failures_.insert(outcome.detail).second) {
          LogWarning("forwarding: " + outcome.detail + "; the records after record " +
                     std::to_string(mark_) + " wait");
        }
        setState("retrying", outcome.detail);
        // The receiver's own wait is capped at maxBackoff too. With a first backoff of 1 s and a
        // maximum of 5 s, the loop's own waits are 1, 2, 4, 5 and 5 s. As wait is initialized
        // without braces, a case added after this one would not compile.
        const milliseconds wait = outcome.retryAfter.count() > 0
                                      ? std::min(outcome.retryAfter, settings_.maxBackoff)
                                      : backoff_;
        if (!sleepFor(wait)) return;
        backoff_ = std::min(backoff_ * 2, settings_.maxBackoff);
        break;
    }
  }
}

}  // namespace

std::unique_ptr<Forwarder> StartForwardLoop(const ForwardLoopSettings& settings,
                                            std::unique_ptr<ForwardTransport> transport,
                                            std::string* error) {
  std::unique_ptr<Outbox> outbox = Outbox::Open(settings.database, error);
  if (!outbox) return nullptr;
  auto setAside = std::make_unique<SetAside>();
  if (!setAside->Open(settings.database, error)) return nullptr;
  // The constructor starts the thread, so the loop is already running when the caller gets it;
  // destroying it stops the thread.
  return std::make_unique<ForwardLoop>(settings, std::move(outbox), std::move(setAside),
                                       std::move(transport));
}

// Gives 0 when the database cannot be opened or has no forward_set_aside table, as when forwarding
// never ran. The connection is read only, so asking creates nothing.
std::int64_t CountSetAside(const std::string& path) {
  sqlite3* db = nullptr;
  std::int64_t n = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM forward_set_aside", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return n;
}

}  // namespace Zelvo::Analytics::Daemon
