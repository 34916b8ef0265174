// The registration document of a data class, written by the library and read by the service:
//
//   {"name":..,"id":..,"version":..,"fields":[{"id":..,"name":..,"nullable":..,"type":..},..]}
//
// every value a JSON string holding the text as it stands, the fields in GetFields() order.
// The meaning of a field's texts lives here too, for the library's check of an event, the
// service's checks and the command-line tool's hints.
#ifndef ZELVO_PROTOCOL_REGISTRATION_H_
#define ZELVO_PROTOCOL_REGISTRATION_H_

#include <cstdint>
#include <list>
#include <string>
#include <string_view>

#include "protocol/refusal.h"
#include "zelvo/analytics/DataClass.h"

namespace Zelvo {
namespace Analytics {
namespace Protocol {

// The type text of a field whose values are whole numbers in the signed 32-bit range.
inline constexpr std::wstring_view kIntegerType = L"integer";

// Whether a field's nullability text says "not nullable": exactly "false" or "False".
bool IsNotNullable(std::wstring_view nullable) noexcept;

// The bound that a type text names: its first run of decimal digits, as a number. Returns
// false when the text holds no digit (no bound) and sets *tooLarge when the run does not fit
// a signed 32-bit integer.
bool LengthBound(std::wstring_view type, std::int32_t* bound, bool* tooLarge) noexcept;

// The document of a data class. Calls GetFields() once and nothing else on the data class.
// Throws std::bad_alloc.
std::wstring RegistrationDocument(const DataClass::BaseDataClass& dataClass);

// A registration as the service reads it.
struct Registration {
  std::wstring classId;
  std::wstring version;
  std::wstring name;
  std::list<DataClass::DataClassFieldInfo> fields;  // in document order
};

// Reads a registration document: MalformedJson when it is no JSON object, MalformedDataclass
// when a member is missing or of another kind, or when it declares more than maxFields fields
// (refused before any is read).
Verdict ReadRegistration(std::wstring_view document, Registration* out,
                         std::size_t maxFields = static_cast<std::size_t>(-1));

// The rules of a data class itself, which the service refuses with
// InvalidDataclassRegistration: an id, field ids present and distinct, a bound in a type
// text that fits 32 bits. The first rule broken gives the refusal.
Verdict CheckRegistrationRules(const Registration& registration);

// Whether two registrations declare the same fields (ids, names, types, nullability, order).
bool SameFields(const Registration& a, const Registration& b);

}  // namespace Protocol
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_PROTOCOL_REGISTRATION_H_
