/*
 * Puts a browser page behind a random token. RequireViewToken and ViewUrl must be given the same
 * token, such as one from NewViewToken, or the printed address is answered 403. The two agree on
 * the query parameter through kTokenParameter.
 */
#include "http/view_access.h"

#include <fstream>
#include <stdexcept>
#include <utility>

namespace Zelvo {
namespace Http {

ServerLimits ViewServerLimits() {
  ServerLimits limits;
  limits.threads = 16;
  limits.keepAliveTimeoutSeconds = 2;
  return limits;
}

std::string NewViewToken() {
  unsigned char bytes[32];
  std::ifstream random("/dev/urandom", std::ios::binary);
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    throw std::runtime_error("cannot read /dev/urandom");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: byte 167 (0xa7) gives 10 and 7, written as "a7".
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

void RequireViewToken(httplib::Server& server, std::string token) {
  server.set_default_headers({
      {"Content-Security-Policy", kViewContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
  });
  server.set_pre_routing_handler(
      [token = std::move(token)](const httplib::Request& req, httplib::Response& res) {
        // A missing parameter reads as an empty string, so it fails against any non-empty token.
        if (SameSecret(req.get_param_value(kTokenParameter), token)) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        res.status = 403;
        res.set_content("This view needs the address with its token, as the program printed it.\n",
                        "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      });
}

std::string ViewUrl(std::string_view host, int port, std::string_view token) {
  std::string url = "http://";
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) url += '[';
  url += host;
  if (v6) url += ']';
  url += ":" + std::to_string(port) + "/?" + kTokenParameter + "=";
  url += token;
  return url;
}

}  // namespace Http
}  // namespace Zelvo
