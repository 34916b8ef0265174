// Reading the members of a JSON document that a peer sent: a member of the wanted kind, or
// nothing. Shared by the readers of this folder.
#ifndef ZELVO_PROTOCOL_DOCUMENT_MEMBERS_H_
#define ZELVO_PROTOCOL_DOCUMENT_MEMBERS_H_

#include <string>
#include <string_view>

#include "json/document.h"
#include "json/json.h"

namespace Zelvo::Analytics::Protocol {

// True and the text in *out when object has a string member name.
inline bool StringMember(const Json::JsonObject& object, std::wstring_view name,
                         std::wstring* out) {
  const Json::JsonValue* v = object.Lookup(name);
  if (v == nullptr || v->ValueType() != Json::JsonValueType::String) return false;
  *out = v->GetString();
  return true;
}

// The member name when it is of kind type, else nullptr.
inline const Json::JsonValue* MemberOfType(const Json::JsonObject& object, std::wstring_view name,
                                           Json::JsonValueType type) {
  const Json::JsonValue* v = object.Lookup(name);
  return v != nullptr && v->ValueType() == type ? v : nullptr;
}

// The same for a parsed document's object node.
inline bool StringMember(const Json::JsonNode& object, std::wstring_view name,
                         std::wstring_view* out) {
  const Json::JsonNode* v = object.Lookup(name);
  if (v == nullptr || !v->IsString()) return false;
  *out = v->GetString();
  return true;
}

inline bool StringMember(const Json::JsonNode& object, std::wstring_view name, std::wstring* out) {
  std::wstring_view text;
  if (!StringMember(object, name, &text)) return false;
  out->assign(text);
  return true;
}

inline const Json::JsonNode* MemberOfType(const Json::JsonNode& object, std::wstring_view name,
                                          Json::JsonValueType type) {
  const Json::JsonNode* v = object.Lookup(name);
  return v != nullptr && v->ValueType() == type ? v : nullptr;
}

}  // namespace Zelvo::Analytics::Protocol

#endif  // ZELVO_PROTOCOL_DOCUMENT_MEMBERS_H_
