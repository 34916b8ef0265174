// The registration document of a data class: what the service is told about its shape.
#ifndef ZELVO_DATACLASS_REGISTRATION_H_
#define ZELVO_DATACLASS_REGISTRATION_H_

#include <string>

#include "zelvo/analytics/DataClass.h"

namespace Zelvo {
namespace Analytics {
namespace DataClass {

// {"name":..,"id":..,"version":..,"fields":[{"id":..,"name":..,"nullable":..,"type":..},..]},
// every value a JSON string holding the text as it stands, the fields in GetFields() order.
// Calls GetFields() once and nothing else on the data class. Throws std::bad_alloc.
std::wstring RegistrationDocument(const BaseDataClass& dataClass);

}  // namespace DataClass
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_DATACLASS_REGISTRATION_H_
