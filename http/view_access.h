// What every page the programs serve to a browser shares: a random token that each request
// must carry, and the headers that keep the page to its own resources.
#ifndef ZELVO_HTTP_VIEW_ACCESS_H_
#define ZELVO_HTTP_VIEW_ACCESS_H_

#include <httplib.h>

#include <string>
#include <string_view>

#include "http/server.h"

namespace Zelvo {
namespace Http {

// The query parameter that carries the token ("?token=...").
inline constexpr const char* kTokenParameter = "token";

// The Content-Security-Policy of a view: its own scripts, styles, images and data requests,
// nothing from elsewhere, no inline script or style element, no frames, no forms.
inline constexpr const char* kViewContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The limits of a view's server. A browser opens up to six connections to one host and keeps
// each open between requests, and each kept connection holds a thread of cpp-httplib's pool:
// with fewer threads, the page's later requests would wait for a kept one to time out.
ServerLimits ViewServerLimits();

// 32 random bytes from the OS as 64 hexadecimal digits. Throws std::runtime_error when the OS
// gives none.
std::string NewViewToken();

// Makes server a view: every response carries the security headers (the policy above, no
// sniffing, no referrer, no caching, no framing), and a request whose token parameter is not
// token (compared with SameSecret) is answered 403 before any handler sees it.
void RequireViewToken(httplib::Server& server, std::string token);

// The address to print for the user: http://HOST:PORT/?token=TOKEN ([HOST] for IPv6).
std::string ViewUrl(std::string_view host, int port, std::string_view token);

}  // namespace Http
}  // namespace Zelvo

#endif  // ZELVO_HTTP_VIEW_ACCESS_H_
