#include "cli/schema.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "cli/input_file.h"
#include "cli/text.h"
#include "json/json.h"
#include "protocol/registration.h"
#include "text/utf8.h"

namespace Zelvo {
namespace Cli {

namespace Json = Zelvo::Analytics::Json;
using Zelvo::Analytics::DataClass::DataClassFieldInfo;

namespace {

constexpr std::wstring_view kClassMembers[] = {L"name", L"id", L"version", L"fields"};
constexpr std::wstring_view kFieldMembers[] = {L"name", L"id", L"type", L"nullable"};

template <std::size_t N>
bool IsKnown(const std::wstring& name, const std::wstring_view (&known)[N]) {
  for (std::wstring_view k : known) {
    if (k == name) return true;
  }
  return false;
}

// Fails on the first member that is not in known.
template <std::size_t N>
bool CheckMembers(const Json::JsonObject& object, const std::wstring_view (&known)[N],
                  const std::string& where, std::string* error) {
  for (const Json::JsonObject::Member& member : object) {
    if (!IsKnown(member.first, known)) {
      *error = where + "unknown member \"" + Zelvo::Text::EncodeUtf8Replacing(member.first) + "\"";
      return false;
    }
  }
  return true;
}

// A text member: absent gives fallback (or an error when there is none).
bool ReadText(const Json::JsonObject& object, std::wstring_view key, const std::wstring* fallback,
              bool numberAllowed, const std::string& where, std::wstring* out, std::string* error) {
  const Json::JsonValue* value = object.Lookup(key);
  if (value == nullptr) {
    if (fallback == nullptr) {
      *error = where + "\"" + Zelvo::Text::EncodeUtf8Replacing(key) + "\" is missing";
      return false;
    }
    *out = *fallback;
    return true;
  }
  if (value->ValueType() == Json::JsonValueType::String) {
    *out = value->GetString();
    return true;
  }
  if (numberAllowed && value->ValueType() == Json::JsonValueType::Number) {
    *out = value->Stringify();
    return true;
  }
  *error = where + "\"" + Zelvo::Text::EncodeUtf8Replacing(key) + "\" must be a text";
  return false;
}

bool ReadField(const Json::JsonValue& element, const std::string& where, DataClassFieldInfo* field,
               std::string* error) {
  if (element.ValueType() != Json::JsonValueType::Object) {
    *error = where + "must be an object";
    return false;
  }
  const Json::JsonObject& object = element.GetObject();
  if (!CheckMembers(object, kFieldMembers, where, error)) return false;
  if (!ReadText(object, L"id", nullptr, false, where, &field->id, error)) return false;
  if (!ReadText(object, L"name", &field->id, false, where, &field->name, error)) return false;
  if (!ReadText(object, L"type", nullptr, false, where, &field->type, error)) return false;
  const Json::JsonValue* nullable = object.Lookup(L"nullable");
  if (nullable == nullptr) {
    field->nullable = L"true";
  } else if (nullable->ValueType() == Json::JsonValueType::Boolean) {
    field->nullable = nullable->GetBoolean() ? L"true" : L"false";
  } else if (nullable->ValueType() == Json::JsonValueType::String) {
    field->nullable = nullable->GetString();
  } else {
    *error = where + "\"nullable\" must be a boolean or a text";
    return false;
  }
  return true;
}

}  // namespace

JsonDataClass::JsonDataClass(const JsonDataClass& base, DataClassFieldInfo field)
    : BaseDataClass(base) {
  fields.push_back(std::move(field));
}

std::wstring JsonDataClass::Describe() const {
  std::wstring text = name + L" (" + id + L", version " + version + L"): ";
  bool first = true;
  for (const DataClassFieldInfo& field : fields) {
    if (!first) text += L", ";
    first = false;
    text += field.id + L" " + field.type +
            (Zelvo::Analytics::Protocol::IsNotNullable(field.nullable) ? L"" : L"?");
  }
  return text;
}

bool ParseDataClass(std::string_view utf8, JsonDataClass* out, std::string* error) {
  if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
  std::wstring text;
  if (!Zelvo::Text::DecodeUtf8(utf8, &text)) {
    *error = "not UTF-8 text";
    return false;
  }
  Json::JsonObject root;
  if (!Json::JsonObject::TryParse(text, &root)) {
    const std::string syntax = JsonSyntaxError(text);
    *error = syntax.empty() ? "not a JSON object" : syntax;
    return false;
  }
  if (!CheckMembers(root, kClassMembers, std::string(), error)) return false;
  JsonDataClass dataClass;
  if (!ReadText(root, L"name", nullptr, false, {}, &dataClass.name, error) ||
      !ReadText(root, L"id", nullptr, false, {}, &dataClass.id, error) ||
      !ReadText(root, L"version", nullptr, true, {}, &dataClass.version, error)) {
    return false;
  }
  const Json::JsonValue* fields = root.Lookup(L"fields");
  if (fields == nullptr || fields->ValueType() != Json::JsonValueType::Array) {
    *error = "\"fields\" must be an array";
    return false;
  }
  const Json::JsonArray& list = fields->GetArray();
  for (std::uint32_t i = 0; i < list.Size(); ++i) {
    DataClassFieldInfo field;
    const std::string where = "fields[" + std::to_string(i) + "]: ";
    if (!ReadField(list.GetAt(i), where, &field, error)) return false;
    dataClass.fields.push_back(std::move(field));
  }
  *out = std::move(dataClass);
  return true;
}

bool LoadDataClass(const std::string& path, JsonDataClass* out, std::string* error) {
  std::string content;
  if (!ReadInputFile(path, &content, error)) return false;
  if (!ParseDataClass(content, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

std::vector<std::string> RegistrationHints(const JsonDataClass& dataClass) {
  std::vector<std::string> hints;
  if (dataClass.id.empty()) hints.push_back("the data class's \"id\" is empty");
  std::set<std::wstring> seen;
  std::size_t index = 0;
  for (const DataClassFieldInfo& field : dataClass.fields) {
    if (field.id.empty()) {
      hints.push_back("fields[" + std::to_string(index) + "] has an empty \"id\"");
    } else if (!seen.insert(field.id).second) {
      hints.push_back("two fields have the id \"" + Zelvo::Text::EncodeUtf8Replacing(field.id) +
                      "\"");
    }
    ++index;
  }
  return hints;
}

std::vector<std::wstring> MissingRequiredFields(const JsonDataClass& dataClass,
                                                std::wstring_view event) {
  std::vector<std::wstring> missing;
  Json::JsonObject object;
  if (!Json::JsonObject::TryParse(event, &object)) return missing;
  for (const DataClassFieldInfo& field : dataClass.fields) {
    if (Zelvo::Analytics::Protocol::IsNotNullable(field.nullable) && !object.HasKey(field.id))
      missing.push_back(field.id);
  }
  return missing;
}

}  // namespace Cli
}  // namespace Zelvo
