/*
 * Turns the command line into an Options and holds the usage text. ParseOptions passes the
 * arguments and the rule table to Util::ReadOptions, then makes the checks that no single rule can
 * make: an option that is missing, and two that depend on each other. Defaults are the
 * initialisers of Options, so an option not given keeps the value it has there.
 */
#include "gateway/options.h"

namespace Zelvo::Analytics::Gateway {

std::string UsageText() {
  // The defaults quoted here are written by hand and have to change together with the initialisers
  // in Options: 8388608 is 8u << 20 there, and 1048576 is 1u << 20.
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
         "It logs to stderr; SIGTERM or SIGINT stops it after the requests in progress, and\n"
         "SIGHUP reads the token file again (one that does not load keeps the tokens in force).\n";
}

namespace {

namespace Read = Util::OptionReaders;

// Each row ties an option's name to a reader for one field of Options, so a new option needs a
// field, a row here and a line in UsageText. Numeric limits stand next to the field:
// --max-request-bytes runs from 1024 to 256LL << 20, which is 268435456.
const Util::OptionRule<Options> kOptionRules[] = {
    {"--listen", Read::Text<&Options::listen>},
    {"--tls-cert", Read::Text<&Options::tlsCert>},
    {"--tls-key", Read::Text<&Options::tlsKey>},
    {"--tokens", Read::Text<&Options::tokens>},
    {"--nats", Read::UrlList<&Options::nats>},
    {"--credentials", Read::Text<&Options::credentials>},
    {"--subject-prefix", Read::Text<&Options::subjectPrefix>},
    {"--max-request-bytes", Read::Number<&Options::maxRequestBytes, 1024, 256LL << 20>},
    {"--max-message-bytes", Read::Number<&Options::maxMessageBytes, 4096, 64LL << 20>},
    {"--max-concurrent", Read::Number<&Options::maxConcurrent, 1, 1024>},
    {"--rate", Read::Number<&Options::ratePerMachine, 0, 100000000>},
    {"--burst", Read::Number<&Options::burst, 1, 1000000000>},
    {"--metrics", Read::Text<&Options::metrics>},
    {"--log-level",
     Read::Choice<&Options::logLevel, Daemon::ParseLogLevel, Daemon::kLogLevelChoices>},
};

}  // namespace

ParseOutcome ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  const ParseOutcome outcome = Util::ReadOptions(argc, argv, kOptionRules, options, error);
  // Any outcome but kRun goes back before the checks below, so it is not replaced by a complaint
  // about a missing --tokens.
  if (outcome != ParseOutcome::kRun) return outcome;
  // The field has no default, so empty means the option was not given.
  if (options->tokens.empty()) {
    *error = "--tokens FILE is required";
    return ParseOutcome::kError;
  }
  // The two sides differ exactly when one file is given without the other: a certificate alone
  // compares false with true and is refused. Both empty passes and means plain HTTP; the listen
  // address is not checked against that here.
  if (options->tlsCert.empty() != options->tlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return ParseOutcome::kError;
  }
  return ParseOutcome::kRun;
}

}  // namespace Zelvo::Analytics::Gateway
