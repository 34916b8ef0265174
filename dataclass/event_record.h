// Event records and the batch document.
//
// An event record files the event's own members under its data class's id and adds the time
// and the data-class version: {"<id>":{...event members...,"DT":"20240131T174502","V":"1"}}.
// The batch document carries the session's identity once and every queued record in order:
// {"events":[{"appsession":{"V":..,"DT":..,"1":..,"2":..,"3":..,"4":0,"5":..,"6":..,"7":..},
//             "data":[record, record, ...]}]}
#ifndef ZELVO_DATACLASS_EVENT_RECORD_H_
#define ZELVO_DATACLASS_EVENT_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>

#include "json/json.h"
#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Analytics {
namespace DataClass {

// The local time of t (seconds since 1970 UTC) as "%Y%m%dT%H%M%S" (20240131T174502); the
// empty text for t <= 0 and for a time the local calendar cannot represent.
std::wstring FormatEventTime(std::int64_t t);

// The record text of a parsed event: sets "DT" = eventTime and "V" = dataClassVersion on it
// (replacing members of those names) and files it under dataClassId. sizeHint is the length
// of the event's text, to size the record in one allocation.
std::wstring EventRecord(Json::JsonObject event, std::wstring_view dataClassId,
                         std::wstring eventTime, std::wstring dataClassVersion,
                         std::size_t sizeHint = 0);

// The batch document of a session and its queued records (record texts as EventRecord wrote
// them). The records are joined as they stand: parsing and writing them again would give the
// same text.
std::wstring BatchDocument(const Session::AppSession& session,
                           const std::list<std::wstring>& records);

}  // namespace DataClass
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_DATACLASS_EVENT_RECORD_H_
