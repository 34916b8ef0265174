// The HTTP server every program of the tree serves with: cpp-httplib, set up once here with
// bounded requests, Nagle off, long keep-alive and timeouts, on an address that is loopback
// unless the caller allows otherwise.
#ifndef ZELVO_HTTP_SERVER_H_
#define ZELVO_HTTP_SERVER_H_

#include <httplib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace Zelvo {
namespace Http {

// Where a server listens: "HOST:PORT" with HOST an IPv4 address, "[IPv6]" or "localhost",
// PORT 0 to 65535 (0: any free port, read back from Server::Port()).
struct ListenAddress {
  std::string host;
  int port = 0;
};

// Reads "HOST:PORT". With loopbackOnly, a host outside 127.0.0.0/8, ::1 and "localhost" is
// refused. False and *why set (a sentence for the user) when the text is not such an address.
bool ParseListenAddress(std::string_view text, bool loopbackOnly, ListenAddress* out,
                        std::string* why);

struct ServerLimits {
  std::size_t maxRequestBytes = 64 * 1024;  // a larger body is answered 413
  std::size_t threads = 4;                  // requests served at once
  int keepAliveRequests = 10000;            // per connection
  int readTimeoutSeconds = 5;
  int writeTimeoutSeconds = 5;
  int keepAliveTimeoutSeconds = 5;
};

// The PEM files an HTTPS server is given: the certificate chain and its private key.
struct TlsFiles {
  std::string certificateChain;
  std::string privateKey;
};

// A cpp-httplib server running on a thread of its own. Register the handlers on Raw() before
// Start(); Stop() (or the destructor) ends it and joins the thread.
class Server {
 public:
  explicit Server(const ServerLimits& limits = ServerLimits());
  // The same serving HTTPS (OpenSSL); Start() fails when the files cannot be used.
  Server(const ServerLimits& limits, const TlsFiles& tls);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  httplib::Server& Raw() noexcept { return *server_; }

  // Binds the address and starts serving. False and *why set when the address cannot be bound.
  bool Start(const ListenAddress& address, std::string* why);
  // The port bound by Start (the chosen one when the address asked for port 0).
  int Port() const noexcept { return port_; }
  void Stop();

 private:
  void configure(const ServerLimits& limits);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Compares two secrets in time that depends only on their lengths.
bool SameSecret(std::string_view a, std::string_view b) noexcept;

}  // namespace Http
}  // namespace Zelvo

#endif  // ZELVO_HTTP_SERVER_H_
