// The value operations of DataClassFieldInfo and BaseDataClass, and the registration document
// of a data class as the session hands it on.
#include <utility>

#include "platform/clock.h"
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
