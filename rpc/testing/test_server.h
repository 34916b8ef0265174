// An in-process service for tests, on the real transport (a Unix socket in a fresh temporary
// directory on POSIX, a named pipe with a fresh prefix on Windows).
//
//   Zelvo::Parlen::Testing::TestServer server;          // listens on ZelvoAnalyticsRpcEndpoint
//   server.SetHandler([](const Request& r) { return Reply{0, L"App::ACK::"}; });
//   ... run the code under test, which connects through RpcClient.Native ...
//   EXPECT_EQ(server.Requests()[0].command, L"App::CONNECT_APP::");
//
// While a TestServer lives, this process's environment points the client at it (POSIX:
// PARLEN_RPC_DIR; Windows: PARLEN_RPC_PIPE_PREFIX). Run one at a time in a process, or nest
// them; each destructor restores what its constructor found.
#ifndef ZELVO_PARLEN_RPC_TESTING_TEST_SERVER_H_
#define ZELVO_PARLEN_RPC_TESTING_TEST_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Zelvo::Parlen::Testing {

enum class Fault {
  None,
  // Stop listening: OpenConnection gives 1722 (kRpcServiceUnavailable). Connections already
  // open are served on. Setting another fault (or None) listens again.
  RefuseConnections,
  // Answer with the length header and half of the reply's body, then close the connection.
  CloseMidReply,
  // Read the request and never answer; the connection stays open until the client closes it.
  NeverAnswer,
  // Answer with a length above the protocol's 64 MiB limit, then some bytes, and wait.
  OversizeLength,
  // Answer with a well-formed reply of the protocol's largest size: the reply's status and
  // text, then spaces up to 64 MiB. Written in pieces, so the server holds little of it.
  HugeReply,
};

struct Request {
  std::wstring tag;
  std::uint32_t flags = 0;
  std::wstring command;  // exactly as received, after UTF-8 decoding
};

struct Reply {
  std::int32_t status = 0;
  std::wstring text;
  // A fault for this one reply: CloseMidReply, NeverAnswer, OversizeLength or HugeReply;
  // RefuseConnections closes the connection without answering.
  Fault fault = Fault::None;
};

class TestServer {
 public:
  // Starts listening under endpointName; throws std::runtime_error if it cannot.
  explicit TestServer(std::wstring endpointName = L"ZelvoAnalyticsRpcEndpoint");
  // Stops the server, closes every connection, removes the endpoint and restores the
  // environment.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Answers each request. Called on the server's threads, one call at a time, for every
  // request that arrives while no SetFault fault is in force. Default: status 0, empty text.
  void SetHandler(std::function<Reply(const Request&)> handler);
  // In force for every following connection and request until changed; Fault::None ends it.
  void SetFault(Fault fault);

  // Every request received, in order of arrival (also those answered with a fault).
  std::vector<Request> Requests() const;
  // Off: requests are not kept (for benchmarks, whose traffic would pile up).
  void SetRecordRequests(bool record);

  // Connections the server took. Waits a moment first for clients that have just connected.
  int ConnectionsOpened() const;
  // Waits a moment for clients that have just connected, then up to a second for open
  // connections to be seen closed, and returns how many the server saw close.
  int ConnectionsClosed() const;
  // Waits until the server has seen at least count connections close; false on timeout.
  bool WaitForConnectionsClosed(int count, std::chrono::milliseconds timeout) const;

  // The endpoint name, and its address on this platform (socket path or pipe name, UTF-8).
  const std::wstring& EndpointName() const;
  const std::string& Address() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A service run by another user, so that the client's peer check refuses it and
// OpenConnection returns 5 (kRpcAccessDenied). POSIX only, and only when this process runs
// as root: a child process binds the socket, drops to uid and gid 65534 ("nobody") and only
// then listens, so the credentials the client reads with SO_PEERCRED are nobody's. It accepts
// nothing; connections wait in its backlog. Like TestServer it points PARLEN_RPC_DIR at a
// fresh temporary directory while it lives.
class ForeignUserServer {
 public:
  // Whether this process can run one (root on POSIX; never on Windows).
  static bool Supported();

  explicit ForeignUserServer(std::wstring endpointName = L"ZelvoAnalyticsRpcEndpoint");
  ~ForeignUserServer();
  ForeignUserServer(const ForeignUserServer&) = delete;
  ForeignUserServer& operator=(const ForeignUserServer&) = delete;

  // True once the child listens; otherwise Error() says why not.
  bool Running() const;
  const std::string& Error() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace Zelvo::Parlen::Testing

#endif  // ZELVO_PARLEN_RPC_TESTING_TEST_SERVER_H_
