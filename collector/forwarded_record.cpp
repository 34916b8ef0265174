/*
 * Checks the JSON body of a forwarded record and copies out the members it is filed by. The checks
 * run in order: NUL characters, parsing, the presence and kind of each member in a table, then the
 * form of stored_at. The first to fail gives the reason and leaves the output untouched. Copying
 * comes last and relies on them, so it does not test the members again.
 */
#include "collector/forwarded_record.h"

#include <cmath>

#include "json/json.h"
#include "rpc/wire.h"

namespace Zelvo::Analytics::Collector {
namespace {

namespace Json = Zelvo::Analytics::Json;

enum class Kind { kText, kWhole, kObject };
struct Member {
  const wchar_t* name;
  Kind kind;
};
// Every member listed is required, also those that are not copied out, such as user_id. A new
// entry here makes bodies without that member fail.
constexpr Member kMembers[] = {
    {L"machine", Kind::kText},
    {L"application", Kind::kText},
    {L"app_version", Kind::kText},
    {L"session_id", Kind::kText},
    {L"session_number", Kind::kWhole},
    {L"user_id", Kind::kText},
    {L"os_version", Kind::kText},
    {L"environment", Kind::kText},
    {L"start_time", Kind::kText},
    {L"data_class", Kind::kText},
    {L"data_class_version", Kind::kText},
    {L"data_class_name", Kind::kText},
    {L"record_number", Kind::kWhole},
    {L"previous_record", Kind::kWhole},
    {L"event_time", Kind::kText},
    {L"stored_at", Kind::kText},
    {L"record", Kind::kObject},
};

// "2024-01-31T17:45:02Z", the service's own form, which PostgreSQL reads as a timestamptz.
bool IsUtcTime(std::wstring_view t) {
  // A d stands for one ASCII digit; the other characters must match exactly. Only the form is
  // tested, so month 13 passes.
  constexpr std::wstring_view kForm = L"dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (kForm[i] == L'd' ? (t[i] < L'0' || t[i] > L'9') : t[i] != kForm[i]) return false;
  }
  return true;
}

}  // namespace

bool CheckForwardedRecord(std::string_view body, std::string* why) {
  ForwardedRecord ignored;
  return ReadForwardedRecord(body, &ignored, why);
}

bool ReadForwardedRecord(std::string_view body, ForwardedRecord* out, std::string* why) {
  // PostgreSQL's text and jsonb hold no NUL character.
  if (body.find('\0') != std::string_view::npos || body.find("\\u0000") != std::string_view::npos) {
    *why = "a NUL character";
    return false;
  }
  Json::JsonObject root;
  if (!Json::JsonObject::TryParse(Zelvo::Parlen::Wire::FromUtf8(body), &root)) {
    *why = "not a JSON object";
    return false;
  }
  for (const Member& m : kMembers) {
    const Json::JsonValue* v = root.Lookup(m.name);
    bool ok = v != nullptr;
    if (ok && m.kind == Kind::kText) ok = v->ValueType() == Json::JsonValueType::String;
    if (ok && m.kind == Kind::kObject) ok = v->ValueType() == Json::JsonValueType::Object;
    // Numbers are read as doubles. 2.5 fails the floor test and -2 the range; -1 is let through
    // because previous_record uses it. The upper bound lies below 2^53, so whole numbers up to it
    // are exact and the casts to int64 below lose nothing.
    if (ok && m.kind == Kind::kWhole) {
      ok = v->ValueType() == Json::JsonValueType::Number &&
           std::floor(v->GetNumber()) == v->GetNumber() && v->GetNumber() >= -1 &&
           v->GetNumber() <= 9.0e15;
    }
    if (!ok) {
      *why = "member \"" + Zelvo::Parlen::Wire::ToUtf8(m.name) + "\" missing or of the wrong kind";
      return false;
    }
  }
  if (!IsUtcTime(root.GetNamedString(L"stored_at"))) {
    *why = "\"stored_at\" is not a UTC time";
    return false;
  }
  auto text = [&root](const wchar_t* name) {
    return Zelvo::Parlen::Wire::ToUtf8(root.GetNamedString(name));
  };
  out->machine = text(L"machine");
  out->application = text(L"application");
  out->sessionId = text(L"session_id");
  out->dataClass = text(L"data_class");
  out->dataClassVersion = text(L"data_class_version");
  out->eventTime = text(L"event_time");
  out->storedAt = text(L"stored_at");
  // Written anew from the parsed object, not cut out of the body, so the spacing may differ from
  // what was sent.
  out->record = Zelvo::Parlen::Wire::ToUtf8(root.GetNamedObject(L"record").Stringify());
  out->recordNumber = static_cast<std::int64_t>(root.GetNamedNumber(L"record_number"));
  out->previousRecord = static_cast<std::int64_t>(root.GetNamedNumber(L"previous_record"));
  return true;
}

}  // namespace Zelvo::Analytics::Collector
