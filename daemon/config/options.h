// The command line of zelvo-analyticsd, read to plain values: what the options mean for the
// rest of the service is for its main to say.
#ifndef ZELVO_DAEMON_CONFIG_OPTIONS_H_
#define ZELVO_DAEMON_CONFIG_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/engine/memory_budget.h"
#include "daemon/engine/server.h"
#include "log/log.h"
#include "util/command_line.h"

namespace Zelvo::Analytics::Daemon {

struct Options {
  std::string endpointDir;  // empty: as the client resolves it
  std::string database;     // empty: DefaultDatabasePath() (daemon/store/paths.h)
  std::string policy;       // empty: no policy file (every application of this user)
  // The policy is the default one (DefaultPolicyPath), not named by --policy: a missing file
  // means the defaults, at the start and at every SIGHUP.
  bool policyIsDefault = false;
  std::string logFile;  // empty: stderr in the foreground, else syslog (or DefaultLogPath)
  bool foreground = false;
  LogLevel logLevel = LogLevel::kInfo;
  std::chrono::milliseconds idleTimeout{30000};
  std::size_t maxConnections = 1024;
  // NATS servers to forward the stored records to; empty: no forwarding.
  std::vector<std::string> forwardNats;
  // An OTLP/HTTP logs endpoint to forward the stored records to; empty: none.
  std::string forwardOtlp;
  // HOST:PORT (loopback) to serve /metrics and /health on; empty: none.
  std::string metrics;
  std::size_t maxConnectionsPerProcess = 64;
  std::size_t maxMemoryMb = DefaultBudgetMb();  // from the address space (memory_budget.h)
  // The database's bound and the age of records (daemon/storage/retention.h); unset: the policy's,
  // else the defaults.
  std::optional<std::int64_t> maxDbMb;
  std::optional<std::int64_t> keepDays;
};

using ParseOutcome = Util::ParseOutcome;

// Reads argv[1..argc-1]. kError with a message in *error for an unknown option, a missing or
// bad value, or a stray argument.
ParseOutcome ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// The engine's options from the command line's: the idle timeout, the connections and the
// memory budget.
ServerOptions ServerOptionsOf(const Options& options);

// The lines of --help for --forward-nats (what it does, or, when forwardingAvailable is
// false, that this build cannot) and --forward-otlp.
std::string ForwardingUsage(bool forwardingAvailable);

// The lines of --help for the per-process connections and the memory budget (its default
// as this process computes it).
std::string LimitsUsage();

// The text of --help on Linux; forwardingAvailable as for ForwardingUsage.
std::string UsageText(bool forwardingAvailable);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_CONFIG_OPTIONS_H_
