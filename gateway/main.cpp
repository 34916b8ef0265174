// zelvo-analytics-gateway: OTLP/HTTP logs from devices into the JetStream stream.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "gateway/ingest.h"
#include "gateway/options.h"
#include "gateway/publisher_nats.h"
#include "gateway/tokens.h"
#include "http/metrics_text.h"
#include "http/server.h"
#include "log/log.h"

#ifndef ZELVO_VERSION
#define ZELVO_VERSION "0.0.0"
#endif

namespace Daemon = Zelvo::Analytics::Daemon;
namespace Gateway = Zelvo::Analytics::Gateway;
namespace Http = Zelvo::Http;

namespace {

int Fail(const std::string& error) {
  Daemon::LogError(error);
  return 1;
}

std::string Metrics(Gateway::Ingest& ingest, const Gateway::NatsPublisher& nats,
                    std::size_t machines) {
  const Gateway::IngestCounters& c = ingest.Counters();
  Http::MetricsText m;
  m.Counter("zelvo_gateway_requests_total", "OTLP requests received", c.requests.load());
  m.Counter("zelvo_gateway_unauthorized_total", "requests without a valid token",
            c.unauthorized.load());
  m.Counter("zelvo_gateway_rate_limited_total", "requests answered 429", c.rateLimited.load());
  m.Counter("zelvo_gateway_malformed_total", "requests that were no OTLP JSON logs request",
            c.malformed.load());
  m.Counter("zelvo_gateway_records_published_total", "records acknowledged by JetStream",
            c.published.load());
  m.Counter("zelvo_gateway_consent_changes_published_total",
            "consent changes acknowledged by JetStream", c.consentPublished.load());
  m.Counter("zelvo_gateway_records_refused_total", "records answered in partialSuccess",
            c.refused.load());
  m.Counter("zelvo_gateway_publish_failures_total", "requests answered 503 for want of JetStream",
            c.publishFailures.load());
  m.Gauge("zelvo_gateway_nats_connected", "1 while connected to NATS", nats.Connected() ? 1 : 0);
  m.Gauge("zelvo_gateway_machines", "machines of the token file", static_cast<double>(machines));
  return m.Text();
}

}  // namespace

int main(int argc, char** argv) {
  Gateway::Options options;
  std::string error;
  switch (Gateway::ParseOptions(argc, argv, &options, &error)) {
    case Gateway::ParseOutcome::kHelp:
      std::fputs(Gateway::UsageText().c_str(), stdout);
      return 0;
    case Gateway::ParseOutcome::kVersion:
      std::printf("zelvo-analytics-gateway %s\n", ZELVO_VERSION);
      return 0;
    case Gateway::ParseOutcome::kError:
      std::fprintf(stderr, "zelvo-analytics-gateway: %s\nTry 'zelvo-analytics-gateway --help'.\n",
                   error.c_str());
      return 2;
    case Gateway::ParseOutcome::kRun:
      break;
  }
  Daemon::SetLogProgram("zelvo-analytics-gateway");
  Daemon::ConfigureLog(Daemon::LogSink::kStderr, options.logLevel);
  ::signal(SIGPIPE, SIG_IGN);
  // The stop signals are taken by sigwait below, on this thread, whatever thread they hit.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const bool tls = !options.tlsCert.empty();
  Http::ListenAddress address;
  if (!Http::ParseListenAddress(options.listen, !tls, &address, &error)) {
    return Fail("--listen: " + error + (tls ? "" : " (plain HTTP serves loopback only)"));
  }
  Gateway::TokenBook tokens;
  if (!Gateway::TokenBook::Load(options.tokens, &tokens, &error)) return Fail("tokens: " + error);
  std::unique_ptr<Gateway::NatsPublisher> nats =
      Gateway::NatsPublisher::Start(options.nats, options.credentials, &error);
  if (!nats) return Fail(error);
  const double burst =
      options.burst > 0 ? options.burst : std::max(10000.0, 2 * options.ratePerMachine);
  Gateway::RateLimiter rate(options.ratePerMachine, burst);
  Gateway::IngestSettings settings;
  settings.subjectPrefix = options.subjectPrefix;
  settings.maxMessageBytes = options.maxMessageBytes;
  Gateway::Ingest ingest(&tokens, &rate, nats.get(), settings);

  Http::ServerLimits limits;
  limits.maxRequestBytes = options.maxRequestBytes;
  limits.threads = options.maxConcurrent;
  limits.readTimeoutSeconds = 30;  // a large body over a slow line
  // A connection holds a thread while it waits for its next request: an idle device lets go
  // of it soon, so that many devices share the threads.
  limits.keepAliveTimeoutSeconds = 2;
  std::unique_ptr<Http::Server> server =
      tls ? std::make_unique<Http::Server>(limits, Http::TlsFiles{options.tlsCert, options.tlsKey})
          : std::make_unique<Http::Server>(limits);
  httplib::Server& raw = server->Raw();
  raw.Post("/v1/logs", [&ingest](const httplib::Request& req, httplib::Response& res) {
    const Gateway::IngestReply reply = ingest.Handle(
        req.get_header_value("Authorization"), req.get_header_value("Content-Type"), req.body);
    res.status = reply.status;
    if (reply.retryAfter > 0) res.set_header("Retry-After", std::to_string(reply.retryAfter));
    if (reply.status == 401) res.set_header("WWW-Authenticate", "Bearer");
    res.set_content(reply.body, "application/json");
  });
  auto health = [&nats](const httplib::Request&, httplib::Response& res) {
    const bool up = nats->Connected();
    res.status = up ? 200 : 503;
    res.set_content(up ? "ok\n" : "degraded\n", "text/plain");
  };
  raw.Get("/health", health);
  // The counters only on a loopback address of their own, not where devices connect.
  std::unique_ptr<Http::Server> metrics;
  if (!options.metrics.empty()) {
    Http::ListenAddress metricsAddress;
    if (!Http::ParseListenAddress(options.metrics, true, &metricsAddress, &error)) {
      return Fail("--metrics: " + error);
    }
    metrics = std::make_unique<Http::Server>();
    metrics->Raw().Get("/health", health);
    metrics->Raw().Get("/metrics", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(Metrics(ingest, *nats, tokens.Size()), Http::kMetricsContentType);
    });
    if (!metrics->Start(metricsAddress, &error)) return Fail("--metrics: " + error);
    Daemon::LogInfo("metrics on http://" + metricsAddress.host + ":" +
                    std::to_string(metrics->Port()) + "/metrics");
  }
  if (!server->Start(address, &error)) return Fail(error);
  Daemon::LogInfo("zelvo-analytics-gateway " ZELVO_VERSION " serving " +
                  std::string(tls ? "https://" : "http://") + address.host + ":" +
                  std::to_string(server->Port()) + "/v1/logs for " + std::to_string(tokens.Size()) +
                  " machine(s)");
  int signal = 0;
  sigwait(&stopSignals, &signal);
  Daemon::LogInfo("stopping");
  server->Stop();
  if (metrics) metrics->Stop();
  nats.reset();
  Daemon::LogInfo("stopped");
  return 0;
}
