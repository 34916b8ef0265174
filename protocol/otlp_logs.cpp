/*
 * Turns stored records and consent changes into OTLP log requests as JSON text, reads such
 * requests back, and does the same for the responses. Writing appends to one string: a resource
 * header opens nested arrays, log records follow, and the public writers close the arrays when the
 * resource changes or the list ends. Reading parses the text into a document and walks it by
 * member name; attribute lists are kept as views into that document, which has to outlive them. A
 * malformed envelope fails the whole request, while a fault in a single log record becomes that
 * record's refusal.
 */
#include "protocol/otlp_logs.h"

#include <cmath>
#include <cstring>

#include "json/document.h"
#include "platform/calendar.h"
#include "protocol/json_text.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Protocol {
namespace {

// The key is copied as it stands, so it must need no JSON escaping; the value goes through
// AppendJsonText, which also supplies the quotes. The trailing comma lets calls follow one
// another, and DropComma takes off the last one before the list is closed.
void AppendStringAttribute(std::string* out, const char* key, std::string_view value) {
  *out += "{\"key\":\"";
  *out += key;
  *out += "\",\"value\":{\"stringValue\":";
  AppendJsonText(out, value);
  *out += "}},";
}

// The number goes in as a quoted decimal string, 7 as "intValue":"7", because a receiver that
// reads JSON numbers as doubles would lose digits above 2^53.
void AppendIntAttribute(std::string* out, const char* key, std::int64_t value) {
  *out += "{\"key\":\"";
  *out += key;
  *out += "\",\"value\":{\"intValue\":\"";
  *out += std::to_string(value);
  *out += "\"}},";
}

// Without this an attribute list would end in ",]", which is not JSON. Text that is empty or ends
// in something else is left alone.
void DropComma(std::string* out) {
  if (!out->empty() && out->back() == ',') out->pop_back();
}

// Reads n characters from at as one decimal number: in "20240131T174502", at 4 and n 2 take "01"
// and give 1. Nothing is checked here, so the same positions must have passed AllDigitsAt.
int Digits(std::string_view text, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
  return v;
}

bool AllDigitsAt(std::string_view text, std::initializer_list<std::size_t> positions) {
  // The positions are indexed without a range check, so the caller has to compare the text's size
  // first.
  for (const std::size_t i : positions) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "20240131T174502" (the record's "DT", the device's clock) read as UTC, or
// "2024-01-31T17:45:02Z": nanoseconds since 1970, or 0 (the protocol's "unknown").
std::int64_t UnixNanos(std::string_view t) {
  int y, mo, d, h, mi, s;
  // The length tells the two forms apart, 15 characters for the compact one and 20 for the one
  // with separators. It is tested first so that the indexes after it stay within the text.
  if (t.size() == 15 && t[8] == 'T' &&
      AllDigitsAt(t, {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})) {
    y = Digits(t, 0, 4), mo = Digits(t, 4, 2), d = Digits(t, 6, 2);
    h = Digits(t, 9, 2), mi = Digits(t, 11, 2), s = Digits(t, 13, 2);
  } else if (t.size() == 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' &&
             t[16] == ':' && t[19] == 'Z' &&
             AllDigitsAt(t, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})) {
    y = Digits(t, 0, 4), mo = Digits(t, 5, 2), d = Digits(t, 8, 2);
    h = Digits(t, 11, 2), mi = Digits(t, 14, 2), s = Digits(t, 17, 2);
  } else {
    return 0;
  }
  if (mo < 1 || mo > 12 || y < 1970) return 0;
  // 64-bit nanoseconds since 1970 end in April 2262; a later time is the protocol's unknown.
  const std::int64_t seconds = Platform::UtcSeconds(y, mo, d, h, mi, s);
  // The limit comes to 9223372036 seconds. That value still multiplies to a 64-bit result below,
  // while 9223372037 would overflow and so gives 0.
  if (seconds < 0 || seconds > std::numeric_limits<std::int64_t>::max() / 1000000000) return 0;
  return seconds * 1000000000;
}

// Compares the facts of a record that its resource header carries; os.type is left out because one
// value serves a whole call. A field added to the header belongs here too, or records that differ
// in it would be filed under the resource of the first of them.
bool SameResource(const OtlpLogRecord& a, const OtlpLogRecord& b) {
  return a.machine == b.machine && a.application == b.application && a.appVersion == b.appVersion &&
         a.osVersion == b.osVersion;
}

// Stops inside the open logRecords array. The caller adds the records and then closes four levels
// with "]}]}": logRecords, the scopeLogs item, scopeLogs and the resourceLogs item.
void AppendResourceStart(const OtlpLogRecord& r, std::string_view osType,
                         std::string_view scopeVersion, std::string* out) {
  *out += "{\"resource\":{\"attributes\":[";
  AppendStringAttribute(out, OtlpKey::kMachine, r.machine);
  AppendStringAttribute(out, OtlpKey::kApplication, r.application);
  AppendStringAttribute(out, OtlpKey::kAppVersion, r.appVersion);
  AppendStringAttribute(out, OtlpKey::kOsType, osType);
  AppendStringAttribute(out, OtlpKey::kOsVersion, r.osVersion);
  DropComma(out);
  *out += "]},\"scopeLogs\":[{\"scope\":{\"name\":\"";
  *out += kOtlpScopeName;
  *out += "\",\"version\":";
  AppendJsonText(out, scopeVersion);
  *out += "},\"logRecords\":[";
}

// A time text that UnixNanos cannot read becomes "0" in the two time members, yet the text itself
// still travels as an attribute. The reader takes the times from the attributes, so it gets them
// back unchanged.
void AppendLogRecord(const OtlpLogRecord& r, std::string* out) {
  *out += "{\"timeUnixNano\":\"";
  *out += std::to_string(UnixNanos(r.eventTime));
  *out += "\",\"observedTimeUnixNano\":\"";
  *out += std::to_string(UnixNanos(r.storedAt));
  *out += "\",\"severityNumber\":";
  *out += std::to_string(kOtlpSeverityInfo);
  *out += ",\"severityText\":\"INFO\",\"body\":{\"stringValue\":";
  // The record's JSON is written as a string and not as nested JSON, so its quotes and backslashes
  // are escaped once more and the reader recovers the same text, spacing and member order
  // included.
  AppendJsonText(out, r.record);
  *out += "},\"attributes\":[";
  // Empty texts are written too. ReadLogRecord refuses a record that lacks one of these
  // attributes, the record id excepted, so skipping an empty one would make the record unreadable.
  AppendStringAttribute(out, OtlpKey::kDataClass, r.dataClass);
  AppendStringAttribute(out, OtlpKey::kDataClassVersion, r.dataClassVersion);
  AppendStringAttribute(out, OtlpKey::kDataClassName, r.dataClassName);
  AppendStringAttribute(out, OtlpKey::kSessionId, r.sessionId);
  AppendIntAttribute(out, OtlpKey::kSessionNumber, r.sessionNumber);
  AppendStringAttribute(out, OtlpKey::kUserId, r.userId);
  AppendStringAttribute(out, OtlpKey::kEnvironment, r.environment);
  AppendStringAttribute(out, OtlpKey::kStartTime, r.startTime);
  AppendIntAttribute(out, OtlpKey::kRecordNumber, r.recordNumber);
  AppendIntAttribute(out, OtlpKey::kPreviousRecord, r.previousRecord);
  AppendStringAttribute(out, OtlpKey::kEventTime, r.eventTime);
  AppendStringAttribute(out, OtlpKey::kStoredAt, r.storedAt);
  AppendStringAttribute(out, OtlpKey::kRecordId, r.recordId);
  DropComma(out);
  *out += "]}";
}

// --- reading ------------------------------------------------------------------------------

using Json::JsonDocument;
using Json::JsonMember;
using Json::JsonNode;
using Json::JsonValueType;

std::string Narrow(std::wstring_view text) { return Zelvo::Text::EncodeUtf8Replacing(text); }

// Whether a name of the document is the ASCII text key, without making a wide copy of it.
bool Is(std::wstring_view name, const char* key) {
  std::size_t i = 0;
  for (; key[i] != '\0'; ++i) {
    // The length is compared before name[i] is read, so a name shorter than key ends here as no
    // match.
    if (i == name.size() || name[i] != static_cast<wchar_t>(key[i])) return false;
  }
  // A longer name fails here: "keys" matches the three characters of "key" but has one left over.
  return i == name.size();
}

// The member key of object, or nullptr.
const JsonNode* Member(const JsonNode& object, const char* key) {
  // A node of another kind gives nullptr just as an absent member does, so lookups can be chained
  // without testing kinds in between. When a name is repeated, the first one met is returned,
  // unlike in Attributes.
  if (!object.IsObject()) return nullptr;
  for (const JsonMember* m = object.MembersBegin(); m != object.MembersEnd(); ++m) {
    if (Is(m->Name(), key)) return &m->Value();
  }
  return nullptr;
}

// The array member key of object, or nullptr when it is absent or null; *bad when it is of
// another kind or holds something other than objects.
const JsonNode* ObjectArray(const JsonNode& object, const char* key, bool* bad) {
  // *bad is set here but not cleared, so the caller starts it at false. A nullptr result with *bad
  // still false means that there is nothing to read, which is no error.
  const JsonNode* v = Member(object, key);
  if (v == nullptr || v->IsNull()) return nullptr;
  if (!v->IsArray()) {
    *bad = true;
    return nullptr;
  }
  // Checking the items up front lets callers loop over the array and look up members without
  // testing each item again.
  for (const JsonNode* item = v->ElementsBegin(); item != v->ElementsEnd(); ++item) {
    if (!item->IsObject()) {
      *bad = true;
      return nullptr;
    }
  }
  return v;
}

// A 64-bit integer as the mapping writes it, a decimal string, or as a JSON number that is
// a whole number (which the mapping also accepts). False for anything else.
bool WholeValue(const JsonNode* v, std::int64_t* out) {
  // Accepting nullptr lets a lookup's result be passed straight in.
  if (v == nullptr) return false;
  if (v->ValueType() == JsonValueType::Number) {
    const double d = v->GetNumber();
    // The first test refuses fractions, and NaN as well, since NaN is unequal to itself. The
    // second keeps values below 2^53 (about 9.007e15), where a double holds whole numbers exactly,
    // and stops infinities before the cast, which is undefined for them.
    if (std::floor(d) != d || std::fabs(d) > 9.0e15) return false;
    *out = static_cast<std::int64_t>(d);
    return true;
  }
  if (!v->IsString()) return false;
  const std::wstring_view s = v->GetString();
  // The index of the first digit: "-1" gives first 1, n 1 and the result -1. A plus sign counts as
  // a character that is no digit and is refused.
  const std::size_t first = !s.empty() && s[0] == L'-' ? 1 : 0;
  // Refuses "" and "-", which have no digits, and anything over 18 digits: the largest value left,
  // 999999999999999999, fits in 64 bits, so the loop below cannot overflow.
  if (s.size() == first || s.size() - first > 18) return false;
  std::int64_t n = 0;
  for (std::size_t i = first; i < s.size(); ++i) {
    if (s[i] < L'0' || s[i] > L'9') return false;
    n = n * 10 + (s[i] - L'0');
  }
  *out = first == 1 ? -n : n;
  return true;
}

// An attribute list as read: key to AnyValue object (the last of a repeated key wins).
class Attributes {
 public:
  // False when the list is not one (a member of the wrong kind).
  bool Read(const JsonNode& holder) {
    // Clearing first lets one object serve many lists, as ReadOtlpLogs uses it, with nothing left
    // over from the list before.
    items_.clear();
    bool bad = false;
    const JsonNode* list = ObjectArray(holder, "attributes", &bad);
    if (bad) return false;
    if (list == nullptr) return true;
    for (const JsonNode* item = list->ElementsBegin(); item != list->ElementsEnd(); ++item) {
      const JsonNode* key = Member(*item, "key");
      const JsonNode* value = Member(*item, "value");
      if (key == nullptr || !key->IsString()) return false;
      // An absent value is kept as nullptr and later looks like an absent attribute. A value that
      // is no object, null included, makes the whole list unreadable.
      if (value != nullptr && !value->IsObject()) return false;
      // Stores a view of the key and a pointer to the value, not copies, so the entries are good
      // while the parsed document lives.
      items_.emplace_back(key->GetString(), value);
    }
    return true;
  }

  // The attribute's stringValue; false when absent or of another kind.
  bool Text(const char* key, std::string* out) const {
    const JsonNode* v = anyValue(key, "stringValue");
    // On false *out keeps what it held, which callers use to leave optional facts empty.
    if (v == nullptr || !v->IsString()) return false;
    *out = Narrow(v->GetString());
    return true;
  }

  // The attribute's intValue.
  bool Whole(const char* key, std::int64_t* out) const {
    return WholeValue(anyValue(key, "intValue"), out);
  }

 private:
  const JsonNode* anyValue(const char* key, const char* kind) const {
    // Searching from the back makes the last of a repeated key win. The search ends at that entry
    // even when it holds another kind, so an intValue written after a stringValue of the same key
    // hides the string.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if (!Is(it->first, key)) continue;
      return it->second ? Member(*it->second, kind) : nullptr;
    }
    return nullptr;
  }

  std::vector<std::pair<std::wstring_view, const JsonNode*>> items_;
};

// The log record's facts; false and the attribute at fault in *refusal.
bool ReadLogRecord(const JsonNode& log, const Attributes* a, OtlpLogRecord* r,
                   std::string* refusal) {
  // Holds the first key that failed. Once it is set the two helpers do nothing more, so the
  // refusal names the first fault in the order of the calls below, and r keeps whatever was read
  // before it.
  const char* missing = nullptr;
  auto text = [&](const char* key, std::string* out) {
    if (missing == nullptr && !a->Text(key, out)) missing = key;
  };
  auto whole = [&](const char* key, std::int64_t* out) {
    if (missing == nullptr && !a->Whole(key, out)) missing = key;
  };
  text(OtlpKey::kDataClass, &r->dataClass);
  text(OtlpKey::kDataClassVersion, &r->dataClassVersion);
  text(OtlpKey::kDataClassName, &r->dataClassName);
  text(OtlpKey::kSessionId, &r->sessionId);
  whole(OtlpKey::kSessionNumber, &r->sessionNumber);
  text(OtlpKey::kUserId, &r->userId);
  text(OtlpKey::kEnvironment, &r->environment);
  text(OtlpKey::kStartTime, &r->startTime);
  whole(OtlpKey::kRecordNumber, &r->recordNumber);
  whole(OtlpKey::kPreviousRecord, &r->previousRecord);
  text(OtlpKey::kEventTime, &r->eventTime);
  text(OtlpKey::kStoredAt, &r->storedAt);
  if (missing != nullptr) {
    *refusal = std::string("attribute ") + missing + " missing or of the wrong kind";
    return false;
  }
  a->Text(OtlpKey::kRecordId, &r->recordId);  // optional: a receiver may make its own
  const JsonNode* body = Member(log, "body");
  const JsonNode* record = body != nullptr ? Member(*body, "stringValue") : nullptr;
  if (record == nullptr || !record->IsString()) {
    *refusal = "body is not a stringValue";
    return false;
  }
  // The text is taken as it came and is not parsed here, so a good record may still hold text that
  // is not JSON.
  r->record = Narrow(record->GetString());
  return true;
}

// A consent change's facts; false and the attribute at fault, or the change's refusal.
bool ReadConsentLogRecord(const Attributes& a, OtlpConsentRecord* r, std::string* refusal) {
  const char* missing = nullptr;
  auto text = [&](const char* key, std::string* out) {
    if (missing == nullptr && !a.Text(key, out)) missing = key;
  };
  text(OtlpKey::kConsentDatabase, &r->database);
  text(OtlpKey::kConsentDatabaseStartedAt, &r->databaseStartedAt);
  if (missing == nullptr && !a.Whole(OtlpKey::kConsentChange, &r->change.number)) {
    missing = OtlpKey::kConsentChange;
  }
  text(OtlpKey::kConsentMarketing, &r->change.marketing);
  text(OtlpKey::kConsentSupport, &r->change.support);
  text(OtlpKey::kConsentProductEnhancement, &r->change.productEnhancement);
  text(OtlpKey::kConsentTimestamp, &r->change.timestamp);
  text(OtlpKey::kConsentApplication, &r->change.application);
  text(OtlpKey::kConsentChangedAt, &r->change.changedAt);
  if (missing != nullptr) {
    *refusal = std::string("attribute ") + missing + " missing or of the wrong kind";
    return false;
  }
  // The result is ignored on purpose: a change without a record id is still read, with the id left
  // empty.
  a.Text(OtlpKey::kRecordId, &r->recordId);
  *refusal = ConsentChangeRefusal(r->change);
  // An empty text from ConsentChangeRefusal is what marks the change as good.
  return refusal->empty();
}

void AppendConsentLogRecord(const OtlpConsentRecord& r, std::string* out) {
  // A change carries one moment, when it was stored, so the same value serves as event time and
  // observed time.
  const std::string at = std::to_string(UnixNanos(r.change.changedAt));
  *out += "{\"timeUnixNano\":\"";
  *out += at;
  *out += "\",\"observedTimeUnixNano\":\"";
  *out += at;
  *out += "\",\"severityNumber\":";
  *out += std::to_string(kOtlpSeverityInfo);
  *out += ",\"severityText\":\"INFO\",\"body\":{\"stringValue\":";
  // A line for people to read. ReadConsentLogRecord takes the facts from the attributes and does
  // not look at the body, but OtlpConsentSizeBound has to cover its length.
  AppendJsonText(out, "consent: marketing " + r.change.marketing + ", support " + r.change.support +
                          ", product_enhancement " + r.change.productEnhancement);
  *out += "},\"attributes\":[";
  // ReadOtlpLogs tells a change from a stored record by this attribute. Without it the change
  // would be read as a stored record and refused for the attributes it lacks.
  AppendStringAttribute(out, OtlpKey::kKind, kOtlpConsentKind);
  AppendStringAttribute(out, OtlpKey::kConsentDatabase, r.database);
  AppendStringAttribute(out, OtlpKey::kConsentDatabaseStartedAt, r.databaseStartedAt);
  AppendIntAttribute(out, OtlpKey::kConsentChange, r.change.number);
  AppendStringAttribute(out, OtlpKey::kConsentMarketing, r.change.marketing);
  AppendStringAttribute(out, OtlpKey::kConsentSupport, r.change.support);
  AppendStringAttribute(out, OtlpKey::kConsentProductEnhancement, r.change.productEnhancement);
  AppendStringAttribute(out, OtlpKey::kConsentTimestamp, r.change.timestamp);
  AppendStringAttribute(out, OtlpKey::kConsentApplication, r.change.application);
  AppendStringAttribute(out, OtlpKey::kConsentChangedAt, r.change.changedAt);
  AppendStringAttribute(out, OtlpKey::kRecordId, r.recordId);
  DropComma(out);
  *out += "]}";
}

// Shared by the response's writer and reader, which must agree on it for refused records to be
// recognised.
constexpr std::string_view kRecordWord = "record ";

}  // namespace

void WriteOtlpLogs(const std::vector<OtlpLogRecord>& records, std::string_view osType,
                   std::string_view scopeVersion, std::string* out) {
  *out += "{\"resourceLogs\":[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Only neighbours are compared and the order is kept, so applications A, A, B, A give three
    // resources, the last equal to the first.
    const bool starts = i == 0 || !SameResource(records[i - 1], records[i]);
    if (starts && i > 0) *out += "]}]},";
    if (starts) AppendResourceStart(records[i], osType, scopeVersion, out);
    if (!starts) *out += ',';
    AppendLogRecord(records[i], out);
  }
  // Closes the last run. With no records no resource was opened, and the result is
  // {"resourceLogs":[]}.
  if (!records.empty()) *out += "]}]}";
  *out += "]}";
}

void WriteOtlpConsentLogs(const std::vector<OtlpConsentRecord>& changes, std::string_view osType,
                          std::string_view scopeVersion, std::string* out) {
  *out += "{\"resourceLogs\":[";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const OtlpConsentRecord& c = changes[i];
    // Application and version are the same for the whole call, so machine and OS version alone
    // decide where a run ends.
    const bool starts =
        i == 0 || changes[i - 1].machine != c.machine || changes[i - 1].osVersion != c.osVersion;
    if (starts && i > 0) *out += "]}]},";
    if (starts) {
      // A carrier for the header alone: AppendResourceStart reads these four fields and no others.
      OtlpLogRecord resource;
      resource.machine = c.machine;
      resource.application = kOtlpScopeName;
      resource.appVersion = std::string(scopeVersion);
      resource.osVersion = c.osVersion;
      AppendResourceStart(resource, osType, scopeVersion, out);
    }
    if (!starts) *out += ',';
    AppendConsentLogRecord(c, out);
  }
  if (!changes.empty()) *out += "]}]}";
  *out += "]}";
}

std::size_t OtlpConsentSizeBound(const OtlpConsentRecord& c) {
  // Names, keys and numbers of a log record and its resource take under 1,400 bytes; the
  // body repeats the permissions.
  return 1400 + ConsentChangeSizeBound(c.change) +
         6 * (c.machine.size() + c.osVersion.size() + c.database.size() +
              c.databaseStartedAt.size() + c.recordId.size() + c.change.marketing.size() +
              c.change.support.size() + c.change.productEnhancement.size());
}

std::size_t OtlpRecordSizeBound(const OtlpLogRecord& r) {
  // The member names, keys and numbers of a log record and of a resource of its own take
  // under 1,200 bytes. Escaping makes at most six bytes of one (a control character), and at
  // most two of one in the record, JSON text that holds no control character unescaped.
  const std::size_t texts = r.machine.size() + r.application.size() + r.appVersion.size() +
                            r.osVersion.size() + r.dataClass.size() + r.dataClassVersion.size() +
                            r.dataClassName.size() + r.sessionId.size() + r.userId.size() +
                            r.environment.size() + r.startTime.size() + r.eventTime.size() +
                            r.storedAt.size() + r.recordId.size();
  // With 100 bytes of texts and a record of 300 this gives 1200 + 600 + 600 = 2400. osType and
  // scopeVersion are not passed in, so they have to fit in the fixed part.
  return 1200 + 6 * texts + 2 * r.record.size();
}

// Records are added to *out, which is not cleared. After false it may hold records read before the
// fault, so the caller should not file them.
bool ReadOtlpLogs(std::string_view json, std::vector<OtlpReadRecord>* out, std::string* why) {
  std::wstring wide;
  JsonDocument document;
  if (!Zelvo::Text::DecodeUtf8(json, &wide) || !document.Parse(wide) ||
      !document.Root().IsObject()) {
    *why = "not a JSON object in UTF-8";
    return false;
  }
  bool bad = false;
  const JsonNode* resources = ObjectArray(document.Root(), "resourceLogs", &bad);
  if (bad) {
    *why = "resourceLogs is not an array of objects";
    return false;
  }
  if (resources == nullptr) return true;
  Attributes attributes, own;
  for (const JsonNode* rl = resources->ElementsBegin(); rl != resources->ElementsEnd(); ++rl) {
    OtlpLogRecord shared;
    const JsonNode* resource = Member(*rl, "resource");
    if (resource != nullptr && resource->IsObject() && !attributes.Read(*resource)) {
      *why = "a resource's attributes are not a list of key and value";
      return false;
    }
    // Read clears the list before it looks at the node. Without this call a resourceLogs item that
    // has no resource would inherit the attributes of the item before it.
    if (resource == nullptr || !resource->IsObject()) attributes.Read(JsonNode());
    // The application is the one resource attribute a stored record cannot do without. The three
    // below stay empty when absent and cause no refusal.
    const bool named = attributes.Text(OtlpKey::kApplication, &shared.application);
    attributes.Text(OtlpKey::kMachine, &shared.machine);
    attributes.Text(OtlpKey::kAppVersion, &shared.appVersion);
    attributes.Text(OtlpKey::kOsVersion, &shared.osVersion);
    const JsonNode* scopes = ObjectArray(*rl, "scopeLogs", &bad);
    if (bad) {
      *why = "scopeLogs is not an array of objects";
      return false;
    }
    if (scopes == nullptr) continue;
    for (const JsonNode* sl = scopes->ElementsBegin(); sl != scopes->ElementsEnd(); ++sl) {
      const JsonNode* logs = ObjectArray(*sl, "logRecords", &bad);
      if (bad) {
        *why = "logRecords is not an array of objects";
        return false;
      }
      if (logs == nullptr) continue;
      for (const JsonNode* log = logs->ElementsBegin(); log != logs->ElementsEnd(); ++log) {
        OtlpReadRecord read;
        read.record = shared;
        std::string kind;
        // A bad list refuses this record alone, unlike a resource's list, on which a whole group
        // of records depends.
        if (!own.Read(*log)) {
          read.refusal = "attributes are not a list of key and value";
        } else if (own.Text(OtlpKey::kKind, &kind) && kind == kOtlpConsentKind) {
          // Tested before named, so a consent change is read even when its resource has no
          // service.name.
          read.consent = true;
          read.consentRecord.machine = shared.machine;
          read.consentRecord.osVersion = shared.osVersion;
          ReadConsentLogRecord(own, &read.consentRecord, &read.refusal);
        } else if (!named) {
          read.refusal = std::string("resource attribute ") + OtlpKey::kApplication + " missing";
        } else {
          ReadLogRecord(*log, &own, &read.record, &read.refusal);
        }
        // Refused records are kept as well. If *out started empty, an entry's index is therefore
        // the record's position in the request, the number a response names it by.
        out->push_back(std::move(read));
      }
    }
  }
  return true;
}

std::string WriteOtlpLogsResponse(const std::vector<OtlpRejection>& rejected) {
  if (rejected.empty()) return "{}";
  std::string message;
  // Two rejections, at 0 and 12, give "record 0: too large; record 12: ...". The positions are
  // written as given, neither sorted nor checked for repeats.
  for (const auto& [position, reason] : rejected) {
    if (!message.empty()) message += "; ";
    message += kRecordWord;
    message += std::to_string(position);
    message += ": ";
    message += reason;
  }
  std::string out = "{\"partialSuccess\":{\"rejectedLogRecords\":\"";
  out += std::to_string(rejected.size());
  out += "\",\"errorMessage\":";
  AppendJsonText(&out, message);
  out += "}}";
  return out;
}

bool ReadOtlpLogsResponse(std::string_view json, std::int64_t* rejected,
                          std::vector<OtlpRejection>* named, std::string* message) {
  *rejected = 0;
  named->clear();
  message->clear();
  // A body of nothing but white space counts as full success, and the outputs are already reset at
  // this point.
  if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
  std::wstring wide;
  JsonDocument document;
  if (!Zelvo::Text::DecodeUtf8(json, &wide) || !document.Parse(wide) ||
      !document.Root().IsObject()) {
    return false;
  }
  const JsonNode* partial = Member(document.Root(), "partialSuccess");
  if (partial == nullptr || partial->IsNull()) return true;
  if (!partial->IsObject()) return false;
  const JsonNode* n = Member(*partial, "rejectedLogRecords");
  // An absent count leaves 0; one that is present but no whole number makes the body unreadable.
  if (n != nullptr && !WholeValue(n, rejected)) return false;
  if (*rejected < 0) return false;
  const JsonNode* m = Member(*partial, "errorMessage");
  if (m != nullptr && m->IsString()) *message = Narrow(m->GetString());
  // "record N: reason" items joined by "; ".
  std::string_view rest = *message;
  // rest views *message, so the message must not change during the loop. The count and the names
  // are independent: a receiver may report 3 refused and name none.
  while (!rest.empty()) {
    const std::size_t end = rest.find("; ");
    const std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    // substr shortens its result for a short item instead of failing, so the comparison needs no
    // length test. Free text from other receivers is passed over here.
    if (item.substr(0, kRecordWord.size()) != kRecordWord) continue;
    std::size_t i = kRecordWord.size(), position = 0;
    // For "record 12: late" i runs from 7 to 9 and position becomes 12. Reading stops after 12
    // digits; a longer number then has a digit where ": " is expected and the item is skipped.
    while (i < item.size() && i < kRecordWord.size() + 12 && item[i] >= '0' && item[i] <= '9') {
      position = position * 10 + static_cast<std::size_t>(item[i++] - '0');
    }
    if (i == kRecordWord.size() || item.substr(i, 2) != ": ") continue;
    named->emplace_back(position, std::string(item.substr(i + 2)));
  }
  return true;
}

}  // namespace Zelvo::Analytics::Protocol
