// The engine's tests over any event source: a backend makes the source and connects clients
// to it (in memory on every platform; through a real socket on Linux), a fake handler answers.
#ifndef ZELVO_DAEMON_ENGINE_TESTING_ENGINE_FIXTURE_H_
#define ZELVO_DAEMON_ENGINE_TESTING_ENGINE_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/engine/server.h"
#include "log/log.h"
#include "rpc/transport.h"
#include "rpc/wire.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {

// Answers "echo:X" at once with X, "store:X" on the storage thread with X, "slow:X" there
// after a pause, "gate:X" once the gate is open, and "fail" on the storage thread with an
// error.
class FakeHandler : public RequestHandler {
 public:
  bool NeedsStorage(const ClientState&, std::wstring_view command) const override {
    return command.rfind(L"echo:", 0) != 0;
  }
  Reply Handle(ClientState*, std::wstring_view command) noexcept override {
    using namespace std::chrono_literals;
    if (command.rfind(L"slow:", 0) == 0) std::this_thread::sleep_for(300ms);
    if (command.rfind(L"gate:", 0) == 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      gateEntered = true;
      opened_.wait(lock, [this] { return gateOpen_; });
    }
    if (command == L"fail") return Reply{24, L"refused"};
    const auto colon = command.find(L':');
    return Reply{0, std::wstring(command.substr(colon + 1))};
  }
  void BeginGroup() noexcept override { ++groups; }
  bool EndGroup() noexcept override { return !failCommits.load(); }
  Reply GroupFailedReply() const override { return Reply{1, L"lost"}; }
  Reply RejectionReply(Rejection why) const override {
    return Reply{why == Rejection::kInvalidText ? 2 : 3, L"refused by the server"};
  }

  void OpenGate() {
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

// Where the clients of a test come from.
class EngineBackend {
 public:
  virtual ~EngineBackend() = default;
  // The source of the next server (called once per test).
  virtual std::unique_ptr<EventSource> MakeSource() = 0;
  // A client of the server, of this test's process.
  virtual std::unique_ptr<Parlen::Wire::Connection> Connect() = 0;
  // After the server stopped: whether a new client is refused.
  virtual bool RefusesNewClients() = 0;
};

struct EngineBackendKind {
  const char* name;
  std::function<std::unique_ptr<EngineBackend>()> make;
};

class EngineTest : public ::testing::TestWithParam<EngineBackendKind> {
 protected:
  void SetUp() override {
    ConfigureLog(LogSink::kNone, LogLevel::kError);
    backend_ = GetParam().make();
  }
  void TearDown() override { StopServer(); }

  void StartServer(ServerOptions options = {}) {
    server_ = std::make_unique<Server>(backend_->MakeSource(), &handler_, options);
    thread_ = std::thread([this] {
      std::string error;
      runOk_ = server_->Run(&error);
    });
  }
  void StopServer() {
    if (!server_) return;
    server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  std::unique_ptr<Parlen::Wire::Connection> Connect() { return backend_->Connect(); }

 public:
  // A client's side of a request (for the other engine tests too).
  static bool Send(Parlen::Wire::Connection* c, const std::wstring& command) {
    std::string frame;
    Parlen::Wire::EncodeRequestFrame(L"TA", 0, command, &frame);
    return c->WriteAll(frame, Parlen::Wire::Deadline::After(std::chrono::seconds(5))) ==
           Parlen::Wire::IoStatus::kOk;
  }
  static bool Receive(Parlen::Wire::Connection* c, Reply* reply,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string body;
    if (c->ReadFrame(&body, Parlen::Wire::Deadline::After(timeout)) !=
        Parlen::Wire::IoStatus::kOk) {
      return false;
    }
    Parlen::Wire::ReplyView view;
    if (!Parlen::Wire::DecodeReply(body, &view)) return false;
    reply->status = view.status;
    reply->text = Zelvo::Text::DecodeUtf8Replacing(view.text);
    return true;
  }
  static bool Exchange(Parlen::Wire::Connection* c, const std::wstring& command, Reply* reply,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return Send(c, command) && Receive(c, reply, timeout);
  }
  static bool ClosedByPeer(Parlen::Wire::Connection* c, std::chrono::milliseconds timeout) {
    char byte;
    std::size_t got = 0;
    const auto s = c->ReadSome(&byte, 1, &got, Parlen::Wire::Deadline::After(timeout));
    return s == Parlen::Wire::IoStatus::kClosed || s == Parlen::Wire::IoStatus::kBroken;
  }

 protected:
  FakeHandler handler_;
  std::unique_ptr<EngineBackend> backend_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<bool> runOk_{false};
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_ENGINE_TESTING_ENGINE_FIXTURE_H_
