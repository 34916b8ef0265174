// The library's own first check of an event against its data class, before it is queued.
// The service checks the batch again when it arrives.
#ifndef ZELVO_DATACLASS_VALIDATION_H_
#define ZELVO_DATACLASS_VALIDATION_H_

#include <cstdint>
#include <list>
#include <string_view>

#include "json/json.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Analytics {
namespace DataClass {

// Reads the event text as a JSON object with at least one member into *event. MalformedJson
// when it is not one (then *event is left without members), otherwise Success.
Emitters::AnalyticsResult ParseEvent(std::wstring_view text, Json::JsonObject* event);

// Checks a parsed event against the field descriptions, in list order; the first field that
// fails decides. For each field whose id is a member of the event:
//  - a JSON null value: RequiredFieldIsMissing when nullable is exactly "false" or "False";
//    otherwise the field passes, whatever its type;
//  - type exactly "integer": GenericError unless the value is a JSON number whose value is a
//    whole number in the signed 32-bit range;
//  - any other type with a run of decimal digits in it: the first run is the bound (GenericError
//    when it does not fit a signed 32-bit integer); a string passes when its decoded length in
//    UTF-16 code units is at most the bound, any other value when its JSON text is;
//    otherwise FieldValueTooLong.
// Members no field names, and fields the event does not carry, are not looked at.
// Throws only std::bad_alloc.
Emitters::AnalyticsResult CheckEvent(const std::list<DataClassFieldInfo>& fields,
                                     const Json::JsonObject& event);

// The bound that a type text names: its first run of decimal digits, as a number. Returns
// false when the text holds no digit (no bound) and sets *tooLarge when the run does not fit
// a signed 32-bit integer.
bool LengthBound(std::wstring_view type, std::int32_t* bound, bool* tooLarge) noexcept;

}  // namespace DataClass
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_DATACLASS_VALIDATION_H_
