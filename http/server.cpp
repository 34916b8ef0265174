/*
 * Wraps an httplib server that runs on a thread of its own, over plain HTTP or TLS depending on
 * the constructor. ParseListenAddress checks a HOST:PORT text and fills the address for Start,
 * which binds on the caller's thread, so that a failure can be returned, and then launches the
 * loop. Stop, also called by the destructor, ends the loop and joins the thread. SameSecret is a
 * separate helper for comparing secrets.
 */
#include "http/server.h"

#include <arpa/inet.h>

#include <utility>

namespace Zelvo {
namespace Http {

namespace {

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Accepts literal addresses and localhost only, so no other name is ever looked up.
bool IsAddress(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

bool ParseListenAddress(std::string_view text, bool loopbackOnly, ListenAddress* out,
                        std::string* why) {
  // The last colon separates the port, since an IPv6 host has colons itself: "[::1]:9466" gives
  // "[::1]" and 9466, and the brackets are dropped below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    *why = "the address '" + std::string(text) + "' is not HOST:PORT";
    return false;
  }
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!IsAddress(host)) {
    *why = "the host '" + host + "' is not an IP address or localhost";
    return false;
  }
  int port = 0;
  for (char c : text.substr(colon + 1)) {
    // Testing against 6553 before another digit is added keeps port from overflowing on long
    // input. 6553 may still grow to 65539, which the check after the loop catches.
    if (c < '0' || c > '9' || port > 6553) {
      *why = "the port of '" + std::string(text) + "' is not a number from 0 to 65535";
      return false;
    }
    port = port * 10 + (c - '0');
  }
  if (port > 65535) {
    *why = "the port of '" + std::string(text) + "' is not a number from 0 to 65535";
    return false;
  }
  if (loopbackOnly && !IsLoopback(host)) {
    *why = "the address '" + std::string(text) + "' is not a loopback address";
    return false;
  }
  // *out is written only after every check has passed.
  out->host = std::move(host);
  out->port = port;
  return true;
}

Server::Server(const ServerLimits& limits) : server_(std::make_unique<httplib::Server>()) {
  configure(limits);
}

Server::Server(const ServerLimits& limits, const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.certificateChain.c_str(),
                                                   tls.privateKey.c_str())) {
  // Unusable certificate files do not fail here; Start finds them through is_valid().
  configure(limits);
}

void Server::configure(const ServerLimits& limits) {
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(static_cast<size_t>(limits.keepAliveRequests));
  server_->set_keep_alive_timeout(limits.keepAliveTimeoutSeconds);
  server_->set_read_timeout(limits.readTimeoutSeconds, 0);
  server_->set_write_timeout(limits.writeTimeoutSeconds, 0);
  server_->set_payload_max_length(limits.maxRequestBytes);
  const std::size_t threads = limits.threads == 0 ? 1 : limits.threads;
  // httplib calls this when it starts listening and owns the pool it gets. The count is captured
  // by value, as limits may be gone by then.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
}

Server::~Server() { Stop(); }

bool Server::Start(const ListenAddress& address, std::string* why) {
  if (!server_->is_valid()) {
    *why = "the certificate or its key cannot be used";
    return false;
  }
  // Port 0 lets the system choose, and port_ then holds the port really bound. A negative result
  // becomes 0, so that 0 alone marks failure below.
  if (address.port == 0) {
    port_ = server_->bind_to_any_port(address.host.c_str());
    if (port_ < 0) port_ = 0;
  } else if (server_->bind_to_port(address.host.c_str(), address.port)) {
    port_ = address.port;
  }
  if (port_ == 0) {
    *why = "could not listen on " + address.host + ":" + std::to_string(address.port);
    return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the loop runs, so Start returns only once it does.
  while (!server_->is_running()) std::this_thread::yield();
  return true;
}

void Server::Stop() {
  // Makes Stop harmless before Start and when repeated, as the destructor does after an explicit
  // Stop.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

bool SameSecret(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Gathers the differences of all bytes instead of stopping at the first, so the time does not
  // show how much of a guess matched. Only a difference in length returns early.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace Http
}  // namespace Zelvo
