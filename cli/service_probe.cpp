/*
 * Performs the application handshake and then a registration on one RPC connection, and turns the
 * reply of the step that failed into UTF-8 text. Both steps share one reader for error replies,
 * which leaves the parsing to the protocol code. An empty result therefore covers acceptance as
 * well as every failure to get a readable refusal, and callers cannot tell these apart.
 */
#include "cli/service_probe.h"

#include <memory>

#include "cli/text.h"
#include "protocol/error_reply.h"
#include "protocol/markers.h"
#include "protocol/registration.h"
#include "text/utf8.h"
#include "zelvo/parlen/RpcClient.h"

namespace Zelvo {
namespace Cli {

namespace Protocol = Zelvo::Analytics::Protocol;
namespace Rpc = Zelvo::Parlen::Client;

std::wstring RegistrationDocument(const JsonDataClass& dataClass) {
  return Protocol::RegistrationDocument(dataClass);
}

std::optional<ServiceRefusal> ReadErrorReply(const std::wstring& reply) {
  std::wstring name, message;
  const AnalyticsResult result = Protocol::ReadErrorReply(reply, &name, &message);
  if (name.empty()) return std::nullopt;  // unreadable, or no error name in it
  ServiceRefusal refusal;
  refusal.name = Zelvo::Text::EncodeUtf8Replacing(name);
  refusal.result = result;
  refusal.message = Zelvo::Text::EncodeUtf8Replacing(message);
  return refusal;
}

std::optional<ServiceRefusal> AskWhyRegistrationIsRefused(const std::wstring& appName,
                                                          const JsonDataClass& dataClass) {
  try {
    std::shared_ptr<Rpc::Native::RpcClient> client =
        Rpc::Native::RpcClient::GetClientForEndpoint(std::wstring(Protocol::kEndpointName));
    // Nothing has been opened when this returns, so there is no connection to close.
    if (!client || client->OpenConnection(std::wstring(Protocol::kServerRule)) != Rpc::kRpcOk)
      return std::nullopt;
    const std::wstring tag(Protocol::kCommandTag);
    std::wstring reply;
    std::optional<ServiceRefusal> refusal;
    const int handshake = client->ExecuteCommand(
        tag, 0, Protocol::CommandText(appName, Protocol::kConnectAppMarker), reply);
    // An OK status alone is not enough: the reply must also be exactly the acknowledgement for
    // this application. Otherwise the registration is not attempted, and the reply is read as a
    // possible refusal of the application.
    if (handshake != Rpc::kRpcOk || reply != Protocol::CommandText(appName, Protocol::kAckMarker)) {
      refusal = ReadErrorReply(reply);
    } else {
      const int status =
          client->ExecuteCommand(tag, 0,
                                 Protocol::CommandText(appName, Protocol::kRegisterDataClassMarker,
                                                       RegistrationDocument(dataClass)),
                                 reply);
      // On success the refusal stays empty, which is how acceptance is reported.
      if (status != Rpc::kRpcOk) refusal = ReadErrorReply(reply);
    }
    client->CloseConnection();
    return refusal;
  } catch (...) {
    return std::nullopt;  // out of memory: the library's own result stands
  }
}

}  // namespace Cli
}  // namespace Zelvo
