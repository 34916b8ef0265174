/*
 * Answers the text commands of client applications, where a command is an application name, a
 * marker and a payload, and the reply is an acknowledgement, a document or an error text. Handle
 * holds the policy lock, has Parse find the kind of command, and calls the one method for that
 * kind. A successful handshake has to come first for most commands: it stores the name in the
 * ClientState that later commands are compared with. Refusals go through refuse, which logs them
 * and builds the reply. Commands that write storage do so inside a savepoint released on success,
 * and BeginGroup and EndGroup can put several commands into one transaction.
 */
#include "daemon/analytics_service.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "daemon/log.h"
#include "dataclass/validation.h"
#include "json/json.h"
#include "rpc/wire.h"
#include "service/markers.h"
#include "service/result_names.h"

namespace Zelvo::Analytics::Daemon {

namespace Json = Zelvo::Analytics::Json;
namespace Markers = Zelvo::Analytics::Service;
using Emitters::AnalyticsResult;

namespace {

// The header of every error reply: a fixed word and a marker, four ':' in all.
constexpr std::wstring_view kErrorHeader = L"ZelvoAnalytics::ERROR::";

// A result without an entry in the table is reported as GenericError, so an error reply always has
// a name to show.
const char* NameOf(AnalyticsResult result) {
  for (const auto& entry : Markers::kResultNames) {
    if (entry.result == result) return entry.name;
  }
  return "GenericError";
}

std::wstring Wide(std::string_view text) { return Zelvo::Parlen::Wire::FromUtf8(text); }

// The command markers (not the reply markers) and what each introduces.
struct CommandMarker {
  std::wstring_view marker;
  AnalyticsService::Kind kind;
};
// Parse takes the first row whose marker the text starts with. If one marker is the beginning of
// another, the longer one has to come first or it would never be reached.
constexpr CommandMarker kCommandMarkers[] = {
    {Markers::kConnectAppMarker, AnalyticsService::Kind::kConnectApp},
    {Markers::kRegisterDataClassMarker, AnalyticsService::Kind::kRegisterDataClass},
    {Markers::kCollectDataClassMarker, AnalyticsService::Kind::kCollectDataClass},
    {Markers::kGetConsentMarker, AnalyticsService::Kind::kGetConsent},
    {Markers::kSetConsentMarker, AnalyticsService::Kind::kSetConsent},
    {Markers::kGetPrivacyDocumentsMarker, AnalyticsService::Kind::kGetPrivacyDocuments},
};

bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
// The size test has to come first: with a text shorter than the suffix, the unsigned subtraction
// below would wrap round to a huge position.
bool EndsWith(std::wstring_view text, std::wstring_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Looks for a marker at any position. Parse uses it just to pick the error: a text with a marker
// in it is a command from the wrong sender or at the wrong time, and one without is malformed.
bool ContainsCommandMarker(std::wstring_view text) {
  for (const auto& m : kCommandMarkers) {
    if (text.find(m.marker) != std::wstring_view::npos) return true;
  }
  return false;
}

// --- reading documents --------------------------------------------------------------------

const Json::JsonValue* Member(const Json::JsonObject& object, std::wstring_view name) {
  return object.Lookup(name);
}

// On false *out keeps its old value. collect builds on that for the optional "V", where a missing
// member leaves the version empty.
bool StringMember(const Json::JsonObject& object, std::wstring_view name, std::wstring* out) {
  const Json::JsonValue* v = Member(object, name);
  if (v == nullptr || v->ValueType() != Json::JsonValueType::String) return false;
  *out = v->GetString();
  return true;
}

constexpr std::wstring_view kPermissionTexts[] = {L"Accepted", L"Rejected", L"Unknown"};

// Exact comparison, letter case included. The client-side reader turns an unrecognised text into
// Unknown, whereas setConsent refuses it, so the service stores one of these three texts.
bool IsPermissionText(std::wstring_view text) {
  for (auto t : kPermissionTexts) {
    if (text == t) return true;
  }
  return false;
}

// The month has to be 1 to 12, because it indexes the table unchecked; IsEventTimeText tests it
// beforehand. The rule for centuries makes 2000 a leap year and 1900 a common one.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Turns days since 1970-01-01 into a Gregorian date without loops or tables. Years are counted
// from March, which puts the leap day at the end of the year, where it does not shift the other
// months. For z = 0 the steps give era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1
// January 1970.
void CivilFromDays(std::int64_t z, int* year, int* month, int* day) {
  z += 719468;
  // 400 Gregorian years have 146097 days. Integer division rounds towards zero, so a negative z is
  // lowered first to get the era below it, and doe stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March have 153 days, so this linear formula gives the month, with 0 for March
  // and 11 for February. January and February belong to the next calendar year, hence the 1 added
  // to the year below when the month is at most 2.
  const std::int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2));
}

struct Civil {
  int year, month, day, hour, minute, second;
};

Civil UtcCivil(std::int64_t t) {
  std::int64_t days = t / 86400;
  std::int64_t rest = t % 86400;
  // Division rounds towards zero, so times before 1970 need a correction. For t = -1 the remainder
  // -1 becomes 86399 and the day becomes -1, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  Civil c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  return c;
}

// --- the batch document -------------------------------------------------------------------

struct BatchRecord {
  // The name of the record's single member.
  std::wstring classId;
  const Json::JsonObject* event = nullptr;  // the record's event object
  std::wstring text;                        // the record as stored
  // Null until collect has found the class; from then on it points into collect's own deque and is
  // valid during that call.
  const RegisteredDataClass* dataClass = nullptr;
  // Filled by collect after the record's "DT" has passed IsEventTimeText.
  std::wstring eventTime;
};

// One element of "events": the session's facts and its records in the order sent. The order
// matters, because collect identifies a record by its position within the session.
struct BatchEntry {
  SessionFacts session;
  std::vector<BatchRecord> records;
};

// Reads the shape of a batch: {"events":[{"appsession":{...},"data":[{"<id>":{...}},..]},..]}.
// False with the reason when it is not of that shape.
bool ReadBatch(const Json::JsonObject& root, std::vector<BatchEntry>* entries, std::wstring* why) {
  // The entries keep pointers into root, so root has to outlive them and must not be changed
  // meanwhile. On false the list may already hold the entries read before the bad one, and the
  // caller has to discard it.
  const Json::JsonValue* events = Member(root, L"events");
  if (events == nullptr || events->ValueType() != Json::JsonValueType::Array) {
    *why = L"the batch has no \"events\" array";
    return false;
  }
  const Json::JsonArray& list = events->GetArray();
  // An empty "events" array is refused, but an entry with an empty "data" array passes, and
  // collect then still records its session.
  if (list.Size() == 0) {
    *why = L"the batch's \"events\" array is empty";
    return false;
  }
  for (std::uint32_t e = 0; e < list.Size(); ++e) {
    const Json::JsonValue& entryValue = list.GetAt(e);
    if (entryValue.ValueType() != Json::JsonValueType::Object) {
      *why = L"an element of \"events\" is not an object";
      return false;
    }
    const Json::JsonObject& entry = entryValue.GetObject();
    const Json::JsonValue* appsession = Member(entry, L"appsession");
    const Json::JsonValue* data = Member(entry, L"data");
    if (appsession == nullptr || appsession->ValueType() != Json::JsonValueType::Object) {
      *why = L"a batch entry has no \"appsession\" object";
      return false;
    }
    if (data == nullptr || data->ValueType() != Json::JsonValueType::Array) {
      *why = L"a batch entry has no \"data\" array";
      return false;
    }
    BatchEntry out;
    const Json::JsonObject& s = appsession->GetObject();
    std::wstring appName;
    // The members with numeric names are the session's fields. The application name in "1" has to
    // be present and a string, but it is not carried further: collect files the events under the
    // name from the handshake.
    if (!StringMember(s, L"V", &out.session.dataClassVersion) ||
        !StringMember(s, L"DT", &out.session.startTime) || !StringMember(s, L"1", &appName) ||
        !StringMember(s, L"2", &out.session.appVersion) ||
        !StringMember(s, L"3", &out.session.sessionId) ||
        !StringMember(s, L"5", &out.session.userId) ||
        !StringMember(s, L"6", &out.session.osVersion) ||
        !StringMember(s, L"7", &out.session.environment)) {
      *why = L"the session object lacks one of the string members V, DT, 1, 2, 3, 5, 6, 7";
      return false;
    }
    // The session id is what a repeated batch is recognised by, so an empty one cannot be
    // accepted.
    if (out.session.sessionId.empty()) {
      *why = L"the session id (\"3\") is empty";
      return false;
    }
    const Json::JsonValue* number = Member(s, L"4");
    if (number == nullptr || number->ValueType() != Json::JsonValueType::Number) {
      *why = L"the session number (\"4\") is not a number";
      return false;
    }
    const double n = number->GetNumber();
    // JSON numbers arrive as double, so range and wholeness are tested before the cast: 3.0
    // passes, while 3.5 and 2147483648 do not. Writing the range as a negated condition also turns
    // away NaN, for which both comparisons are false.
    if (!(n >= -2147483648.0 && n <= 2147483647.0) || std::floor(n) != n) {
      *why = L"the session number (\"4\") is not a 32-bit whole number";
      return false;
    }
    out.session.sessionNumber = static_cast<std::int64_t>(n);

    const Json::JsonArray& records = data->GetArray();
    for (std::uint32_t r = 0; r < records.Size(); ++r) {
      const Json::JsonValue& recordValue = records.GetAt(r);
      BatchRecord record;
      bool ok = recordValue.ValueType() == Json::JsonValueType::Object;
      if (ok) {
        const Json::JsonObject& recordObject = recordValue.GetObject();
        // The size is tested first, so begin() is not dereferenced on an empty object.
        ok = recordObject.Size() == 1 &&
             recordObject.begin()->second.ValueType() == Json::JsonValueType::Object;
        if (ok) {
          record.classId = recordObject.begin()->first;
          record.event = &recordObject.begin()->second.GetObject();
          // The text is written anew from the parsed object. This is the form that is stored and
          // that collect compares when a session is sent again, so a change in how it is written
          // would make resent records look different from the stored ones.
          record.text = recordObject.Stringify();
        }
      }
      if (!ok) {
        *why = L"record " + std::to_wstring(r + 1) +
               L" is not an object with one member, the data class's id, holding an object";
        // The number in this message counts from 1 within one entry, while collect numbers the
        // records across the whole batch.
        return false;
      }
      out.records.push_back(std::move(record));
    }
    entries->push_back(std::move(out));
  }
  return true;
}

}  // namespace

// --- free helpers --------------------------------------------------------------------------

std::optional<std::string> ProcessExecutable(pid_t pid) {
  // Zero and negative ids name no single process, so there is no executable to look up.
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  // readlink does not add a terminating zero, so the string below is built from the returned
  // length. The link can be unreadable because the process has ended or belongs to another user,
  // and the caller then gets no value.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

// Takes the first line of the first file that can be read and is not empty there. When neither
// gives an id the result is an empty string and not an error, so callers have to accept an empty
// id.
std::wstring MachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in && std::getline(in, id) && !id.empty()) return Wide(id);
  }
  return std::wstring();
}

// The reply is the header directly followed by a JSON object. Its "Results" array holds one
// string, "ErrorCode:" and the result's name, and "Message" is added when there is a reason to
// tell.
std::wstring ErrorReplyText(AnalyticsResult result, std::wstring_view message) {
  Json::JsonArray results;
  results.Append(Json::JsonValue::CreateStringValue(L"ErrorCode:" + Wide(NameOf(result))));
  Json::JsonObject body;
  body.SetNamedValue(L"Results", Json::JsonValue(std::move(results)));
  if (!message.empty()) {
    body.SetNamedValue(L"Message", Json::JsonValue::CreateStringValue(std::wstring(message)));
  }
  std::wstring text(kErrorHeader);
  body.StringifyTo(text);
  return text;
}

// Gives the extended form with separators, for example 1970-01-01T00:00:00Z for 0. Event times use
// the compact form that IsEventTimeText checks, so the two cannot be exchanged.
std::wstring UtcTimeText(std::int64_t t) {
  const Civil c = UtcCivil(t);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return Wide(text);
}

// The UTC date is the key of the daily event count, so a quota starts anew at midnight UTC,
// whatever the device's time zone.
std::wstring UtcDayText(std::int64_t t) {
  const Civil c = UtcCivil(t);
  char text[24];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", c.year, c.month, c.day);
  return Wide(text);
}

// Accepts the form YYYYMMDDTHHMMSS with a date that exists: 20240229T120000 passes,
// 20230229T120000 does not. Fifteen characters less the 'T' leave exactly the 14 digits the array
// holds.
bool IsEventTimeText(std::wstring_view text) {
  if (text.size() != 15 || text[8] != L'T') return false;
  int digits[14];
  int k = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The 'T' is left out of the digits, which is why the hour starts at digit 8 below and not at
    // 9.
    if (i == 8) continue;
    if (text[i] < L'0' || text[i] > L'9') return false;
    digits[k++] = text[i] - L'0';
  }
  auto number = [&](int from, int count) {
    int n = 0;
    for (int i = 0; i < count; ++i) n = n * 10 + digits[from + i];
    return n;
  };
  const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
  const int hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
  // The month is tested before DaysInMonth is called, since that function indexes its table with
  // it.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  // 60: a leap second, which the C runtime's calendar can show.
  return hour <= 23 && minute <= 59 && second <= 60;
}

// --- the service ---------------------------------------------------------------------------

AnalyticsService::AnalyticsService(Policy policy, Storage* storage, ServiceEnvironment environment)
    : policy_(std::move(policy)), storage_(storage), env_(std::move(environment)) {
  // Gaps in the environment are filled with the real process lookup and the system clock, so the
  // other methods use both without testing them. The storage pointer gets no such default and must
  // not be null.
  if (!env_.executableOf) env_.executableOf = ProcessExecutable;
  if (env_.clock == nullptr) env_.clock = &Platform::SystemClock();
}

// Handle holds the same mutex shared for the length of a command, so this waits for running
// commands to end. No command sees a mixture of two policies, and the policy pointers a command
// holds are not pulled away under it.
void AnalyticsService::ReplacePolicy(Policy policy) {
  std::unique_lock<std::shared_mutex> lock(policyMutex_);
  policy_ = std::move(policy);
}

std::wstring AnalyticsService::now() const { return UtcTimeText(env_.clock->NowSeconds()); }

AnalyticsService::Parsed AnalyticsService::Parse(const ClientState& client,
                                                 std::wstring_view command) {
  Parsed p;
  // The handshake is the name and the marker with nothing after it, so a name may hold any
  // text, markers included.
  if (EndsWith(command, Markers::kConnectAppMarker)) {
    // This test comes before the look at the connection, so a client that is already connected can
    // introduce itself again.
    p.kind = Kind::kConnectApp;
    p.name = command.substr(0, command.size() - Markers::kConnectAppMarker.size());
    // A bare marker has no name. Refusing it here also means that a connected client's name is not
    // empty, which matters below, where an empty name would be a prefix of any command.
    if (p.name.empty()) p.result = Emitters::MalformedOrUnknownMessage;
    return p;
  }
  // Before a handshake there is no name to compare with. The two errors tell a client that skipped
  // the handshake from one that sent no known command.
  if (!client.connected) {
    p.result = ContainsCommandMarker(command) ? Emitters::ApplicationIsNotConnected
                                              : Emitters::MalformedOrUnknownMessage;
    return p;
  }
  if (StartsWith(command, client.appName)) {
    const std::wstring_view rest = command.substr(client.appName.size());
    for (const auto& m : kCommandMarkers) {
      // The marker has to follow the name at once. If the client is "App" and the command starts
      // with "App2" and a marker, the rest starts with "2", no row matches, and the result is
      // ApplicationPipeNotMatch.
      if (m.kind != Kind::kConnectApp && StartsWith(rest, m.marker)) {
        p.kind = m.kind;
        p.name = command.substr(0, client.appName.size());
        p.payload = rest.substr(m.marker.size());
        return p;
      }
    }
  }
  // Also reached when the name is right but the text after it starts with no known marker. A
  // marker further along, for example inside a payload, then still gives the mismatch error and
  // not the malformed one.
  p.result = ContainsCommandMarker(command) ? Emitters::ApplicationPipeNotMatch
                                            : Emitters::MalformedOrUnknownMessage;
  return p;
}

// Tells from the text alone whether handling the command will use the database. Commands that
// Parse refuses, the handshake and the privacy documents are answered from the policy and the
// environment. A new kind of command counts as needing storage unless it is excluded here.
bool AnalyticsService::NeedsStorage(const ClientState& client, std::wstring_view command) const {
  const Parsed p = Parse(client, command);
  if (p.result != Emitters::Success) return false;
  return p.kind != Kind::kConnectApp && p.kind != Kind::kGetPrivacyDocuments;
}

Reply AnalyticsService::refuse(const ClientState& client, AnalyticsResult result,
                               std::wstring_view message) const {
  // The line is built only when it will be written. Names and reasons hold text from the client,
  // so they go through Quoted before they reach the log.
  if (LogEnabled(LogLevel::kInfo)) {
    std::string line = "refused ";
    line += client.connected ? "application " + Quoted(client.appName) : std::string("a client");
    line += " (pid " + std::to_string(client.peer.pid) + "): " + NameOf(result);
    if (!message.empty()) line += ": " + Quoted(message, 300);
    LogInfo(line);
  }
  // The reply carries the result twice, as a number and as a name inside the text.
  return Reply{static_cast<std::int32_t>(result), ErrorReplyText(result, message)};
}

Reply AnalyticsService::Handle(ClientState* client, std::wstring_view command) noexcept {
  // Held until the reply is ready, so the pointers that policy_.Find hands to the methods below
  // are used under one and the same policy.
  std::shared_lock<std::shared_mutex> policyLock(policyMutex_);
  try {
    const Parsed p = Parse(*client, command);
    // Parse sets an error without a reason, and the reason is chosen here. Whatever is neither of
    // the first two errors counts as an unknown marker, including a handshake without a name.
    if (p.result != Emitters::Success) {
      std::wstring why;
      if (p.result == Emitters::ApplicationIsNotConnected) {
        why = L"a command came before the handshake";
      } else if (p.result == Emitters::ApplicationPipeNotMatch) {
        why = L"the command names another application than the handshake";
      } else {
        why = L"the command's marker is unknown";
      }
      return refuse(*client, p.result, why);
    }
    switch (p.kind) {
      case Kind::kConnectApp:
        return handshake(client, p.name);
      case Kind::kRegisterDataClass:
        return registerDataClass(*client, p.payload);
      case Kind::kCollectDataClass:
        return collect(*client, p.payload);
      case Kind::kGetConsent:
        return getConsent(*client);
      case Kind::kSetConsent:
        return setConsent(*client, p.payload);
      case Kind::kGetPrivacyDocuments:
        return privacyDocuments(*client);
    }
    // Reached only if the kind is none of the cases above.
    return refuse(*client, Emitters::MalformedOrUnknownMessage, L"");
  } catch (const StorageError& e) {
    LogError(std::string("storage: ") + e.what());
    // The first parse result went out of scope with the try block, so the command is parsed again
    // to learn its kind. A failed registration has an error code of its own; other storage
    // failures are reported as GenericError.
    const bool registering = Parse(*client, command).kind == Kind::kRegisterDataClass;
    return Reply{registering ? Emitters::ErrorIODataclassRegistration : Emitters::GenericError,
                 ErrorReplyText(
                     registering ? Emitters::ErrorIODataclassRegistration : Emitters::GenericError,
                     L"the service could not write its database")};
  } catch (const std::exception& e) {
    // The details go to the log only, and the client gets a plain GenericError without a message.
    LogError(std::string("command failed: ") + e.what());
    return Reply{Emitters::GenericError, ErrorReplyText(Emitters::GenericError)};
  }
}

Reply AnalyticsService::handshake(ClientState* client, std::wstring_view name) {
  // A connection that introduces itself again is judged again, from scratch.
  client->connected = false;
  // The old state is dropped before the new name is judged. After a refused second handshake the
  // connection is therefore unconnected and does not fall back to its earlier name.
  client->appName.clear();
  // The new state is built on a copy, so that refuse can log the name that was asked for while
  // *client stays unconnected until all checks have passed.
  ClientState named = *client;
  named.appName = std::wstring(name);
  named.connected = true;
  const ApplicationPolicy* app = policy_.Find(name);
  if (app == nullptr) {
    return refuse(named, Emitters::ApplicationIsNotAuthorizedToConnect,
                  L"the policy does not admit this application");
  }
  if (app->executable) {
    // The path is compared as exact text, and a process whose link cannot be read is refused as
    // well. Linux appends " (deleted)" to the link once the program's file has been removed, so a
    // process still running from a replaced file no longer matches.
    const std::optional<std::string> exe = env_.executableOf(client->peer.pid);
    if (!exe || *exe != *app->executable) {
      return refuse(named, Emitters::ApplicationNotSigned,
                    L"the policy admits this application only from " + Wide(*app->executable));
    }
  }
  *client = std::move(named);
  if (LogEnabled(LogLevel::kDebug)) {
    LogDebug("application " + Quoted(client->appName) + " connected (pid " +
             std::to_string(client->peer.pid) + ")");
  }
  return Reply{0, client->appName + std::wstring(Markers::kAckMarker)};
}

Reply AnalyticsService::registerDataClass(const ClientState& client, std::wstring_view payload) {
  Json::JsonObject doc;
  // The checks run from shape to permission to content, and all of them come before the savepoint,
  // so a registration refused by them has not touched the database.
  if (!Json::JsonObject::TryParse(payload, &doc)) {
    return refuse(client, Emitters::MalformedJson, L"the registration is not a JSON object");
  }
  RegisteredDataClass dc;
  const Json::JsonValue* fields = Member(doc, L"fields");
  if (!StringMember(doc, L"name", &dc.name) || !StringMember(doc, L"id", &dc.classId) ||
      !StringMember(doc, L"version", &dc.version) || fields == nullptr ||
      fields->ValueType() != Json::JsonValueType::Array) {
    return refuse(client, Emitters::MalformedDataclass,
                  L"a registration needs the strings name, id, version and the array fields");
  }
  const Json::JsonArray& list = fields->GetArray();
  for (std::uint32_t i = 0; i < list.Size(); ++i) {
    const Json::JsonValue& v = list.GetAt(i);
    DataClass::DataClassFieldInfo field;
    if (v.ValueType() != Json::JsonValueType::Object ||
        !StringMember(v.GetObject(), L"id", &field.id) ||
        !StringMember(v.GetObject(), L"name", &field.name) ||
        !StringMember(v.GetObject(), L"nullable", &field.nullable) ||
        !StringMember(v.GetObject(), L"type", &field.type)) {
      // Fields are numbered from 1 here because a broken field may have no usable id to name it
      // by.
      return refuse(client, Emitters::MalformedDataclass,
                    L"field " + std::to_wstring(i + 1) +
                        L" is not an object of the strings id, name, nullable and type");
    }
    dc.fields.push_back(std::move(field));
  }
  const ApplicationPolicy* app = policy_.Find(client.appName);
  // The policy is asked again and not remembered from the handshake, since ReplacePolicy may have
  // run in between and may have removed the application.
  if (app == nullptr || !policy_.MayRegister(*app, dc.classId)) {
    return refuse(client, Emitters::DataclassIsNotAuthorizedForThisApplication,
                  L"the policy does not allow this application the data class " + dc.classId);
  }
  if (dc.classId.empty()) {
    return refuse(client, Emitters::InvalidDataclassRegistration, L"the data class's id is empty");
  }
  std::set<std::wstring> ids;
  for (const auto& field : dc.fields) {
    if (field.id.empty()) {
      return refuse(client, Emitters::InvalidDataclassRegistration, L"a field's id is empty");
    }
    // insert reports false in .second when the id is already in the set, so a single pass finds
    // duplicates.
    if (!ids.insert(field.id).second) {
      return refuse(client, Emitters::InvalidDataclassRegistration,
                    L"the field id " + field.id + L" appears twice");
    }
    std::int32_t bound = 0;
    bool tooLarge = false;
    // The length bound of a type is looked at for types other than "integer". A type for which
    // LengthBound returns false passes this check.
    if (field.type != L"integer" && DataClass::LengthBound(field.type, &bound, &tooLarge) &&
        tooLarge) {
      return refuse(client, Emitters::InvalidDataclassRegistration,
                    L"the length in the type of field " + field.id + L" is too large");
    }
  }

  // Without Release, leaving the function by a refusal or an exception undoes what was written
  // since this point.
  Storage::Savepoint unit(storage_);
  const std::int64_t appId = storage_->ApplicationId(client.appName, now());
  if (auto existing = storage_->FindDataClass(appId, dc.classId, dc.version)) {
    // The sizes are compared first because the loop tests only the first iterator against its end;
    // with lists of different lengths the second could run past its own. The fields have to agree
    // in order as well as in content.
    bool same = existing->fields.size() == dc.fields.size();
    for (auto a = existing->fields.begin(), b = dc.fields.begin();
         same && a != existing->fields.end(); ++a, ++b) {
      same =
          a->id == b->id && a->name == b->name && a->type == b->type && a->nullable == b->nullable;
    }
    if (!same) {
      // A registered version is fixed, since stored events refer to it. Changed fields need a new
      // version, while sending the same registration again is acknowledged and writes no second
      // copy.
      return refuse(client, Emitters::InvalidDataclassRegistration,
                    L"version " + dc.version + L" of " + dc.classId +
                        L" is registered already with other fields");
    }
  } else {
    storage_->InsertDataClass(appId, dc, now());
    if (LogEnabled(LogLevel::kInfo)) {
      LogInfo("application " + Quoted(client.appName) + " registered data class " +
              Quoted(dc.classId) + " version " + Quoted(dc.version) + " (" +
              std::to_string(dc.fields.size()) + " fields)");
    }
  }
  unit.Release();
  return Reply{0, client.appName + std::wstring(Markers::kAckMarker)};
}

Reply AnalyticsService::collect(const ClientState& client, std::wstring_view payload) {
  Json::JsonObject root;
  if (!Json::JsonObject::TryParse(payload, &root)) {
    return refuse(client, Emitters::MalformedJson, L"the batch is not a JSON object");
  }
  std::vector<BatchEntry> entries;
  std::wstring why;
  // ReadBatch looks at the whole batch before the database is used, so a malformed entry at the
  // end refuses everything before it too.
  if (!ReadBatch(root, &entries, &why)) return refuse(client, Emitters::MalformedJson, why);
  const ApplicationPolicy* app = policy_.Find(client.appName);
  if (app == nullptr) {
    return refuse(client, Emitters::ApplicationIsNotAuthorizedToConnect,
                  L"the policy does not admit this application");
  }

  // Everything below runs in one unit of work: a refusal undoes all of it.
  Storage::Savepoint unit(storage_);
  // One time for the whole batch: all its sessions and events get the same stamp, even if the
  // clock moves on meanwhile.
  const std::wstring stamp = now();
  const std::int64_t appId = storage_->ApplicationId(client.appName, stamp);

  // Each record against its data class: the version the record names, else the version
  // registered last (a record's "V" is the version most recently registered by the session,
  // which need not be its own data class's).
  // A deque, so that the records' pointers stay valid as classes are added.
  std::deque<RegisteredDataClass> classes;
  // Maps class id and version as the record names them to a position in classes, so a batch with
  // many records of one class asks the database once. The result of the fallback to the latest
  // version is kept under the named version too.
  std::map<std::pair<std::wstring, std::wstring>, std::size_t> classIndex;
  std::size_t number = 0;
  for (auto& entry : entries) {
    for (auto& record : entry.records) {
      ++number;
      std::wstring version;
      // The return value is ignored on purpose: if "V" is missing or not a string, the version
      // stays empty, and the search below can still end at the latest registered class.
      StringMember(*record.event, L"V", &version);
      const auto key = std::make_pair(record.classId, version);
      auto it = classIndex.find(key);
      if (it == classIndex.end()) {
        auto found = storage_->FindDataClass(appId, record.classId, version);
        if (!found) found = storage_->LatestDataClass(appId, record.classId);
        if (!found) {
          return refuse(client, Emitters::UnregisteredDataclass,
                        L"record " + std::to_wstring(number) + L": the data class " +
                            record.classId + L" is not registered");
        }
        classes.push_back(std::move(*found));
        it = classIndex.emplace(key, classes.size() - 1).first;
      }
      record.dataClass = &classes[it->second];
      // The event is held against the registered fields first and "DT" is looked at afterwards, so
      // a record with both faults is reported for its fields.
      if (DataClass::CheckEvent(record.dataClass->fields, *record.event) != Emitters::Success) {
        return refuse(client, Emitters::DataclassNotFollowRegisteredFormat,
                      L"record " + std::to_wstring(number) +
                          L" does not follow the registered fields of " + record.classId);
      }
      const Json::JsonValue* dt = Member(*record.event, L"DT");
      // A missing, null or empty "DT" gets the error for a required field. A value that is there
      // but is no string or no real date gets the format error below.
      if (dt == nullptr || dt->IsNull() ||
          (dt->ValueType() == Json::JsonValueType::String && dt->GetString().empty())) {
        return refuse(client, Emitters::DateTimeFieldIsRequired,
                      L"record " + std::to_wstring(number) + L" has no \"DT\"");
      }
      if (dt->ValueType() != Json::JsonValueType::String || !IsEventTimeText(dt->GetString())) {
        return refuse(
            client, Emitters::InvalidDatetimeFormat,
            L"record " + std::to_wstring(number) + L": \"DT\" is not of the form YYYYMMDDTHHMMSS");
      }
      record.eventTime = dt->GetString();
    }
  }

  const ConsentRow consent = storage_->Consent();
  // Decides whether a record is acknowledged but not stored. The device-wide process_data flag
  // comes first and withholds everything; after that the permission for the class's purpose
  // counts.
  auto dropped = [&](const BatchRecord& record) {
    if (!policy_.device.processData) return true;
    const std::optional<Purpose> purpose = policy_.PurposeOf(*app, record.classId);
    // A class to which the policy gives no purpose is not tied to one of the permissions, so it is
    // stored.
    if (!purpose) return false;
    const std::wstring& permission = *purpose == Purpose::kMarketing ? consent.marketing
                                     : *purpose == Purpose::kSupport ? consent.support
                                                                     : consent.productEnhancement;
    // Only an explicit Rejected withholds data; with Unknown the record is stored.
    return permission == L"Rejected";
  };

  // A batch sent again under a session id the service holds starts with the records already
  // received; only what follows them is new.
  std::int64_t fresh = 0, stored = 0, skipped = 0, withheld = 0;
  for (auto& entry : entries) {
    std::optional<StoredSession> session = storage_->FindSession(appId, entry.session.sessionId);
    if (!session) {
      // A new session starts with 0 records received, so everything in the entry counts as new.
      session = StoredSession{storage_->InsertSession(appId, entry.session, stamp), 0};
    }
    const std::int64_t count = static_cast<std::int64_t>(entry.records.size());
    // If the service has received 5 records and the batch sends 8, known is 5: positions 0 to 4
    // are compared and 5 to 7 are new. If it sends 3, known is 3 and nothing is new.
    const std::int64_t known = std::min(session->recordsReceived, count);
    for (std::int64_t i = 0; i < known; ++i) {
      const std::optional<std::wstring> kept = storage_->StoredRecord(session->rowId, i);
      // A position can have no stored text, for example because the record was withheld, and then
      // there is nothing to compare. A stored text that differs means the session id was used for
      // other data, and the batch is refused so that the two are not mixed.
      if (kept && *kept != entry.records[static_cast<std::size_t>(i)].text) {
        return refuse(client, Emitters::GenericError,
                      L"session " + entry.session.sessionId +
                          L" is known with other records; a new batch needs a new session id");
      }
    }
    skipped += known;
    for (std::int64_t i = known; i < count; ++i) {
      const BatchRecord& record = entry.records[static_cast<std::size_t>(i)];
      // Counted before the consent check, so withheld records use up quota too.
      ++fresh;
      if (dropped(record)) {
        ++withheld;
        continue;
      }
      // The position i is stored with the event and advances over withheld records as well. That
      // keeps positions equal to those the client sends, which the comparison of a repeat depends
      // on.
      storage_->InsertEvent(session->rowId, i, record.dataClass->rowId, record.eventTime,
                            record.text, stamp);
      ++stored;
    }
    // Counts withheld records as received, so they are not taken up later if the consent changes
    // and the batch is sent again. A shorter repeat does not lower the number.
    if (count > session->recordsReceived) storage_->SetRecordsReceived(session->rowId, count);
  }

  const std::int64_t quota = policy_.QuotaOf(*app);
  const std::wstring day = UtcDayText(env_.clock->NowSeconds());
  if (quota > 0 && fresh > 0) {
    const std::int64_t used = storage_->DailyEvents(appId, day);
    // A quota of zero or less means no limit, and repeats do not count. With a quota of 1000 and
    // 990 used, 10 new events still fit and 11 are refused. The events are already inserted at
    // this point, but the return leaves the savepoint unreleased and so takes them out again.
    if (used + fresh > quota) {
      return refuse(client, Emitters::QuotaExceeded,
                    L"the batch's " + std::to_wstring(fresh) +
                        L" new events exceed the daily quota (" + std::to_wstring(used) + L" of " +
                        std::to_wstring(quota) + L" used)");
    }
  }
  // The count is kept even without a quota, so one introduced during the day takes the earlier
  // events into account.
  if (fresh > 0) storage_->AddDailyEvents(appId, day, fresh);
  unit.Release();

  if (LogEnabled(LogLevel::kInfo)) {
    std::string line = "application " + Quoted(client.appName) + ": batch of " +
                       std::to_string(number) + " record(s), " + std::to_string(stored) + " stored";
    if (skipped > 0) line += ", " + std::to_string(skipped) + " already received (a repeat)";
    if (withheld > 0) {
      line += ", " + std::to_string(withheld) + " acknowledged but not stored for want of consent";
      line += policy_.device.processData ? " (a purpose is Rejected)" : " (process_data is false)";
    }
    LogInfo(line);
  }
  return Reply{0, client.appName + std::wstring(Markers::kAckMarker)};
}

// The privacy documents object, as both the consent record and the documents reply carry it.
Json::JsonObject AnalyticsService::documentsObject() const {
  // Built anew on each call from the current policy. The keys have to be those the client's
  // PrivacyDocuments reader looks for, which are lower case without separators.
  Json::JsonObject documents;
  documents.SetNamedValue(L"privacyurl",
                          Json::JsonValue::CreateStringValue(policy_.documents.privacyUrl));
  documents.SetNamedValue(L"warrantyurl",
                          Json::JsonValue::CreateStringValue(policy_.documents.warrantyUrl));
  documents.SetNamedValue(L"telemetryurl",
                          Json::JsonValue::CreateStringValue(policy_.documents.telemetryUrl));
  return documents;
}

Reply AnalyticsService::getConsent(const ClientState& client) {
  // The record has two sources: permissions, time and origin come from the database, where
  // setConsent puts them, and the device's facts and document addresses come from the policy.
  const ConsentRow consent = storage_->Consent();
  const DevicePolicy& device = policy_.device;
  Json::JsonObject documents = documentsObject();
  Json::JsonObject permissions;
  permissions.SetNamedValue(L"marketing", Json::JsonValue::CreateStringValue(consent.marketing));
  permissions.SetNamedValue(L"support", Json::JsonValue::CreateStringValue(consent.support));
  permissions.SetNamedValue(L"product_enhancement",
                            Json::JsonValue::CreateStringValue(consent.productEnhancement));
  Json::JsonObject record;
  // The policy's serial number has precedence; without one the machine id stands in, which may be
  // empty.
  record.SetNamedValue(L"device_serial_number", Json::JsonValue::CreateStringValue(
                                                    device.serialNumber.value_or(env_.machineId)));
  record.SetNamedValue(L"timestamp", Json::JsonValue::CreateStringValue(consent.timestamp));
  record.SetNamedValue(L"country_code", Json::JsonValue::CreateStringValue(device.countryCode));
  record.SetNamedValue(L"process_data", Json::JsonValue::CreateBooleanValue(device.processData));
  record.SetNamedValue(L"managed", Json::JsonValue::CreateBooleanValue(device.managed));
  record.SetNamedValue(L"tenant", Json::JsonValue::CreateStringValue(device.tenant));
  record.SetNamedValue(L"consent_source", Json::JsonValue::CreateStringValue(consent.source));
  record.SetNamedValue(L"privacy_documents", Json::JsonValue(std::move(documents)));
  record.SetNamedValue(L"processing_permissions", Json::JsonValue(std::move(permissions)));
  // The marker separates the name from the JSON, and StringifyTo appends the object to the text
  // already there.
  std::wstring text = client.appName + std::wstring(Markers::kConsentRecordMarker);
  record.StringifyTo(text);
  return Reply{0, std::move(text)};
}

Reply AnalyticsService::setConsent(const ClientState& client, std::wstring_view payload) {
  // The managed flag is tested before the application's rights, so on a managed device even an
  // application that may write consent is refused, and with this reason.
  if (policy_.device.managed) {
    return refuse(client, Emitters::UnableToSetConsentForManagedDevice,
                  L"the device is managed: its administrator sets the consent");
  }
  const ApplicationPolicy* app = policy_.Find(client.appName);
  if (app == nullptr || !policy_.ConsentWriteOf(*app)) {
    return refuse(client, Emitters::NotRightAccessToWrite,
                  L"the policy does not let this application change the consent");
  }
  Json::JsonObject doc;
  ConsentRow row;
  // All three permissions are needed each time, so a client cannot change one alone. The row is
  // filled step by step but is local, and a fault in a later member leaves the stored consent as
  // it was.
  if (!Json::JsonObject::TryParse(payload, &doc) ||
      !StringMember(doc, L"marketing", &row.marketing) ||
      !StringMember(doc, L"support", &row.support) ||
      !StringMember(doc, L"product_enhancement", &row.productEnhancement) ||
      !IsPermissionText(row.marketing) || !IsPermissionText(row.support) ||
      !IsPermissionText(row.productEnhancement)) {
    return refuse(client, Emitters::MalformedJson,
                  L"the permissions document needs marketing, support and product_enhancement, "
                  L"each Accepted, Rejected or Unknown");
  }
  row.timestamp = now();
  // The origin is the name from the handshake and not something the payload can state; getConsent
  // returns it as consent_source.
  row.source = client.appName;
  Storage::Savepoint unit(storage_);
  storage_->SetConsent(row);
  unit.Release();
  if (LogEnabled(LogLevel::kInfo)) {
    LogInfo("application " + Quoted(client.appName) + " set the consent: marketing " +
            Quoted(row.marketing) + ", support " + Quoted(row.support) + ", product_enhancement " +
            Quoted(row.productEnhancement));
  }
  return Reply{0, client.appName + std::wstring(Markers::kAckMarker)};
}

Reply AnalyticsService::privacyDocuments(const ClientState& client) const {
  // Uses the policy alone, which is why NeedsStorage leaves this command out.
  Json::JsonObject documents = documentsObject();
  std::wstring text = client.appName + std::wstring(Markers::kPrivacyDocumentsMarker);
  documents.StringifyTo(text);
  return Reply{0, std::move(text)};
}

void AnalyticsService::BeginGroup() noexcept {
  // Cleared first, so that a Begin that fails leaves no open group for EndGroup to commit.
  groupOpen_ = false;
  try {
    storage_->Begin();
    groupOpen_ = true;
  } catch (const StorageError& e) {
    // Each command then commits on its own.
    LogWarning(std::string("storage: cannot open a group transaction: ") + e.what());
  }
}

bool AnalyticsService::EndGroup() noexcept {
  // Without an open group there is nothing left to commit, because each command has done so on its
  // own; that counts as success.
  if (!groupOpen_) return true;
  // Reset before the attempt, so a failed commit is not tried again by a second call. False means
  // the group's work was not committed, although its commands may already have produced
  // acknowledgements.
  groupOpen_ = false;
  try {
    storage_->Commit();
    return true;
  } catch (const StorageError& e) {
    LogError(std::string("storage: commit failed: ") + e.what());
    return false;
  }
}

bool AnalyticsService::Idle() noexcept { return storage_->CheckpointAndTruncate(); }

// Has the same code and text as Handle's reply to a storage error outside registration, so a
// client cannot tell a failed group commit from a failed single write.
Reply AnalyticsService::GroupFailedReply() const {
  return Reply{Emitters::GenericError,
               ErrorReplyText(Emitters::GenericError, L"the service could not write its database")};
}

}  // namespace Zelvo::Analytics::Daemon
