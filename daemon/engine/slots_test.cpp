// The connection slots over the in-memory source, where every client may be of a process of
// its own: however many processes hold connections, a new one is served.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/engine/server.h"
#include "daemon/engine/testing/engine_fixture.h"
#include "daemon/engine/testing/memory_source.h"

namespace Zelvo::Analytics::Daemon {
namespace {

namespace Wire = Zelvo::Parlen::Wire;
using namespace std::chrono_literals;

class SlotsTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigureLog(LogSink::kNone, LogLevel::kError); }
  void TearDown() override {
    clients_.clear();
    if (!server_) return;
    server_->Stop();
    thread_.join();
  }

  void Start(const ServerOptions& options) {
    auto source = std::make_unique<MemorySource>();
    source_ = source.get();
    server_ = std::make_unique<Server>(std::move(source), &handler_, options);
    thread_ = std::thread([this] {
      std::string error;
      server_->Run(&error);
    });
  }

  // A client of pid that has had its greeting answered (false: it was refused).
  bool Greeted(pid_t pid, std::chrono::milliseconds within = 5s) {
    clients_.push_back({pid, source_->Connect(pid)});
    Reply r;
    return EngineTest::Exchange(clients_.back().connection.get(), L"echo:hello", &r, within) &&
           r.text == L"hello";
  }
  static bool Open(Wire::Connection* c) { return !EngineTest::ClosedByPeer(c, 0ms); }

  // The connections still open, by process.
  std::map<pid_t, int> Held() {
    std::map<pid_t, int> held;
    for (auto& client : clients_) {
      if (Open(client.connection.get())) ++held[client.pid];
    }
    return held;
  }

  struct Client {
    pid_t pid;
    std::unique_ptr<Wire::Connection> connection;
  };
  FakeHandler handler_;
  MemorySource* source_ = nullptr;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::vector<Client> clients_;
};

// Pass rule: 100 processes each trying for 64 connections leave every one of them some, and
// then a new process is served within 1 s in 10 of 10 tries.
TEST_F(SlotsTest, ANewProcessIsServedHoweverManyHoldTheTable) {
  Start(ServerOptions{});
  constexpr int kHogs = 100;
  for (pid_t hog = 1; hog <= kHogs; ++hog) {
    for (int i = 0; i < 64; ++i) Greeted(hog);
  }
  const std::map<pid_t, int> held = Held();
  int total = 0;
  for (const auto& [pid, count] : held) total += count;
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kHogs));
  EXPECT_EQ(total, 1024);
  int served = 0;
  for (pid_t newcomer = 1000; newcomer < 1010; ++newcomer) served += Greeted(newcomer, 1s);
  EXPECT_EQ(served, 10);
}

// With the table full, the longest-idle connection of the process holding the most is closed
// for a newcomer, never one whose request is in progress; when nobody holds more than the
// newcomer would, the newcomer is refused.
TEST_F(SlotsTest, TheSlotComesFromTheBiggestHoldersLongestIdleConnection) {
  ServerOptions options;
  options.maxConnections = 8;
  Start(options);
  // Process 1 holds four, each with a request in progress (the first holds the storage
  // thread, the others wait behind it).
  std::vector<std::thread> gated;
  for (int i = 0; i < 4; ++i) {
    clients_.push_back({1, source_->Connect(1)});
    Wire::Connection* c = clients_.back().connection.get();
    gated.emplace_back([c, i] {
      Reply r;
      EXPECT_TRUE(EngineTest::Exchange(c, L"gate:" + std::to_wstring(i), &r, 10s));
    });
    while (!handler_.gateEntered.load()) std::this_thread::yield();
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Greeted(2));
  ASSERT_TRUE(Greeted(3));
  std::this_thread::sleep_for(50ms);  // the gated requests are all with the service

  ASSERT_TRUE(Greeted(4));
  EXPECT_FALSE(Open(clients_[4].connection.get()));  // process 2's longest idle
  EXPECT_EQ(Held(), (std::map<pid_t, int>{{1, 4}, {2, 2}, {3, 1}, {4, 1}}));
  // Process 2, holding 2, may not take one of process 1's busy four; process 5 may take one
  // of process 2's; then each holds no more than one beyond the others but process 1.
  EXPECT_FALSE(Greeted(2));
  ASSERT_TRUE(Greeted(5));
  EXPECT_FALSE(Greeted(6));
  EXPECT_EQ(Held(), (std::map<pid_t, int>{{1, 4}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));
  handler_.OpenGate();
  for (auto& t : gated) t.join();
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
