/*
 * Writes a data class out as its registration document, reads such a document back and judges the
 * result. ReadRegistration checks only the JSON's shape and fills a Registration;
 * CheckRegistrationRules then judges the texts in it, and SameFields compares two of them. A
 * Verdict of nullopt means there is nothing to refuse, otherwise it carries the result code and a
 * text for the reader. The functions share no state, so the order of calls follows only from the
 * data.
 */
#include "protocol/registration.h"

#include <set>
#include <utility>

#include "json/json.h"
#include "protocol/document_members.h"

namespace Zelvo {
namespace Analytics {
namespace Protocol {

using DataClass::DataClassFieldInfo;

// Any other text, such as "FALSE" or an empty one, counts as nullable.
bool IsNotNullable(std::wstring_view nullable) noexcept {
  return nullable == L"false" || nullable == L"False";
}

// *tooLarge is written only once a digit is found and *bound only when the number fits, so callers
// set both beforehand. In "text20x3" the scan stops at the x and gives 20; the 3 is never looked
// at.
bool LengthBound(std::wstring_view type, std::int32_t* bound, bool* tooLarge) noexcept {
  std::size_t i = 0;
  while (i < type.size() && !(type[i] >= L'0' && type[i] <= L'9')) ++i;
  if (i == type.size()) return false;
  std::int64_t n = 0;
  *tooLarge = false;
  for (; i < type.size() && type[i] >= L'0' && type[i] <= L'9'; ++i) {
    n = n * 10 + (type[i] - L'0');
    // Tested after each digit, so n is at most 2147483647 before the next one and the 64-bit
    // product cannot overflow, however long the run is.
    if (n > 2147483647) {
      *tooLarge = true;
      return true;
    }
  }
  *bound = static_cast<std::int32_t>(n);
  return true;
}

std::wstring RegistrationDocument(const DataClass::BaseDataClass& dataClass) {
  Json::JsonObject root;
  root.SetNamedValue(L"name", Json::JsonValue::CreateStringValue(dataClass.name));
  root.SetNamedValue(L"id", Json::JsonValue::CreateStringValue(dataClass.id));
  root.SetNamedValue(L"version", Json::JsonValue::CreateStringValue(dataClass.version));

  // This list is local, which is why the loop may move the texts out of it.
  std::list<DataClassFieldInfo> fields = dataClass.GetFields();
  Json::JsonArray list;
  list.Reserve(fields.size());
  for (DataClassFieldInfo& field : fields) {
    Json::JsonObject entry;
    entry.SetNamedValue(L"id", Json::JsonValue::CreateStringValue(std::move(field.id)));
    entry.SetNamedValue(L"name", Json::JsonValue::CreateStringValue(std::move(field.name)));
    // The nullability text is sent as text ("false"), never as a JSON boolean.
    entry.SetNamedValue(L"nullable", Json::JsonValue::CreateStringValue(std::move(field.nullable)));
    entry.SetNamedValue(L"type", Json::JsonValue::CreateStringValue(std::move(field.type)));
    list.Append(std::move(entry));
  }
  root.SetNamedValue(L"fields", std::move(list));
  return root.Stringify();
}

// Fields are appended to *out as they are read, so pass a fresh Registration and ignore it after a
// refusal: a bad third field leaves the first two behind.
Verdict ReadRegistration(std::wstring_view document, Registration* out, std::size_t maxFields) {
  Json::JsonObject doc;
  if (!Json::JsonObject::TryParse(document, &doc)) {
    return Refusal{Emitters::MalformedJson, L"the registration is not a JSON object"};
  }
  const Json::JsonValue* fields = MemberOfType(doc, L"fields", Json::JsonValueType::Array);
  // The null test on fields guards the GetArray call below.
  if (!StringMember(doc, L"name", &out->name) || !StringMember(doc, L"id", &out->classId) ||
      !StringMember(doc, L"version", &out->version) || fields == nullptr) {
    return Refusal{Emitters::MalformedDataclass,
                   L"a registration needs the strings name, id, version and the array fields"};
  }
  const Json::JsonArray& list = fields->GetArray();
  if (list.Size() > maxFields) {
    return Refusal{Emitters::MalformedDataclass, L"a data class may have at most " +
                                                     std::to_wstring(maxFields) + L" fields, not " +
                                                     std::to_wstring(list.Size())};
  }
  for (std::uint32_t i = 0; i < list.Size(); ++i) {
    const Json::JsonValue& v = list.GetAt(i);
    DataClassFieldInfo field;
    // The kind is tested first because the GetObject calls after it need an object.
    if (v.ValueType() != Json::JsonValueType::Object ||
        !StringMember(v.GetObject(), L"id", &field.id) ||
        !StringMember(v.GetObject(), L"name", &field.name) ||
        !StringMember(v.GetObject(), L"nullable", &field.nullable) ||
        !StringMember(v.GetObject(), L"type", &field.type)) {
      return Refusal{Emitters::MalformedDataclass,
                     L"field " + std::to_wstring(i + 1) +
                         L" is not an object of the strings id, name, nullable and type"};
    }
    out->fields.push_back(std::move(field));
  }
  return std::nullopt;
}

Verdict CheckRegistrationRules(const Registration& registration) {
  if (registration.classId.empty()) {
    return Refusal{Emitters::InvalidDataclassRegistration, L"the data class's id is empty"};
  }
  // Ids seen so far. The comparison is exact, so "a" and "A" are two different ids.
  std::set<std::wstring> ids;
  for (const auto& field : registration.fields) {
    if (field.id.empty()) {
      return Refusal{Emitters::InvalidDataclassRegistration, L"a field's id is empty"};
    }
    if (!ids.insert(field.id).second) {
      return Refusal{Emitters::InvalidDataclassRegistration,
                     L"the field id " + field.id + L" appears twice"};
    }
    std::int32_t bound = 0;
    bool tooLarge = false;
    // Only whether the number fits matters here; bound itself goes unused. A type without digits
    // passes, "text2147483647" passes and "text2147483648" is refused.
    if (field.type != kIntegerType && LengthBound(field.type, &bound, &tooLarge) && tooLarge) {
      return Refusal{Emitters::InvalidDataclassRegistration,
                     L"the length in the type of field " + field.id + L" is too large"};
    }
  }
  return std::nullopt;
}

bool SameFields(const Registration& a, const Registration& b) {
  if (a.fields.size() != b.fields.size()) return false;
  // Equal sizes, checked above, let x alone end the loop without y running past its list.
  for (auto x = a.fields.begin(), y = b.fields.begin(); x != a.fields.end(); ++x, ++y) {
    if (x->id != y->id || x->name != y->name || x->type != y->type || x->nullable != y->nullable) {
      return false;
    }
  }
  return true;
}

}  // namespace Protocol
}  // namespace Analytics
}  // namespace Zelvo
