// Forwarding: a thread that sends every record the service stores, in the order they were
// stored, to a NATS JetStream stream (StartForwarder, here) or an OTLP/HTTP receiver
// (daemon/forward/otlp.h), and moves the forwarded-up-to mark (daemon/forward/outbox.h) only
// over what the receiver acknowledged. Both are the one outbox loop (daemon/forward/loop.h)
// with a transport of their own. Acknowledging an application never waits for it: with the
// receiver away the mark stays and the records wait in the database; forwarding catches up
// from the mark when it is back.
//
// NATS is built with the NATS C client where it is available (nats.cpp); elsewhere
// (nats_none.cpp) the service has no NATS forwarding and says so.
#ifndef ZELVO_DAEMON_FORWARD_FORWARDER_H_
#define ZELVO_DAEMON_FORWARD_FORWARDER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/policy/policy.h"

namespace Zelvo::Analytics::Daemon {

struct ForwardSettings {
  std::vector<std::string> servers;  // nats://host:port, ...
  ForwardPolicy policy;
  std::string machineId;  // UTF-8; the first part of every message id
  std::string database;   // the service's database file
};

// Whether this build can forward.
bool ForwardingAvailable();

// What the forwarder counts since it started, for the metrics.
struct ForwardCounters {
  std::uint64_t published = 0;        // messages the stream acknowledged
  std::uint64_t publishFailures = 0;  // publishes refused or unanswered
  std::int64_t mark = 0;              // the forwarded-up-to mark as the thread has it
  std::string connection;             // connecting, connected, reconnecting, closed
};

class Forwarder {
 public:
  virtual ~Forwarder() = default;
  // The largest record (its JSON text in bytes) whose message fits the stream: the service
  // refuses a larger one at acceptance. Read from the server once connected.
  virtual std::size_t MaxRecordBytes() const = 0;
  virtual ForwardCounters Counters() const = 0;
  // Stops the thread: publishes still awaiting their acknowledgement are given up to a
  // second, the mark is written, the connection is closed. Called at most once.
  virtual void Stop() = 0;
};

// Opens the outbox and starts the forwarding thread; it connects (and reconnects) on its
// own. nullptr and the reason in *error when this build cannot forward or the outbox cannot
// be opened.
std::unique_ptr<Forwarder> StartForwarder(const ForwardSettings& settings, std::string* error);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_FORWARD_FORWARDER_H_
