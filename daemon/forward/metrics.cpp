/*
 * Answers two HTTP paths for as long as the returned object lives. Each request builds its reply
 * afresh: /metrics reads the database and takes the forwarder's counters, while /health asks the
 * forwarder alone. The handlers share the database path and a borrowed forwarder pointer, so a
 * forwarder that is given must outlive the server.
 */
#include "daemon/forward/metrics.h"

#include "daemon/forward/outbox.h"
#include "http/metrics_text.h"
#include "http/server.h"
#include "log/log.h"

namespace Zelvo::Analytics::Daemon {
namespace {

class HttpMetrics final : public MetricsServer {
 public:
  HttpMetrics(std::string database, const Forwarder* forwarder)
      : database_(std::move(database)), forwarder_(forwarder) {}
  // Stops serving before the members are destroyed, since both handlers capture this.
  ~HttpMetrics() override { server_.Stop(); }

  bool Start(const Http::ListenAddress& address, std::string* error) {
    server_.Raw().Get("/metrics", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(text(), Http::kMetricsContentType);
    });
    server_.Raw().Get("/health", [this](const httplib::Request&, httplib::Response& r) {
      // With no forwarder there is no connection to lose, so the answer is 200; with one, a state
      // such as "reconnecting" gives 503.
      const bool up = forwarder_ == nullptr || forwarder_->Counters().connection == "connected";
      r.status = up ? 200 : 503;
      r.set_content(up ? "ok\n" : "degraded\n", "text/plain");
    });
    // Both routes are registered by now, so the first request accepted finds them.
    if (!server_.Start(address, error)) return false;
    LogInfo("metrics on http://" + address.host + ":" + std::to_string(server_.Port()) +
            "/metrics");
    return true;
  }

 private:
  std::string text() const {
    Http::MetricsText m;
    ForwardStatus status;
    std::string error;
    // A failed read doesn't fail the request: the two record gauges show -1, which no real count
    // can be, and the reason is dropped.
    const bool read = ReadForwardStatus(database_, &status, &error);
    m.Gauge("zelvo_forward_outbox_records",
            "Stored records not yet acknowledged by the stream (-1: unreadable).",
            read ? static_cast<double>(status.outbox) : -1);
    m.Gauge("zelvo_forward_set_aside_records",
            "Stored records set aside: too large for a message of the stream.",
            read ? static_cast<double>(status.setAside) : -1);
    // One snapshot serves the mark, both counters and the connection below.
    const ForwardCounters c = forwarder_ ? forwarder_->Counters() : ForwardCounters{};
    // The running forwarder's mark wins over the stored one.
    m.Gauge("zelvo_forward_mark", "The forwarded-up-to mark (an events.id).",
            static_cast<double>(forwarder_ ? c.mark : status.mark));
    m.Counter("zelvo_forward_published_messages_total", "Messages the stream acknowledged.",
              static_cast<double>(c.published));
    m.Counter("zelvo_forward_publish_failures_total", "Publishes refused or unanswered.",
              static_cast<double>(c.publishFailures));
    m.Gauge("zelvo_forward_connected", "1 while connected to NATS.",
            c.connection == "connected" ? 1 : 0);
    return m.Text();
  }

  const std::string database_;
  const Forwarder* forwarder_;
  Http::Server server_;
};

}  // namespace

std::unique_ptr<MetricsServer> ServeMetrics(const std::string& address, const std::string& database,
                                            const Forwarder* forwarder, std::string* error) {
  Http::ListenAddress listen;
  if (!Http::ParseListenAddress(address, true, &listen, error)) return nullptr;
  auto server = std::make_unique<HttpMetrics>(database, forwarder);
  if (!server->Start(listen, error)) return nullptr;
  return server;
}

}  // namespace Zelvo::Analytics::Daemon
