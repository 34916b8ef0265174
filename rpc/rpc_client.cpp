// RpcClient.Native: the client side of the protocol of docs/protocol.md.
#include <chrono>
#include <string>

#include "rpc/endpoint.h"
#include "rpc/transport.h"
#include "rpc/wire.h"
#include "zelvo/parlen/RpcClient.h"

namespace Zelvo::Parlen::Client {
namespace Core {

RpcClient::~RpcClient() = default;

}  // namespace Core

namespace Native {
namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{30000};

// PARLEN_RPC_TIMEOUT_MS: a whole number of milliseconds, 1 to 2^31-1. Anything else (unset,
// empty, zero, signs, trailing characters) keeps the default.
std::chrono::milliseconds TimeoutFromEnvironment() {
  const std::optional<std::string> text = Wire::ReadEnv("PARLEN_RPC_TIMEOUT_MS");
  // 2147483647 has ten digits; the cap also keeps ms far from overflowing in the loop.
  if (!text || text->empty() || text->size() > 10) return kDefaultTimeout;
  long long ms = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return kDefaultTimeout;
    ms = ms * 10 + (c - '0');
  }
  if (ms < 1 || ms > 0x7FFFFFFF) return kDefaultTimeout;
  return std::chrono::milliseconds(ms);
}

// A connection closed before the reply and one broken inside it look the same to the caller. A
// length over the limit counts as a bad frame.
int FromIoStatus(Wire::IoStatus status) {
  switch (status) {
    case Wire::IoStatus::kOk:
      return kRpcOk;
    case Wire::IoStatus::kTimedOut:
      return kRpcTimedOut;
    case Wire::IoStatus::kOversize:
      return kRpcBadFrame;
    case Wire::IoStatus::kClosed:
    case Wire::IoStatus::kBroken:
      break;
  }
  return kRpcConnectionBroken;
}

int FromConnectStatus(Wire::ConnectStatus status) {
  switch (status) {
    case Wire::ConnectStatus::kOk:
      return kRpcOk;
    case Wire::ConnectStatus::kNoService:
      return kRpcServiceUnavailable;
    case Wire::ConnectStatus::kAccessDenied:
      return kRpcAccessDenied;
    case Wire::ConnectStatus::kTimedOut:
      return kRpcTimedOut;
    case Wire::ConnectStatus::kFailed:
      break;
  }
  return kRpcFailed;
}

}  // namespace

// What one client keeps between calls. A null connection means not open; frame and body live here
// so that later commands can reuse their storage.
struct RpcClient::State {
  bool validName = false;
  std::string endpointName;  // UTF-8; set only when valid
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::size_t replyLimit = Wire::kMaxFrameBody;
  std::unique_ptr<Wire::Connection> connection;
  std::string openRefusal;  // UTF-8: why the last OpenConnection refused the server
  std::string frame;        // the request being sent
  std::string body;         // the reply being read
};

RpcClient::RpcClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

RpcClient::~RpcClient() = default;

// An invalid name is no error yet: the client is still returned, and its OpenConnection reports
// kRpcServiceUnavailable. nullptr comes only from an exception.
std::shared_ptr<RpcClient> RpcClient::GetClientForEndpoint(std::wstring endpointName) {
  try {
    auto state = std::make_unique<State>();
    state->validName = Wire::IsValidEndpointName(endpointName);
    if (state->validName) state->endpointName = Wire::ToUtf8(endpointName);
    return std::shared_ptr<RpcClient>(new RpcClient(std::move(state)));
  } catch (...) {
    return nullptr;
  }
}

// Drops any earlier connection first, so even a call refused for its options leaves the client
// closed. Options are judged before the endpoint name, so bad options on an invalid name give
// kRpcBadArgument.
int RpcClient::OpenConnection(std::wstring options) {
  try {
    state_->connection.reset();
    state_->openRefusal.clear();
    Wire::ServerRule rule;
    constexpr std::wstring_view kProgramOption = L"server-program=";
    // "server-program=svc.exe" sets the rule's program to "svc.exe". The program must follow the
    // rules of an endpoint name, so an empty one or one with a slash is refused.
    if (options.compare(0, kProgramOption.size(), kProgramOption) == 0) {
      const std::wstring program = options.substr(kProgramOption.size());
      if (!Wire::IsValidEndpointName(program)) return kRpcBadArgument;
      rule.program = Wire::ToUtf8(program);
    } else if (!options.empty()) {
      return kRpcBadArgument;
    }
    rule.refusal = &state_->openRefusal;
    if (!state_->validName) return kRpcServiceUnavailable;
    // Read anew at each open; the value then also governs every command until the next open.
    state_->timeout = TimeoutFromEnvironment();
    const std::string address = Wire::EndpointAddress(state_->endpointName);
    return FromConnectStatus(
        Wire::Connect(address, Wire::Deadline::After(state_->timeout), &state_->connection, rule));
  } catch (...) {
    state_->connection.reset();
    return kRpcFailed;
  }
}

std::wstring RpcClient::OpenRefusal() const {
  try {
    return Wire::FromUtf8(state_->openRefusal);
  } catch (...) {
    return std::wstring();
  }
}

// Returns either one of the client's own codes or, after a complete exchange, the service's status
// unchanged. The reply is emptied first, so no failure leaves old text in it.
int RpcClient::ExecuteCommand(std::wstring tag, unsigned int flags, std::wstring command,
                              std::wstring& reply) {
  State& s = *state_;
  try {
    reply.clear();
    if (!s.connection) return kRpcNotOpen;
    // Nothing has been sent yet, so the connection stays usable after this refusal.
    if (!Wire::EncodeRequestFrame(tag, flags, command, &s.frame)) return kRpcBadArgument;
    // One deadline covers both directions: with 30000 ms, a write that takes 10000 leaves 20000
    // for the reply.
    const Wire::Deadline deadline = Wire::Deadline::After(s.timeout);
    Wire::IoStatus status = s.connection->WriteAll(s.frame, deadline);
    if (status == Wire::IoStatus::kOk)
      status = s.connection->ReadFrame(&s.body, deadline, s.replyLimit);
    if (status != Wire::IoStatus::kOk) {
      // The stream must go after a failed transfer: a late or half-read reply would otherwise be
      // taken as the answer to the next command.
      s.connection.reset();
      return FromIoStatus(status);
    }
    Wire::ReplyView view;
    if (!Wire::DecodeReply(s.body, &view)) {
      s.connection.reset();
      return kRpcBadFrame;
    }
    reply = Wire::FromUtf8(view.text);
    return view.status;
  } catch (...) {
    // Out of memory somewhere on the way: the stream may be mid-frame, so it cannot be used.
    s.connection.reset();
    reply.clear();
    return kRpcFailed;
  }
}

// Kept in the state, not in the connection, so it survives reopening and applies from the next
// reply read.
void RpcClient::SetReplyLimit(std::size_t bytes) noexcept {
  state_->replyLimit = bytes == 0 || bytes > Wire::kMaxFrameBody ? Wire::kMaxFrameBody : bytes;
}

// Closing a client that is not open is allowed and gives kRpcOk as well.
int RpcClient::CloseConnection() {
  state_->connection.reset();
  return kRpcOk;
}

}  // namespace Native
}  // namespace Zelvo::Parlen::Client
