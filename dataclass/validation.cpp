// Event validation: AnalyticsSession::validateEvent and the check it shares with
// CollectEvent, which parses each event only once.
#include "dataclass/validation.h"

#include <cmath>
#include <string>
#include <utility>

#include "protocol/registration.h"
#include "text/utf8.h"

namespace Zelvo {
namespace Analytics {
namespace DataClass {

namespace Json = Zelvo::Analytics::Json;
using Emitters::AnalyticsResult;

namespace {

using Protocol::IsNotNullable;
using Protocol::kIntegerType;
using Protocol::LengthBound;

// A JSON number whose value is a whole number from -2^31 to 2^31 - 1 (17, -3, 1e3, 12.0).
bool IsInt32(const Json::JsonNode& value) {
  if (value.ValueType() != Json::JsonValueType::Number) return false;
  const double d = value.GetNumber();
  // NaN fails every comparison, so it is refused with the out-of-range values.
  return d >= -2147483648.0 && d <= 2147483647.0 && std::floor(d) == d;
}

// The length the bound applies to: a string's decoded text, any other value's JSON text,
// both in UTF-16 code units. The text is written into a buffer kept per thread, so that
// measuring allocates nothing once the buffer has grown.
std::size_t MeasuredLength(const Json::JsonNode& value) {
  if (value.ValueType() == Json::JsonValueType::String) {
    return Zelvo::Text::Utf16Length(value.GetString());
  }
  thread_local std::wstring text;
  text.clear();
  value.StringifyTo(text);
  const std::size_t length = Zelvo::Text::Utf16Length(text);
  if (text.capacity() > 64 * 1024) std::wstring().swap(text);  // an unusually large value
  return length;
}

// Whether the value's length is above bound. A string's length in UTF-16 units is at least
// its count of wide units and at most twice it, so most strings are settled by their size.
bool LongerThan(const Json::JsonNode& value, std::size_t bound) {
  if (value.ValueType() == Json::JsonValueType::String) {
    const std::size_t units = value.GetString().size();
    if (units > bound) return true;
    if (units * (sizeof(wchar_t) == 2 ? 1 : 2) <= bound) return false;
  }
  return MeasuredLength(value) > bound;
}

AnalyticsResult CheckField(const DataClassFieldInfo& field, const Json::JsonNode& value) {
  if (value.IsNull()) {
    return IsNotNullable(field.nullable) ? Emitters::RequiredFieldIsMissing : Emitters::Success;
  }
  if (field.type == kIntegerType) {
    return IsInt32(value) ? Emitters::Success : Emitters::GenericError;
  }
  std::int32_t bound = 0;
  bool tooLarge = false;
  if (!LengthBound(field.type, &bound, &tooLarge)) return Emitters::Success;
  if (tooLarge) return Emitters::GenericError;
  return LongerThan(value, static_cast<std::size_t>(bound)) ? Emitters::FieldValueTooLong
                                                            : Emitters::Success;
}

// An event document that grew past this for one unusually large event lets its memory go.
constexpr std::size_t kEventDocumentKeep = 256 * 1024;

}  // namespace

AnalyticsResult ParseEvent(std::wstring_view text, Json::JsonDocument* doc) {
  if (!doc->Parse(text) || !doc->Root().IsObject() || doc->Root().Size() == 0) {
    return Emitters::MalformedJson;
  }
  return Emitters::Success;
}

namespace {

struct ThreadEventDocument {
  Json::JsonDocument doc;
  bool busy = false;
};

ThreadEventDocument& ThreadDocument() noexcept {
  thread_local ThreadEventDocument held;
  return held;
}

}  // namespace

EventDocument::EventDocument() {
  ThreadEventDocument& held = ThreadDocument();
  if (!held.busy) {
    held.busy = true;
    doc_ = &held.doc;
    return;
  }
  // A use inside another is rare enough to pay for a document of its own.
  own_ = std::make_unique<Json::JsonDocument>();
  doc_ = own_.get();
}

EventDocument::~EventDocument() {
  if (own_) return;
  ThreadEventDocument& held = ThreadDocument();
  held.doc.Trim(kEventDocumentKeep);
  held.busy = false;
}

AnalyticsResult CheckEvent(const std::list<DataClassFieldInfo>& fields,
                           const Json::JsonNode& event) {
  for (const DataClassFieldInfo& field : fields) {
    const Json::JsonNode* value = event.Lookup(field.id);
    if (value == nullptr) continue;  // an absent member is not reported
    const AnalyticsResult result = CheckField(field, *value);
    if (result != Emitters::Success) return result;
  }
  return Emitters::Success;
}

}  // namespace DataClass
}  // namespace Analytics
}  // namespace Zelvo

AnalyticsSession::AnalyticsResult AnalyticsSession::validateEvent(BaseDataClass* dataClass,
                                                                  std::wstring eventData) {
  namespace DataClass = Zelvo::Analytics::DataClass;
  DataClass::EventDocument event;
  const AnalyticsResult parsed = DataClass::ParseEvent(eventData, &event.Get());
  if (parsed != Zelvo::Analytics::Emitters::Success) return parsed;
  return DataClass::CheckEvent(dataClass->GetFields(), event.Get().Root());
}
