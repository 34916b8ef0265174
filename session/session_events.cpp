// The event operations of AnalyticsSession: RegisterDataClass, CollectEvent, SendEvents.
//
// One event's way: CollectEvent parses the event text once, into the thread's pooled event
// document, checks it against the data class's fields (dataclass/validation.h), writes the
// parsed object as its record (protocol/batch.h) and appends the record text to
// `events`. SendEvents joins the queued records and the session's identity into one batch
// document and hands it to
// ServiceConnection::SendEventCommand (connection/service_connection.cpp), which frames it as
// appName + "::COLLECT_DATACLASS::" + batch after the handshake; RpcClient.Native writes it to
// the socket as UTF-8.
//
// One SendEvents is one batch: the queue is bounded (kMaxBatchCommandBytes) so that its batch
// always fits one frame of the RPC client, and CollectEvent refuses a record past the bound.
// Records leave the queue only when the service has answered their batch, and not when it
// answered that it could not store it (kNotStoredError). The registrations of the session are
// remembered, so that one the service never got is sent before the batch that needs it.
//
// No exception leaves these members: in the Windows DLL it could not reach the application.
#include "session/session_events.h"

#include <list>
#include <string>
#include <utility>

#include "connection/service_connection.h"
#include "dataclass/validation.h"
#include "json/json.h"
#include "protocol/batch.h"
#include "protocol/markers.h"
#include "protocol/results.h"
#include "session/last_failure.h"
#include "text/utf8.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"

namespace Results = Zelvo::Analytics::Emitters;
namespace DataClass = Zelvo::Analytics::DataClass;
namespace Service = Zelvo::Analytics::Service;
namespace Protocol = Zelvo::Analytics::Protocol;
namespace SessionParts = Zelvo::Analytics::Session;

// The event object sits inside the batch's root object, its "events" array, the batch entry,
// its "data" array and the record: five levels.
static_assert(AnalyticsSession::kMaxEventDepth == Zelvo::Analytics::Json::kJsonMaxDepth - 5,
              "the deepest event must leave the batch document readable");

namespace Zelvo {
namespace Analytics {
namespace Session {

std::size_t QueuedRecordBytes(const std::wstring& record) noexcept {
  return Zelvo::Text::Utf8LengthBound(record) + 1;
}

std::size_t QueuedRecordBytesAtMost(const std::wstring& record) noexcept {
  // Utf8LengthBound counts a UTF-16 unit at most 3 bytes (a surrogate pair 3 + 3), a UTF-32
  // one at most 4.
  constexpr std::size_t kMostPerUnit = sizeof(wchar_t) == 2 ? 3 : 4;
  return record.size() * kMostPerUnit + 1;
}

std::size_t BatchFrameBytes(const AppSession& session) noexcept {
  // The session object's names, punctuation and number ("4", at most 11 characters), and its
  // time text (at most 29): 128 bytes cover them. Each string field takes its two quotes and
  // at most 6 bytes a code unit (an escape such as \u001F).
  const std::wstring* const strings[] = {
      &session.dataClassVersion, &session.appName,   &session.appVersion, &session.sessionId,
      &session.userId,           &session.osVersion, &session.environment};
  std::size_t sessionObject = 128;
  for (const std::wstring* text : strings) sessionObject += 2 + 6 * text->size();
  const Protocol::RecordIterator none{};
  return Zelvo::Text::Utf8LengthBound(session.appName) + Protocol::kCollectDataClassMarker.size() +
         Protocol::BatchDocumentLength(std::wstring_view(), none, none) + sessionObject;
}

bool FitsInBatch(std::size_t queuedBytes, std::size_t recordBytes, std::size_t frameBytes,
                 std::size_t limit) noexcept {
  return frameBytes <= limit && recordBytes <= limit - frameBytes &&
         queuedBytes <= limit - frameBytes - recordBytes;
}

}  // namespace Session
}  // namespace Analytics
}  // namespace Zelvo

using SessionParts::NoteOutcome;

namespace {

// Whether the service answered that it could not store the command for a reason of its own:
// what it was sent is to be sent again.
bool NotStored(const SessionParts::FailureReason& failure) {
  return failure.serviceError == Protocol::kNotStoredError;
}

// One exchange of the batch of events under session's identity: its result, how far it got
// in *progress and, when it did not succeed, why in *failure.
Results::AnalyticsResult SendBatch(const SessionParts::AppSession& session,
                                   const std::list<std::wstring>& events,
                                   Service::ExchangeProgress* progress,
                                   SessionParts::FailureReason* failure) {
  Service::ServiceConnection connection;
  // Built only once the service has acknowledged the application, straight into the
  // command's text, so that a large batch is never copied to be framed.
  const Results::AnalyticsResult result = connection.SendEventCommand(
      session.appName,
      [&] {
        const std::wstring appsession = Protocol::AppSessionText(session);
        std::wstring command = Protocol::CommandText(
            session.appName, Protocol::kCollectDataClassMarker, {},
            Protocol::BatchDocumentLength(appsession, events.begin(), events.end()));
        Protocol::AppendBatchDocument(command, appsession, events.begin(), events.end());
        return command;
      },
      progress);
  *failure = result != Results::Success ? connection.Failure() : SessionParts::FailureReason();
  return result;
}

// Marks every registration the service did not refuse as to be sent again; whether there
// was one. (A template, as the registrations' type is the session's own.)
template <typename Registrations>
bool PendAgain(Registrations* registrations) {
  bool again = false;
  for (auto& registration : *registrations) {
    if (registration.state == registration.kRefused) continue;
    registration.state = registration.kPending;
    again = true;
  }
  return again;
}

}  // namespace

Results::AnalyticsResult AnalyticsSession::sendRegistration(Registration* registration,
                                                            SessionParts::FailureReason* failure) {
  Service::ExchangeProgress progress = Service::ExchangeProgress::kNotOpened;
  Results::AnalyticsResult result;
  {
    Service::ServiceConnection connection;
    result = connection.SendRegistration(appSession.appName, registration->document, &progress);
    *failure = connection.Failure();
  }
  if (progress != Service::ExchangeProgress::kCommandAnswered) {
    registration->state = Registration::kPending;
  } else if (result == Results::Success) {
    registration->state = Registration::kAcknowledged;
  } else if (NotStored(*failure) || Protocol::ResultFromErrorName(failure->serviceError) ==
                                        Results::ErrorIODataclassRegistration) {
    // The service could not write it down: a later try may.
    registration->state = Registration::kPending;
  } else {
    registration->state = Registration::kRefused;
  }
  return result;
}

Results::AnalyticsResult AnalyticsSession::RegisterDataClass(BaseDataClass* dataClass) {
  constexpr const wchar_t* kOperation = L"RegisterDataClass";
  if (dataClass == nullptr || SessionParts::IsMovedFrom(appSession)) {
    return NoteOutcome(&lastFailure, kOperation, Results::GenericError);
  }
  try {
    // The version is the session's from now on, whatever the service makes of the data class.
    appSession.dataClassVersion = dataClass->version;
    std::wstring document = getJSonStr(dataClass);
    // One entry per document, moved to the end: the service takes the class registered last
    // as its latest version, and a session that registers before every batch keeps one entry.
    auto same = registrations.begin();
    while (same != registrations.end() && same->document != document) ++same;
    if (same == registrations.end()) {
      registrations.push_back(Registration{std::move(document), Registration::kPending});
    } else {
      registrations.splice(registrations.end(), registrations, same);
    }
    SessionParts::FailureReason failure;
    const Results::AnalyticsResult result = sendRegistration(&registrations.back(), &failure);
    return NoteOutcome(&lastFailure, kOperation, result, &failure);
  } catch (...) {
    return NoteOutcome(&lastFailure, kOperation, Results::GenericError);
  }
}

Results::AnalyticsResult AnalyticsSession::catchUpRegistrations(
    SessionParts::FailureReason* failure) {
  for (Registration& registration : registrations) {
    if (registration.state != Registration::kPending) continue;
    const Results::AnalyticsResult result = sendRegistration(&registration, failure);
    if (registration.state != Registration::kPending) continue;
    // Not delivered: the batch would not be either. A service that cannot be reached gives
    // GenericError, as a batch does.
    return result == Results::ServiceUnavailable || result == Results::AccessDenied
               ? Results::GenericError
               : result;
  }
  *failure = SessionParts::FailureReason();
  return Results::Success;
}

Results::AnalyticsResult AnalyticsSession::CollectEvent(BaseDataClass* dataClass,
                                                        std::wstring eventData) {
  return NoteOutcome(&lastFailure, L"CollectEvent", collectEvent(dataClass, std::move(eventData)));
}

Results::AnalyticsResult AnalyticsSession::collectEvent(BaseDataClass* dataClass,
                                                        std::wstring eventData) {
  if (SessionParts::IsMovedFrom(appSession)) return Results::GenericError;
  if (eventData.empty()) return Results::EventDataIsEmpty;
  if (dataClass == nullptr) return Results::GenericError;
  try {
    // One pooled parse serves the check and the record: the record is the same text that
    // getEventData would build from eventData again. The thread's event document is reused,
    // so an event costs no allocation beyond its record.
    DataClass::EventDocument doc;
    Results::AnalyticsResult result = DataClass::ParseEvent(eventData, &doc.Get());
    if (result != Results::Success) return result;
    const Zelvo::Analytics::Json::JsonNode& event = doc.Get().Root();
    result = DataClass::CheckEvent(dataClass->GetFields(), event);
    if (result != Results::Success) return result;
    // What the service would refuse, and with it the whole batch, is refused here.
    if (doc.Get().Depth() > kMaxEventDepth) return Results::MalformedJson;
    wchar_t time[Protocol::kEventTimeBufferSize];
    if (!Protocol::PutUsableEventTime(dataClass->creationTime, time)) {
      return Results::DateTimeFieldIsRequired;
    }
    const std::wstring_view eventTime(time, Protocol::kEventTimeLength);
    std::wstring record =
        Protocol::EventRecord(event, dataClass->id, eventTime, appSession.dataClassVersion);
    // Far from the bound the count need not read the record; near it, it is exact.
    const std::size_t frameBytes = SessionParts::BatchFrameBytes(appSession);
    std::size_t recordBytes = queuedBytesExact ? SessionParts::QueuedRecordBytes(record)
                                               : SessionParts::QueuedRecordBytesAtMost(record);
    if (!queuedBytesExact &&
        !SessionParts::FitsInBatch(queuedBytes, recordBytes, frameBytes, kMaxBatchCommandBytes)) {
      std::size_t exact = 0;
      for (const std::wstring& queued : events) exact += SessionParts::QueuedRecordBytes(queued);
      queuedBytes = exact;
      queuedBytesExact = true;
      recordBytes = SessionParts::QueuedRecordBytes(record);
    }
    if (!SessionParts::FitsInBatch(queuedBytes, recordBytes, frameBytes, kMaxBatchCommandBytes)) {
      return Results::QuotaExceeded;
    }
    events.push_back(std::move(record));
    queuedBytes += recordBytes;
    return Results::Success;
  } catch (...) {
    // Out of memory: nothing was queued.
    return Results::GenericError;
  }
}

Results::AnalyticsResult AnalyticsSession::SendEvents() {
  constexpr const wchar_t* kOperation = L"SendEvents";
  if (SessionParts::IsMovedFrom(appSession)) {
    return NoteOutcome(&lastFailure, kOperation, Results::GenericError);
  }
  Service::ExchangeProgress progress = Service::ExchangeProgress::kNotOpened;
  SessionParts::FailureReason failure;
  // Records of a class whose registration never reached the service would be refused.
  if (!events.empty()) {
    const Results::AnalyticsResult registered = catchUpRegistrations(&failure);
    if (registered != Results::Success) {
      return NoteOutcome(&lastFailure, kOperation, registered, &failure);
    }
  }
  Results::AnalyticsResult result = SendBatch(appSession, events, &progress, &failure);
  // The service does not know a class this session registered (its database was replaced,
  // say): registered again, the batch is sent once more under the same session id.
  if (progress == Service::ExchangeProgress::kCommandAnswered &&
      result == Results::UnregisteredDataclass && PendAgain(&registrations)) {
    const Results::AnalyticsResult registered = catchUpRegistrations(&failure);
    if (registered != Results::Success) {
      return NoteOutcome(&lastFailure, kOperation, registered, &failure);
    }
    result = SendBatch(appSession, events, &progress, &failure);
  }
  // The service never answered the batch, or could not store it: its events stay queued,
  // ahead of any collected later, and the identity stays, so the next call sends them again
  // under the same session id and the service can tell the repeat.
  if (progress != Service::ExchangeProgress::kCommandAnswered || NotStored(failure)) {
    return NoteOutcome(&lastFailure, kOperation, result, &failure);
  }
  // Answered, accepted or refused: these events are done with, and the session starts anew.
  events.clear();
  queuedBytes = 0;
  queuedBytesExact = false;
  try {
    RefreshSession();
  } catch (...) {
    // No new identifier to be had: the identity stays as it was; the service's answer stands.
  }
  return NoteOutcome(&lastFailure, kOperation, result, &failure);
}
