#include "daemon/forward/loop.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/forward/consent.h"
#include "daemon/forward/outbox.h"
#include "log/log.h"
#include "platform/calendar.h"
#include "platform/clock.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {
namespace {

using std::chrono::milliseconds;

std::string NowText() {
  return Zelvo::Text::EncodeUtf8Replacing(
      Platform::UtcTimeText(Platform::SystemClock().NowSeconds()));
}

// The records of the run that the receiver has: all of them when delivered, unless the
// transport says it sent only so many; what it has of a send that failed.
std::size_t DeliveredCount(const SendOutcome& outcome, std::size_t run) {
  switch (outcome.kind) {
    case SendOutcome::Kind::kDelivered:
      return outcome.delivered > 0 ? std::min(outcome.delivered, run) : run;
    case SendOutcome::Kind::kRetry:
      return std::min(outcome.delivered, run);
    case SendOutcome::Kind::kTooMany:
      break;
  }
  return 0;
}

class ForwardLoop final : public Forwarder {
 public:
  ForwardLoop(ForwardLoopSettings settings, std::unique_ptr<Outbox> outbox,
              std::unique_ptr<ConsentForwarding> consent,
              std::vector<std::unique_ptr<ForwardTransport>> transports)
      : settings_(std::move(settings)),
        outbox_(std::move(outbox)),
        consent_(std::move(consent)),
        transports_(std::move(transports)),
        transport_(transports_.front().get()),
        backoff_(settings_.firstBackoff),
        limit_(settings_.maxRecords) {
    mark_ = next_ = outbox_->Mark();
    for (std::size_t i = 0; i < transports_.size(); ++i) free_.push_back(i);
    thread_ = std::thread([this] { run(); });
  }
  ~ForwardLoop() override { Stop(); }

  std::size_t MaxRecordBytes() const override { return transport_->MaxRecordBytes(); }
  ForwardCounters Counters() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return counters_;
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : transports_) t->Cancel();
    if (thread_.joinable()) thread_.join();
    std::string error;
    outbox_->SetConnection("stopped", transport_->Destination(), NowText(), &error);
  }

 private:
  void run();
  bool sleepFor(milliseconds d) {  // false when stopping
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, d, [this] { return stop_; });
    return !stop_;
  }
  bool stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }
  // A send in progress on a transport of its own.
  struct Flight {
    std::vector<OutboxRecord> records;
    std::size_t transport;
    std::future<SendOutcome> outcome;
  };
  std::vector<OutboxRecord> read(std::string* error);
  bool launch();  // false when the outbox has nothing after next_
  void settle(Flight flight);
  void dropFlights();
  void failed(const SendOutcome& outcome);
  void probe();
  void setState(const std::string& state, const std::string& detail);
  void refreshState();
  void waitFor(const Flight& flight);
  void advance(const std::vector<OutboxRecord>& sent, std::size_t count,
               const SendOutcome& outcome);
  void delivered(const std::vector<OutboxRecord>& sent, std::size_t count,
                 const SendOutcome& outcome);
  void settleStopping(Flight flight);
  void putAside(const OutboxRecord& record, const std::string& reason);

  const ForwardLoopSettings settings_;
  std::unique_ptr<Outbox> outbox_;
  std::unique_ptr<ConsentForwarding> consent_;  // null: the transport carries no consent
  std::vector<std::unique_ptr<ForwardTransport>> transports_;
  ForwardTransport* transport_;  // the first: its facts stand for all
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  ForwardCounters counters_;  // under mu_

  // The thread's own.
  std::int64_t mark_ = 0;
  std::int64_t next_ = 0;          // the last record handed to a send
  std::deque<Flight> flights_;     // in the order of their records
  std::vector<std::size_t> free_;  // transports without a send
  milliseconds backoff_;
  std::size_t limit_;     // records per send; halved while the receiver finds them too many
  std::string state_;     // as last recorded
  bool reached_ = false;  // the receiver answered since the last failure
  std::set<std::string> failures_;  // each logged once until records flow again
};

// The next records after next_, up to limit_ of them and, read a few at a time, about
// maxReadBytes of record text: large records do not pile up in memory.
std::vector<OutboxRecord> ForwardLoop::read(std::string* error) {
  constexpr std::size_t kChunk = 64;
  std::vector<OutboxRecord> records;
  std::size_t bytes = 0;
  std::int64_t after = next_;
  while (records.size() < limit_ && bytes < settings_.maxReadBytes) {
    std::vector<OutboxRecord> chunk =
        outbox_->After(after, std::min(kChunk, limit_ - records.size()), error);
    const bool last = chunk.size() < kChunk;
    for (OutboxRecord& r : chunk) {
      bytes += r.record.size();
      after = r.id;
      records.push_back(std::move(r));
    }
    if (last || !error->empty()) break;
  }
  return records;
}

// The loop's state, or the transport's own connection state when it keeps one.
void ForwardLoop::setState(const std::string& loopState, const std::string& loopDetail) {
  const std::string own = transport_->ConnectionState();
  const std::string& state = own.empty() ? loopState : own;
  if (state == state_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    counters_.connection = state;
  }
  std::string error;
  const std::string detail = own.empty() ? loopDetail : transport_->Destination();
  if (outbox_->SetConnection(state, detail, NowText(), &error)) state_ = state;
}

// A change of the transport's own connection state, recorded while the loop waits.
void ForwardLoop::refreshState() {
  if (!transport_->ConnectionState().empty()) setState(state_, transport_->Destination());
}

// Until the oldest send is over, the transport's connection state recorded as it changes.
void ForwardLoop::waitFor(const Flight& flight) {
  while (flight.outcome.wait_for(settings_.pollInterval) != std::future_status::ready) {
    refreshState();
  }
}

void ForwardLoop::putAside(const OutboxRecord& record, const std::string& reason) {
  ForwardMessage entry;
  entry.firstId = entry.lastId = record.id;
  entry.records = 1;
  entry.setAside = true;
  bool first = false;
  std::string error;
  if (!outbox_->SetAside(entry, reason, NowText(), &first, &error)) {
    LogWarning("forwarding: cannot note a set-aside record in the database: " + error);
  }
  if (!first) return;  // noted, and logged, before
  LogWarning("forwarding: record " + std::to_string(record.id) + " of " +
             Quoted(record.application) +
             " set aside, refused by the receiver: " + Quoted(reason, 300));
}

// The first count records of sent are with the receiver (or set aside): the mark moves over
// them.
void ForwardLoop::advance(const std::vector<OutboxRecord>& sent, std::size_t count,
                          const SendOutcome& outcome) {
  std::size_t refused = 0;
  for (const auto& [position, reason] : outcome.refused) {
    if (position >= count) continue;
    putAside(sent[position], reason);
    ++refused;
  }
  if (outcome.refusedUnnamed > 0) {
    LogWarning("forwarding: the receiver refused " + std::to_string(outcome.refusedUnnamed) +
               " record(s) of records " + std::to_string(sent.front().id) + " to " +
               std::to_string(sent[count - 1].id) + " without naming them");
  }
  mark_ = sent[count - 1].id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    counters_.published += outcome.acknowledged > 0 ? outcome.acknowledged : count - refused;
    counters_.mark = mark_;
  }
  std::string error;
  if (!outbox_->SetMark(mark_, NowText(), &error)) {
    LogWarning("forwarding: cannot write the forwarded-up-to mark (will retry): " + error);
  }
}

// The receiver took count records of the run: the mark moves over them; with fewer than all,
// the rest are sent again at once.
void ForwardLoop::delivered(const std::vector<OutboxRecord>& sent, std::size_t count,
                            const SendOutcome& outcome) {
  advance(sent, count, outcome);
  if (count < sent.size()) dropFlights();
  if (!failures_.empty()) LogInfo("forwarding: records flow again to " + transport_->Destination());
  failures_.clear();
  reached_ = true;
  backoff_ = settings_.firstBackoff;
  limit_ = settings_.maxRecords;
  setState("connected", transport_->Destination());
}

// Stopping: what the receiver has of the oldest send is recorded, nothing is tried again.
void ForwardLoop::settleStopping(Flight flight) {
  const SendOutcome outcome = flight.outcome.get();
  free_.push_back(flight.transport);
  const std::size_t count = DeliveredCount(outcome, flight.records.size());
  if (count > 0) advance(flight.records, count, outcome);
}

// Hands the next records to a free transport, on a thread of the send's own.
bool ForwardLoop::launch() {
  std::string error;
  std::vector<OutboxRecord> records = read(&error);
  if (!error.empty()) LogWarning("forwarding: cannot read the outbox: " + error);
  if (records.empty()) return false;
  const std::size_t slot = free_.back();
  free_.pop_back();
  ForwardTransport* t = transports_[slot].get();
  records.resize(std::max<std::size_t>(1, std::min(records.size(), t->Fit(records))));
  next_ = records.back().id;
  flights_.push_back(Flight{std::move(records), slot, {}});
  // The records live in the deque's element, which stays where it is until it is popped.
  const std::vector<OutboxRecord>* sent = &flights_.back().records;
  flights_.back().outcome = std::async(std::launch::async, [t, sent] { return t->Send(*sent); });
  return true;
}

// Waits for every send in progress and forgets what they did: the records after the mark go
// again (what the receiver took of them it takes again as repeats).
void ForwardLoop::dropFlights() {
  while (!flights_.empty()) {
    flights_.front().outcome.wait();
    free_.push_back(flights_.front().transport);
    flights_.pop_front();
  }
  next_ = mark_;
}

void ForwardLoop::settle(Flight flight) {
  const SendOutcome outcome = flight.outcome.get();
  free_.push_back(flight.transport);
  const std::vector<OutboxRecord>& records = flight.records;
  std::string error;
  switch (outcome.kind) {
    case SendOutcome::Kind::kDelivered:
      delivered(records, DeliveredCount(outcome, records.size()), outcome);
      return;
    case SendOutcome::Kind::kTooMany:
      dropFlights();
      if (records.size() == 1) {
        putAside(records.front(), outcome.detail);
        mark_ = next_ = records.front().id;
        outbox_->SetMark(mark_, NowText(), &error);
      } else {
        limit_ = records.size() / 2;
      }
      return;
    case SendOutcome::Kind::kRetry:
      break;
  }
  const std::size_t count = DeliveredCount(outcome, records.size());
  if (count > 0) advance(records, count, outcome);
  dropFlights();
  failed(outcome);
}

// A send that did not reach the receiver: counted and logged once (unless nothing went out),
// and a pause.
void ForwardLoop::failed(const SendOutcome& outcome) {
  reached_ = false;
  if (!outcome.detail.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.publishFailures;
  }
  if (!outcome.detail.empty() && failures_.size() < 32 && failures_.insert(outcome.detail).second) {
    LogWarning("forwarding: " + outcome.detail + "; the records after record " +
               std::to_string(mark_) + " wait");
  }
  setState("retrying", outcome.detail);
  const milliseconds wait = outcome.retryAfter.count() > 0
                                ? std::min(outcome.retryAfter, settings_.maxBackoff)
                                : backoff_;
  sleepFor(wait);
  backoff_ = std::min(backoff_ * 2, settings_.maxBackoff);
}

// With nothing to send and no answer yet, an empty send: the state (and a refused token, an
// untrusted certificate) is known before the first record.
void ForwardLoop::probe() {
  const SendOutcome outcome = transports_.front()->Send({});
  if (stopping()) return;
  if (outcome.kind != SendOutcome::Kind::kDelivered) {
    failed(outcome);
    return;
  }
  if (!failures_.empty()) LogInfo("forwarding: " + transport_->Destination() + " answers again");
  failures_.clear();
  reached_ = true;
  backoff_ = settings_.firstBackoff;
  setState("connected", transport_->Destination());
}

void ForwardLoop::run() {
  LogInfo("forwarding: to " + transport_->Destination() + " after record " + std::to_string(mark_));
  setState("connecting", transport_->Destination());
  while (!stopping()) {
    // Consent changes first, on a transport free of records: they are few, and so never
    // wait behind a long outbox.
    if (consent_ && reached_ && !free_.empty() && consent_->Due()) {
      ForwardTransport* t = transports_[free_.back()].get();
      consent_->Forward([t](const Protocol::ConsentChanges& c) { return t->SendConsent(c); });
    }
    while (!free_.empty() && launch()) {
    }
    if (flights_.empty()) {
      refreshState();
      if (!reached_) {
        probe();
      } else if (!sleepFor(settings_.pollInterval)) {
        break;
      }
      continue;
    }
    // The send reads its records where they are: it is over before they move.
    waitFor(flights_.front());
    Flight oldest = std::move(flights_.front());
    flights_.pop_front();
    if (stopping()) {
      settleStopping(std::move(oldest));
      break;
    }
    settle(std::move(oldest));
  }
  dropFlights();
}

}  // namespace

std::unique_ptr<Forwarder> StartForwardLoop(
    const ForwardLoopSettings& settings, std::vector<std::unique_ptr<ForwardTransport>> transports,
    std::string* error) {
  if (transports.empty()) {
    *error = "no transport";
    return nullptr;
  }
  std::unique_ptr<Outbox> outbox = Outbox::Open(settings.database, error);
  if (!outbox) return nullptr;
  std::unique_ptr<ConsentForwarding> consent;
  if (transports.front()->CarriesConsent()) {
    consent = ConsentForwarding::Open(settings.database, settings.machineId, error);
    if (!consent) return nullptr;
  }
  return std::make_unique<ForwardLoop>(settings, std::move(outbox), std::move(consent),
                                       std::move(transports));
}

}  // namespace Zelvo::Analytics::Daemon
