#include "collector/options.h"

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

namespace {

namespace Read = Util::OptionReaders;

const Util::OptionRule<Options> kOptionRules[] = {
    {"--nats", Read::UrlList<&Options::nats>},
    {"--credentials", Read::Text<&Options::credentials>},
    {"--stream", Read::Text<&Options::stream>},
    {"--subject", Read::Text<&Options::subject>},
    {"--durable", Read::Text<&Options::durable>},
    {"--postgres", Read::AnyText<&Options::postgres>},  // empty: libpq's defaults
    {"--batch", Read::Number<&Options::batch, 1, 4096>},
    {"--connections", Read::Number<&Options::connections, 1, 16>},
    {"--ack-wait-ms", Read::Number<&Options::ackWait, 500, 3600000>},
    {"--max-ack-pending", Read::Number<&Options::maxAckPending, 1, 1000000>},
    {"--log-level",
     Read::Choice<&Options::logLevel, Daemon::ParseLogLevel, Daemon::kLogLevelChoices>},
    {"--metrics", Read::AnyText<&Options::metrics>},  // empty: none
    {"--create-stream", Read::Flag<&Options::createStream>},
    {"--replicas", Read::Number<&Options::replicas, 1, 5>},
    {"--max-age-hours", Read::Number<&Options::maxAgeHours, 0, 24LL * 365 * 100>},
    {"--max-bytes", Read::Number<&Options::maxBytes, 0, 1LL << 50>},
    {"--duplicate-window-seconds",
     Read::Number<&Options::duplicateWindowSeconds, 1, 3600LL * 24 * 365>},
    {"--max-message-bytes", Read::Number<&Options::maxMessageBytes, 0, 64LL * 1024 * 1024>},
};

}  // namespace

ParseOutcome ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  return Util::ReadOptions(argc, argv, kOptionRules, options, error);
}

}  // namespace Zelvo::Analytics::Collector
