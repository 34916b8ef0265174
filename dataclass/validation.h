// The library's own first check of an event against its data class, before it is queued.
// The service checks the batch again when it arrives.
#ifndef ZELVO_DATACLASS_VALIDATION_H_
#define ZELVO_DATACLASS_VALIDATION_H_

#include <cstdint>
#include <list>
#include <memory>
#include <string_view>

#include "json/document.h"
#include "json/json.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Analytics {
namespace DataClass {

// Reads the event text into doc: Success when it is a JSON object with at least one member
// (doc's root), MalformedJson otherwise. The document views text, which must outlive its use.
Emitters::AnalyticsResult ParseEvent(std::wstring_view text, Json::JsonDocument* doc);

// The document an event is parsed into: the thread's own, kept from event to event so that
// its pool is reused, or a fresh one while the thread's is in use (a data class whose
// GetFields() collects an event itself). On leaving, a thread's document that grew for an
// unusually large event gives its memory back.
class EventDocument {
 public:
  EventDocument();  // throws std::bad_alloc only for a document of its own
  EventDocument(const EventDocument&) = delete;
  EventDocument& operator=(const EventDocument&) = delete;
  ~EventDocument();

  Json::JsonDocument& Get() noexcept { return *doc_; }

 private:
  std::unique_ptr<Json::JsonDocument> own_;
  Json::JsonDocument* doc_;
};

// Checks a parsed event against the field descriptions, in list order; the first field that
// fails decides. For each field whose id is a member of the event:
//  - a JSON null value: RequiredFieldIsMissing when nullable is exactly "false" or "False";
//    otherwise the field passes, whatever its type;
//  - type exactly "integer": GenericError unless the value is a JSON number whose value is a
//    whole number in the signed 32-bit range;
//  - any other type with a run of decimal digits in it: the first run is the bound
//    (Protocol::LengthBound; GenericError
//    when it does not fit a signed 32-bit integer); a string passes when its decoded length in
//    UTF-16 code units is at most the bound, any other value when its JSON text is;
//    otherwise FieldValueTooLong.
// Members no field names, and fields the event does not carry, are not looked at.
// Throws only std::bad_alloc. The library checks each event with it, the service each record.
Emitters::AnalyticsResult CheckEvent(const std::list<DataClassFieldInfo>& fields,
                                     const Json::JsonNode& event);

}  // namespace DataClass
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_DATACLASS_VALIDATION_H_
