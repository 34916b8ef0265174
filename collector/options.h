// The command line of zelvo-analytics-collector.
#ifndef ZELVO_COLLECTOR_OPTIONS_H_
#define ZELVO_COLLECTOR_OPTIONS_H_

#include <chrono>
#include <string>
#include <vector>

#include "log/log.h"
#include "util/command_line.h"

namespace Zelvo::Analytics::Collector {

struct Options {
  std::vector<std::string> nats{"nats://127.0.0.1:4222"};
  std::string credentials;  // a NATS credentials file; empty: none
  std::string stream = "ZELVO_ANALYTICS";
  std::string subject = "zelvo.analytics.>";
  std::string durable = "zelvo-collector";
  std::string postgres;  // a libpq connection string or URI; empty: libpq's defaults (PG* vars)
  int batch = 256;       // messages per PostgreSQL transaction
  int connections = 2;   // PostgreSQL connections filing batches side by side
  std::chrono::milliseconds ackWait{30000};
  int maxAckPending = 20000;
  Daemon::LogLevel logLevel = Daemon::LogLevel::kInfo;
  std::string metrics;  // HOST:PORT (loopback) to serve /metrics and /health; empty: none

  // --create-stream: set the stream up and exit.
  bool createStream = false;
  int replicas = 3;
  long long maxAgeHours = 0;  // 0: no limit
  long long maxBytes = 0;     // 0: no limit
  long long duplicateWindowSeconds = 120;
  long long maxMessageBytes = 0;  // 0: the server's payload limit
};

using ParseOutcome = Util::ParseOutcome;

// Reads argv[1..argc-1] (util/command_line.h's rules). kError with a message in *error for an
// unknown option, a missing or bad value.
ParseOutcome ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);
std::string UsageText();

}  // namespace Zelvo::Analytics::Collector

#endif  // ZELVO_COLLECTOR_OPTIONS_H_
