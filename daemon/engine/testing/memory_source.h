// An event source in memory, for the engine's tests on every platform: a test connects
// clients of any process id and talks to the engine through them as through a socket, with
// no system below. What the engine sends waits in a bounded buffer until the client reads it,
// so a client that reads slowly holds the engine's writes as a real one does.
#ifndef ZELVO_DAEMON_ENGINE_TESTING_MEMORY_SOURCE_H_
#define ZELVO_DAEMON_ENGINE_TESTING_MEMORY_SOURCE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "daemon/engine/event_source.h"
#include "rpc/transport.h"

namespace Zelvo::Analytics::Daemon {

class MemorySource : public EventSource {
 public:
  struct Options {
    std::size_t readChunk = 64 * 1024;
    // What a client's side buffers of the engine's replies before it reads them.
    std::size_t clientBuffer = 256 * 1024;
    // Close() leaves the buffers to the "system" until the next Wait(), as a pipe does.
    bool releaseLater = false;
  };
  MemorySource() : MemorySource(Options{}) {}
  explicit MemorySource(const Options& options);
  ~MemorySource() override;

  // A new client of process pid, in the backlog until the engine takes it. Its reads and
  // writes may come from any thread; a client the engine refused or closed (or whose source
  // is gone) reads kClosed. Destroying it hangs up. It may outlive the source.
  std::unique_ptr<Parlen::Wire::Connection> Connect(pid_t pid);

  // EventSource.
  bool Start(EventSink* sink, std::string* error) override;
  bool Wait(Clock::time_point until, std::string* error) override;
  void Wake() noexcept override;  // (takes a lock: not for signal handlers)
  void StopAccepting() override;
  std::size_t ReadChunk() const override { return options_.readChunk; }
  std::size_t BufferBytes() const override { return 0; }
  IoResult Read(Channel channel, char* into, std::size_t size, std::size_t* count) override;
  IoResult Send(Channel channel, const char* data, std::size_t size, std::size_t* count) override;
  void Want(Channel channel, bool read, bool write) override;
  bool Close(Channel channel) override;
  bool Finish() override { return true; }

  struct Link;
  struct Shared;

 private:
  class Client;
  // What Wait() has to deliver, gathered under the lock.
  struct Turn;
  bool Gather(Turn* turn);

  const Options options_;
  EventSink* sink_ = nullptr;
  std::shared_ptr<Shared> shared_;  // the lock both ends take
  bool woken_ = false;
  bool accepting_ = true;
  std::vector<std::shared_ptr<Link>> backlog_;
  std::vector<std::shared_ptr<Link>> links_;  // taken and not closed
  std::vector<std::uint64_t> released_;       // closed, for OnReleased
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_ENGINE_TESTING_MEMORY_SOURCE_H_
