// Error replies of the service, turned into results.
#include "service/service_reply.h"

#include <cstddef>
#include <new>
#include <utility>

#include "json/json.h"

namespace Zelvo {
namespace Analytics {
namespace Service {

namespace Json = Zelvo::Analytics::Json;
using Emitters::AnalyticsResult;

namespace {

constexpr std::wstring_view kErrorCodePrefix = L"ErrorCode:";

// What follows the framing header: the reply less everything up to and including its fourth
// ':', unless it starts with "ErrorCode:" or holds fewer than four.
std::wstring_view WithoutHeader(std::wstring_view reply) {
  if (reply.substr(0, kErrorCodePrefix.size()) == kErrorCodePrefix) return reply;
  std::size_t colons = 0;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == L':' && ++colons == 4) return reply.substr(i + 1);
  }
  return reply;
}

}  // namespace

AnalyticsResult ResultFromErrorName(std::wstring errorText) noexcept {
  for (const ErrorNameEntry& entry : kErrorNames) {
    if (errorText.find(entry.name) != std::wstring::npos) return entry.result;
  }
  return Emitters::GenericError;
}

AnalyticsResult ResultFromReply(std::wstring reply) noexcept {
  try {
    Json::JsonObject document;
    if (!Json::JsonObject::TryParse(WithoutHeader(reply), &document)) return Emitters::GenericError;
    const Json::JsonValue* results = document.Lookup(L"Results");
    if (results == nullptr || results->ValueType() != Json::JsonValueType::Array) {
      return Emitters::GenericError;
    }
    const Json::JsonArray& list = results->GetArray();
    std::wstring errorText;
    if (list.Size() != 0) {
      // The last element decides, read from its JSON text: "ErrorCode:Name" in quotes gives
      // Name once everything through the first ':' and the closing quote are gone.
      errorText = list.GetAt(list.Size() - 1).Stringify();
      const std::size_t colon = errorText.find(L':');
      if (colon != std::wstring::npos) errorText.erase(0, colon + 1);
      if (!errorText.empty()) errorText.pop_back();
    }
    return ResultFromErrorName(std::move(errorText));
  } catch (...) {
    // Out of memory while reading a reply: the reply is as good as unreadable.
    return Emitters::GenericError;
  }
}

void ReadErrorDetail(std::wstring_view reply, std::wstring* errorName,
                     std::wstring* message) noexcept {
  errorName->clear();
  message->clear();
  try {
    Json::JsonObject document;
    if (!Json::JsonObject::TryParse(WithoutHeader(reply), &document)) return;
    const Json::JsonValue* results = document.Lookup(L"Results");
    if (results != nullptr && results->ValueType() == Json::JsonValueType::Array &&
        results->GetArray().Size() != 0) {
      const Json::JsonValue& last = results->GetArray().GetAt(results->GetArray().Size() - 1);
      if (last.ValueType() == Json::JsonValueType::String) {
        const std::wstring& text = last.GetString();
        const std::size_t colon = text.find(L':');
        *errorName = colon == std::wstring::npos ? text : text.substr(colon + 1);
      }
    }
    const Json::JsonValue* said = document.Lookup(L"Message");
    if (said != nullptr && said->ValueType() == Json::JsonValueType::String) {
      *message = said->GetString();
    }
  } catch (...) {
    // Out of memory: the detail is lost, the result stands.
    errorName->clear();
    message->clear();
  }
}

}  // namespace Service
}  // namespace Analytics
}  // namespace Zelvo
