/*
 * Turns the JSON text of a policy into a Policy and answers questions about it. ParsePolicy wraps
 * the top object in a Reader and passes it to a function for each larger section; nested objects
 * get a Reader of their own that shares the error string. A fault travels back as false with its
 * message already written, so callers just return. Results gather in a local Policy that replaces
 * the caller's only on success. LoadPolicyFile reads the text from a file and resolves the
 * executables afterwards.
 */
#include "daemon/policy/policy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <utility>

#include "daemon/os/file.h"
#include "daemon/os/process.h"
#include "json/json.h"
#include "json/position.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {

namespace Json = Zelvo::Analytics::Json;

namespace {

// Serves both directions: Reader::Purposes goes from key to value, PurposeKey from value to key. A
// new purpose needs a row here and a mention in the message of Purposes, which spells the keys out
// by hand.
constexpr std::pair<std::wstring_view, Purpose> kPurposes[] = {
    {L"marketing", Purpose::kMarketing},
    {L"support", Purpose::kSupport},
    {L"product_enhancement", Purpose::kProductEnhancement},
};

std::string Narrow(std::wstring_view text) { return Zelvo::Text::EncodeUtf8Replacing(text); }
std::wstring Wide(std::string_view text) { return Zelvo::Text::DecodeUtf8Replacing(text); }

// Reads one object of the policy, member by member, and remembers the first fault.
class Reader {
 public:
  // Keeps a reference to object and the pointer error, so the parsed document and the string must
  // outlive the Reader. *error must start empty, since fail writes only into an empty string.
  Reader(const Json::JsonObject& object, std::string where, std::string* error)
      : object_(object), where_(std::move(where)), error_(error) {}

  // Fails on a member that is not in allowed.
  bool OnlyMembers(std::initializer_list<std::wstring_view> allowed) {
    // The getters accept an absent member, so this check is what catches a misspelt key:
    // "aplications" would otherwise read as no list at all and admit every application.
    for (const auto& m : object_) {
      if (std::find(allowed.begin(), allowed.end(), m.first) == allowed.end()) {
        return fail("unknown member \"" + Narrow(m.first) + "\"");
      }
    }
    return true;
  }

  const Json::JsonValue* Get(std::wstring_view name) const { return object_.Lookup(name); }

  // An absent member returns true and leaves *out alone, so what the caller put there stays as the
  // default; false means a value of the wrong kind. Bool, Count and Purposes keep the same rule.
  bool String(std::wstring_view name, std::wstring* out) {
    const Json::JsonValue* v = Get(name);
    if (v == nullptr) return true;
    if (v->ValueType() != Json::JsonValueType::String)
      return fail(member(name) + " must be a string");
    *out = v->GetString();
    return true;
  }

  bool Bool(std::wstring_view name, bool* out) {
    const Json::JsonValue* v = Get(name);
    if (v == nullptr) return true;
    if (v->ValueType() != Json::JsonValueType::Boolean)
      return fail(member(name) + " must be true or false");
    *out = v->GetBoolean();
    return true;
  }

  bool Count(std::wstring_view name, std::optional<std::int64_t>* out) {
    const Json::JsonValue* v = Get(name);
    if (v == nullptr) return true;
    // A value that is no number becomes -1, so that the range test below refuses it too.
    const double d = v->ValueType() == Json::JsonValueType::Number ? v->GetNumber() : -1;
    // Written as a negation so that a NaN, for which both comparisons are false, is refused. The
    // upper bound lies below 2^53 (about 9.007e15), where a double holds whole numbers exactly, so
    // the cast loses nothing. 1.5 is in range but floors to 1 and is refused.
    if (!(d >= 0 && d <= 9.0e15) || std::floor(d) != d) {
      return fail(member(name) + " must be a whole number, 0 or more");
    }
    *out = static_cast<std::int64_t>(d);
    return true;
  }

  bool Purposes(std::wstring_view name, PurposeMap* out) {
    const Json::JsonValue* v = Get(name);
    if (v == nullptr) return true;
    if (v->ValueType() != Json::JsonValueType::Object) {
      return fail(member(name) + " must be an object of data-class ids");
    }
    // Entries go into *out one by one, so a bad one leaves those before it in the map; ParsePolicy
    // discards the whole result in that case.
    for (const auto& [id, value] : v->GetObject()) {
      bool known = false;
      if (value.ValueType() == Json::JsonValueType::String) {
        for (const auto& [key, purpose] : kPurposes) {
          if (value.GetString() == key) {
            (*out)[id] = purpose;
            known = true;
          }
        }
      }
      // Covers both a value that is no string and a string that is not in the table.
      if (!known) {
        return fail(member(name) + ": the purpose of \"" + Narrow(id) +
                    "\" must be \"marketing\", \"support\" or \"product_enhancement\"");
      }
    }
    return true;
  }

  // The member name as a section, an object read by a Reader of its own whose faults begin
  // "NAME: ", into *section; false and the fault when the member is no object. *section stays
  // empty when there is no such member.
  bool Section(std::wstring_view name, std::optional<Reader>* section) {
    const Json::JsonValue* v = Get(name);
    if (v == nullptr) return true;
    if (v->ValueType() != Json::JsonValueType::Object)
      return fail(member(name) + " must be an object");
    // The new Reader writes to the same error string, so the caller of the outer one sees its
    // faults. Its prefix is the section's name alone, as in: device: "managed" must be true or
    // false.
    section->emplace(v->GetObject(), Narrow(name), error_);
    return true;
  }

  bool fail(const std::string& what) {
    // The first fault wins. The top-level Reader has an empty where_ and so gives the bare
    // message. The result is false in either case, which lets callers write "return fail(...)".
    if (error_->empty()) *error_ = where_.empty() ? what : where_ + ": " + what;
    return false;
  }

 private:
  std::string member(std::wstring_view name) const { return "\"" + Narrow(name) + "\""; }

  const Json::JsonObject& object_;
  std::string where_;
  std::string* error_;
};

// Fills *app from one entry of the list. Optional members that are absent stay unset, and the
// lookups of Policy take that as "use the policy's value" or "no restriction". On false *app may
// be half filled, and the caller drops it.
bool ReadApplication(const Json::JsonValue& value, std::size_t index, ApplicationPolicy* app,
                     std::string* error) {
  const std::string where = "applications[" + std::to_string(index) + "]";
  if (value.ValueType() != Json::JsonValueType::Object) {
    *error = where + " must be an object";
    return false;
  }
  Reader r(value.GetObject(), where, error);
  if (!r.OnlyMembers({L"name", L"executable", L"dataclasses", L"daily_event_quota",
                      L"consent_write", L"purposes"})) {
    return false;
  }
  const Json::JsonValue* name = r.Get(L"name");
  // The one member an entry must have: it is the key under which Policy::Find looks the entry up.
  if (name == nullptr || name->ValueType() != Json::JsonValueType::String ||
      name->GetString().empty()) {
    return r.fail("\"name\" must be a non-empty string");
  }
  app->name = name->GetString();
  if (const Json::JsonValue* exe = r.Get(L"executable")) {
    // Judged on the wide text, as IsAbsolutePath expects, and only then narrowed. A link in the
    // path is still unresolved here; LoadPolicyFile sees to that.
    if (exe->ValueType() != Json::JsonValueType::String || !IsAbsolutePath(exe->GetString())) {
      return r.fail("\"executable\" must be an absolute path");
    }
    app->executable = Narrow(exe->GetString());
  }
  if (const Json::JsonValue* list = r.Get(L"dataclasses")) {
    if (list->ValueType() != Json::JsonValueType::Array) {
      return r.fail("\"dataclasses\" must be an array of data-class ids");
    }
    std::vector<std::wstring> ids;
    const Json::JsonArray& array = list->GetArray();
    for (std::uint32_t i = 0; i < array.Size(); ++i) {
      if (array.GetAt(i).ValueType() != Json::JsonValueType::String) {
        return r.fail("\"dataclasses\" must be an array of data-class ids");
      }
      ids.push_back(array.GetAt(i).GetString());
    }
    // Set even for an empty array: [] lets the application register nothing, while leaving the
    // member out lets it register everything (see MayRegister).
    app->dataClasses = std::move(ids);
  }
  if (!r.Count(L"daily_event_quota", &app->dailyEventQuota)) return false;
  // Bool returns true for an absent member as well, so presence is tested first; otherwise
  // consentWrite would be set for every entry and the policy's default would never apply.
  if (r.Get(L"consent_write")) {
    bool write = true;
    if (!r.Bool(L"consent_write", &write)) return false;
    app->consentWrite = write;
  }
  return r.Purposes(L"purposes", &app->purposes);
}

// "line L, column C: the policy is not JSON: ..." for the parser's message.
std::string SyntaxError(std::wstring_view text, const std::string& message) {
  const std::string where = Json::SyntaxErrorAt(text, message);
  // The message came back unchanged, so there is no position to put in front.
  if (where == message) return "the policy is not JSON: " + message;
  const std::size_t colon = where.find(": ");
  return where.substr(0, colon) + ": the policy is not JSON: " + where.substr(colon + 2);
}

}  // namespace

std::wstring_view PurposeKey(Purpose purpose) {
  for (const auto& [key, p] : kPurposes) {
    if (p == purpose) return key;
  }
  // Reached only for a value that has no row in the table.
  return L"";
}

const ApplicationPolicy* Policy::Find(std::wstring_view appName) const {
  // The result points into this Policy, here and below, so it must not be used after the Policy is
  // gone or its list has changed.
  if (!applications) return &defaultApp_;
  // The match is exact, letter case included. index_ holds positions rather than pointers, so it
  // stays right when the Policy is copied or moved.
  const auto it = index_.find(appName);
  return it == index_.end() ? nullptr : &(*applications)[it->second];
}

std::int64_t Policy::QuotaOf(const ApplicationPolicy& app) const {
  // What counts is whether the entry has a quota, not its size: an application's own 0 lifts the
  // limit even where the policy's default is 1000.
  return app.dailyEventQuota.value_or(dailyEventQuota);
}

bool Policy::ConsentWriteOf(const ApplicationPolicy& app) const {
  return app.consentWrite.value_or(consentWrite);
}

std::optional<Purpose> Policy::PurposeOf(const ApplicationPolicy& app,
                                         std::wstring_view classId) const {
  // The fallback is per id: an application that maps only "clicks" still gets the policy's purpose
  // for "crashes". An id in neither map has no purpose.
  if (auto it = app.purposes.find(classId); it != app.purposes.end()) return it->second;
  if (auto it = purposes.find(classId); it != purposes.end()) return it->second;
  return std::nullopt;
}

bool Policy::MayRegister(const ApplicationPolicy& app, std::wstring_view classId) const {
  if (!app.dataClasses) return true;
  return std::find(app.dataClasses->begin(), app.dataClasses->end(), classId) !=
         app.dataClasses->end();
}

namespace {

using ApplicationIndex = std::map<std::wstring, std::size_t, std::less<>>;

// An empty array sets *out to an empty list, and Find then admits nobody; an absent member leaves
// it unset, and Find admits everybody. *index must start empty, as it is filled in step with the
// list.
bool ReadApplications(Reader& r, std::optional<std::vector<ApplicationPolicy>>* out,
                      ApplicationIndex* index, std::string* error) {
  const Json::JsonValue* apps = r.Get(L"applications");
  if (apps == nullptr) return true;
  if (apps->ValueType() != Json::JsonValueType::Array) {
    return r.fail("\"applications\" must be an array");
  }
  std::vector<ApplicationPolicy> list;
  const Json::JsonArray& array = apps->GetArray();
  for (std::uint32_t i = 0; i < array.Size(); ++i) {
    ApplicationPolicy app;
    if (!ReadApplication(array.GetAt(i), i, &app, error)) return false;
    // list.size() is the position that the push_back below gives this entry. emplace refuses a
    // name it already holds, which keeps one entry to a name. It has to run before the move, which
    // empties app of its name.
    if (!index->emplace(app.name, list.size()).second) {
      return r.fail("the application \"" + Narrow(app.name) + "\" is listed twice");
    }
    list.push_back(std::move(app));
  }
  *out = std::move(list);
  return true;
}

bool ReadDevice(Reader& r, DevicePolicy* out) {
  std::optional<Reader> section;
  if (!r.Section(L"device", &section)) return false;
  // A missing section is no fault: true is returned and the defaults in *out stand.
  if (!section) return true;
  Reader& d = *section;
  if (!d.OnlyMembers({L"serial_number", L"country_code", L"tenant", L"managed", L"process_data"})) {
    return false;
  }
  if (d.Get(L"serial_number")) {
    // String fills a plain wstring, so the value passes through a local and serialNumber is set
    // only when the member is there.
    std::wstring serial;
    if (!d.String(L"serial_number", &serial)) return false;
    out->serialNumber = serial;
  }
  return d.String(L"country_code", &out->countryCode) && d.String(L"tenant", &out->tenant) &&
         d.Bool(L"managed", &out->managed) && d.Bool(L"process_data", &out->processData);
}

bool ReadDocuments(Reader& r, DocumentsPolicy* out) {
  std::optional<Reader> section;
  if (!r.Section(L"documents", &section)) return false;
  if (!section) return true;
  Reader& d = *section;
  // The chain stops at the first fault, so an unknown key is reported before a value of the wrong
  // type.
  return d.OnlyMembers({L"privacyurl", L"warrantyurl", L"telemetryurl"}) &&
         d.String(L"privacyurl", &out->privacyUrl) && d.String(L"warrantyurl", &out->warrantyUrl) &&
         d.String(L"telemetryurl", &out->telemetryUrl);
}

// The "forward" section's members as written, before they are judged; the names start as
// the defaults.
struct ForwardMembers {
  std::wstring stream, prefix, credentials, tokenFile, caFile;
  // Optional, so that an absent count can be told from a written 0: it skips the bounds check,
  // while a 0 is judged.
  std::optional<std::int64_t> replicas, inFlight, maxAge, maxBytes, window, maxMessage;
  std::optional<std::int64_t> requestBytes;
  bool createStream = false;
};

bool ReadForwardMembers(Reader& f, ForwardMembers* m) {
  return f.OnlyMembers({L"stream", L"subject_prefix", L"credentials", L"replicas", L"max_in_flight",
                        L"max_age_hours", L"max_bytes", L"duplicate_window_seconds",
                        L"create_stream", L"max_message_bytes", L"token_file", L"max_request_bytes",
                        L"ca_file"}) &&
         f.String(L"token_file", &m->tokenFile) &&
         f.Count(L"max_request_bytes", &m->requestBytes) && f.String(L"ca_file", &m->caFile) &&
         f.String(L"stream", &m->stream) && f.String(L"subject_prefix", &m->prefix) &&
         f.String(L"credentials", &m->credentials) && f.Count(L"replicas", &m->replicas) &&
         f.Count(L"max_in_flight", &m->inFlight) && f.Count(L"max_age_hours", &m->maxAge) &&
         f.Count(L"max_bytes", &m->maxBytes) && f.Count(L"duplicate_window_seconds", &m->window) &&
         f.Count(L"max_message_bytes", &m->maxMessage) &&
         f.Bool(L"create_stream", &m->createStream);
}

// A character of a NATS name token: a letter, a digit, '_' or '-'.
bool IsTokenChar(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
         c == L'_' || c == L'-';
}

// The stream's name and the subjects' prefix.
bool CheckForwardNames(Reader& f, const ForwardMembers& m) {
  // An explicit "" replaces the default name and is refused here. Without the member, the default
  // goes through the same test.
  if (m.stream.empty() || m.stream.size() > 64 ||
      !std::all_of(m.stream.begin(), m.stream.end(), IsTokenChar)) {
    return f.fail("\"stream\" must be 1 to 64 letters, digits, '_' or '-'");
  }
  const std::wstring& prefix = m.prefix;
  // A dot at either end, or two in a row, would make an empty token: "a.b" passes, ".a" and "a..b"
  // do not. The test for an empty prefix comes first because front and back need a character.
  bool prefixOk = !prefix.empty() && prefix.size() <= 128 && prefix.front() != L'.' &&
                  prefix.back() != L'.' && prefix.find(L"..") == std::wstring::npos;
  for (wchar_t c : prefix) prefixOk = prefixOk && (IsTokenChar(c) || c == L'.');
  if (!prefixOk) {
    return f.fail("\"subject_prefix\" must be dot-separated tokens of letters, digits, '_' or '-'");
  }
  return true;
}

// The bounds of the section's counts, in the order they are judged: "NAME must be from MIN to
// MAX", or with no lower bound "NAME is too large".
struct ForwardBound {
  const char* name;
  // Which field the row judges, as a pointer to member, so that one loop can read them all from a
  // ForwardMembers.
  std::optional<std::int64_t> ForwardMembers::*value;
  std::int64_t min, max;
};
// ApplyForward narrows replicas and max_in_flight to int and relies on these upper bounds for the
// values to fit.
constexpr ForwardBound kForwardBounds[] = {
    {"replicas", &ForwardMembers::replicas, 1, 5},
    {"max_in_flight", &ForwardMembers::inFlight, 1, 65536},
    {"max_message_bytes", &ForwardMembers::maxMessage, 16 * 1024, 64 * 1024 * 1024},
    // Nanoseconds on the wire: an age or window past a century would not fit.
    {"max_age_hours", &ForwardMembers::maxAge, 0, 24 * 365 * 100},
    {"duplicate_window_seconds", &ForwardMembers::window, 0, 3600 * 24 * 365},
    {"max_request_bytes", &ForwardMembers::requestBytes, 64 * 1024, 64 * 1024 * 1024},
};

bool CheckForwardBounds(Reader& f, const ForwardMembers& m) {
  for (const ForwardBound& bound : kForwardBounds) {
    const std::optional<std::int64_t>& value = m.*bound.value;
    // Both ends are allowed: 5 replicas pass, 6 do not. An absent count is left to its default.
    if (!value || (*value >= bound.min && *value <= bound.max)) continue;
    const std::string name = std::string("\"") + bound.name + "\"";
    // Count has already refused negative numbers, so with a minimum of 0 only the upper bound can
    // have failed.
    return f.fail(bound.min == 0 ? name + " is too large"
                                 : name + " must be from " + std::to_string(bound.min) + " to " +
                                       std::to_string(bound.max));
  }
  return true;
}

// Expects members that passed both checks. An absent count leaves the default in *out, except for
// the last three, which become 0, the value that stands for the server's own limit.
void ApplyForward(const ForwardMembers& m, ForwardPolicy* out) {
  out->tokenFile = Narrow(m.tokenFile);
  out->caFile = Narrow(m.caFile);
  if (m.requestBytes) out->maxRequestBytes = *m.requestBytes;
  out->stream = Narrow(m.stream);
  out->subjectPrefix = Narrow(m.prefix);
  out->credentials = Narrow(m.credentials);
  out->createStream = m.createStream;
  if (m.replicas) out->replicas = static_cast<int>(*m.replicas);
  if (m.inFlight) out->maxInFlight = static_cast<int>(*m.inFlight);
  if (m.maxMessage) out->maxMessageBytes = static_cast<std::size_t>(*m.maxMessage);
  out->maxAgeHours = m.maxAge.value_or(0);
  out->maxBytes = m.maxBytes.value_or(0);
  out->duplicateWindowSeconds = m.window.value_or(0);
}

// The "forward" section. Stream names and subject prefixes are checked here, so that a typo
// stops the service at start rather than every publish failing later.
bool ReadForward(Reader& r, ForwardPolicy* out) {
  std::optional<Reader> section;
  if (!r.Section(L"forward", &section)) return false;
  if (!section) return true;
  Reader& f = *section;
  ForwardMembers members;
  // ApplyForward writes these three back whether or not the section names them, so they start from
  // the defaults; an empty stream would make CheckForwardNames refuse a section that only sets
  // replicas.
  members.stream = Wide(out->stream);
  members.prefix = Wide(out->subjectPrefix);
  members.createStream = out->createStream;
  // Names are judged before bounds, so with both a bad stream and 0 replicas the message is about
  // the stream.
  if (!ReadForwardMembers(f, &members) || !CheckForwardNames(f, members) ||
      !CheckForwardBounds(f, members)) {
    return false;
  }
  ApplyForward(members, out);
  return true;
}

// The "storage" section: the database's bound and the age of records.
bool ReadStorage(Reader& r, StoragePolicy* out) {
  std::optional<Reader> section;
  if (!r.Section(L"storage", &section)) return false;
  if (!section) return true;
  Reader& d = *section;
  if (!d.OnlyMembers({L"max_db_mb", L"keep_days"}) || !d.Count(L"max_db_mb", &out->maxDbMb) ||
      !d.Count(L"keep_days", &out->keepDays)) {
    return false;
  }
  // The limits themselves pass: 1048576 for the size, and 36500 days, a hundred years of 365 days.
  // Zero passes too and means no bound.
  if (out->maxDbMb && *out->maxDbMb > (1 << 20)) return d.fail("\"max_db_mb\" is too large");
  if (out->keepDays && *out->keepDays > 36500) return d.fail("\"keep_days\" is too large");
  return true;
}

}  // namespace

bool ParsePolicy(std::wstring_view text, Policy* policy, std::string* error) {
  // Reader::fail keeps a message that is already there, so one left from an earlier call would
  // hide the new fault.
  error->clear();
  Json::JsonValue document;
  // The parser reports a syntax error by throwing; it is turned into a message here, so callers
  // need only look at the result.
  try {
    document = Json::JsonValue::Parse(text);
  } catch (const Json::JsonException& e) {
    *error = SyntaxError(text, e.what());
    return false;
  }
  if (document.ValueType() != Json::JsonValueType::Object) {
    *error = "the policy is not a JSON object";
    return false;
  }
  Policy out;
  // r refers into document, which therefore has to stay alive and unchanged until the last section
  // is read.
  Reader r(document.GetObject(), "", error);
  if (!r.OnlyMembers({L"applications", L"daily_event_quota", L"consent_write", L"purposes",
                      L"device", L"documents", L"forward", L"storage"}) ||
      !ReadApplications(r, &out.applications, &out.index_, error)) {
    return false;
  }
  // Count fills an optional, while the policy's own quota is a plain number in which 0 means no
  // limit.
  std::optional<std::int64_t> quota;
  if (!r.Count(L"daily_event_quota", &quota)) return false;
  out.dailyEventQuota = quota.value_or(0);
  if (!r.Bool(L"consent_write", &out.consentWrite) || !r.Purposes(L"purposes", &out.purposes) ||
      !ReadDevice(r, &out.device) || !ReadDocuments(r, &out.documents) ||
      !ReadForward(r, &out.forward) || !ReadStorage(r, &out.storage)) {
    return false;
  }
  *policy = std::move(out);
  return true;
}

bool LoadPolicyFile(const std::string& path, Policy* policy, std::string* error) {
  std::string bytes;
  if (!ReadRegularFile(path, kMaxPolicyBytes, "a policy", &bytes, error)) return false;
  Policy parsed;
  if (!ParsePolicy(Zelvo::Text::DecodeUtf8Replacing(bytes), &parsed, error)) return false;
  // The policy's paths are compared in the form the system reports a process's executable.
  if (parsed.applications) {
    for (auto& app : *parsed.applications) {
      // Done here and not while parsing, so that ParsePolicy needs no file system. Paths are
      // resolved once per load: a link that changes later is not followed until the policy is
      // loaded again. Names and positions stay as they are, so index_ still fits.
      if (app.executable) app.executable = CanonicalExecutablePath(*app.executable);
    }
  }
  *policy = std::move(parsed);
  return true;
}

}  // namespace Zelvo::Analytics::Daemon
