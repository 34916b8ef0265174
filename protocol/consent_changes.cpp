/*
 * Writes a consent-changes message by appending text directly, and reads one by parsing the whole
 * body and checking it member by member. The reader takes the three members of the message first,
 * then passes each list item to ReadChange, which ends in the same ConsentChangeRefusal that other
 * code can call before writing. Reading stops at the first fault, with its reason in why. The
 * writer checks nothing, so a message with an empty list or unordered changes is written but would
 * be refused on reading.
 */
#include "protocol/consent_changes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "json/json.h"
#include "protocol/consent.h"
#include "protocol/json_text.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Protocol {
namespace {

// The members, one table for the writer and the reader.
constexpr const char* kMachine = "machine";
constexpr const char* kDatabase = "database";
constexpr const char* kDatabaseStartedAt = "database_started_at";
constexpr const char* kChanges = "consent_changes";
constexpr const char* kNumber = "change";
constexpr const char* kMarketing = "marketing";
constexpr const char* kSupport = "support";
constexpr const char* kProductEnhancement = "product_enhancement";
constexpr const char* kTimestamp = "timestamp";
constexpr const char* kApplication = "application";
constexpr const char* kChangedAt = "changed_at";

constexpr std::size_t kMaxDatabaseName = 64;

// Ends with a comma every time, so the caller must either append another member or overwrite that
// comma. The name goes out unescaped and must need no escaping.
void AppendText(std::string* out, const char* name, std::string_view value) {
  *out += '"';
  *out += name;
  *out += "\":";
  AppendJsonText(out, value);
  *out += ',';
}

void AppendChange(std::string* out, const ConsentChange& c) {
  *out += "{\"";
  *out += kNumber;
  *out += "\":";
  *out += std::to_string(c.number);
  *out += ',';
  AppendText(out, kMarketing, c.marketing);
  AppendText(out, kSupport, c.support);
  AppendText(out, kProductEnhancement, c.productEnhancement);
  AppendText(out, kTimestamp, c.timestamp);
  AppendText(out, kApplication, c.application);
  AppendText(out, kChangedAt, c.changedAt);
  // Turns the comma left by the last AppendText into the closing brace; appending a brace instead
  // would leave a trailing comma, which JSON forbids.
  out->back() = '}';
}

// Widens char by char, which is right for ASCII names only.
std::wstring Wide(const char* ascii) { return std::wstring(ascii, ascii + std::strlen(ascii)); }

// The member's string as UTF-8; false when absent, of another kind or not encodable.
bool Text(const Json::JsonObject& o, const char* name, std::string* out) {
  const Json::JsonValue* v = o.Lookup(Wide(name));
  if (v == nullptr || v->ValueType() != Json::JsonValueType::String) return false;
  out->clear();
  // A lone surrogate parses as a JSON string but has no UTF-8 form, so the member is then reported
  // as missing or not a text.
  return Zelvo::Text::EncodeUtf8(v->GetString(), out);
}

bool IsHexName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDatabaseName) return false;
  for (const char c : name) {
    // Only lower-case hex passes: "9f3c" is accepted and "9F3C" refused.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "change N: why" for the change at place (from 1), or the member that is missing.
bool ReadChange(const Json::JsonValue& item, std::size_t place, ConsentChange* c,
                std::string* why) {
  const std::string at = "change " + std::to_string(place) + ": ";
  if (item.ValueType() != Json::JsonValueType::Object) {
    *why = at + "not an object";
    return false;
  }
  const Json::JsonObject& o = item.GetObject();
  const Json::JsonValue* n = o.Lookup(Wide(kNumber));
  // Must come before the cast, since converting an out-of-range double to an integer is undefined.
  // The limit 9.0e15 lies just under 2^53 (about 9.007e15), up to which a double holds whole
  // numbers exactly. So 7.5 is refused here, while -1 passes and is left to ConsentChangeRefusal.
  if (n == nullptr || n->ValueType() != Json::JsonValueType::Number ||
      std::floor(n->GetNumber()) != n->GetNumber() || std::fabs(n->GetNumber()) > 9.0e15) {
    *why = at + "\"" + kNumber + "\" is not a whole number";
    return false;
  }
  c->number = static_cast<std::int64_t>(n->GetNumber());
  for (const auto& [name, out] :
       {std::pair{kMarketing, &c->marketing}, std::pair{kSupport, &c->support},
        std::pair{kProductEnhancement, &c->productEnhancement},
        std::pair{kTimestamp, &c->timestamp}, std::pair{kApplication, &c->application},
        std::pair{kChangedAt, &c->changedAt}}) {
    if (!Text(o, name, out)) {
      *why = at + "\"" + name + "\" missing or not a text";
      return false;
    }
  }
  // Runs last because it judges the number and texts filled in above; place is put before its
  // reason, which doesn't say which change is meant.
  const std::string refusal = ConsentChangeRefusal(*c);
  if (!refusal.empty()) {
    *why = at + refusal;
    return false;
  }
  return true;
}

}  // namespace

// Appends after whatever out already holds, without clearing it.
void WriteConsentChanges(const ConsentChanges& m, std::string* out) {
  *out += '{';
  AppendText(out, kMachine, m.machine);
  AppendText(out, kDatabase, m.database);
  AppendText(out, kDatabaseStartedAt, m.databaseStartedAt);
  *out += '"';
  *out += kChanges;
  *out += "\":[";
  for (std::size_t i = 0; i < m.changes.size(); ++i) {
    if (i > 0) *out += ',';
    AppendChange(out, m.changes[i]);
  }
  *out += "]}";
}

std::size_t ConsentChangeSizeBound(const ConsentChange& c) {
  // The names and punctuation take under 160 bytes; escaping makes at most six of a byte.
  return 160 + 6 * (c.marketing.size() + c.support.size() + c.productEnhancement.size() +
                    c.timestamp.size() + c.application.size() + c.changedAt.size());
}

bool IsPermissionTextUtf8(std::string_view text) {
  for (const std::wstring_view t : kPermissionTexts) {
    // The sizes are compared first because std::equal reads as many characters of t as text has.
    // Comparing char with wchar_t works since the permission texts are ASCII.
    if (text.size() == t.size() && std::equal(text.begin(), text.end(), t.begin())) return true;
  }
  return false;
}

std::string ConsentChangeRefusal(const ConsentChange& c) {
  if (c.number < 1) return "the change number is below 1";
  for (const auto& [name, value] :
       {std::pair{kMarketing, &c.marketing}, std::pair{kSupport, &c.support},
        std::pair{kProductEnhancement, &c.productEnhancement}}) {
    if (!IsPermissionTextUtf8(*value)) {
      return std::string("\"") + name + "\" is not Accepted, Rejected or Unknown";
    }
  }
  if (!IsUtcTimeText(c.changedAt)) return std::string("\"") + kChangedAt + "\" is not a UTC time";
  // The permissions and changed_at have passed their own checks by now, which leaves these two as
  // the free texts. The consent's timestamp is whatever the application gave, so it isn't held to
  // the UTC form.
  for (const std::string* t : {&c.timestamp, &c.application}) {
    if (t->find('\0') != std::string::npos) return "a text holds U+0000";
  }
  return {};
}

// A body that isn't a JSON object leaves out untouched; a later refusal leaves it partly filled,
// so its content counts only when the result is true.
bool ReadConsentChanges(std::string_view body, ConsentChanges* out, std::string* why) {
  std::wstring wide;
  Json::JsonValue root;
  if (!Zelvo::Text::DecodeUtf8(body, &wide) || !Json::JsonValue::TryParse(wide, &root) ||
      root.ValueType() != Json::JsonValueType::Object) {
    *why = "not a JSON object in UTF-8";
    return false;
  }
  const Json::JsonObject& o = root.GetObject();
  *out = ConsentChanges();
  for (const auto& [name, value] :
       {std::pair{kMachine, &out->machine}, std::pair{kDatabase, &out->database},
        std::pair{kDatabaseStartedAt, &out->databaseStartedAt}}) {
    if (!Text(o, name, value)) {
      *why = std::string("\"") + name + "\" missing or not a text";
      return false;
    }
  }
  if (!IsHexName(out->database)) {
    *why = std::string("\"") + kDatabase + "\" is not 1 to 64 hex digits";
    return false;
  }
  if (!IsUtcTimeText(out->databaseStartedAt)) {
    *why = std::string("\"") + kDatabaseStartedAt + "\" is not a UTC time";
    return false;
  }
  const Json::JsonValue* list = o.Lookup(Wide(kChanges));
  if (list == nullptr || list->ValueType() != Json::JsonValueType::Array ||
      list->GetArray().Size() == 0) {
    *why = std::string("\"") + kChanges + "\" is not a list of changes";
    return false;
  }
  for (const Json::JsonValue& item : list->GetArray()) {
    ConsentChange c;
    // The place is one more than the changes accepted so far, and ReadChange has already set the
    // reason when it fails.
    if (!ReadChange(item, out->changes.size() + 1, &c, why)) return false;
    // Numbers must rise strictly but may skip: 1 then 7 is accepted, 7 then 7 is refused.
    if (!out->changes.empty() && c.number <= out->changes.back().number) {
      *why = "change " + std::to_string(out->changes.size() + 1) + ": out of order";
      return false;
    }
    out->changes.push_back(std::move(c));
  }
  return true;
}

}  // namespace Zelvo::Analytics::Protocol
