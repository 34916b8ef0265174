// ServiceConnection: the five exchanges with the analytics service over RpcClient.Native.
//
// Every exchange has the same shape: open, handshake, one command, close. RunExchange below
// is that shape; the public members only pick the marker and the payload and read the reply.
#include "connection/service_connection.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/error_reply.h"
#include "protocol/markers.h"
#include "zelvo/parlen/RpcClient.h"

namespace Zelvo {
namespace Analytics {
namespace Service {

using Protocol::CommandText;
using Protocol::kAckMarker;
using Protocol::kCollectDataClassMarker;
using Protocol::kCommandTag;
using Protocol::kConnectAppMarker;
using Protocol::kConsentRecordMarker;
using Protocol::kEndpointName;
using Protocol::kGetConsentMarker;
using Protocol::kGetPrivacyDocumentsMarker;
using Protocol::kPrivacyDocumentsMarker;
using Protocol::kRegisterDataClassMarker;
using Protocol::kServerRule;
using Protocol::kSetConsentMarker;
using Protocol::ReadErrorReply;

namespace Rpc = Zelvo::Parlen::Client;
using Emitters::AnalyticsResult;

namespace {

// Closes the connection when the exchange leaves, on every path and exactly once.
class CloseOnExit {
 public:
  explicit CloseOnExit(Rpc::Core::RpcClient* client) noexcept : client_(client) {}
  ~CloseOnExit() { client_->CloseConnection(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  Rpc::Core::RpcClient* client_;
};

// The client's own failures: the command may never have reached the service, or its answer
// never came back. They leave the reply empty; a refusal by the service carries its error
// reply.
bool IsUnanswered(int status, const std::wstring& reply) noexcept {
  switch (status) {
    case Rpc::kRpcNotOpen:
    case Rpc::kRpcConnectionBroken:
    case Rpc::kRpcTimedOut:
    case Rpc::kRpcBadFrame:
    case Rpc::kRpcBadArgument:
    case Rpc::kRpcFailed:
      return reply.empty();
    default:
      return false;
  }
}

// What one exchange did.
struct Outcome {
  ExchangeProgress progress = ExchangeProgress::kNotOpened;
  // Open: the mapped open result. kNotAcknowledged: the result of the handshake's reply.
  // Further: the command's status as the RPC client returned it.
  AnalyticsResult result = Emitters::GenericError;
  int status = 0;
};

// The longest replies the library takes, in bytes as they travel, beyond the echo of the
// application's name (at most 4 bytes of UTF-8 per character). A longer reply is not read:
// the exchange gives GenericError. Acknowledgements and error replies are small; the consent
// record and the privacy documents are a few hundred bytes of addresses and names.
constexpr std::size_t kAckReplyLimit = 64 * 1024;
constexpr std::size_t kRecordReplyLimit = 1024 * 1024;

std::size_t ReplyLimit(std::size_t limit, const std::wstring& appName) {
  return limit + 4 * appName.size();
}

// Opens, introduces the application, sends the command text that makeCommand() gives
// (appName + marker + payload), and closes. makeCommand is called only once the application
// has been acknowledged. *reply holds the command's reply text afterwards (or the handshake's,
// when it was refused); the command's reply may be up to replyLimit bytes long, the
// handshake's up to kAckReplyLimit. Throws std::bad_alloc only, after the connection has been
// closed.
// *failure is cleared, then filled in where the exchange fails: the RPC code of the step that
// failed and what the service's error reply says.
template <typename MakeCommand>
Outcome RunExchange(Rpc::Native::RpcClient* client, const std::wstring& tag,
                    const std::wstring& appName, MakeCommand&& makeCommand, std::wstring* reply,
                    Session::FailureReason* failure, std::size_t replyLimit = kAckReplyLimit) {
  Outcome outcome;
  *failure = Session::FailureReason();
  if (client == nullptr) return outcome;
  client->SetReplyLimit(ReplyLimit(kAckReplyLimit, appName));
  const int openCode = client->OpenConnection(std::wstring(kServerRule));
  outcome.result = ResultFromOpenCode(openCode);
  if (outcome.result != Emitters::Success) {
    failure->transportCode = openCode;
    failure->message = client->OpenRefusal();
    return outcome;
  }
  CloseOnExit close(client);

  std::wstring handshake = CommandText(appName, kConnectAppMarker);
  const std::wstring expected = CommandText(appName, kAckMarker);
  reply->clear();
  const int handshakeStatus = client->ExecuteCommand(tag, 0, std::move(handshake), *reply);
  if (handshakeStatus != Rpc::kRpcOk || *reply != expected) {
    outcome.progress = ExchangeProgress::kNotAcknowledged;
    outcome.result = ReadErrorReply(*reply, &failure->serviceError, &failure->message);
    failure->transportCode = handshakeStatus;
    return outcome;
  }

  client->SetReplyLimit(ReplyLimit(replyLimit, appName));
  outcome.status = client->ExecuteCommand(tag, 0, makeCommand(), *reply);
  outcome.progress = IsUnanswered(outcome.status, *reply) ? ExchangeProgress::kCommandUnanswered
                                                          : ExchangeProgress::kCommandAnswered;
  outcome.result = Emitters::Success;
  if (outcome.status != Rpc::kRpcOk) {
    outcome.result = ReadErrorReply(*reply, &failure->serviceError, &failure->message);
    failure->transportCode = outcome.status;
  }
  return outcome;
}

Outcome RunExchange(Rpc::Native::RpcClient* client, const std::wstring& tag,
                    const std::wstring& appName, std::wstring_view marker,
                    const std::wstring& payload, std::wstring* reply,
                    Session::FailureReason* failure, std::size_t replyLimit = kAckReplyLimit) {
  return RunExchange(
      client, tag, appName, [&] { return CommandText(appName, marker, payload); }, reply, failure,
      replyLimit);
}

// The result of an exchange for the operations that do not tell an open failure apart (all
// but the registration): GenericError when the connection could not be opened.
AnalyticsResult ResultOf(const Outcome& outcome) noexcept {
  return outcome.progress == ExchangeProgress::kNotOpened ? Emitters::GenericError : outcome.result;
}

}  // namespace

AnalyticsResult ResultFromOpenCode(int code) noexcept {
  switch (code) {
    case Rpc::kRpcOk:
      return Emitters::Success;
    case Rpc::kRpcServiceUnavailable:
      return Emitters::ServiceUnavailable;
    case Rpc::kRpcAccessDenied:
      return Emitters::AccessDenied;
    default:
      return Emitters::GenericError;
  }
}

ServiceConnection::ServiceConnection() noexcept {
  try {
    endpointName = kEndpointName;
    commandTag = kCommandTag;
    client = Rpc::Native::RpcClient::GetClientForEndpoint(endpointName);
  } catch (...) {
    // Out of memory: without a client every exchange returns GenericError.
    client.reset();
  }
}

ServiceConnection::~ServiceConnection() = default;

const Session::FailureReason& ServiceConnection::Failure() const noexcept { return failure; }

AnalyticsResult ServiceConnection::Open() noexcept {
  if (!client) return Emitters::GenericError;
  try {
    return ResultFromOpenCode(client->OpenConnection(std::wstring(kServerRule)));
  } catch (...) {
    return Emitters::GenericError;
  }
}

AnalyticsResult ServiceConnection::SendRegistration(std::wstring appName, std::wstring document,
                                                    ExchangeProgress* progress) noexcept {
  if (progress != nullptr) *progress = ExchangeProgress::kNotOpened;
  try {
    std::wstring reply;
    const Outcome outcome = RunExchange(client.get(), commandTag, appName, kRegisterDataClassMarker,
                                        document, &reply, &failure);
    if (progress != nullptr) *progress = outcome.progress;
    switch (outcome.progress) {
      case ExchangeProgress::kNotOpened:
      case ExchangeProgress::kNotAcknowledged:
        return outcome.result;
      default:
        // Delivered or not; what the service says about the registration is not read.
        return outcome.status == Rpc::kRpcOk ? Emitters::Success : Emitters::GenericError;
    }
  } catch (...) {
    return Emitters::GenericError;
  }
}

AnalyticsResult ServiceConnection::SendEventBatch(std::wstring appName, std::wstring batch,
                                                  ExchangeProgress* progress) noexcept {
  std::wstring command;
  try {
    command = CommandText(appName, kCollectDataClassMarker, batch);
  } catch (...) {
    // Out of memory before anything was sent: the batch counts as unanswered.
    if (progress != nullptr) *progress = ExchangeProgress::kNotOpened;
    return Emitters::GenericError;
  }
  return SendEventCommand(appName, std::move(command), progress);
}

AnalyticsResult ServiceConnection::SendEventCommand(const std::wstring& appName,
                                                    std::wstring command,
                                                    ExchangeProgress* progress) noexcept {
  return SendEventCommand(
      appName, [&command]() { return std::move(command); }, progress);
}

AnalyticsResult ServiceConnection::SendEventCommand(
    const std::wstring& appName, const std::function<std::wstring()>& buildCommand,
    ExchangeProgress* progress) noexcept {
  ExchangeProgress reached = ExchangeProgress::kNotOpened;
  AnalyticsResult result = Emitters::GenericError;
  try {
    std::wstring reply;
    const Outcome outcome =
        RunExchange(client.get(), commandTag, appName, buildCommand, &reply, &failure);
    reached = outcome.progress;
    result = ResultOf(outcome);
  } catch (...) {
    // Out of memory before the batch's reply was read (building the command included): the
    // batch counts as unanswered, so the events stay for the next try.
    reached = ExchangeProgress::kNotOpened;
    result = Emitters::GenericError;
  }
  if (progress != nullptr) *progress = reached;
  return result;
}

AnalyticsResult ServiceConnection::RequestConsent(std::wstring appName,
                                                  std::wstring* consentText) noexcept {
  try {
    std::wstring reply;
    const Outcome outcome = RunExchange(client.get(), commandTag, appName, kGetConsentMarker,
                                        std::wstring(), &reply, &failure, kRecordReplyLimit);
    const AnalyticsResult result = ResultOf(outcome);
    if (result != Emitters::Success) return result;
    const std::size_t at = reply.find(kConsentRecordMarker);
    if (at != std::wstring::npos) reply.erase(0, at + kConsentRecordMarker.size());
    if (consentText != nullptr) *consentText = std::move(reply);
    return Emitters::Success;
  } catch (...) {
    return Emitters::GenericError;
  }
}

AnalyticsResult ServiceConnection::SendConsent(std::wstring appName,
                                               std::wstring permissionsDocument) noexcept {
  try {
    std::wstring reply;
    const Outcome outcome = RunExchange(client.get(), commandTag, appName, kSetConsentMarker,
                                        permissionsDocument, &reply, &failure);
    return ResultOf(outcome);
  } catch (...) {
    return Emitters::GenericError;
  }
}

AnalyticsResult ServiceConnection::RequestPrivacyDocuments(std::wstring appName,
                                                           std::wstring* documentsText) noexcept {
  try {
    std::wstring reply;
    const Outcome outcome =
        RunExchange(client.get(), commandTag, appName, kGetPrivacyDocumentsMarker, std::wstring(),
                    &reply, &failure, kRecordReplyLimit);
    const AnalyticsResult result = ResultOf(outcome);
    if (result != Emitters::Success) return result;
    const std::wstring framing = CommandText(appName, kPrivacyDocumentsMarker);
    const std::size_t at = reply.find(framing);
    if (at != std::wstring::npos) reply.erase(at, framing.size());
    if (documentsText != nullptr) *documentsText = std::move(reply);
    return Emitters::Success;
  } catch (...) {
    return Emitters::GenericError;
  }
}

}  // namespace Service
}  // namespace Analytics
}  // namespace Zelvo
