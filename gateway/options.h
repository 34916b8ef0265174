// The command line of zelvo-analytics-gateway.
#ifndef ZELVO_GATEWAY_OPTIONS_H_
#define ZELVO_GATEWAY_OPTIONS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "log/log.h"
#include "util/command_line.h"

namespace Zelvo::Analytics::Gateway {

struct Options {
  std::string listen = "127.0.0.1:4318";
  std::string tlsCert, tlsKey;  // both or neither; neither: plain HTTP, loopback only
  std::string tokens;           // the token file (required)
  std::string metrics;          // HOST:PORT (loopback) to serve /metrics and /health on
  std::vector<std::string> nats{"nats://127.0.0.1:4222"};
  std::string credentials;
  std::string subjectPrefix = "zelvo.analytics";
  std::size_t maxRequestBytes = 8u << 20;
  std::size_t maxMessageBytes = 1u << 20;  // when smaller than the server's payload limit
  std::size_t maxConcurrent = 64;
  double ratePerMachine = 20000;  // records per second; 0: no limit
  double burst = 0;               // 0: two seconds' worth, at least 10,000
  Daemon::LogLevel logLevel = Daemon::LogLevel::kInfo;
};

using ParseOutcome = Util::ParseOutcome;

// Reads argv[1..argc-1] (util/command_line.h's rules). kError with a message in *error for an
// unknown option, a missing or bad value, or without --tokens.
ParseOutcome ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);
std::string UsageText();

}  // namespace Zelvo::Analytics::Gateway

#endif  // ZELVO_GATEWAY_OPTIONS_H_
