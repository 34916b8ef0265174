// REGISTER_DATACLASS: read the registration document, check it against the policy and the
// rules of a data class, and store it unless the same version is registered already.
#include <set>

#include "daemon/analytics_service.h"
#include "daemon/document_members.h"
#include "daemon/log.h"
#include "dataclass/validation.h"

namespace Zelvo::Analytics::Daemon {
namespace {

// {"name":..,"id":..,"version":..,"fields":[{"id":..,"name":..,"nullable":..,"type":..},..]}
std::optional<Refusal> ReadRegistration(std::wstring_view payload, RegisteredDataClass* dc) {
  // Fills dc step by step, so a refusal can leave it partly filled; the caller then drops it.
  Json::JsonObject doc;
  if (!Json::JsonObject::TryParse(payload, &doc)) {
    return Refusal{Emitters::MalformedJson, L"the registration is not a JSON object"};
  }
  const Json::JsonValue* fields = MemberOfType(doc, L"fields", Json::JsonValueType::Array);
  if (!StringMember(doc, L"name", &dc->name) || !StringMember(doc, L"id", &dc->classId) ||
      !StringMember(doc, L"version", &dc->version) || fields == nullptr) {
    return Refusal{Emitters::MalformedDataclass,
                   L"a registration needs the strings name, id, version and the array fields"};
  }
  const Json::JsonArray& list = fields->GetArray();
  // Checked before any field is copied; a list of exactly kMaxDataClassFields still passes.
  if (list.Size() > kMaxDataClassFields) {
    return Refusal{Emitters::MalformedDataclass,
                   L"a data class may have at most " + std::to_wstring(kMaxDataClassFields) +
                       L" fields, not " + std::to_wstring(list.Size())};
  }
  for (std::uint32_t i = 0; i < list.Size(); ++i) {
    const Json::JsonValue& v = list.GetAt(i);
    DataClass::DataClassFieldInfo field;
    // The type test comes first, so that GetObject is only called on an object.
    if (v.ValueType() != Json::JsonValueType::Object ||
        !StringMember(v.GetObject(), L"id", &field.id) ||
        !StringMember(v.GetObject(), L"name", &field.name) ||
        !StringMember(v.GetObject(), L"nullable", &field.nullable) ||
        !StringMember(v.GetObject(), L"type", &field.type)) {
      // Positions are counted from 1 in the message: a bad element at i = 0 is reported as field
      // 1.
      return Refusal{Emitters::MalformedDataclass,
                     L"field " + std::to_wstring(i + 1) +
                         L" is not an object of the strings id, name, nullable and type"};
    }
    dc->fields.push_back(std::move(field));
  }
  return std::nullopt;
}

// The rules of a data class itself: an id, field ids present and distinct, usable bounds.
std::optional<Refusal> CheckDataClassRules(const RegisteredDataClass& dc) {
  if (dc.classId.empty()) {
    return Refusal{Emitters::InvalidDataclassRegistration, L"the data class's id is empty"};
  }
  std::set<std::wstring> ids;
  for (const auto& field : dc.fields) {
    if (field.id.empty()) {
      return Refusal{Emitters::InvalidDataclassRegistration, L"a field's id is empty"};
    }
    // insert gives false in second when the id is already in the set. The comparison is exact, so
    // ids that differ only in case are distinct.
    if (!ids.insert(field.id).second) {
      return Refusal{Emitters::InvalidDataclassRegistration,
                     L"the field id " + field.id + L" appears twice"};
    }
    std::int32_t bound = 0;
    bool tooLarge = false;
    // A type of exactly "integer" is never passed to LengthBound. For the others, tooLarge counts
    // only when LengthBound returns true.
    if (field.type != L"integer" && DataClass::LengthBound(field.type, &bound, &tooLarge) &&
        tooLarge) {
      return Refusal{Emitters::InvalidDataclassRegistration,
                     L"the length in the type of field " + field.id + L" is too large"};
    }
  }
  return std::nullopt;
}

// Order matters: fields a, b against b, a differ at the first step. The size check comes first
// because the loop tests only x for its end, and y must not run past b.
bool SameFields(const RegisteredDataClass& a, const RegisteredDataClass& b) {
  if (a.fields.size() != b.fields.size()) return false;
  for (auto x = a.fields.begin(), y = b.fields.begin(); x != a.fields.end(); ++x, ++y) {
    if (x->id != y->id || x->name != y->name || x->type != y->type || x->nullable != y->nullable) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Nothing is stored until the document has been parsed, the policy has allowed the class and its
// rules hold. Each refusal returns at once, so the client learns of the first problem only.
Reply AnalyticsService::registerDataClass(const ClientState& client, std::wstring_view payload) {
  RegisteredDataClass dc;
  if (auto refusal = ReadRegistration(payload, &dc)) return refuse(client, *refusal);
  const ApplicationPolicy* app = policy_.Find(client.appName);
  // An application the policy does not know is refused just like one that may not register this
  // class; the null test must stay ahead of the dereference.
  if (app == nullptr || !policy_.MayRegister(*app, dc.classId)) {
    return refuse(client, Emitters::DataclassIsNotAuthorizedForThisApplication,
                  L"the policy does not allow this application the data class " + dc.classId);
  }
  // Comes after the policy check, so an application without the right gets the authorization
  // refusal even when its fields also break a rule.
  if (auto refusal = CheckDataClassRules(dc)) return refuse(client, *refusal);

  // Spans the lookup and the insert. Only the successful paths reach Release; the refusal for
  // other fields returns without it.
  Storage::Savepoint unit(storage_);
  const std::int64_t appId = storage_->ApplicationId(client.appName, now());
  // The version is part of the lookup, so a new version of a known class is inserted beside the
  // old one. Repeating a registration with the same fields writes no data class and is
  // acknowledged like the first.
  if (auto existing = storage_->FindDataClass(appId, dc.classId, dc.version)) {
    if (!SameFields(*existing, dc)) {
      return refuse(client, Emitters::InvalidDataclassRegistration,
                    L"version " + dc.version + L" of " + dc.classId +
                        L" is registered already with other fields");
    }
  } else {
    storage_->InsertDataClass(appId, dc, now());
    if (LogEnabled(LogLevel::kInfo)) {
      LogInfo("application " + Quoted(client.appName) + " registered data class " +
              Quoted(dc.classId) + " version " + Quoted(dc.version) + " (" +
              std::to_string(dc.fields.size()) + " fields)");
    }
  }
  unit.Release();
  return acknowledge(client);
}

}  // namespace Zelvo::Analytics::Daemon
