// RpcClient.Native: the client of the local analytics service's RPC endpoint.
//
// A client talks to one endpoint over the machine's local transport (a Unix-domain socket
// on Linux, a named pipe on Windows; docs/protocol.md describes the wire protocol). Use:
//
//   auto client = Zelvo::Parlen::Client::Native::RpcClient::GetClientForEndpoint(L"Name");
//   if (client->OpenConnection(L"") == kRpcOk) {
//     std::wstring reply;
//     int status = client->ExecuteCommand(L"TA", 0, L"...", reply);
//     client->CloseConnection();
//   }
//
// No function of this header throws: every failure is a return code below. One client is
// used by one thread at a time; separate clients share nothing and may run in parallel.
#ifndef ZELVO_PARLEN_RPCCLIENT_H_
#define ZELVO_PARLEN_RPCCLIENT_H_

#include <cstddef>
#include <memory>
#include <string>

#include "zelvo/parlen/export.h"

namespace Zelvo::Parlen::Client {

// Return codes of the client's own making. ExecuteCommand also returns the service's status,
// which may be any value; the client's own failures always leave the reply empty.
constexpr int kRpcOk = 0;
// OpenConnection: permissions forbid the endpoint, or the service runs as another user than
// this one and the system.
constexpr int kRpcAccessDenied = 5;
// OpenConnection: no service listens (no socket or pipe, connection refused, or an invalid
// endpoint name).
constexpr int kRpcServiceUnavailable = 1722;
// ExecuteCommand: the connection is not open.
constexpr int kRpcNotOpen = 7001;
// ExecuteCommand: the connection broke while sending or receiving.
constexpr int kRpcConnectionBroken = 7002;
// OpenConnection, ExecuteCommand: no answer within the timeout.
constexpr int kRpcTimedOut = 7003;
// ExecuteCommand: the service sent a reply longer than the protocol allows or than the
// client's reply limit (SetReplyLimit), or one too short to hold a status.
constexpr int kRpcBadFrame = 7004;
// OpenConnection: a non-empty argument. ExecuteCommand: a tag longer than 65535 bytes or a
// request longer than 64 MiB in UTF-8; nothing was sent and the connection stays open.
constexpr int kRpcBadArgument = 7005;
// Any other failure: out of memory, out of descriptors, an endpoint path too long for the
// platform.
constexpr int kRpcFailed = 7006;

namespace Core {

// A connection to one endpoint of the service.
class PARLEN_RPC_API RpcClient {
 public:
  virtual ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Connects to the endpoint. options is empty, or "server-program=NAME": on Windows the
  // pipe's server must then be the program NAME.exe (its file name, without regard to case)
  // or this process itself, else kRpcAccessDenied (OpenRefusal of the native client says
  // which process served it); elsewhere NAME is not checked. Returns kRpcOk
  // when open, kRpcServiceUnavailable (1722) when no service listens or the endpoint name is
  // invalid, kRpcAccessDenied (5) when access is denied, another code (kRpcTimedOut,
  // kRpcFailed, kRpcBadArgument) otherwise. Opening an open client replaces its connection.
  virtual int OpenConnection(std::wstring options) = 0;

  // Sends one command and waits for its reply, at most the client's timeout (30 s, or
  // PARLEN_RPC_TIMEOUT_MS milliseconds as set when the connection was opened). When the
  // service answers, returns its status (0: carried and answered; anything else: refused)
  // and replaces reply with its text. Otherwise returns kRpcNotOpen, kRpcConnectionBroken,
  // kRpcTimedOut, kRpcBadFrame or kRpcFailed, leaves reply empty and closes the connection;
  // or kRpcBadArgument, leaving reply empty and the connection open.
  virtual int ExecuteCommand(std::wstring tag, unsigned int flags, std::wstring command,
                             std::wstring& reply) = 0;

  // Closes the connection if it is open. Always returns kRpcOk; calling it again is harmless.
  virtual int CloseConnection() = 0;

 protected:
  RpcClient() = default;
};

}  // namespace Core

namespace Native {

// The client over the platform's local transport.
class PARLEN_RPC_API RpcClient : public Core::RpcClient {
 public:
  // A new, closed client for the named endpoint, every call a separate one. Never empty
  // except when memory runs out. A name that is not 1 to 64 characters of A-Z a-z 0-9 . _ -
  // still gives a client, whose OpenConnection returns kRpcServiceUnavailable.
  static std::shared_ptr<Zelvo::Parlen::Client::Native::RpcClient> GetClientForEndpoint(
      std::wstring endpointName);

  ~RpcClient() override;

  int OpenConnection(std::wstring options) override;
  int ExecuteCommand(std::wstring tag, unsigned int flags, std::wstring command,
                     std::wstring& reply) override;
  int CloseConnection() override;

  // The longest reply this client takes from now on, counted in bytes as the reply travels
  // (its 4-byte status and its UTF-8 text). A reply announced longer is neither read nor
  // decoded: ExecuteCommand returns kRpcBadFrame, leaves the reply empty and closes the
  // connection. 0, or anything above the protocol's 64 MiB, means the protocol's limit (the
  // default). Applies to every connection of this client until changed.
  void SetReplyLimit(std::size_t bytes) noexcept;

  // Why the last OpenConnection refused the server it reached (kRpcAccessDenied): "the pipe's
  // server (process 1234, C:\\...\\other.exe) is not zelvo-analyticsd.exe", "the pipe's server
  // runs as another user"; empty otherwise.
  std::wstring OpenRefusal() const;

 private:
  struct State;
  explicit RpcClient(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace Native
}  // namespace Zelvo::Parlen::Client

#endif  // ZELVO_PARLEN_RPCCLIENT_H_
