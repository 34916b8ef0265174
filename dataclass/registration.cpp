// The registration document, and AnalyticsSession::getJSonStr that hands it to
// RegisterDataClass.
#include "dataclass/registration.h"

#include <list>
#include <utility>

#include "json/json.h"
#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Analytics {
namespace DataClass {

namespace Json = Zelvo::Analytics::Json;

std::wstring RegistrationDocument(const BaseDataClass& dataClass) {
  Json::JsonObject root;
  root.SetNamedValue(L"name", Json::JsonValue::CreateStringValue(dataClass.name));
  root.SetNamedValue(L"id", Json::JsonValue::CreateStringValue(dataClass.id));
  root.SetNamedValue(L"version", Json::JsonValue::CreateStringValue(dataClass.version));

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

}  // namespace DataClass
}  // namespace Analytics
}  // namespace Zelvo

std::wstring AnalyticsSession::getJSonStr(BaseDataClass* dataClass) {
  return Zelvo::Analytics::DataClass::RegistrationDocument(*dataClass);
}
