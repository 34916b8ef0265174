#include "protocol/error_reply.h"

#include <cstddef>
#include <utility>

#include "json/json.h"
#include "protocol/markers.h"
#include "protocol/results.h"

namespace Zelvo {
namespace Analytics {
namespace Protocol {

using Emitters::AnalyticsResult;

namespace {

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

// The error reply whose "Results" holds code ("ErrorCode:" + a name).
std::wstring ErrorReplyNamed(std::wstring code, std::wstring_view message) {
  Json::JsonArray results;
  results.Append(Json::JsonValue::CreateStringValue(std::move(code)));
  Json::JsonObject body;
  body.SetNamedValue(L"Results", Json::JsonValue(std::move(results)));
  if (!message.empty()) {
    body.SetNamedValue(L"Message", Json::JsonValue::CreateStringValue(std::wstring(message)));
  }
  std::wstring text(kErrorHeader);
  body.StringifyTo(text);
  return text;
}

}  // namespace

std::wstring ErrorReplyText(AnalyticsResult result, std::wstring_view message) {
  const char* name = ResultName(result);
  if (name == nullptr) name = "GenericError";
  std::wstring code(kErrorCodePrefix);
  for (const char* c = name; *c != '\0'; ++c) code.push_back(static_cast<wchar_t>(*c));
  return ErrorReplyNamed(std::move(code), message);
}

std::wstring NotStoredReplyText(std::wstring_view reason) {
  std::wstring code(kErrorCodePrefix);
  code.append(kNotStoredError);
  return ErrorReplyNamed(std::move(code), reason);
}

AnalyticsResult ResultFromReply(std::wstring_view reply) noexcept {
  std::wstring errorName, message;
  return ReadErrorReply(reply, &errorName, &message);
}

AnalyticsResult ReadErrorReply(std::wstring_view reply, std::wstring* errorName,
                               std::wstring* message) noexcept {
  errorName->clear();
  message->clear();
  try {
    Json::JsonObject document;
    if (!Json::JsonObject::TryParse(WithoutHeader(reply), &document)) return Emitters::GenericError;
    const Json::JsonValue* results = document.Lookup(L"Results");
    if (results == nullptr || results->ValueType() != Json::JsonValueType::Array) {
      return Emitters::GenericError;
    }
    if (const Json::JsonValue* said = document.Lookup(L"Message")) {
      if (said->ValueType() == Json::JsonValueType::String) *message = said->GetString();
    }
    const Json::JsonArray& list = results->GetArray();
    if (list.Size() == 0) return ResultFromErrorName(std::wstring());
    // The last element decides. "ErrorCode:Name" gives Name; an element of another kind is
    // read from its JSON text, less everything through the first ':' and the last character.
    const Json::JsonValue& last = list.GetAt(list.Size() - 1);
    const bool text = last.ValueType() == Json::JsonValueType::String;
    std::wstring name = text ? last.GetString() : last.Stringify();
    const std::size_t colon = name.find(L':');
    if (colon != std::wstring::npos) name.erase(0, colon + 1);
    if (!text && !name.empty()) name.pop_back();
    if (text) *errorName = name;
    return ResultFromErrorName(name);
  } catch (...) {
    // Out of memory while reading a reply: the reply is as good as unreadable.
    errorName->clear();
    message->clear();
    return Emitters::GenericError;
  }
}

}  // namespace Protocol
}  // namespace Analytics
}  // namespace Zelvo
