#include "collector/options.h"

#include <string_view>

#include "util/command_line.h"

namespace Zelvo::Analytics::Collector {

std::string UsageText() {
  return "Usage: zelvo-analytics-collector [OPTION]...\n"
         "Reads the records that zelvo-analyticsd services forward to a NATS JetStream stream\n"
         "(a durable consumer, each message acknowledged once its PostgreSQL transaction has\n"
         "committed) and files them into PostgreSQL: machines, applications, data classes,\n"
         "sessions and events. A record delivered twice is stored once.\n"
         "\n"
         "  --nats URL[,URL...]    NATS servers (default nats://127.0.0.1:4222)\n"
         "  --credentials FILE     NATS credentials file (default: none)\n"
         "  --stream NAME          the stream (default ZELVO_ANALYTICS)\n"
         "  --subject SUBJECT      the subjects to read (default zelvo.analytics.>)\n"
         "  --durable NAME         the durable consumer's name (default zelvo-collector); run\n"
         "                         several collectors with one name to share the work\n"
         "  --postgres CONNINFO    libpq connection string or URI, e.g. 'host=/run/postgresql\n"
         "                         dbname=analytics' (default: libpq's, from PGHOST, "
         "PGDATABASE...)\n"
         "  --batch N              messages per transaction, 1 to 4096 (default 256)\n"
         "  --connections N        PostgreSQL connections filing batches side by side, 1 to\n"
         "                         16 (default 2)\n"
         "  --ack-wait-ms N        redelivery of a message not acknowledged in N ms, after a\n"
         "                         collector died holding it (default 30000)\n"
         "  --max-ack-pending N    messages delivered and not yet acknowledged (default 20000)\n"
         "  --log-level LEVEL      error, warning, info (default) or debug\n"
         "  --metrics HOST:PORT    serve /metrics (Prometheus text) and /health on a loopback\n"
         "                         address, e.g. 127.0.0.1:9465 (default: none)\n"
         "\n"
         "  --create-stream        create the stream (subjects: --subject) and exit; with:\n"
         "  --replicas N           its replicas, 1 to 5 (default 3)\n"
         "  --max-age-hours N      messages older than this are discarded (default 0: kept)\n"
         "  --max-bytes N          the stream's size limit (default 0: none)\n"
         "  --duplicate-window-seconds N  how long message ids are remembered (default 120)\n"
         "  --max-message-bytes N  the largest message (default 0: the server's payload limit)\n"
         "  --help                 show this text and exit\n"
         "  --version              show the version and exit\n"
         "\n"
         "It creates its tables when they are missing (docs/fleet.md) and logs to stderr;\n"
         "SIGTERM or SIGINT stops it after the transaction in progress.\n";
}

ParseOutcome ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  Util::OptionReader reader(argc, argv);
  while (reader.Next()) {
    const std::string_view arg = reader.Name();
    auto take = [&](std::string_view* out) { return reader.TakeValue(out, error); };
    auto number = [&](long long min, long long max, long long* out) {
      std::string_view v;
      if (!take(&v)) return false;
      if (Util::ParseWholeNumber(v, min, max, out)) return true;
      *error = std::string(arg) + ": expected a number from " + std::to_string(min) + " to " +
               std::to_string(max);
      return false;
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
    } else if (arg == "--credentials" || arg == "--stream" || arg == "--subject" ||
               arg == "--durable" || arg == "--postgres") {
      if (!take(&v)) return ParseOutcome::kError;
      if (v.empty() && arg != "--postgres") {
        *error = std::string(arg) + " needs a non-empty value";
        return ParseOutcome::kError;
      }
      std::string& target = arg == "--credentials" ? options->credentials
                            : arg == "--stream"    ? options->stream
                            : arg == "--subject"   ? options->subject
                            : arg == "--durable"   ? options->durable
                                                   : options->postgres;
      target = std::string(v);
    } else if (arg == "--batch") {
      if (!number(1, 4096, &n)) return ParseOutcome::kError;
      options->batch = static_cast<int>(n);
    } else if (arg == "--connections") {
      if (!number(1, 16, &n)) return ParseOutcome::kError;
      options->connections = static_cast<int>(n);
    } else if (arg == "--ack-wait-ms") {
      if (!number(500, 3600000, &n)) return ParseOutcome::kError;
      options->ackWait = std::chrono::milliseconds(n);
    } else if (arg == "--max-ack-pending") {
      if (!number(1, 1000000, &n)) return ParseOutcome::kError;
      options->maxAckPending = static_cast<int>(n);
    } else if (arg == "--metrics") {
      if (!take(&v)) return ParseOutcome::kError;
      options->metrics = std::string(v);
    } else if (arg == "--create-stream") {
      options->createStream = true;
    } else if (arg == "--replicas") {
      if (!number(1, 5, &n)) return ParseOutcome::kError;
      options->replicas = static_cast<int>(n);
    } else if (arg == "--max-age-hours") {
      if (!number(0, 24LL * 365 * 100, &options->maxAgeHours)) return ParseOutcome::kError;
    } else if (arg == "--max-bytes") {
      if (!number(0, 1LL << 50, &options->maxBytes)) return ParseOutcome::kError;
    } else if (arg == "--duplicate-window-seconds") {
      if (!number(1, 3600LL * 24 * 365, &options->duplicateWindowSeconds)) {
        return ParseOutcome::kError;
      }
    } else if (arg == "--max-message-bytes") {
      if (!number(0, 64LL * 1024 * 1024, &options->maxMessageBytes)) return ParseOutcome::kError;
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
  return ParseOutcome::kRun;
}

}  // namespace Zelvo::Analytics::Collector
