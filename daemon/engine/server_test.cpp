#include "daemon/engine/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/engine/testing/engine_fixture.h"
#include "daemon/engine/testing/memory_source.h"

namespace Zelvo::Analytics::Daemon {
namespace {

namespace Wire = Zelvo::Parlen::Wire;
using namespace std::chrono_literals;

constexpr pid_t kTestPid = 4242;

class MemoryBackend : public EngineBackend {
 public:
  explicit MemoryBackend(MemorySource::Options options) : options_(options) {}
  std::unique_ptr<EventSource> MakeSource() override {
    auto source = std::make_unique<MemorySource>(options_);
    source_ = source.get();
    return source;
  }
  std::unique_ptr<Wire::Connection> Connect() override { return source_->Connect(kTestPid); }
  bool RefusesNewClients() override {
    auto late = source_->Connect(kTestPid);
    char byte;
    std::size_t got = 0;
    return late->ReadSome(&byte, 1, &got, Wire::Deadline::After(1s)) == Wire::IoStatus::kClosed;
  }

 private:
  MemorySource::Options options_;
  MemorySource* source_ = nullptr;
};

TEST_P(EngineTest, ServesManyClientsAtOnceWhileOneSendsHalfAFrame) {
  ServerOptions options;
  options.maxConnectionsPerProcess = 1024;  // every client is this process
  StartServer(options);
  // The slow client's frame header is incomplete, and stays so.
  auto slow = Connect();
  ASSERT_EQ(slow->WriteAll(std::string("\x10\x00", 2), Wire::Deadline::After(1s)),
            Wire::IoStatus::kOk);

  constexpr int kClients = 300;
  std::vector<std::unique_ptr<Wire::Connection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back());
  }
  // Every client has its request in flight before any reads its reply.
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Reply r;
      const std::wstring text = std::to_wstring(i);
      const std::wstring command = (i % 2 ? L"echo:" : L"store:") + text;
      for (int round = 0; round < 3; ++round) {
        if (Exchange(clients[i].get(), command, &r) && r.status == 0 && r.text == text) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 3 * kClients);
}

TEST_P(EngineTest, RequestsThatArriveDuringACommitShareTheNext) {
  StartServer();
  auto first = Connect();
  Reply r;
  std::thread gate([&] { EXPECT_TRUE(Exchange(first.get(), L"gate:first", &r)); });
  while (!handler_.gateEntered.load()) std::this_thread::yield();
  constexpr int kClients = 10;
  std::vector<std::unique_ptr<Wire::Connection>> clients;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i) clients.push_back(Connect());
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Reply mine;
      if (Exchange(clients[i].get(), L"store:" + std::to_wstring(i), &mine)) ++answered;
    });
  }
  // Time for the ten requests to reach the queue while the storage thread is held.
  std::this_thread::sleep_for(300ms);
  handler_.OpenGate();
  gate.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients);
  EXPECT_EQ(handler_.groups.load(), 2);
}

// Large requests are read into the buffer a served one arrived in: each, larger or smaller
// than the last, from one client or from two at once, is still read whole and as sent.
TEST_P(EngineTest, LargeRequestsOneAfterAnotherAreEachReadAsSent) {
  StartServer();
  auto one = Connect();
  auto two = Connect();
  const std::size_t sizes[] = {300000, 1000000, 200000, 1000001, 70000, 100, 1500000};
  auto text = [](std::size_t size, int which) {
    std::wstring t(size, static_cast<wchar_t>(L'a' + which % 26));
    t.back() = L'z';
    return t;
  };
  int which = 0;
  for (std::size_t size : sizes) {
    const std::wstring first = text(size, which++);
    Reply r;
    ASSERT_TRUE(Exchange(one.get(), L"store:" + first, &r));
    EXPECT_EQ(r.text, first) << size;
    // Two at once: neither may be read into the other's buffer.
    const std::wstring second = text(size / 2 + 1, which++);
    const std::wstring third = text(size, which++);
    Reply r2, r3;
    std::thread other([&] { EXPECT_TRUE(Exchange(two.get(), L"store:" + second, &r2)); });
    EXPECT_TRUE(Exchange(one.get(), L"store:" + third, &r3));
    other.join();
    EXPECT_EQ(r2.text, second) << size;
    EXPECT_EQ(r3.text, third) << size;
  }
}

// A client that does not read its (large) reply holds its own connection only; it gets the
// reply whole once it reads.
TEST_P(EngineTest, AClientThatDoesNotReadItsReplyHoldsUpNobody) {
  StartServer();
  auto stalled = Connect();
  const std::wstring large(3000000, L'x');
  ASSERT_TRUE(Send(stalled.get(), L"store:" + large));
  std::this_thread::sleep_for(100ms);
  auto other = Connect();
  Reply r;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Exchange(other.get(), L"store:" + std::to_wstring(i), &r));
    EXPECT_EQ(r.text, std::to_wstring(i));
  }
  ASSERT_TRUE(Receive(stalled.get(), &r));
  EXPECT_EQ(r.text, large);
}

TEST_P(EngineTest, ClosesAConnectionThatAnnouncesAnOversizedFrame) {
  StartServer();
  auto c = Connect();
  char header[4];
  Wire::PutUint32(header, Wire::kMaxFrameBody + 1);
  ASSERT_EQ(c->WriteAll(std::string(header, 4), Wire::Deadline::After(1s)), Wire::IoStatus::kOk);
  EXPECT_TRUE(ClosedByPeer(c.get(), 5s));
  // Others are served on.
  auto other = Connect();
  Reply r;
  EXPECT_TRUE(Exchange(other.get(), L"echo:ok", &r));
}

// Within a small budget: a stalled half-sent batch is closed to make room for a request that
// fits, and a request that alone needs more than the budget is refused, its connection kept.
TEST_P(EngineTest, TheMemoryBudgetClosesTheBiggestHolderAndRefusesWhatCanNeverFit) {
  ServerOptions options;
  options.maxMemory = std::size_t{64} << 20;
  StartServer(options);
  auto hog = Connect();
  std::string partial(4, '\0');
  Wire::PutUint32(partial.data(), 30 << 20);
  partial.append(std::size_t{20} << 20, 'h');
  ASSERT_EQ(hog->WriteAll(partial, Wire::Deadline::After(5s)), Wire::IoStatus::kOk);
  std::this_thread::sleep_for(300ms);  // the hog's bytes are in the service's buffers
  auto client = Connect();
  Reply r;
  ASSERT_TRUE(Exchange(client.get(), L"store:" + std::wstring(2 << 20, L'a'), &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ClosedByPeer(hog.get(), 5s));
  ASSERT_TRUE(Exchange(client.get(), L"store:" + std::wstring(10 << 20, L'b'), &r));
  EXPECT_EQ(r.status, 3);  // RejectionReply(kOverBudget)
  ASSERT_TRUE(Exchange(client.get(), L"echo:still", &r));
  EXPECT_EQ(r.text, L"still");
}

TEST_P(EngineTest, ClosesIdleConnectionsButNotOnesWaitingForTheService) {
  ServerOptions options;
  options.idleTimeout = 150ms;
  StartServer(options);
  auto idle = Connect();
  auto waiting = Connect();
  Reply r;
  // The request takes twice the idle time on the storage thread; its connection stays.
  EXPECT_TRUE(Exchange(waiting.get(), L"slow:done", &r));
  EXPECT_EQ(r.text, L"done");
  EXPECT_TRUE(ClosedByPeer(idle.get(), 5s));
  EXPECT_TRUE(ClosedByPeer(waiting.get(), 5s));
}

TEST_P(EngineTest, AFailedCommitTurnsTheGroupsSuccessesIntoErrors) {
  StartServer();
  handler_.failCommits = true;
  auto c = Connect();
  Reply r;
  ASSERT_TRUE(Exchange(c.get(), L"store:x", &r));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.text, L"lost");
  ASSERT_TRUE(Exchange(c.get(), L"fail", &r));
  EXPECT_EQ(r.status, 24);
  EXPECT_EQ(r.text, L"refused");
  // Answered where it is, no commit involved.
  ASSERT_TRUE(Exchange(c.get(), L"echo:y", &r));
  EXPECT_EQ(r.status, 0);
}

TEST_P(EngineTest, StopAnswersTheRequestsInProgress) {
  StartServer();
  auto c = Connect();
  Reply r;
  std::thread client([&] { EXPECT_TRUE(Exchange(c.get(), L"slow:finished", &r)); });
  std::this_thread::sleep_for(100ms);
  server_->Stop();
  client.join();
  EXPECT_EQ(r.text, L"finished");
  thread_.join();
  EXPECT_TRUE(runOk_.load());
  EXPECT_TRUE(ClosedByPeer(c.get(), 5s));
  EXPECT_TRUE(backend_->RefusesNewClients());
}

INSTANTIATE_TEST_SUITE_P(
    Memory, EngineTest,
    ::testing::Values(
        EngineBackendKind{"Memory",
                          [] { return std::make_unique<MemoryBackend>(MemorySource::Options{}); }},
        // As a pipe: the system holds a closed connection's buffers for a while, and replies
        // go out in small pieces.
        EngineBackendKind{"ReleasedLater",
                          [] {
                            MemorySource::Options options;
                            options.readChunk = 32 * 1024;
                            options.clientBuffer = 16 * 1024;
                            options.releaseLater = true;
                            return std::make_unique<MemoryBackend>(options);
                          }}),
    [](const ::testing::TestParamInfo<EngineBackendKind>& info) { return info.param.name; });

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
