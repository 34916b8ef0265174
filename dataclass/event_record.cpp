// Event records and the batch document: AnalyticsSession::getEventData and
// AnalyticsSession::generateEventsJsonStr, and the pieces CollectEvent and SendEvents share.
#include "dataclass/event_record.h"

#include <ctime>
#include <cwchar>
#include <utility>

#include "platform/clock.h"
#include "zelvo/analytics/DataClass.h"

namespace Zelvo {
namespace Analytics {
namespace DataClass {

namespace Json = Zelvo::Analytics::Json;

std::wstring FormatEventTime(std::int64_t t) {
  if (t <= 0) return std::wstring();
  std::tm local{};
  if (!Platform::ToLocalTime(t, &local)) return std::wstring();
  wchar_t buffer[30];
  const std::size_t n =
      std::wcsftime(buffer, sizeof buffer / sizeof buffer[0], L"%Y%m%dT%H%M%S", &local);
  return std::wstring(buffer, n);
}

std::wstring EventRecord(Json::JsonObject event, std::wstring_view dataClassId,
                         std::wstring eventTime, std::wstring dataClassVersion,
                         std::size_t sizeHint) {
  event.SetNamedValue(L"DT", Json::JsonValue::CreateStringValue(std::move(eventTime)));
  event.SetNamedValue(L"V", Json::JsonValue::CreateStringValue(std::move(dataClassVersion)));
  // The text of {"<id>": event} written straight out, without building the outer object.
  std::wstring out;
  out.reserve(sizeHint + dataClassId.size() + 64);
  out.push_back(L'{');
  Json::AppendQuoted(out, dataClassId);
  out.push_back(L':');
  event.StringifyTo(out);
  out.push_back(L'}');
  return out;
}

std::wstring BatchDocument(const Session::AppSession& session,
                           const std::list<std::wstring>& records) {
  Json::JsonObject appsession;
  appsession.SetNamedValue(L"V", Json::JsonValue::CreateStringValue(session.dataClassVersion));
  appsession.SetNamedValue(L"DT",
                           Json::JsonValue::CreateStringValue(FormatEventTime(session.startTime)));
  appsession.SetNamedValue(L"1", Json::JsonValue::CreateStringValue(session.appName));
  appsession.SetNamedValue(L"2", Json::JsonValue::CreateStringValue(session.appVersion));
  appsession.SetNamedValue(L"3", Json::JsonValue::CreateStringValue(session.sessionId));
  appsession.SetNamedValue(
      L"4", Json::JsonValue::CreateNumberValue(static_cast<double>(session.sessionNumber)));
  appsession.SetNamedValue(L"5", Json::JsonValue::CreateStringValue(session.userId));
  appsession.SetNamedValue(L"6", Json::JsonValue::CreateStringValue(session.osVersion));
  appsession.SetNamedValue(L"7", Json::JsonValue::CreateStringValue(session.environment));

  // The same text as {"events":[{"appsession":..,"data":[..]}]} built as a document, written
  // in one pass: the records are already compact JSON texts of objects.
  constexpr std::wstring_view kHead = L"{\"events\":[{\"appsession\":";
  constexpr std::wstring_view kData = L",\"data\":[";
  constexpr std::wstring_view kTail = L"]}]}";
  std::size_t size = kHead.size() + kData.size() + kTail.size() + 512;
  for (const std::wstring& record : records) size += record.size() + 1;
  std::wstring out;
  out.reserve(size);
  out.append(kHead);
  appsession.StringifyTo(out);
  out.append(kData);
  bool first = true;
  for (const std::wstring& record : records) {
    if (!first) out.push_back(L',');
    first = false;
    out.append(record);
  }
  out.append(kTail);
  return out;
}

}  // namespace DataClass
}  // namespace Analytics
}  // namespace Zelvo

// The record built step by step from the event text; CollectEvent reaches the same text
// from the object it has already parsed for the check (DataClass::EventRecord).
std::wstring AnalyticsSession::getEventData(BaseDataClass* dataClass, std::wstring eventData) {
  namespace DataClass = Zelvo::Analytics::DataClass;
  namespace Json = Zelvo::Analytics::Json;
  Json::JsonObject event = Json::JsonObject::Parse(eventData);
  event.SetNamedValue(L"DT", Json::JsonValue::CreateStringValue(
                                 DataClass::FormatEventTime(dataClass->creationTime)));
  event.SetNamedValue(L"V", Json::JsonValue::CreateStringValue(appSession.dataClassVersion));
  Json::JsonObject record;
  record.SetNamedValue(dataClass->id, std::move(event));
  return record.Stringify();
}

std::wstring AnalyticsSession::generateEventsJsonStr() {
  return Zelvo::Analytics::DataClass::BatchDocument(appSession, events);
}
