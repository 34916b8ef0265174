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

// The signals main takes by sigwait, on its thread, whatever thread they hit: blocked in every
// thread, which inherit the mask from main.
sigset_t BlockSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// What the gateway holds while it serves: made in this order, ended in the reverse.
struct Parts {
  Gateway::LiveTokens tokens;
  std::unique_ptr<Gateway::NatsPublisher> nats;
  std::unique_ptr<Gateway::RateLimiter> rate;
  std::unique_ptr<Gateway::Ingest> ingest;
  std::unique_ptr<Http::Server> server;   // the devices' port
  std::unique_ptr<Http::Server> metrics;  // --metrics, when given
};

bool Build(const Gateway::Options& options, Parts* g, std::string* error) {
  if (!g->tokens.Reload(options.tokens, error)) {
    *error = "tokens: " + *error;
    return false;
  }
  g->nats = Gateway::NatsPublisher::Start(options.nats, options.credentials, error);
  if (!g->nats) return false;
  const double burst =
      options.burst > 0 ? options.burst : std::max(10000.0, 2 * options.ratePerMachine);
  g->rate = std::make_unique<Gateway::RateLimiter>(options.ratePerMachine, burst);
  Gateway::IngestSettings settings;
  settings.subjectPrefix = options.subjectPrefix;
  settings.maxMessageBytes = options.maxMessageBytes;
  g->ingest = std::make_unique<Gateway::Ingest>(&g->tokens, g->rate.get(), g->nats.get(), settings);
  return true;
}

// A route's pattern for path in either form a request may name it: "/v1/logs", or
// "https://HOST/v1/logs", the absolute form every HTTP/1.1 server must take, which a client
// behind a proxy may send even inside a CONNECT tunnel (WinHTTP under Wine does).
std::string AnyForm(const std::string& path) { return "(?:https?://[^/]*)?" + path; }

void ServeHealth(Http::Server* server, const Gateway::NatsPublisher* nats) {
  server->Raw().Get(AnyForm("/health"), [nats](const httplib::Request&, httplib::Response& res) {
    const bool up = nats->Connected();
    res.status = up ? 200 : 503;
    res.set_content(up ? "ok\n" : "degraded\n", "text/plain");
  });
}

// The devices' server: POST /v1/logs and GET /health, not yet started.
std::unique_ptr<Http::Server> DeviceServer(const Gateway::Options& options, Parts* g) {
  Http::ServerLimits limits;
  limits.maxRequestBytes = options.maxRequestBytes;
  limits.threads = options.maxConcurrent;
  limits.readTimeoutSeconds = 30;  // a large body over a slow line
  // A connection holds a thread while it waits for its next request: an idle device lets go
  // of it soon, so that many devices share the threads.
  limits.keepAliveTimeoutSeconds = 2;
  auto server =
      options.tlsCert.empty()
          ? std::make_unique<Http::Server>(limits)
          : std::make_unique<Http::Server>(limits, Http::TlsFiles{options.tlsCert, options.tlsKey});
  Gateway::Ingest* ingest = g->ingest.get();
  server->Raw().Post(
      AnyForm("/v1/logs"), [ingest](const httplib::Request& req, httplib::Response& res) {
        const Gateway::IngestReply reply = ingest->Handle(
            req.get_header_value("Authorization"), req.get_header_value("Content-Type"), req.body);
        res.status = reply.status;
        if (reply.retryAfter > 0) res.set_header("Retry-After", std::to_string(reply.retryAfter));
        if (reply.status == 401) res.set_header("WWW-Authenticate", "Bearer");
        res.set_content(reply.body, "application/json");
      });
  ServeHealth(server.get(), g->nats.get());
  return server;
}

// The counters, only on a loopback address of their own, not where devices connect.
bool StartMetrics(const std::string& listen, Parts* g, std::string* error) {
  Http::ListenAddress address;
  if (!Http::ParseListenAddress(listen, true, &address, error)) return false;
  g->metrics = std::make_unique<Http::Server>();
  ServeHealth(g->metrics.get(), g->nats.get());
  g->metrics->Raw().Get("/metrics", [g](const httplib::Request&, httplib::Response& res) {
    res.set_content(Metrics(*g->ingest, *g->nats, g->tokens.Size()), Http::kMetricsContentType);
  });
  if (!g->metrics->Start(address, error)) return false;
  Daemon::LogInfo("metrics on http://" + address.host + ":" + std::to_string(g->metrics->Port()) +
                  "/metrics");
  return true;
}

// Until SIGTERM or SIGINT; each SIGHUP reads the token file again.
void WaitForStop(const sigset_t& signals, const std::string& tokensPath, Parts* g) {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal != SIGHUP) return;
    std::string why;
    if (g->tokens.Reload(tokensPath, &why)) {
      Daemon::LogInfo("tokens read again: " + std::to_string(g->tokens.Size()) + " machine(s)");
    } else {
      Daemon::LogWarning("tokens not read again, the ones before kept: " + why);
    }
  }
}

int Run(const Gateway::Options& options) {
  Daemon::SetLogProgram("zelvo-analytics-gateway");
  Daemon::ConfigureLog(Daemon::LogSink::kStderr, options.logLevel);
  const sigset_t signals = BlockSignals();
  const bool tls = !options.tlsCert.empty();
  Http::ListenAddress address;
  std::string error;
  if (!Http::ParseListenAddress(options.listen, !tls, &address, &error)) {
    return Fail("--listen: " + error + (tls ? "" : " (plain HTTP serves loopback only)"));
  }
  Parts g;
  if (!Build(options, &g, &error)) return Fail(error);
  g.server = DeviceServer(options, &g);
  if (!options.metrics.empty() && !StartMetrics(options.metrics, &g, &error)) {
    return Fail("--metrics: " + error);
  }
  if (!g.server->Start(address, &error)) return Fail(error);
  Daemon::LogInfo("zelvo-analytics-gateway " ZELVO_VERSION " serving " +
                  std::string(tls ? "https://" : "http://") + address.host + ":" +
                  std::to_string(g.server->Port()) + "/v1/logs for " +
                  std::to_string(g.tokens.Size()) + " machine(s)");
  WaitForStop(signals, options.tokens, &g);
  Daemon::LogInfo("stopping");
  g.server->Stop();
  if (g.metrics) g.metrics->Stop();
  g.nats.reset();
  Daemon::LogInfo("stopped");
  return 0;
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
  return Run(options);
}
