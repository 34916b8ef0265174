// The outbox loop over a scripted transport: what it does with a delivery of part of a send
// (a transport that stops early, one that fails after some of it) and with a transport that
// keeps its own connection state, as NATS does.
#include "daemon/forward/loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/forward/outbox.h"
#include "daemon/forward/testing/stored_records.h"

namespace Zelvo::Analytics::Daemon {
namespace {

using std::chrono::milliseconds;

// Answers each send with the next scripted outcome (then kDelivered), and notes what it got.
class ScriptedTransport : public ForwardTransport {
 public:
  struct Shared {
    std::mutex mu;
    std::deque<SendOutcome> outcomes;
    std::vector<std::vector<std::int64_t>> sent;  // the record numbers of each send
    std::string state;                            // the connection state it reports
  };
  explicit ScriptedTransport(Shared* shared) : shared_(shared) {}

  std::size_t Fit(const std::vector<OutboxRecord>& records) override { return records.size(); }
  SendOutcome Send(const std::vector<OutboxRecord>& records) override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    SendOutcome out;
    out.kind = SendOutcome::Kind::kDelivered;
    if (records.empty()) return shared_->state == "connected" ? out : SendOutcome{};
    std::vector<std::int64_t> numbers;
    for (const OutboxRecord& r : records) numbers.push_back(r.recordNumber);
    shared_->sent.push_back(numbers);
    if (shared_->outcomes.empty()) return out;
    out = shared_->outcomes.front();
    shared_->outcomes.pop_front();
    return out;
  }
  void Cancel() override {}
  std::size_t MaxRecordBytes() const override { return 1 << 20; }
  std::string Destination() const override { return "scripted"; }
  std::string ConnectionState() const override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->state;
  }

 private:
  Shared* shared_;
};

ForwardLoopSettings FastLoop(const std::string& database) {
  ForwardLoopSettings loop;
  loop.database = database;
  loop.pollInterval = milliseconds(5);
  loop.firstBackoff = milliseconds(1);
  loop.maxBackoff = milliseconds(5);
  return loop;
}

std::unique_ptr<Forwarder> Start(const ForwardLoopSettings& loop,
                                 ScriptedTransport::Shared* shared) {
  std::vector<std::unique_ptr<ForwardTransport>> transports;
  transports.push_back(std::make_unique<ScriptedTransport>(shared));
  std::string error;
  std::unique_ptr<Forwarder> forwarder = StartForwardLoop(loop, std::move(transports), &error);
  EXPECT_TRUE(forwarder) << error;
  return forwarder;
}

TEST(ForwardLoopTest, WhatTheReceiverHasOfASendMovesTheMarkAndTheRestGoesAgain) {
  Testing::TempDir dir;
  const std::string database = dir.Path("a.db");
  Testing::StoreSession(database, Testing::NumberedEvents(6));
  ScriptedTransport::Shared shared;
  shared.state = "connected";
  SendOutcome early;  // sent the first two records only, as one message, one set aside
  early.kind = SendOutcome::Kind::kDelivered;
  early.delivered = 2;
  early.acknowledged = 1;
  early.refused = {{1, "too large"}, {4, "beyond what it sent"}};
  SendOutcome failed;  // the receiver has one record, then the connection failed
  failed.detail = "a publish failed (no acknowledgement)";
  failed.delivered = 1;
  shared.outcomes = {early, failed};
  std::unique_ptr<Forwarder> forwarder = Start(FastLoop(database), &shared);
  ASSERT_TRUE(forwarder);
  const ForwardStatus status = Testing::Drained(database);
  forwarder->Stop();
  EXPECT_EQ(status.outbox, 0);
  EXPECT_EQ(status.setAside, 1) << "only the refused record within what was sent";
  std::lock_guard<std::mutex> lock(shared.mu);
  const std::vector<std::vector<std::int64_t>> kSent = {
      {0, 1, 2, 3, 4, 5}, {2, 3, 4, 5}, {3, 4, 5}};
  EXPECT_EQ(shared.sent, kSent);
  const ForwardCounters counters = forwarder->Counters();
  EXPECT_EQ(counters.published, 1u + 1u + 3u) << "the transport's count, else the records";
  EXPECT_EQ(counters.publishFailures, 1u);
  EXPECT_EQ(counters.connection, "connected");
}

TEST(ForwardLoopTest, ATransportsOwnConnectionStateIsTheOneShown) {
  Testing::TempDir dir;
  const std::string database = dir.Path("a.db");
  Testing::StoreSession(database, {});
  ScriptedTransport::Shared shared;
  shared.state = "reconnecting";
  std::unique_ptr<Forwarder> forwarder = Start(FastLoop(database), &shared);
  ASSERT_TRUE(forwarder);
  auto shown = [&](const std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    ForwardStatus status;
    std::string error;
    do {
      std::this_thread::sleep_for(milliseconds(5));
      EXPECT_TRUE(ReadForwardStatus(database, &status, &error)) << error;
    } while (status.connection != state && std::chrono::steady_clock::now() < deadline);
    return status;
  };
  ForwardStatus status = shown("reconnecting");
  EXPECT_EQ(status.connection, "reconnecting");
  EXPECT_EQ(status.detail, "scripted");
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    shared.state = "connected";
  }
  EXPECT_EQ(shown("connected").connection, "connected");
  forwarder->Stop();
  // Probes that found no connection sent nothing: no failed publish.
  EXPECT_EQ(forwarder->Counters().publishFailures, 0u);
  EXPECT_EQ(shown("stopped").connection, "stopped");
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
