/*
 * Runs the real server in the test's process, on a thread of its own, against a scripted handler
 * and a socket in a temporary directory. Clients connect through the wire library, and the prefix
 * of the command they send decides which thread answers, with what and after how long. Through the
 * handler a test holds the storage thread, fails commits and counts groups while the server runs,
 * so that state is atomic or guarded by a mutex. Shutdown has an order: stop, join, destroy the
 * server, then its listener. The last two tests need no server.
 */
#include "daemon/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/listener.h"
#include "daemon/log.h"
#include "rpc/transport.h"
#include "rpc/wire.h"

namespace Zelvo::Analytics::Daemon {
namespace {

namespace Wire = Zelvo::Parlen::Wire;
using namespace std::chrono_literals;

// Answers "echo:X" at once with X, "store:X" on the storage thread with X, "slow:X" there
// after a pause, and "fail" on the storage thread with an error.
class FakeHandler : public RequestHandler {
 public:
  // Position 0 makes rfind a prefix test. Whatever does not start with "echo:" goes to the storage
  // thread, "fail" and "gate:" included.
  bool NeedsStorage(const ClientState&, std::wstring_view command) const override {
    return command.rfind(L"echo:", 0) != 0;
  }
  // The answer is what follows the first colon: "store:12" has it at index 5, so substr(6) gives
  // "12".
  Reply Handle(ClientState*, std::wstring_view command) noexcept override {
    if (command.rfind(L"slow:", 0) == 0) std::this_thread::sleep_for(300ms);
    if (command.rfind(L"gate:", 0) == 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Tells the test that the storage thread is held. The wait gives up the mutex, so OpenGate()
      // can take it.
      gateEntered = true;
      opened_.wait(lock, [this] { return gateOpen_; });
    }
    // Has no colon, so it is answered before the search for one.
    if (command == L"fail") return Reply{24, L"refused"};
    const auto colon = command.find(L':');
    return Reply{0, std::wstring(command.substr(colon + 1))};
  }
  void BeginGroup() noexcept override { ++groups; }
  // False means a failed commit: the server then sends GroupFailedReply() in place of the group's
  // successes.
  bool EndGroup() noexcept override { return !failCommits.load(); }
  Reply GroupFailedReply() const override { return Reply{1, L"lost"}; }
  Reply RejectionReply(Rejection why) const override {
    return Reply{why == Rejection::kInvalidText ? 2 : 3, L"refused by the server"};
  }

  void OpenGate() {
    // Without the mutex the notification could fall between the waiter's test of the flag and its
    // sleep, and be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    gateOpen_ = true;
    opened_.notify_all();
  }

  std::atomic<int> groups{0};
  std::atomic<bool> failCommits{false};
  std::atomic<bool> gateEntered{false};

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool gateOpen_ = false;
};

// The server borrows the handler and the listener's descriptor, so both are declared before it and
// outlive it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigureLog(LogSink::kNone, LogLevel::kError);
    // mkdtemp writes the generated name over the X's, so the array must be writable.
    char pattern[] = "/tmp/zelvo-server-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    StopServer();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void StartServer(ServerOptions options = {}) {
    std::string error;
    listener_ = EndpointListener::Create(dir_, "Endpoint", &error);
    // A failed ASSERT leaves only this helper; server_ stays null, which StopServer() accepts.
    ASSERT_TRUE(listener_) << error;
    server_ = std::make_unique<Server>(listener_->Fd(), &handler_, options);
    thread_ = std::thread([this] {
      std::string error;
      runOk_ = server_->Run(&error);
    });
  }
  void StopServer() {
    // A test that shuts down by hand resets server_, so the call from TearDown() does nothing;
    // joining the thread twice would throw.
    if (!server_) return;
    server_->Stop();
    // Run() uses the server until this join returns, and the server uses the listener's descriptor
    // until it is destroyed.
    thread_.join();
    server_.reset();
    listener_.reset();
  }

  std::unique_ptr<Wire::Connection> Connect() {
    std::unique_ptr<Wire::Connection> c;
    EXPECT_EQ(Wire::Connect(dir_ + "/Endpoint", Wire::Deadline::After(5s), &c),
              Wire::ConnectStatus::kOk);
    return c;
  }
  // Writing and reading share one deadline, so a slow write leaves less time for the reply. On
  // failure *reply keeps its old value.
  static bool Exchange(Wire::Connection* c, const std::wstring& command, Reply* reply,
                       std::chrono::milliseconds timeout = 5s) {
    std::string frame;
    Wire::EncodeRequestFrame(L"TA", 0, command, &frame);
    const auto deadline = Wire::Deadline::After(timeout);
    if (c->WriteAll(frame, deadline) != Wire::IoStatus::kOk) return false;
    std::string body;
    if (c->ReadFrame(&body, deadline) != Wire::IoStatus::kOk) return false;
    Wire::ReplyView view;
    if (!Wire::DecodeReply(body, &view)) return false;
    reply->status = view.status;
    reply->text = Wire::FromUtf8(view.text);
    return true;
  }
  // An orderly end and a broken connection both count as closed; a byte received or a timeout
  // gives false.
  static bool ClosedByPeer(Wire::Connection* c, std::chrono::milliseconds timeout) {
    char byte;
    std::size_t got = 0;
    const auto s = c->ReadSome(&byte, 1, &got, Wire::Deadline::After(timeout));
    return s == Wire::IoStatus::kClosed || s == Wire::IoStatus::kBroken;
  }

  std::string dir_;
  FakeHandler handler_;
  std::unique_ptr<EndpointListener> listener_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<bool> runOk_{false};
};

TEST_F(ServerTest, ServesManyClientsAtOnceWhileOneSendsHalfAFrame) {
  ServerOptions options;
  // The test holds 301 connections from one process, far over the default of 64 but within the
  // default maxConnections of 1024.
  options.maxConnectionsPerProcess = 1024;  // every client is this process
  StartServer(options);
  // The slow client's frame header is incomplete, and stays so.
  auto slow = Connect();
  // The explicit length keeps the zero byte: two of the header's four bytes are sent.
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
      // Odd clients are answered by a worker and even ones by the storage thread, so both paths
      // are busy at once.
      const std::wstring command = (i % 2 ? L"echo:" : L"store:") + text;
      for (int round = 0; round < 3; ++round) {
        if (Exchange(clients[i].get(), command, &r) && r.status == 0 && r.text == text) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 3 * kClients);
}

TEST_F(ServerTest, RequestsThatArriveDuringACommitShareTheNext) {
  StartServer();
  auto first = Connect();
  Reply r;
  // Occupies the storage thread with the first group. The loop below waits until the handler is
  // inside it, so later requests have to queue for the next.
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
  // The gate command is the first group and the ten stores are the second; ten fits within the
  // default maxGroup of 64.
  EXPECT_EQ(handler_.groups.load(), 2);
}

// Large requests are read into the buffer a served one arrived in: each, larger or smaller
// than the last, from one client or from two at once, is still read whole and as sent.
TEST_F(ServerTest, LargeRequestsOneAfterAnotherAreEachReadAsSent) {
  StartServer();
  auto one = Connect();
  auto two = Connect();
  const std::size_t sizes[] = {300000, 1000000, 200000, 1000001, 70000, 100, 1500000};
  auto text = [](std::size_t size, int which) {
    // Seven sizes use three texts each, so which runs from 0 to 20 and the fills from 'a' to 'u',
    // none used twice. The closing 'z' differs from them all and marks the true end.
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

TEST_F(ServerTest, ClosesAConnectionThatAnnouncesAnOversizedFrame) {
  StartServer();
  auto c = Connect();
  char header[4];
  // The smallest length over the limit. No body follows, so the server has to decide from the
  // header alone.
  Wire::PutUint32(header, Wire::kMaxFrameBody + 1);
  ASSERT_EQ(c->WriteAll(std::string(header, 4), Wire::Deadline::After(1s)), Wire::IoStatus::kOk);
  EXPECT_TRUE(ClosedByPeer(c.get(), 5s));
  // Others are served on.
  auto other = Connect();
  Reply r;
  EXPECT_TRUE(Exchange(other.get(), L"echo:ok", &r));
}

TEST_F(ServerTest, ClosesIdleConnectionsButNotOnesWaitingForTheService) {
  ServerOptions options;
  // Half of the 300 ms that a "slow:" command takes.
  options.idleTimeout = 150ms;
  StartServer(options);
  auto idle = Connect();
  auto waiting = Connect();
  Reply r;
  // The request takes twice the idle time on the storage thread; its connection stays.
  EXPECT_TRUE(Exchange(waiting.get(), L"slow:done", &r));
  EXPECT_EQ(r.text, L"done");
  EXPECT_TRUE(ClosedByPeer(idle.get(), 5s));
  // Once its reply is delivered this connection is idle like the other, and the same limit applies
  // to it.
  EXPECT_TRUE(ClosedByPeer(waiting.get(), 5s));
}

TEST_F(ServerTest, AFailedCommitTurnsTheGroupsSuccessesIntoErrors) {
  StartServer();
  handler_.failCommits = true;
  auto c = Connect();
  Reply r;
  ASSERT_TRUE(Exchange(c.get(), L"store:x", &r));
  // The handler answered 0 with "x"; the failed commit replaced that before it was sent.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.text, L"lost");
  ASSERT_TRUE(Exchange(c.get(), L"fail", &r));
  // Already an error, so this reply stands although its commit failed as well.
  EXPECT_EQ(r.status, 24);
  EXPECT_EQ(r.text, L"refused");
  // Answered where it is, no commit involved.
  ASSERT_TRUE(Exchange(c.get(), L"echo:y", &r));
  EXPECT_EQ(r.status, 0);
}

TEST_F(ServerTest, StopAnswersTheRequestsInProgress) {
  StartServer();
  auto c = Connect();
  Reply r;
  std::thread client([&] { EXPECT_TRUE(Exchange(c.get(), L"slow:finished", &r)); });
  // Gives the request time to reach the handler, yet stays short of its 300 ms pause, so Stop()
  // finds it in progress.
  std::this_thread::sleep_for(100ms);
  server_->Stop();
  client.join();
  EXPECT_EQ(r.text, L"finished");
  thread_.join();
  EXPECT_TRUE(runOk_.load());
  server_.reset();
  // The endpoint is gone once the listener is.
  listener_.reset();
  std::unique_ptr<Wire::Connection> late;
  EXPECT_EQ(Wire::Connect(dir_ + "/Endpoint", Wire::Deadline::After(1s), &late),
            Wire::ConnectStatus::kNoService);
}

TEST(ListenerTest, OneInstancePerEndpointAndStaleSocketsAreReplaced) {
  char pattern[] = "/tmp/zelvo-listener-test-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::string error;
  {
    auto first = EndpointListener::Create(dir, "E", &error);
    ASSERT_TRUE(first) << error;
    // The first instance still holds the name. Leaving the block releases it for the steps that
    // follow.
    EXPECT_FALSE(EndpointListener::Create(dir, "E", &error));
    EXPECT_NE(error.find("another zelvo-analyticsd"), std::string::npos) << error;
  }
  // A socket file that nobody listens on, as a service that died leaves it.
  {
    auto dead = EndpointListener::Create(dir, "E", &error);
    ASSERT_TRUE(dead);
    // A second hard link keeps the socket file when the listener takes its own name away; renaming
    // it back gives a socket with no listener.
    const std::string copy = dir + "/E.kept";
    ASSERT_EQ(::link((dir + "/E").c_str(), copy.c_str()), 0);
    dead.reset();
    ASSERT_EQ(::rename(copy.c_str(), (dir + "/E").c_str()), 0);
  }
  auto second = EndpointListener::Create(dir, "E", &error);
  EXPECT_TRUE(second) << error;
  second.reset();
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(ListenerTest, RefusesAnEndpointDirectoryOthersCanReach) {
  char pattern[] = "/tmp/zelvo-listener-test-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::string error;
  const std::string fresh = dir + "/a/b";
  EXPECT_TRUE(PrepareEndpointDirectory(fresh, &error)) << error;
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::chmod(fresh.c_str(), 0755), 0);
  EXPECT_FALSE(PrepareEndpointDirectory(fresh, &error));
  EXPECT_NE(error.find("0755"), std::string::npos) << error;
  ASSERT_EQ(::symlink(fresh.c_str(), (dir + "/link").c_str()), 0);
  EXPECT_FALSE(PrepareEndpointDirectory(dir + "/link", &error));
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
