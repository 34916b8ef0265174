// The outbox loop with the OTLP transport over a scripted HTTP client: what it sends, and what
// it does with each kind of answer (the path through a real gateway is tests/fleet).
#include "daemon/forward/otlp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/forward/loop.h"
#include "daemon/forward/outbox.h"
#include "daemon/forward/testing/stored_records.h"
#include "protocol/otlp_logs.h"

namespace Zelvo::Analytics::Daemon {
namespace {

struct Sent {
  std::string authorization;
  std::vector<Protocol::OtlpReadRecord> records;
};

// A request of consent changes (which the loop sends beside the records) is taken at once,
// outside the script: true when body was one.
bool TakeConsent(const std::vector<Protocol::OtlpReadRecord>& records, HttpResponse* response) {
  if (records.empty() || !records.front().consent) return false;
  response->status = 200;
  response->body = "{}";
  return true;
}

// Answers each POST with the next scripted response (the last one again when they run out).
class ScriptedClient : public HttpClient {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<HttpResponse> answers;
    std::vector<Sent> sent;
    bool failedOnce = false;  // FailFirstClient's, shared by both of its clients
  };
  explicit ScriptedClient(Shared* shared) : shared_(shared) {}
  bool Post(std::string_view body, const HttpHeaders& headers, HttpResponse* response,
            std::string* error) override {
    Sent s;
    for (const auto& [name, value] : headers) {
      if (name == "Authorization") s.authorization = value;
    }
    std::string why;
    if (!Protocol::ReadOtlpLogs(body, &s.records, &why)) {
      *error = why;
      return false;
    }
    if (TakeConsent(s.records, response)) return true;
    std::lock_guard<std::mutex> lock(shared_->mu);
    const std::size_t n = shared_->sent.size();
    shared_->sent.push_back(std::move(s));
    *response = shared_->answers[std::min(n, shared_->answers.size() - 1)];
    return true;
  }
  void Cancel() override {}

 private:
  Shared* shared_;
};

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

OtlpForwardSettings Settings(const Testing::TempDir& dir) {
  OtlpForwardSettings settings;
  settings.url = "http://127.0.0.1:1";
  settings.policy.tokenFile = dir.Path("token");
  settings.machineId = "m1";
  settings.database = dir.Path("a.db");
  settings.osType = "linux";
  settings.version = "9";
  return settings;
}

TEST(OtlpForwardTest, EachAnswerOfTheReceiverAsTheOutboxLoopTakesIt) {
  Testing::TempDir dir;
  std::string error;
  Testing::StoreSession(dir.Path("a.db"), Testing::NumberedEvents(6));
  WriteFile(dir.Path("token"), "old-token\n");

  ScriptedClient::Shared shared;
  HttpResponse unauthorized, tooLarge, partial, ok;
  unauthorized.status = 401;
  tooLarge.status = 413;
  partial.status = 200;
  partial.body = Protocol::WriteOtlpLogsResponse({{1, "not wanted"}});
  ok.status = 200;
  shared.answers = {unauthorized, tooLarge, partial, ok};

  const OtlpForwardSettings settings = Settings(dir);
  ForwardLoopSettings loop;
  loop.database = settings.database;
  loop.firstBackoff = std::chrono::milliseconds(20);
  loop.pollInterval = std::chrono::milliseconds(10);
  std::vector<std::unique_ptr<ForwardTransport>> transports;
  transports.push_back(MakeOtlpTransport(settings, std::make_unique<ScriptedClient>(&shared)));
  std::unique_ptr<Forwarder> forwarder = StartForwardLoop(loop, std::move(transports), &error);
  ASSERT_TRUE(forwarder) << error;
  // The operator puts the right token in while the first is refused.
  for (bool first = false; !first; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    std::lock_guard<std::mutex> lock(shared.mu);
    first = !shared.sent.empty();
  }
  WriteFile(dir.Path("token"), "new-token\n");

  const ForwardStatus status = Testing::Drained(settings.database);
  forwarder->Stop();

  EXPECT_EQ(status.outbox, 0);
  EXPECT_EQ(status.setAside, 1) << "the record partialSuccess named";
  std::lock_guard<std::mutex> lock(shared.mu);
  ASSERT_GE(shared.sent.size(), 4u);
  // 401: the same records again, with the token read anew; 413: half of them; partialSuccess:
  // the mark passes them all, the named one set aside; then the rest.
  EXPECT_EQ(shared.sent[0].authorization, "Bearer old-token");
  EXPECT_EQ(shared.sent[1].authorization, "Bearer new-token");
  EXPECT_EQ(shared.sent[1].records.size(), 6u);
  EXPECT_EQ(shared.sent[2].records.size(), 3u);
  EXPECT_EQ(shared.sent[3].records.size(), 3u);
  EXPECT_EQ(shared.sent[3].records.front().record.recordNumber, 3);
  EXPECT_EQ(shared.sent[2].records[1].record.recordId, "m1:App:S1:1");
  EXPECT_EQ(forwarder->Counters().published, 5u);
}

// Answers 503 to the first request that holds record 0, 200 to every other.
class FailFirstClient : public HttpClient {
 public:
  explicit FailFirstClient(ScriptedClient::Shared* shared) : shared_(shared) {}
  bool Post(std::string_view body, const HttpHeaders&, HttpResponse* response,
            std::string* error) override {
    Sent s;
    if (!Protocol::ReadOtlpLogs(body, &s.records, error)) return false;
    if (TakeConsent(s.records, response)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // both sends in progress
    std::lock_guard<std::mutex> lock(shared_->mu);
    const bool first = !shared_->failedOnce && s.records.front().record.recordNumber == 0;
    shared_->failedOnce = shared_->failedOnce || first;
    response->status = first ? 503 : 200;
    response->body.clear();
    shared_->sent.push_back(std::move(s));
    return true;
  }
  void Cancel() override {}

 private:
  ScriptedClient::Shared* shared_;
};

TEST(OtlpForwardTest, TwoSendsInProgressTakeTheirOutcomesInOrder) {
  Testing::TempDir dir;
  std::string error;
  Testing::StoreSession(dir.Path("a.db"), Testing::NumberedEvents(6));
  WriteFile(dir.Path("token"), "t\n");
  ScriptedClient::Shared shared;
  const OtlpForwardSettings settings = Settings(dir);
  ForwardLoopSettings loop;
  loop.database = settings.database;
  loop.maxRecords = 3;
  loop.firstBackoff = std::chrono::milliseconds(20);
  std::vector<std::unique_ptr<ForwardTransport>> transports;
  for (int i = 0; i < 2; ++i) {
    transports.push_back(MakeOtlpTransport(settings, std::make_unique<FailFirstClient>(&shared)));
  }
  std::unique_ptr<Forwarder> forwarder = StartForwardLoop(loop, std::move(transports), &error);
  ASSERT_TRUE(forwarder) << error;
  const ForwardStatus status = Testing::Drained(settings.database);
  forwarder->Stop();
  EXPECT_EQ(status.outbox, 0);
  EXPECT_EQ(status.setAside, 0);
  // Records 0-2 refused, 3-5 taken meanwhile, then both again from the mark: the mark never
  // passed records the receiver had not taken.
  std::lock_guard<std::mutex> lock(shared.mu);
  std::vector<std::int64_t> firsts;
  for (const Sent& s : shared.sent) {
    ASSERT_EQ(s.records.size(), 3u);
    firsts.push_back(s.records.front().record.recordNumber);
  }
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(firsts, (std::vector<std::int64_t>{0, 0, 3, 3}));
  EXPECT_EQ(forwarder->Counters().published, 6u);
}

TEST(OtlpForwardTest, OnlyASafeUrlMayCarryTheToken) {
  struct Case {
    const char* url;
    bool safe;
  };
  constexpr Case kCases[] = {
      {"https://gw.example/v1/logs", true}, {"http://127.0.0.1:4318", true},
      {"http://localhost/", true},          {"http://[::1]:80/x", true},
      {"http://gw.example/v1/logs", false}, {"http://127.0.0.1.evil.example/", false},
      {"http://user@127.0.0.1/", false},    {"ftp://127.0.0.1/", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UrlIsSafeForSecrets(c.url), c.safe);
  }
  EXPECT_EQ(OtlpLogsUrl("https://gw:4318"), "https://gw:4318/v1/logs");
  EXPECT_EQ(OtlpLogsUrl("https://gw/otlp/"), "https://gw/otlp/v1/logs");
  EXPECT_EQ(OtlpLogsUrl("https://gw/v1/logs"), "https://gw/v1/logs");
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
