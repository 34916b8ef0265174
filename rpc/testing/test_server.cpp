/*
 * Runs a small RPC service on background threads that answers through a handler or misbehaves on
 * request. A worker accepts a client, serves its frames until either side ends the connection,
 * then goes back to accepting. Workers and the public methods share one State: its mutex guards
 * the counters, the fault and the listeners, while handlerMutex covers just the handler. Refusing
 * connections retires the current listener, and listening again creates another at the same
 * address. The destructor must wake blocked workers and join them before it frees listeners and
 * environment.
 */
#include "rpc/testing/test_server.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "rpc/endpoint.h"
#include "rpc/testing/temp_endpoint.h"
#include "rpc/transport.h"
#include "rpc/wire.h"

namespace Zelvo::Parlen::Testing {
namespace {

// One listener and the count of its workers that wait in Accept(). A new one starts each
// time the server listens again after Fault::RefuseConnections.
struct Generation {
  std::unique_ptr<Wire::Listener> listener;
  // Guarded by State::mutex, and raised before a worker starts or returns to Accept().
  int idle = 0;
};

}  // namespace

struct TestServer::State : std::enable_shared_from_this<TestServer::State> {
  std::wstring endpointName;
  std::string address;
  std::unique_ptr<internal::TempEndpoint> environment;

  // Not held together with mutex, so a handler may itself call methods that lock mutex, such as
  // SetFault or Requests.
  std::mutex handlerMutex;  // serialises handler calls
  std::function<Reply(const Request&)> handler;

  mutable std::mutex mutex;
  mutable std::condition_variable closedChanged;
  Fault fault = Fault::None;
  bool record = true;
  std::vector<Request> requests;
  int opened = 0;
  int closed = 0;
  bool stopping = false;
  std::shared_ptr<Generation> current;               // null while refusing connections
  std::vector<std::shared_ptr<Generation>> retired;  // kept until the threads are joined
  std::vector<std::thread> threads;
  // Non-owning: the connections belong to the Work() calls serving them, and are listed so that
  // the destructor can interrupt their blocked reads and writes.
  std::set<Wire::Connection*> active;

  // The caller holds mutex and stores the result in current before releasing it. Throws if the
  // address cannot be listened on, leaving current as it was.
  std::shared_ptr<Generation> ListenLocked() {
    std::string error;
    auto generation = std::make_shared<Generation>();
    generation->listener = Wire::Listener::Create(address, Wire::ListenOptions{}, &error);
    if (!generation->listener) throw std::runtime_error("test server: " + error);
    SpawnLocked(generation);
    return generation;
  }

  void SpawnLocked(const std::shared_ptr<Generation>& generation) {
    // Counted here, not in the new thread, so a worker that takes a client before that thread runs
    // does not see zero and start another.
    ++generation->idle;
    // The thread shares ownership of the State, which must therefore already be held by a
    // shared_ptr.
    threads.emplace_back(&State::Work, shared_from_this(), generation);
  }

  // A worker waits for a client and serves it; when it takes a client and no other worker
  // of its listener is waiting, it starts one, so a new client never waits for a busy one.
  void Work(std::shared_ptr<Generation> generation) {
    // Kept from one connection to the next, so large requests do not each take fresh memory.
    std::string body;
    std::string frame;
    for (;;) {
      std::unique_ptr<Wire::Connection> connection = generation->listener->Accept();
      {
        std::lock_guard<std::mutex> lock(mutex);
        --generation->idle;
        // Checked under the same lock that adds to active: a connection is either listed before
        // the destructor walks the set, or dropped here uncounted.
        if (!connection || stopping) return;
        ++opened;
        closedChanged.notify_all();
        active.insert(connection.get());
        // The pool grows to the peak load plus one: three clients at once leave four workers, and
        // later clients reuse them. A retired listener gets no new workers.
        if (generation->idle == 0 && generation == current) SpawnLocked(generation);
      }
      Serve(*connection, body, frame);
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Removed before the connection is destroyed, so the destructor cannot call Shutdown()
        // through a dangling pointer.
        active.erase(connection.get());
      }
      // Closed before it is counted, so a test that sees the new count knows that the server's end
      // is gone.
      connection.reset();
      std::lock_guard<std::mutex> lock(mutex);
      ++closed;
      closedChanged.notify_all();
      if (stopping || generation != current) return;
      ++generation->idle;
    }
  }

  // Waits (up to two seconds) until every client that has connected so far has been taken
  // and counted, so the counts cover connections that were opened and closed at once.
  void Settle() const {
    const auto until = Wire::Clock::now() + std::chrono::seconds(2);
    int quiet = 0;
    // Needs two quiet looks in a row: no, yes, no, no ends after the fourth. After two seconds it
    // gives up silently, and the caller reads whatever has been counted.
    while (quiet < 2 && Wire::Clock::now() < until) {
      bool waiting;
      {
        std::lock_guard<std::mutex> lock(mutex);
        waiting = current && current->listener->HasWaitingClients();
      }
      // Checked twice, a moment apart, to cover a client that a worker has just taken but
      // not counted yet.
      quiet = waiting ? 0 : quiet + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static bool WriteHugeReply(Wire::Connection& connection, const Reply& reply) {
    std::string head;
    if (!Wire::EncodeReplyFrame(reply.status, reply.text, &head)) return false;
    const std::size_t total = Wire::kFrameHeaderSize + Wire::kMaxFrameBody;
    if (head.size() > total) return false;
    // Replaces the length the encoder wrote with the maximum; the spaces below then supply the
    // bytes it promises.
    Wire::PutUint32(head.data(), Wire::kMaxFrameBody);
    if (connection.WriteAll(head, Wire::Deadline::Never()) != Wire::IoStatus::kOk) return false;
    const std::string spaces(64 * 1024, ' ');
    for (std::size_t done = head.size(); done < total;) {
      // If head holds 30 body bytes, 67108834 spaces remain: 1023 full pieces and a last one of
      // 65506.
      const std::size_t n = std::min(spaces.size(), total - done);
      if (connection.WriteAll(std::string_view(spaces).substr(0, n), Wire::Deadline::Never()) !=
          Wire::IoStatus::kOk) {
        return false;
      }
      done += n;
    }
    return true;
  }

  void Serve(Wire::Connection& connection, std::string& body, std::string& frame) {
    for (;;) {
      if (connection.ReadFrame(&body, Wire::Deadline::Never()) != Wire::IoStatus::kOk) return;
      Wire::RequestView view;
      if (!Wire::DecodeRequest(body, &view)) return;
      Request request{Wire::FromUtf8(view.tag), view.flags, Wire::FromUtf8(view.command)};
      Fault now;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Read once per request, so a SetFault call made while the handler runs affects later
        // requests, not this one.
        now = fault;
        if (record) requests.push_back(request);
      }
      Reply reply;
      // Under a SetFault fault the handler is skipped, and reply keeps status 0 and empty text.
      if (now == Fault::None) {
        std::lock_guard<std::mutex> lock(handlerMutex);
        if (handler) {
          try {
            reply = handler(request);
          } catch (...) {
            return;  // a handler that throws drops the connection
          }
        }
        now = reply.fault;
      }
      switch (now) {
        case Fault::None:
          if (!Wire::EncodeReplyFrame(reply.status, reply.text, &frame)) return;
          if (connection.WriteAll(frame, Wire::Deadline::Never()) != Wire::IoStatus::kOk) return;
          break;
        case Fault::CloseMidReply: {
          Wire::EncodeReplyFrame(reply.status, reply.text, &frame);
          // A 20-byte body is cut after 10 bytes while the header still announces 20, so the
          // client meets the end of the stream inside a frame.
          const std::size_t half =
              Wire::kFrameHeaderSize + (frame.size() - Wire::kFrameHeaderSize) / 2;
          connection.WriteAll(std::string_view(frame).substr(0, half), Wire::Deadline::Never());
          return;
        }
        case Fault::NeverAnswer:
          // Goes back to reading, which holds the connection open and notices when the client
          // closes it.
          break;
        case Fault::OversizeLength: {
          frame.assign(Wire::kFrameHeaderSize, '\0');
          // One byte over the limit, 67108865. The connection stays open afterwards, so the client
          // has to reject the length itself rather than see the stream end.
          Wire::PutUint32(frame.data(), Wire::kMaxFrameBody + 1);
          frame.append(16, '\x7F');
          if (connection.WriteAll(frame, Wire::Deadline::Never()) != Wire::IoStatus::kOk) return;
          break;
        }
        case Fault::HugeReply:
          if (!WriteHugeReply(connection, reply)) return;
          break;
        case Fault::RefuseConnections:
          return;
      }
    }
  }
};

TestServer::TestServer(std::wstring endpointName) : state_(std::make_shared<State>()) {
  if (!Wire::IsValidEndpointName(endpointName)) {
    throw std::invalid_argument("test server: invalid endpoint name");
  }
  state_->endpointName = std::move(endpointName);
  state_->environment = std::make_unique<internal::TempEndpoint>();
  if (!state_->environment->Ok()) {
    throw std::runtime_error("test server: " + state_->environment->Error());
  }
  // Computed after the environment is set, so that the address lies in the fresh directory or
  // under the fresh prefix.
  state_->address = Wire::EndpointAddress(Wire::ToUtf8(state_->endpointName));
  // Held until current is assigned; otherwise the first worker could find its generation not
  // current and quit after one client.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->current = state_->ListenLocked();
}

TestServer::~TestServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    if (state_->current) {
      state_->current->listener->Shutdown();
      state_->retired.push_back(std::move(state_->current));
    }
    for (auto& generation : state_->retired) generation->listener->Shutdown();
    for (Wire::Connection* connection : state_->active) connection->Shutdown();
    // Joined outside the lock, because workers need mutex to finish. With stopping set, no worker
    // adds a thread after the swap.
    threads.swap(state_->threads);
  }
  for (std::thread& t : threads) t.join();
  // Listeners go before the environment, which removes the directory they lived in.
  state_->retired.clear();
  state_->environment.reset();
}

void TestServer::SetHandler(std::function<Reply(const Request&)> handler) {
  // Waits for a running handler call to return, so the old handler is not called once this
  // returns.
  std::lock_guard<std::mutex> lock(state_->handlerMutex);
  state_->handler = std::move(handler);
}

void TestServer::SetFault(Fault fault) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->fault = fault;
  if (fault == Fault::RefuseConnections) {
    if (state_->current) {
      state_->current->listener->Shutdown();
      state_->retired.push_back(std::move(state_->current));
    }
  } else if (!state_->current) {
    // If this throws, the new fault is already set and current stays null, so a later call with a
    // fault other than RefuseConnections tries again.
    state_->current = state_->ListenLocked();
  }
}

std::vector<Request> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

void TestServer::SetRecordRequests(bool record) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->record = record;
}

int TestServer::ConnectionsOpened() const {
  state_->Settle();
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->opened;
}

int TestServer::ConnectionsClosed() const {
  state_->Settle();
  std::unique_lock<std::mutex> lock(state_->mutex);
  // With three opened and one still held by its client, this waits the full second and returns 2.
  state_->closedChanged.wait_for(lock, std::chrono::seconds(1),
                                 [&] { return state_->closed >= state_->opened; });
  return state_->closed;
}

bool TestServer::WaitForConnectionsClosed(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // count is a total since the server started, so a number already reached returns true at once.
  return state_->closedChanged.wait_for(lock, timeout, [&] { return state_->closed >= count; });
}

const std::wstring& TestServer::EndpointName() const { return state_->endpointName; }
const std::string& TestServer::Address() const { return state_->address; }

}  // namespace Zelvo::Parlen::Testing
