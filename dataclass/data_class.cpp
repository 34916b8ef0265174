// The value operations of DataClassFieldInfo and BaseDataClass, and the documents of the
// protocol (protocol/) as the session's members hand them on: the registration document, the
// event record, the batch.
#include <utility>

#include "json/json.h"
#include "platform/clock.h"
#include "protocol/batch.h"
#include "protocol/registration.h"
#include "util/take.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Analytics {
namespace DataClass {

namespace {

using Zelvo::Analytics::Util::Take;

}  // namespace

DataClassFieldInfo::DataClassFieldInfo() = default;
DataClassFieldInfo::DataClassFieldInfo(const DataClassFieldInfo& other) = default;
DataClassFieldInfo& DataClassFieldInfo::operator=(const DataClassFieldInfo& other) = default;
DataClassFieldInfo::~DataClassFieldInfo() = default;

DataClassFieldInfo::DataClassFieldInfo(DataClassFieldInfo&& other) noexcept
    : name(Take(other.name)),
      id(Take(other.id)),
      type(Take(other.type)),
      reservedValue(other.reservedValue),
      nullable(Take(other.nullable)) {}

DataClassFieldInfo& DataClassFieldInfo::operator=(DataClassFieldInfo&& other) noexcept {
  if (this != &other) {
    name = Take(other.name);
    id = Take(other.id);
    type = Take(other.type);
    reservedValue = other.reservedValue;
    nullable = Take(other.nullable);
  }
  return *this;
}

BaseDataClass::BaseDataClass() : creationTime(Platform::NowSeconds()) {}
BaseDataClass::BaseDataClass(const BaseDataClass& other) = default;
BaseDataClass& BaseDataClass::operator=(const BaseDataClass& other) = default;
BaseDataClass::~BaseDataClass() = default;

BaseDataClass::BaseDataClass(BaseDataClass&& other) noexcept
    : name(Take(other.name)),
      id(Take(other.id)),
      version(Take(other.version)),
      creationTime(other.creationTime) {}

BaseDataClass& BaseDataClass::operator=(BaseDataClass&& other) noexcept {
  if (this != &other) {
    name = Take(other.name);
    id = Take(other.id);
    version = Take(other.version);
    creationTime = other.creationTime;
  }
  return *this;
}

}  // namespace DataClass
}  // namespace Analytics
}  // namespace Zelvo

// The registration document of a data class (protocol/registration.h), as RegisterDataClass
// hands it to the service.
std::wstring AnalyticsSession::getJSonStr(BaseDataClass* dataClass) {
  return Zelvo::Analytics::Protocol::RegistrationDocument(*dataClass);
}

// The record built step by step from the event text; CollectEvent reaches the same text
// from the object it has already parsed for the check (Protocol::EventRecord).
std::wstring AnalyticsSession::getEventData(BaseDataClass* dataClass, std::wstring eventData) {
  namespace Protocol = Zelvo::Analytics::Protocol;
  namespace Json = Zelvo::Analytics::Json;
  Json::JsonObject event = Json::JsonObject::Parse(eventData);
  event.SetNamedValue(L"DT", Json::JsonValue::CreateStringValue(
                                 Protocol::FormatEventTime(dataClass->creationTime)));
  event.SetNamedValue(L"V", Json::JsonValue::CreateStringValue(appSession.dataClassVersion));
  Json::JsonObject record;
  record.SetNamedValue(dataClass->id, std::move(event));
  return record.Stringify();
}

std::wstring AnalyticsSession::generateEventsJsonStr() {
  return Zelvo::Analytics::Protocol::BatchDocument(appSession, events);
}
