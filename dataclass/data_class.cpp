// The value operations of DataClassFieldInfo and BaseDataClass.
#include <utility>

#include "platform/clock.h"
#include "util/take.h"
#include "zelvo/analytics/DataClass.h"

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
