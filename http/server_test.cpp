/*
 * Checks address parsing, a running server, metrics text and secret comparison. Parsing is driven
 * by a table of texts and expected outcomes, while the server test sends real requests over
 * loopback from a client in the same process. The remaining tests call their code directly.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include "http/metrics_text.h"

namespace Zelvo {
namespace Http {
namespace {

TEST(ListenAddressTest, ReadsHostAndPortAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool loopbackOnly;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", true, true, "127.0.0.1", 9100},
      {"127.8.9.1:0", true, true, "127.8.9.1", 0},
      {"[::1]:65535", true, true, "::1", 65535},
      {"localhost:80", true, true, "localhost", 80},
      {"0.0.0.0:9100", true, false, "", 0},
      {"0.0.0.0:9100", false, true, "0.0.0.0", 9100},
      {"10.1.2.3:1", true, false, "", 0},
      {"127.0.0.1:65536", true, false, "", 0},
      {"127.0.0.1:99999999999", true, false, "", 0},
      {"127.0.0.1:", true, false, "", 0},
      {"127.0.0.1", true, false, "", 0},
      {":80", true, false, "", 0},
      {"example.org:80", false, false, "", 0},
      {"127.0.0.1:-1", true, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ListenAddress address;
    std::string why;
    EXPECT_EQ(ParseListenAddress(c.text, c.loopbackOnly, &address, &why), c.ok) << why;
    if (c.ok) {
      EXPECT_EQ(address.host, c.host);
      EXPECT_EQ(address.port, c.port);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(ServerTest, ServesOnAChosenPortAndRefusesALargeBody) {
  ServerLimits limits;
  limits.maxRequestBytes = 1000;
  Server server(limits);
  server.Raw().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain");
  });
  server.Raw().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  std::string why;
  // Port 0 avoids a clash with a port in use, so the client below has to ask Port() once Start has
  // succeeded.
  ASSERT_TRUE(server.Start({"127.0.0.1", 0}, &why)) << why;
  ASSERT_GT(server.Port(), 0);

  httplib::Client client("127.0.0.1", server.Port());
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  auto small = client.Post("/echo", std::string(999, 'x'), "text/plain");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  // 1001 bytes is one over the limit of 1000 and the 999 above one under, so the pair brackets it.
  auto large = client.Post("/echo", std::string(1001, 'x'), "text/plain");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
  server.Stop();
  // Once the server has stopped, no response arrives, so the result itself is false.
  EXPECT_FALSE(client.Get("/health"));
}

TEST(MetricsTextTest, WritesFamiliesAndEscapesLabels) {
  MetricsText text;
  text.Gauge("zelvo_outbox_records", "Records waiting to be forwarded.", 12);
  text.Family("zelvo_published_total", "counter", "Publishes, by result.\nSecond line \\.");
  text.Sample("zelvo_published_total", 3, {{"result", "ok"}});
  // This label value holds a quote, a backslash and a real newline; each must become a
  // two-character escape, which keeps the sample on one line.
  text.Sample("zelvo_published_total", 0.5, {{"result", "a\"b\\c\nd"}, {"x", "y"}});
  EXPECT_EQ(text.Text(),
            "# HELP zelvo_outbox_records Records waiting to be forwarded.\n"
            "# TYPE zelvo_outbox_records gauge\n"
            "zelvo_outbox_records 12\n"
            "# HELP zelvo_published_total Publishes, by result.\\nSecond line \\\\.\n"
            "# TYPE zelvo_published_total counter\n"
            "zelvo_published_total{result=\"ok\"} 3\n"
            "zelvo_published_total{result=\"a\\\"b\\\\c\\nd\",x=\"y\"} 0.5\n");
}

TEST(SameSecretTest, ComparesWholeSecrets) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  // A comparison that stopped at the shorter length would match here, since abc is a prefix of
  // abcd.
  EXPECT_FALSE(SameSecret("abc", "abcd"));
  EXPECT_TRUE(SameSecret("", ""));
}

}  // namespace
}  // namespace Http
}  // namespace Zelvo
