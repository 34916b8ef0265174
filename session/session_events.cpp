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
// A queue too large for one frame of the RPC client is sent as several batches under the
// same session object (SendQueuedEvents, session/session_events.h).
//
// No exception leaves these members: in the Windows DLL it could not reach the application.
#include "session/session_events.h"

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

namespace Zelvo {
namespace Analytics {
namespace Session {

namespace {

// The most UTF-8 bytes one wide code unit can take (a UTF-32 code point takes up to 4).
constexpr std::size_t kMaxUtf8PerUnit = sizeof(wchar_t) == 2 ? 3 : 4;
constexpr std::wstring_view kBatchMarker = L"::COLLECT_DATACLASS::";

// The end of the next batch, taken from the front of events: as many records as fit in
// budget bytes beside what every batch carries (fixedBytes). Records at the front that fit
// no batch even alone are erased and counted in *dropped.
std::list<std::wstring>::iterator NextBatchEnd(std::list<std::wstring>& events,
                                               std::size_t fixedBytes, std::size_t budget,
                                               bool* dropped) {
  // Most queues fit whatever their characters are: then no record's text is read.
  std::size_t units = 0;
  for (const std::wstring& record : events) units += record.size() + 1;
  if (fixedBytes + units * kMaxUtf8PerUnit <= budget) return events.end();

  std::size_t bytes = fixedBytes;
  auto end = events.begin();
  while (end != events.end()) {
    // A comma before each record but the first; counted for every one, to stay on the safe
    // side.
    const std::size_t size = DataClass::Utf8LengthBound(*end) + 1;
    if (bytes + size <= budget) {
      bytes += size;
      ++end;
    } else if (end == events.begin()) {
      end = events.erase(end);  // can never be sent
      *dropped = true;
    } else {
      break;
    }
  }
  return end;
}

}  // namespace

SendOutcome SendQueuedEvents(const AppSession& session, std::list<std::wstring>& events,
                             std::size_t maxCommandBytes) {
  SendOutcome outcome;
  bool dropped = false;
  Emitters::AnalyticsResult refusal = Emitters::Success;
  try {
    const std::wstring appsession = DataClass::AppSessionText(session);
    // What every batch carries: the command's name and marker, the document's own
    // punctuation (ASCII) and the session object.
    const std::size_t fixedBytes =
        DataClass::Utf8LengthBound(session.appName) + kBatchMarker.size() +
        DataClass::BatchDocumentLength(std::wstring_view(), events.end(), events.end()) +
        DataClass::Utf8LengthBound(appsession);
    // At least one batch, an empty one for an empty queue; none for records that were all
    // dropped after the first.
    for (bool first = true; first || !events.empty(); first = false) {
      const auto end = NextBatchEnd(events, fixedBytes, maxCommandBytes, &dropped);
      if (!first && end == events.begin()) break;
      std::wstring command;
      command.reserve(session.appName.size() + kBatchMarker.size() +
                      DataClass::BatchDocumentLength(appsession, events.begin(), end));
      command.append(session.appName).append(kBatchMarker);
      DataClass::AppendBatchDocument(command, appsession, events.begin(), end);

      Service::ExchangeProgress progress = Service::ExchangeProgress::kNotOpened;
      Emitters::AnalyticsResult result;
      {
        Service::ServiceConnection connection;
        result = connection.SendEventCommand(session.appName, std::move(command), &progress);
      }
      if (progress != Service::ExchangeProgress::kCommandAnswered) {
        // The service never answered this batch: it and everything behind it stay queued,
        // ahead of any collected later, so the next call sends them again under the same
        // session id and the service can tell the repeat.
        outcome.result = result;
        return outcome;
      }
      // Answered, accepted or refused: these events are done with.
      events.erase(events.begin(), end);
      if (result != Emitters::Success && refusal == Emitters::Success) refusal = result;
    }
  } catch (...) {
    // Out of memory while building a batch: nothing more was sent; what is left stays queued.
    outcome.result = Emitters::GenericError;
    return outcome;
  }
  outcome.allAnswered = true;
  outcome.result = refusal != Emitters::Success ? refusal
                   : dropped                    ? Emitters::GenericError
                                                : Emitters::Success;
  return outcome;
}

}  // namespace Session
}  // namespace Analytics
}  // namespace Zelvo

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
    wchar_t time[DataClass::kEventTimeBufferSize];
    const std::size_t timeLength = DataClass::FormatEventTimeTo(dataClass->creationTime, time);
    std::wstring record =
        DataClass::EventRecord(std::move(event), dataClass->id, std::wstring_view(time, timeLength),
                               appSession.dataClassVersion);
    events.push_back(std::move(record));
    return Results::Success;
  } catch (...) {
    // Out of memory: nothing was queued.
    return Results::GenericError;
  }
}

Results::AnalyticsResult AnalyticsSession::SendEvents() {
  const Zelvo::Analytics::Session::SendOutcome outcome =
      Zelvo::Analytics::Session::SendQueuedEvents(appSession, events,
                                                  Zelvo::Analytics::Session::kMaxBatchCommandBytes);
  if (!outcome.allAnswered) return outcome.result;  // the identity stays for the repeat
  // Every batch answered: the session starts anew.
  try {
    RefreshSession();
  } catch (...) {
    // No new identifier to be had: the identity stays as it was; the service's answer stands.
  }
  return outcome.result;
}
