// Event records and the batch document: the library writes them, the service reads them.
#include "protocol/batch.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <cwchar>
#include <utility>

#include "platform/clock.h"
#include "protocol/document_members.h"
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

// --- reading a batch ------------------------------------------------------------------------

std::wstring RecordLabel(std::size_t number) { return L"record " + std::to_wstring(number); }

namespace {

Refusal Malformed(std::wstring why) { return Refusal{Emitters::MalformedJson, std::move(why)}; }

// Where the parts of a command's wide text lie in the bytes it arrived as. The text is the
// decoding of those bytes, so each unit stands for the UTF-8 bytes of its character, and
// parts are found with one walk from the front. Bytes that were no UTF-8 decode to U+FFFD
// and may have been fewer: from the first U+FFFD on (a real one too) no bytes are given, and
// the caller falls back on writing the text as UTF-8 itself.
class ReceivedBytes {
 public:
  ReceivedBytes(std::wstring_view text, std::string_view bytes)
      : begin_(text.data()),
        at_(text.data()),
        end_(text.data() + text.size()),
        bytes_(bytes),
        usable_(!bytes.empty()),
        // As many units as bytes, none of them U+FFFD: every character is ASCII (any other
        // takes more bytes than units), so a part's bytes lie where its units do.
        ascii_(usable_ && text.size() == bytes.size() &&
               std::wmemchr(text.data(), L'\xFFFD', text.size()) == nullptr) {}

  // The bytes of part (a view into the text, at or after the previous part), or false.
  bool Of(std::wstring_view part, std::string_view* out) {
    if (!usable_ || part.data() < at_ || part.data() + part.size() > end_) return false;
    if (ascii_) {
      at_ = part.data() + part.size();
      *out = bytes_.substr(static_cast<std::size_t>(part.data() - begin_), part.size());
      return true;
    }
    const std::size_t start = walkTo(part.data());
    const std::size_t stop = walkTo(part.data() + part.size());
    if (!usable_ || stop > bytes_.size()) return usable_ = false;
    *out = bytes_.substr(start, stop - start);
    return true;
  }

 private:
  std::size_t walkTo(const wchar_t* to) noexcept {
    std::size_t n = offset_;
    for (const wchar_t* p = at_; p != to; ++p) {
      const std::uint32_t u =
          sizeof(wchar_t) == 2 ? static_cast<std::uint16_t>(*p) : static_cast<std::uint32_t>(*p);
      if (u < 0x80) {
        n += 1;
      } else if (u < 0x800) {
        n += 2;
      } else if (u >= 0xD800 && u <= 0xDBFF) {
        n += 4;  // with its low surrogate, which adds nothing
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
      } else if (u == 0xFFFD) {
        usable_ = false;
      } else {
        n += u < 0x10000 ? 3 : 4;
      }
    }
    at_ = to;
    offset_ = n;
    return n;
  }

  const wchar_t* begin_;
  const wchar_t* at_;
  const wchar_t* end_;
  std::string_view bytes_;
  std::size_t offset_ = 0;
  bool usable_;
  const bool ascii_;
};

// --- read the batch ------------------------------------------------------------------------

// The session object: the string members V, DT, 1, 2, 3, 5, 6, 7 and the number 4.
Verdict ReadSession(const Json::JsonNode& s, std::wstring_view* appName, SessionFacts* out) {
  if (!StringMember(s, L"V", &out->dataClassVersion) || !StringMember(s, L"DT", &out->startTime) ||
      !StringMember(s, L"1", appName) || !StringMember(s, L"2", &out->appVersion) ||
      !StringMember(s, L"3", &out->sessionId) || !StringMember(s, L"5", &out->userId) ||
      !StringMember(s, L"6", &out->osVersion) || !StringMember(s, L"7", &out->environment)) {
    return Malformed(L"the session object lacks one of the string members V, DT, 1, 2, 3, 5, 6, 7");
  }
  if (out->sessionId.empty()) return Malformed(L"the session id (\"3\") is empty");
  const Json::JsonNode* number = MemberOfType(s, L"4", Json::JsonValueType::Number);
  if (number == nullptr) return Malformed(L"the session number (\"4\") is not a number");
  const double n = number->GetNumber();
  if (!(n >= -2147483648.0 && n <= 2147483647.0) || std::floor(n) != n) {
    return Malformed(L"the session number (\"4\") is not a 32-bit whole number");
  }
  out->sessionNumber = static_cast<std::int64_t>(n);
  return std::nullopt;
}

// The records: each an object of one member, the data class's id, holding the event object.
// A record is kept as it stands in the command, without being written again.
Verdict ReadRecords(const Json::JsonNode& records, ReceivedBytes* received,
                    std::vector<BatchRecord>* out) {
  out->reserve(records.Size());
  for (std::uint32_t r = 0; r < records.Size(); ++r) {
    const Json::JsonNode& value = records.GetAt(r);
    const bool ok =
        value.IsObject() && value.Size() == 1 && value.MembersBegin()->Value().IsObject();
    if (!ok) {
      return Malformed(
          RecordLabel(r + 1) +
          L" is not an object with one member, the data class's id, holding an object");
    }
    BatchRecord item;
    item.classId = value.MembersBegin()->Name();
    item.event = &value.MembersBegin()->Value();
    item.text = value.SourceText();
    received->Of(item.text, &item.received);
    out->push_back(item);
  }
  return std::nullopt;
}

Verdict ReadEntry(const Json::JsonNode& value, ReceivedBytes* received, BatchEntry* out) {
  if (!value.IsObject()) return Malformed(L"an element of \"events\" is not an object");
  const Json::JsonNode* appsession =
      MemberOfType(value, L"appsession", Json::JsonValueType::Object);
  const Json::JsonNode* data = MemberOfType(value, L"data", Json::JsonValueType::Array);
  if (appsession == nullptr) return Malformed(L"a batch entry has no \"appsession\" object");
  if (data == nullptr) return Malformed(L"a batch entry has no \"data\" array");
  if (auto refusal = ReadSession(*appsession, &out->appName, &out->session)) return refusal;
  return ReadRecords(*data, received, &out->records);
}

}  // namespace

Verdict ReadBatch(std::wstring_view command, std::wstring_view payload, std::string_view received,
                  Batch* batch) {
  batch->entries.clear();
  batch->recordCount = 0;
  if (!batch->doc.Parse(payload) || !batch->doc.Root().IsObject()) {
    return Malformed(L"the batch is not a JSON object");
  }
  const Json::JsonNode* events =
      MemberOfType(batch->doc.Root(), L"events", Json::JsonValueType::Array);
  if (events == nullptr) return Malformed(L"the batch has no \"events\" array");
  if (events->Size() == 0) return Malformed(L"the batch's \"events\" array is empty");
  ReceivedBytes bytes(command, received);
  for (std::uint32_t e = 0; e < events->Size(); ++e) {
    BatchEntry entry;
    if (auto refusal = ReadEntry(events->GetAt(e), &bytes, &entry)) return refusal;
    batch->recordCount += entry.records.size();
    batch->entries.push_back(std::move(entry));
  }
  return std::nullopt;
}

}  // namespace Protocol
}  // namespace Analytics
}  // namespace Zelvo
