// Event records and the batch document, as the library writes them.
#include "protocol/batch.h"

#include <ctime>
#include <cwchar>
#include <utility>

#include "platform/clock.h"
#include "zelvo/analytics/DataClass.h"

namespace Zelvo {
namespace Analytics {
namespace Protocol {

namespace Json = Zelvo::Analytics::Json;

namespace {

wchar_t* PutDigits(wchar_t* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "%Y%m%dT%H%M%S" for a calendar time whose fields are in their usual ranges (a four-digit
// year); false for anything else, which the C runtime then formats itself.
bool PutEventTime(const std::tm& tm, wchar_t* out) {
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 1000 || year > 9999 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 ||
      tm.tm_mday > 31 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 ||
      tm.tm_sec < 0 || tm.tm_sec > 60) {
    return false;
  }
  out = PutDigits(out, static_cast<int>(year), 4);
  out = PutDigits(out, tm.tm_mon + 1, 2);
  out = PutDigits(out, tm.tm_mday, 2);
  *out++ = L'T';
  out = PutDigits(out, tm.tm_hour, 2);
  out = PutDigits(out, tm.tm_min, 2);
  PutDigits(out, tm.tm_sec, 2);
  return true;
}

// Where records are written before they are copied into a string of their exact size. One
// per thread, as sessions on different threads build records at the same time.
std::wstring& RecordScratch() {
  thread_local std::wstring scratch;
  return scratch;
}

// A scratch that grew past this for an unusually large event is let go afterwards.
constexpr std::size_t kScratchKeep = 64 * 1024;

// Appends text as a JSON string literal. Printable ASCII other than the quote, the backslash
// and the solidus is written as it stands by every JSON writer, ours included, so such text
// (names, versions, identifiers, times: nearly everything the library writes itself) is
// copied between quotes; anything else goes through the JSON layer's own quoting.
bool IsPlainAscii(std::wstring_view text) noexcept {
  // Counted rather than searched, a block at a time, so that the compiler checks several
  // units at once and the count cannot wrap.
  constexpr std::size_t kBlock = 4096;
  for (std::size_t at = 0; at < text.size(); at += kBlock) {
    const std::size_t end = text.size() - at < kBlock ? text.size() : at + kBlock;
    unsigned others = 0;
    for (std::size_t i = at; i < end; ++i) {
      const int u = static_cast<int>(text[i]);
      others += (u < 0x20) + (u > 0x7E) + (u == '"') + (u == '\\') + (u == '/');
    }
    if (others != 0) return false;
  }
  return true;
}

void AppendString(std::wstring& out, std::wstring_view text) {
  if (!IsPlainAscii(text)) {
    Json::AppendQuoted(out, text);
    return;
  }
  out.push_back(L'"');
  out.append(text);
  out.push_back(L'"');
}

constexpr std::wstring_view kBatchHead = L"{\"events\":[{\"appsession\":";
constexpr std::wstring_view kBatchData = L",\"data\":[";
constexpr std::wstring_view kBatchTail = L"]}]}";

}  // namespace

std::size_t FormatEventTimeTo(std::int64_t t, wchar_t (&buffer)[kEventTimeBufferSize]) {
  if (t <= 0) return 0;
  std::tm local{};
  if (!Platform::ToLocalTime(t, &local)) return 0;
  if (PutEventTime(local, buffer)) return kEventTimeLength;
  return std::wcsftime(buffer, kEventTimeBufferSize, L"%Y%m%dT%H%M%S", &local);
}

bool PutUsableEventTime(std::int64_t t, wchar_t (&buffer)[kEventTimeBufferSize]) {
  std::tm local{};
  return t > 0 && Platform::ToLocalTime(t, &local) && PutEventTime(local, buffer);
}

std::wstring FormatEventTime(std::int64_t t) {
  wchar_t buffer[kEventTimeBufferSize];
  return std::wstring(buffer, FormatEventTimeTo(t, buffer));
}

std::wstring EventRecord(const Json::JsonNode& event, std::wstring_view dataClassId,
                         std::wstring_view eventTime, std::wstring_view dataClassVersion) {
  std::wstring& out = RecordScratch();
  out.clear();
  // The text of {"<id>": event} written straight out, without building the outer object.
  out.push_back(L'{');
  AppendString(out, dataClassId);
  out.push_back(L':');
  const bool hasTime = event.HasKey(L"DT");
  const bool hasVersion = event.HasKey(L"V");
  if (event.Size() > 0 && !hasTime && !hasVersion) {
    // Setting absent members appends them after the others, so the object's text with the
    // two members written before its closing brace is the text of the object they were set
    // on.
    event.StringifyTo(out);
    out.pop_back();
    out.append(std::wstring_view(L",\"DT\":"));
    AppendString(out, eventTime);
    out.append(std::wstring_view(L",\"V\":"));
    AppendString(out, dataClassVersion);
    out.push_back(L'}');
  } else {
    // Setting a present member replaces its value where it stands; an absent one goes last,
    // "DT" before "V".
    out.push_back(L'{');
    bool first = true;
    for (const Json::JsonMember* m = event.MembersBegin(); m != event.MembersEnd(); ++m) {
      if (!first) out.push_back(L',');
      first = false;
      AppendString(out, m->Name());
      out.push_back(L':');
      if (m->Name() == L"DT") {
        AppendString(out, eventTime);
      } else if (m->Name() == L"V") {
        AppendString(out, dataClassVersion);
      } else {
        m->Value().StringifyTo(out);
      }
    }
    if (!hasTime) {
      out.append(first ? std::wstring_view(L"\"DT\":") : std::wstring_view(L",\"DT\":"));
      AppendString(out, eventTime);
      first = false;
    }
    if (!hasVersion) {
      out.append(first ? std::wstring_view(L"\"V\":") : std::wstring_view(L",\"V\":"));
      AppendString(out, dataClassVersion);
    }
    out.push_back(L'}');
  }
  out.push_back(L'}');
  std::wstring record(out);  // exactly its length: the queue holds it
  if (out.capacity() > kScratchKeep) std::wstring().swap(out);
  return record;
}

std::wstring AppSessionText(const Session::AppSession& session) {
  wchar_t time[kEventTimeBufferSize];
  const std::wstring_view startTime(time, FormatEventTimeTo(session.startTime, time));
  // The text of the object with "V", "DT", "1" to "7" set in this order, written straight
  // out: the names need no escapes and "4" is the JSON layer's writing of the number.
  const std::wstring_view values[] = {session.dataClassVersion, startTime, session.appName,
                                      session.appVersion};
  const std::wstring_view later[] = {session.userId, session.osVersion, session.environment};
  std::size_t size = 128 + session.sessionId.size();
  for (std::wstring_view v : values) size += v.size();
  for (std::wstring_view v : later) size += v.size();
  std::wstring out;
  out.reserve(size);
  constexpr std::wstring_view kNames[] = {L"{\"V\":", L",\"DT\":", L",\"1\":", L",\"2\":"};
  for (int i = 0; i < 4; ++i) {
    out.append(kNames[i]);
    AppendString(out, values[i]);
  }
  out.append(std::wstring_view(L",\"3\":"));
  AppendString(out, session.sessionId);
  out.append(std::wstring_view(L",\"4\":"));
  Json::JsonValue::CreateNumberValue(static_cast<double>(session.sessionNumber)).StringifyTo(out);
  constexpr std::wstring_view kLaterNames[] = {L",\"5\":", L",\"6\":", L",\"7\":"};
  for (int i = 0; i < 3; ++i) {
    out.append(kLaterNames[i]);
    AppendString(out, later[i]);
  }
  out.push_back(L'}');
  return out;
}

std::size_t BatchDocumentLength(std::wstring_view appsessionText, RecordIterator first,
                                RecordIterator last) noexcept {
  std::size_t size =
      kBatchHead.size() + appsessionText.size() + kBatchData.size() + kBatchTail.size();
  for (RecordIterator it = first; it != last; ++it) size += it->size() + 1;
  return size;
}

void AppendBatchDocument(std::wstring& out, std::wstring_view appsessionText, RecordIterator first,
                         RecordIterator last) {
  // The same text as {"events":[{"appsession":..,"data":[..]}]} built as a document, written
  // in one pass: the records are already compact JSON texts of objects.
  out.append(kBatchHead);
  out.append(appsessionText);
  out.append(kBatchData);
  for (RecordIterator it = first; it != last; ++it) {
    if (it != first) out.push_back(L',');
    out.append(*it);
  }
  out.append(kBatchTail);
}

std::wstring BatchDocument(const Session::AppSession& session,
                           const std::list<std::wstring>& records) {
  const std::wstring appsession = AppSessionText(session);
  std::wstring out;
  out.reserve(BatchDocumentLength(appsession, records.begin(), records.end()));
  AppendBatchDocument(out, appsession, records.begin(), records.end());
  return out;
}

}  // namespace Protocol
}  // namespace Analytics
}  // namespace Zelvo
