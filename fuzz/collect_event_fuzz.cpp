// Arbitrary event texts through AnalyticsSession::CollectEvent, against a table of data
// classes that covers every kind of field declaration: integers, length limits in the type
// text, types without a limit, required and nullable fields, odd and repeated ids, and a data
// class without fields.
//
// What must hold: CollectEvent gives the same result as validateEvent (or MalformedJson for
// an event too deep for the batch document, which validateEvent does not look at); it queues
// exactly one record on Success and nothing otherwise; the queued record is the one getEventData
// builds and is a JSON object; and the batch document of everything queued is a JSON object.
//
// Input: byte 0 chooses the data class; the rest is the event text, as UTF-8 when it is valid
// UTF-8 and as raw wide units otherwise.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"
#include "protocol/batch.h"
#include "session/session_test_peer.h"
#include "text/utf8.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"

namespace {

namespace Results = Zelvo::Analytics::Emitters;
using Zelvo::Analytics::DataClass::BaseDataClass;
using Zelvo::Analytics::DataClass::DataClassFieldInfo;
using Zelvo::Analytics::Json::JsonObject;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct FieldSpec {
  const wchar_t* id;
  const wchar_t* type;
  const wchar_t* nullable;
};

struct ClassSpec {
  const wchar_t* id;
  std::list<FieldSpec> fields;
};

const ClassSpec kClasses[] = {
    {L"numbers", {{L"a", L"integer", L"false"}, {L"b", L"integer", L"true"}}},
    {L"texts", {{L"name", L"string(8)", L"False"}, {L"note", L"nvarchar(2000)", L"true"}}},
    {L"unbounded", {{L"s", L"string", L"false"}, {L"t", L"text", L""}}},
    {L"zero", {{L"z", L"string(0)", L"true"}, {L"digits", L"x12y34", L"false"}}},
    {L"huge", {{L"h", L"string(99999999999999999999)", L"false"}}},
    {L"repeated", {{L"x", L"integer", L"false"}, {L"x", L"string(3)", L"false"}}},
    {L"odd ids",
     {{L"", L"integer", L"false"},
      {L"\u00e9\U0001F600", L"string(2)", L"false"},
      {L"a\"b\\c", L"string(5)", L"true"}}},
    {L"empty", {}},
    {L"mixed",
     {{L"id", L"integer", L"false"},
      {L"label", L"string(40)", L"false"},
      {L"score", L"float", L"true"},
      {L"flag", L"bool", L"true"},
      {L"items", L"list(4)", L"true"},
      {L"obj", L"object", L"true"}}},
};
constexpr std::size_t kClassCount = sizeof kClasses / sizeof kClasses[0];

class TableDataClass final : public BaseDataClass {
 public:
  explicit TableDataClass(const ClassSpec& shape) {
    name = shape.id;
    id = shape.id;
    version = L"1.0";
    for (const FieldSpec& f : shape.fields) {
      DataClassFieldInfo info;
      info.id = f.id;
      info.name = f.id;
      info.type = f.type;
      info.nullable = f.nullable;
      fields_.push_back(std::move(info));
    }
  }
  std::wstring Describe() const override { return name; }
  std::list<DataClassFieldInfo> GetFields() const override { return fields_; }

 private:
  std::list<DataClassFieldInfo> fields_;
};

// How deep arrays and objects nest in a value, itself counting 1 when it is one: the
// oracle of the event depth rule, counted on the tree independently of the parser's count.
int Depth(const Zelvo::Analytics::Json::JsonValue& value) {
  int deepest = 0;
  if (value.ValueType() == Zelvo::Analytics::Json::JsonValueType::Object) {
    for (const auto& member : value.GetObject()) deepest = std::max(deepest, Depth(member.second));
    return deepest + 1;
  }
  if (value.ValueType() == Zelvo::Analytics::Json::JsonValueType::Array) {
    for (const auto& element : value.GetArray()) deepest = std::max(deepest, Depth(element));
    return deepest + 1;
  }
  return 0;
}

struct Fixture {
  Fixture() : session(L"FuzzApp", L"1.0", L"", L"") {
    for (const ClassSpec& shape : kClasses) classes.emplace_back(shape);
  }
  AnalyticsSession session;
  std::list<TableDataClass> classes;
};

void Exercise(Fixture& f, TableDataClass& dataClass, const std::wstring& text) {
  auto& queue = AnalyticsSessionTestPeer::Events(f.session);
  const std::size_t before = queue.size();
  Results::AnalyticsResult expected =
      text.empty() ? Results::EventDataIsEmpty
                   : AnalyticsSessionTestPeer::Validate(f.session, &dataClass, text);
  if (expected == Results::Success) {
    // Beyond the check: an event too deep for the batch document is refused too.
    JsonObject event;
    Check(JsonObject::TryParse(text, &event));
    if (Depth(Zelvo::Analytics::Json::JsonValue(std::move(event))) >
        AnalyticsSession::kMaxEventDepth) {
      expected = Results::MalformedJson;
    }
  }
  const Results::AnalyticsResult result = f.session.CollectEvent(&dataClass, text);
  Check(result == expected);
  if (result != Results::Success) {
    Check(queue.size() == before);
    return;
  }
  Check(queue.size() == before + 1);
  Check(queue.back() == AnalyticsSessionTestPeer::EventRecord(f.session, &dataClass, text));
  JsonObject record;
  Check(JsonObject::TryParse(queue.back(), &record));

  JsonObject batch;
  Check(JsonObject::TryParse(AnalyticsSessionTestPeer::BatchDocument(f.session), &batch));
  // Keep the queue short, so the batch check stays cheap over a long run.
  if (queue.size() > 8) AnalyticsSessionTestPeer::ClearQueue(f.session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture();
  if (size == 0) return 0;
  auto it = fixture->classes.begin();
  std::advance(it, data[0] % kClassCount);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::wstring text;
  if (Zelvo::Text::DecodeUtf8(rest, &text)) {
    Exercise(*fixture, *it, text);
  } else {
    std::wstring units(rest.size() / sizeof(wchar_t), L'\0');
    if (!units.empty()) std::memcpy(&units[0], rest.data(), units.size() * sizeof(wchar_t));
    Exercise(*fixture, *it, units);
  }
  return 0;
}
