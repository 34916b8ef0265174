// The seam between the service's engine (daemon/engine/server.h) and the operating system: an
// event source takes clients, moves bytes and says when a connection can go on. One per
// platform, each in a file of its own: a Unix socket watched with epoll (socket_source.h), a
// named pipe with an I/O completion port (pipe_source.h); and one in memory for the tests
// (testing/memory_source.h).
//
// Everything the engine knows about serving (frames, jobs, the memory budget, the idle
// timeout, the connection slots) is above the seam; below it are only handles and bytes. All
// of it runs on the engine's loop thread, but for Wake().
#ifndef ZELVO_DAEMON_ENGINE_EVENT_SOURCE_H_
#define ZELVO_DAEMON_ENGINE_EVENT_SOURCE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/engine/request_handler.h"

namespace Zelvo::Analytics::Daemon {

// The source's own handle of one connection (a descriptor, a pipe instance).
using Channel = std::uintptr_t;

// What a connection is ready for (OnEvent); a hang-up is reported whatever was asked for.
enum Readiness : unsigned {
  kReadable = 1,
  kWritable = 2,
  kHungUp = 4,
};

enum class IoResult {
  kDone,        // *count bytes moved (at least one)
  kWouldBlock,  // nothing now: OnEvent says when to try again
  kClosed,      // reading: the client ended the stream
  kFailed,      // any other error: the connection is to be closed
};

// The engine, as an event source calls it from Wait().
class EventSink {
 public:
  virtual ~EventSink() = default;
  // A client whose user the source has checked (this user or the system). Returns the
  // connection's id, or 0 when it is refused: the source then closes channel itself.
  virtual std::uint64_t OnAccepted(Channel channel, const Peer& peer) = 0;
  // Connection id is ready for what events says (Readiness bits).
  virtual void OnEvent(std::uint64_t id, unsigned events) = 0;
  // Close(channel of id) returned false, and the system is now done with id's buffers.
  virtual void OnReleased(std::uint64_t id) = 0;
  // Wake() was called, once or more since the last OnWake.
  virtual void OnWake() = 0;
};

class EventSource {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~EventSource() = default;

  // Prepares to deliver events to sink and starts taking clients. False and the reason in
  // *error when it cannot.
  virtual bool Start(EventSink* sink, std::string* error) = 0;
  // Waits until something happens or until until (Clock::time_point::max(): for ever),
  // delivering what happened to the sink. False and the reason in *error on a failure of the
  // source itself.
  virtual bool Wait(Clock::time_point until, std::string* error) = 0;
  // Makes Wait() call OnWake() soon. Any thread, async-signal-safe, before Start() too.
  virtual void Wake() noexcept = 0;
  // Stops taking clients for good (the service is stopping).
  virtual void StopAccepting() = 0;

  // The most one Read() is given room for, and what the source itself holds for each open
  // connection (counted against the memory budget with the connection's buffers).
  virtual std::size_t ReadChunk() const = 0;
  virtual std::size_t BufferBytes() const = 0;

  // Reads up to size bytes into into.
  virtual IoResult Read(Channel channel, char* into, std::size_t size, std::size_t* count) = 0;
  // Sends from data; *count: the bytes that have gone. The source may keep sending from data
  // after kWouldBlock: the caller keeps it unchanged until a later Send() reports it gone.
  virtual IoResult Send(Channel channel, const char* data, std::size_t size,
                        std::size_t* count) = 0;
  // What the engine waits for on channel: reading, room to write (OnEvent reports them).
  virtual void Want(Channel channel, bool read, bool write) = 0;
  // Closes channel. True when the system is done with the buffers the connection's reads and
  // sends used; false when OnReleased(id) comes later.
  virtual bool Close(Channel channel) = 0;
  // After every connection was closed: waits (briefly) for the system to be done with their
  // buffers. False when some never came back: their buffers must not be freed.
  virtual bool Finish() = 0;
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_ENGINE_EVENT_SOURCE_H_
