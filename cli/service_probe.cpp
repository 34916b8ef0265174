#include "cli/service_probe.h"

#include <memory>

#include "cli/text.h"
#include "json/json.h"
#include "service/markers.h"
#include "zelvo/parlen/RpcClient.h"

namespace Zelvo {
namespace Cli {

namespace Json = Zelvo::Analytics::Json;
namespace Markers = Zelvo::Analytics::Service;
namespace Rpc = Zelvo::Parlen::Client;
using Zelvo::Analytics::DataClass::DataClassFieldInfo;

namespace {

// The result whose name the library spells so; GenericError for any other.
AnalyticsResult ResultNamed(const std::string& name) {
  for (int value = 0; value <= 64; ++value) {
    const auto result = static_cast<AnalyticsResult>(value);
    const char* known = Zelvo::Analytics::Emitters::AnalyticsResultName(result);
    if (known != nullptr && name == known) return result;
  }
  return Zelvo::Analytics::Emitters::GenericError;
}

}  // namespace

std::wstring RegistrationDocument(const JsonDataClass& dataClass) {
  Json::JsonObject root;
  root.SetNamedValue(L"name", Json::JsonValue::CreateStringValue(dataClass.name));
  root.SetNamedValue(L"id", Json::JsonValue::CreateStringValue(dataClass.id));
  root.SetNamedValue(L"version", Json::JsonValue::CreateStringValue(dataClass.version));
  Json::JsonArray fields;
  for (const DataClassFieldInfo& field : dataClass.fields) {
    Json::JsonObject entry;
    entry.SetNamedValue(L"id", Json::JsonValue::CreateStringValue(field.id));
    entry.SetNamedValue(L"name", Json::JsonValue::CreateStringValue(field.name));
    entry.SetNamedValue(L"nullable", Json::JsonValue::CreateStringValue(field.nullable));
    entry.SetNamedValue(L"type", Json::JsonValue::CreateStringValue(field.type));
    fields.Append(Json::JsonValue(std::move(entry)));
  }
  root.SetNamedValue(L"fields", Json::JsonValue(std::move(fields)));
  return root.Stringify();
}

std::optional<ServiceRefusal> ReadErrorReply(const std::wstring& reply) {
  std::wstring_view body = reply;
  if (body.substr(0, 10) != L"ErrorCode:") {
    std::size_t colons = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == L':' && ++colons == 4) {
        body.remove_prefix(i + 1);
        break;
      }
    }
  }
  Json::JsonObject object;
  if (!Json::JsonObject::TryParse(body, &object)) return std::nullopt;
  const Json::JsonValue* results = object.Lookup(L"Results");
  if (results == nullptr || results->ValueType() != Json::JsonValueType::Array ||
      results->GetArray().Size() == 0) {
    return std::nullopt;
  }
  const Json::JsonArray& list = results->GetArray();
  const Json::JsonValue& last = list.GetAt(list.Size() - 1);
  if (last.ValueType() != Json::JsonValueType::String) return std::nullopt;
  std::wstring name = last.GetString();
  if (auto colon = name.find(L':'); colon != std::wstring::npos) name.erase(0, colon + 1);

  ServiceRefusal refusal;
  refusal.name = EncodeUtf8(name);
  refusal.result = ResultNamed(refusal.name);
  const Json::JsonValue* message = object.Lookup(L"Message");
  if (message != nullptr && message->ValueType() == Json::JsonValueType::String) {
    refusal.message = EncodeUtf8(message->GetString());
  }
  return refusal;
}

std::optional<ServiceRefusal> AskWhyRegistrationIsRefused(const std::wstring& appName,
                                                          const JsonDataClass& dataClass) {
  try {
    std::shared_ptr<Rpc::Native::RpcClient> client =
        Rpc::Native::RpcClient::GetClientForEndpoint(std::wstring(Markers::kEndpointName));
    if (!client || client->OpenConnection(L"") != Rpc::kRpcOk) return std::nullopt;
    const std::wstring tag(Markers::kCommandTag);
    std::wstring reply;
    std::optional<ServiceRefusal> refusal;
    const int handshake =
        client->ExecuteCommand(tag, 0, appName + std::wstring(Markers::kConnectAppMarker), reply);
    if (handshake != Rpc::kRpcOk || reply != appName + std::wstring(Markers::kAckMarker)) {
      refusal = ReadErrorReply(reply);
    } else {
      const int status =
          client->ExecuteCommand(tag, 0,
                                 appName + std::wstring(Markers::kRegisterDataClassMarker) +
                                     RegistrationDocument(dataClass),
                                 reply);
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
