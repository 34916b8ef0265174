#include "gateway/options.h"

#include <string_view>

#include "util/command_line.h"

namespace Zelvo::Analytics::Gateway {

std::string UsageText() {
  return "Usage: zelvo-analytics-gateway --tokens FILE [OPTION]...\n"
         "Takes OTLP/HTTP JSON logs (POST /v1/logs) from zelvo-analyticsd services, each device\n"
         "known by its bearer token, and publishes every record into the NATS JetStream stream\n"
         "in the form a device forwarding over NATS publishes it, under the token's machine.\n"
         "A request is answered 200 only once JetStream has acknowledged each of its records;\n"
         "records refused are named in partialSuccess. GET /health answers 200 while NATS is\n"
         "there.\n"
         "\n"
         "  --listen HOST:PORT       where to serve (default 127.0.0.1:4318)\n"
         "  --tls-cert FILE          the certificate chain (PEM) to serve HTTPS with\n"
         "  --tls-key FILE           its private key (PEM); without both, plain HTTP on a\n"
         "                           loopback address only\n"
         "  --tokens FILE            lines of \"TOKEN MACHINE\" (readable by no other user)\n"
         "  --nats URL[,URL...]      NATS servers (default nats://127.0.0.1:4222)\n"
         "  --credentials FILE       NATS credentials file (default: none)\n"
         "  --subject-prefix PREFIX  the subjects' prefix (default zelvo.analytics)\n"
         "  --max-request-bytes N    a larger request is answered 413 (default 8388608)\n"
         "  --max-message-bytes N    the most a message may be, when smaller than the NATS\n"
         "                           server's payload limit (default 1048576)\n"
         "  --max-concurrent N       connections served at once (default 64); an idle one is\n"
         "                           let go after 2 s\n"
         "  --rate N                 records per second per machine, 0 for no limit\n"
         "                           (default 20000); over it a request is answered 429\n"
         "  --burst N                records a machine may send at once (default 2 s of --rate)\n"
         "  --metrics HOST:PORT      serve /metrics (Prometheus text) and /health on a loopback\n"
         "                           address, e.g. 127.0.0.1:9466\n"
         "  --log-level LEVEL        error, warning, info (default) or debug\n"
         "  --help, --version\n"
         "\n"
         "It logs to stderr; SIGTERM or SIGINT stops it after the requests in progress.\n";
}

ParseOutcome ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  Util::OptionReader reader(argc, argv);
  while (reader.Next()) {
    const std::string_view arg = reader.Name();
    auto take = [&](std::string_view* out) { return reader.TakeValue(out, error); };
    auto number = [&](long long min, long long max, long long* out) {
      return reader.TakeWholeNumber(min, max, out, error);
    };
    std::string_view v;
    long long n = 0;
    if (arg == "--help" || arg == "-h") {
      return ParseOutcome::kHelp;
    } else if (arg == "--version") {
      return ParseOutcome::kVersion;
    } else if (arg == "--nats") {
      if (!take(&v)) return ParseOutcome::kError;
      options->nats = Util::SplitList(v);
      if (options->nats.empty()) {
        *error = "--nats needs at least one server URL";
        return ParseOutcome::kError;
      }
    } else if (arg == "--listen" || arg == "--tls-cert" || arg == "--tls-key" ||
               arg == "--tokens" || arg == "--credentials" || arg == "--subject-prefix" ||
               arg == "--metrics") {
      if (!take(&v)) return ParseOutcome::kError;
      if (v.empty()) {
        *error = std::string(arg) + " needs a non-empty value";
        return ParseOutcome::kError;
      }
      std::string& target = arg == "--listen"        ? options->listen
                            : arg == "--tls-cert"    ? options->tlsCert
                            : arg == "--tls-key"     ? options->tlsKey
                            : arg == "--tokens"      ? options->tokens
                            : arg == "--credentials" ? options->credentials
                            : arg == "--metrics"     ? options->metrics
                                                     : options->subjectPrefix;
      target = std::string(v);
    } else if (arg == "--max-request-bytes") {
      if (!number(1024, 256ll << 20, &n)) return ParseOutcome::kError;
      options->maxRequestBytes = static_cast<std::size_t>(n);
    } else if (arg == "--max-message-bytes") {
      if (!number(4096, 64ll << 20, &n)) return ParseOutcome::kError;
      options->maxMessageBytes = static_cast<std::size_t>(n);
    } else if (arg == "--max-concurrent") {
      if (!number(1, 1024, &n)) return ParseOutcome::kError;
      options->maxConcurrent = static_cast<std::size_t>(n);
    } else if (arg == "--rate") {
      if (!number(0, 100000000, &n)) return ParseOutcome::kError;
      options->ratePerMachine = static_cast<double>(n);
    } else if (arg == "--burst") {
      if (!number(1, 1000000000, &n)) return ParseOutcome::kError;
      options->burst = static_cast<double>(n);
    } else if (arg == "--log-level") {
      if (!take(&v)) return ParseOutcome::kError;
      if (!Daemon::ParseLogLevel(v, &options->logLevel)) {
        *error = "--log-level: expected error, warning, info or debug";
        return ParseOutcome::kError;
      }
    } else {
      *error = reader.Unknown();
      return ParseOutcome::kError;
    }
  }
  if (options->tokens.empty()) {
    *error = "--tokens FILE is required";
    return ParseOutcome::kError;
  }
  if (options->tlsCert.empty() != options->tlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return ParseOutcome::kError;
  }
  return ParseOutcome::kRun;
}

}  // namespace Zelvo::Analytics::Gateway
