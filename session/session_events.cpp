// The event operations of AnalyticsSession: RegisterDataClass, CollectEvent, SendEvents.
//
// One event's way: CollectEvent parses the event text once, checks it against the data
// class's fields (dataclass/validation.h), turns the parsed object into its record
// (dataclass/event_record.h) and appends the record text to `events`. SendEvents joins the
// queued records and the session's identity into one batch document and hands it to
// ServiceConnection::SendEventBatch (service/service_connection.cpp), which frames it as
// appName + "::COLLECT_DATACLASS::" + batch after the handshake; RpcClient.Native writes it to
// the socket as UTF-8.
//
// No exception leaves these members: in the Windows DLL it could not reach the application.
#include <utility>

#include "dataclass/event_record.h"
#include "dataclass/validation.h"
#include "json/json.h"
#include "service/service_connection.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"

namespace Results = Zelvo::Analytics::Emitters;
namespace DataClass = Zelvo::Analytics::DataClass;
namespace Service = Zelvo::Analytics::Service;

Results::AnalyticsResult AnalyticsSession::RegisterDataClass(BaseDataClass* dataClass) {
  if (dataClass == nullptr) return Results::GenericError;
  try {
    // The version is the session's from now on, whatever the service makes of the data class.
    appSession.dataClassVersion = dataClass->version;
    std::wstring document = getJSonStr(dataClass);
    Service::ServiceConnection connection;
    return connection.SendRegistration(appSession.appName, std::move(document));
  } catch (...) {
    return Results::GenericError;
  }
}

Results::AnalyticsResult AnalyticsSession::CollectEvent(BaseDataClass* dataClass,
                                                        std::wstring eventData) {
  if (eventData.empty()) return Results::EventDataIsEmpty;
  if (dataClass == nullptr) return Results::GenericError;
  try {
    // One parse serves the check and the record: the record is the same text that
    // getEventData would build from eventData again.
    Zelvo::Analytics::Json::JsonObject event;
    Results::AnalyticsResult result = DataClass::ParseEvent(eventData, &event);
    if (result != Results::Success) return result;
    result = DataClass::CheckEvent(dataClass->GetFields(), event);
    if (result != Results::Success) return result;
    std::wstring record = DataClass::EventRecord(
        std::move(event), dataClass->id, DataClass::FormatEventTime(dataClass->creationTime),
        appSession.dataClassVersion, eventData.size());
    events.push_back(std::move(record));
    return Results::Success;
  } catch (...) {
    // Out of memory: nothing was queued.
    return Results::GenericError;
  }
}

Results::AnalyticsResult AnalyticsSession::SendEvents() {
  std::wstring batch;
  try {
    batch = generateEventsJsonStr();
  } catch (...) {
    return Results::GenericError;  // nothing sent, the queue as it was
  }

  Service::ExchangeProgress progress = Service::ExchangeProgress::kNotOpened;
  Results::AnalyticsResult result;
  {
    Service::ServiceConnection connection;
    result = connection.SendEventBatch(appSession.appName, std::move(batch), &progress);
  }
  if (progress != Service::ExchangeProgress::kCommandAnswered) {
    // The service never answered the batch: keep the events, ahead of any collected later,
    // and the identity, so the next call sends them again under the same session id and the
    // service can tell the repeat.
    return result;
  }

  // Answered, accepted or refused: these events are done with, and the session starts anew.
  events.clear();
  try {
    RefreshSession();
  } catch (...) {
    // No new identifier to be had: the identity stays as it was; the service's answer stands.
  }
  return result;
}
