/*
 * Checks the texts exchanged between library and service: error replies, command markers, class
 * registrations, consent documents and event batches. Tables of literal texts pin what a reader
 * must accept or refuse, and the round-trip tests feed a writer's output to the matching reader
 * and compare members. The result table drives several tests, so an entry added there is picked up
 * by their loops, while the counts in the table test must be changed by hand. Readers and checks
 * that give a verdict return an empty one on success, hence the false expectations around them.
 */
#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>

#include "dataclass/test_data_class.h"
#include "json/document.h"
#include "json/json.h"
#include "platform/clock.h"
#include "protocol/batch.h"
#include "protocol/consent.h"
#include "protocol/error_reply.h"
#include "protocol/markers.h"
#include "protocol/registration.h"
#include "protocol/results.h"
#include "text/utf8.h"
#include "zelvo/analytics/Session.h"

namespace {

using namespace Zelvo::Analytics::Emitters;
using Zelvo::Analytics::Protocol::kMarkers;
using Zelvo::Analytics::Protocol::kResults;
using Zelvo::Analytics::Protocol::ResultFromErrorName;
using Zelvo::Analytics::Protocol::ResultFromReply;
namespace Json = Zelvo::Analytics::Json;
namespace Protocol = Zelvo::Analytics::Protocol;
using Zelvo::Analytics::DataClass::Field;
using Zelvo::Analytics::DataClass::TestDataClass;

// Texts that every writer must carry through unchanged: quotes, escapes, controls, non-ASCII
// and a character outside the BMP.
const std::wstring kAwkward = L"q\"b\\s/c\x01\u00e9\u20ac\U0001F600 end";

// Copies char by char with no decoding, so it is right for ASCII only, which is enough for result
// names.
std::wstring Widen(const char* text) {
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

// The elements are pasted in as raw JSON, so the caller supplies quotes and commas: 5 gives
// {"Results":[5]}, and a string must arrive already quoted.
std::wstring Results(const std::wstring& elements) { return L"{\"Results\":[" + elements + L"]}"; }

// Runs every service error through both lookups. The framed form starts with Foo::ERROR::, whose
// four colons make up the header; the bare object holds only two, one after "Results" and one
// after ErrorCode, and so is read from its start.
TEST(ResultFromReplyTest, EveryErrorNameFramedAndUnframed) {
  for (const auto& entry : kResults) {
    if (!entry.serviceError) continue;
    const std::wstring name = Widen(entry.name);
    SCOPED_TRACE(name);
    // The service's names are the names of the results they give.
    EXPECT_EQ(name, Widen(AnalyticsResultName(entry.result)));
    const std::wstring object = Results(L"\"ErrorCode:" + name + L"\"");
    EXPECT_EQ(ResultFromReply(L"Foo::ERROR::" + object), entry.result);
    EXPECT_EQ(ResultFromReply(object), entry.result);
    // The bare name, without "ErrorCode:" in front.
    EXPECT_EQ(ResultFromReply(Results(L"\"" + name + L"\"")), entry.result);
    EXPECT_EQ(ResultFromErrorName(name), entry.result);
    // The lookup searches for a known name inside the text, so surrounding characters do no harm.
    // It also means that a name containing another name listed earlier in the table would give the
    // earlier result and fail here.
    EXPECT_EQ(ResultFromErrorName(L"x" + name + L"y"), entry.result);
  }
}

TEST(ResultFromReplyTest, ReplyCases) {
  struct Case {
    const wchar_t* reply;
    AnalyticsResult expected;
  };
  // Colons decide where the object starts: the text after the fourth one is parsed. The first two
  // rows hold three each and so are read whole. In the a:b:c row the fourth colon is the one after
  // c, which leaves ErrorCode:QuotaExceeded"]} and that is not JSON. App::ERROR:: leaves an empty
  // text.
  constexpr Case kCases[] = {
      // The last element decides; earlier ones and other members are ignored.
      {L"{\"Results\":[\"ErrorCode:QuotaExceeded\",\"ErrorCode:ApplicationIsNotConnected\"]}",
       ApplicationIsNotConnected},
      {L"{\"x\":1,\"Results\":[5,\"ErrorCode:QuotaExceeded\"]}", QuotaExceeded},
      {L"App::ERROR::{\"Results\":[\"ErrorCode:QuotaExceeded\"],\"more\":{\"a\":[1]}}",
       QuotaExceeded},
      // Names the table does not know, an empty list, a last element without a name.
      {L"{\"Results\":[\"ErrorCode:SomethingNew\"]}", GenericError},
      {L"{\"Results\":[\"ErrorCode:quotaexceeded\"]}", GenericError},
      {L"{\"Results\":[\"ErrorCode:GenericError\"]}", GenericError},
      {L"{\"Results\":[]}", GenericError},
      {L"{\"Results\":[\"ErrorCode:QuotaExceeded\",5]}", GenericError},
      {L"{\"Results\":[\"ErrorCode:QuotaExceeded\",null]}", GenericError},
      // Unreadable replies.
      {L"", GenericError},
      {L"not json", GenericError},
      {L"ErrorCode:QuotaExceeded", GenericError},
      {L"[\"ErrorCode:QuotaExceeded\"]", GenericError},
      {L"{\"results\":[\"ErrorCode:QuotaExceeded\"]}", GenericError},
      {L"{\"Results\":\"ErrorCode:QuotaExceeded\"}", GenericError},
      {L"{\"Results\":{\"a\":\"ErrorCode:QuotaExceeded\"}}", GenericError},
      {L"App::ERROR::", GenericError},
      // An unframed object with four ':' loses its beginning and no longer parses.
      {L"{\"Results\":[\"a:b:c:ErrorCode:QuotaExceeded\"]}", GenericError},
      // The header rule is positional only.
      {L"::::{\"Results\":[\"ErrorCode:QuotaExceeded\"]}", QuotaExceeded},
      {L"a:b:c:d:{\"Results\":[\"ErrorCode:QuotaExceeded\"]}", QuotaExceeded},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(ResultFromReply(c.reply), c.expected);
  }
}

// A table name must appear whole: the empty text and a name one letter short both fall back to
// GenericError, while a prefix or a stray closing quote around a full name is ignored.
TEST(ResultFromReplyTest, ErrorNameCases) {
  EXPECT_EQ(ResultFromErrorName(L""), GenericError);
  EXPECT_EQ(ResultFromErrorName(L"QuotaExceede"), GenericError);
  EXPECT_EQ(ResultFromErrorName(L"ErrorCode:QuotaExceeded\""), QuotaExceeded);
  // Table order decides when a text holds two names.
  EXPECT_EQ(ResultFromErrorName(L"QuotaExceeded MalformedJson"), MalformedJson);
}

// Inserting into a set reports false for a value already there, so a result or a name listed twice
// fails at its own entry. The two totals are fixed numbers and must be changed together with the
// table.
TEST(ResultNamesTest, TableCoversEveryValueOnce) {
  std::set<int> values;
  std::set<std::string> names;
  for (const auto& entry : kResults) {
    SCOPED_TRACE(entry.name);
    EXPECT_TRUE(values.insert(entry.result).second);
    EXPECT_TRUE(names.insert(entry.name).second);
    EXPECT_STREQ(AnalyticsResultName(entry.result), entry.name);
  }
  EXPECT_EQ(values.size(), 27u);
  // Values without a table entry must have a null name, not an empty or made-up one. The probe
  // runs from -1 to 40, so a value beyond 40 would need a wider range.
  for (int v = -1; v <= 40; ++v) {
    if (values.count(v) == 0) {
      EXPECT_EQ(AnalyticsResultName(static_cast<AnalyticsResult>(v)), nullptr) << v;
    }
  }
  // The service names every error but the library's own results.
  std::size_t serviceErrors = 0;
  // Each flag adds 0 or 1. With 27 entries and 20 service errors, 7 results remain that a service
  // reply does not name.
  for (const auto& entry : kResults) serviceErrors += entry.serviceError;
  EXPECT_EQ(serviceErrors, 20u);
}

TEST(MarkersTest, TextsAreTheServiceOnes) {
  const std::wstring expected[] = {
      L"::CONNECT_APP::",        L"::ACK::",
      L"::REGISTER_DATACLASS::", L"::COLLECT_DATACLASS::",
      L"::GET_CONSENT::",        L"::CONSENT_RECORD::",
      L"::SET_CONSENT::",        L"::GET_PRIVACY_DOCUMENTS::",
      L"::PRIVACY_DOCUMENTS::",
  };
  // The sizes must agree before the loop indexes both arrays, hence the fatal assertion. The
  // comparison goes by position, so reordering the markers fails as well as changing a text.
  ASSERT_EQ(std::size(kMarkers), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(kMarkers[i], expected[i]);
}

// Writer and reader of each document, side by side: what is written reads back as written.
TEST(RoundTripTest, ErrorReply) {
  for (const auto& entry : kResults) {
    if (!entry.serviceError) continue;
    SCOPED_TRACE(entry.name);
    const std::wstring text = Protocol::ErrorReplyText(entry.result, kAwkward);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind(std::wstring(Protocol::kErrorHeader), 0), 0u);
    EXPECT_EQ(ResultFromReply(text), entry.result);
    std::wstring name, message;
    // The name comes back without its ErrorCode: prefix, and the message with its quotes, controls
    // and non-ASCII characters restored.
    EXPECT_EQ(Protocol::ReadErrorReply(text, &name, &message), entry.result);
    EXPECT_EQ(name, Widen(entry.name));
    EXPECT_EQ(message, kAwkward);
  }
  // Without a message the member is left out.
  EXPECT_EQ(Protocol::ErrorReplyText(QuotaExceeded),
            L"ZelvoAnalytics::ERROR::{\"Results\":[\"ErrorCode:QuotaExceeded\"]}");
}

TEST(RoundTripTest, Registration) {
  // The awkward text goes into the name, id, version and one of the fields, while the field ids
  // stay distinct because a repeated id is refused. The last field has an empty type and an empty
  // nullable text, which the rules still let pass.
  const TestDataClass dataClass(kAwkward, L"id " + kAwkward, L"v" + kAwkward,
                                {Field(L"a", L"integer", L"false", kAwkward),
                                 Field(kAwkward, L"string(7)", L"true"), Field(L"c", L"", L"")});
  Protocol::Registration read;
  ASSERT_FALSE(Protocol::ReadRegistration(Protocol::RegistrationDocument(dataClass), &read));
  EXPECT_EQ(read.name, dataClass.name);
  EXPECT_EQ(read.classId, dataClass.id);
  EXPECT_EQ(read.version, dataClass.version);
  // Only the fields are filled in: name, id and version were compared above, and SameFields must
  // not be swayed by their differing here.
  Protocol::Registration expected;
  expected.fields = dataClass.GetFields();
  EXPECT_TRUE(Protocol::SameFields(read, expected));
  EXPECT_FALSE(Protocol::CheckRegistrationRules(read));
}

// Covers both stages, reading and then the rules. Wrong JSON kinds count as malformed, such as a
// version of 1 or a nullable of false where strings are needed. Well-formed documents can still
// break a rule: an empty id, two fields with id x even though their names and types differ, or a
// length in the type above 2147483647, the largest 32-bit signed value.
TEST(RoundTripTest, RegistrationRefusals) {
  struct Case {
    const wchar_t* document;
    AnalyticsResult result;  // Success: read, and the rules pass
  };
  // The rows with a length use the raw string delimiter j because the text s(2147483648)" contains
  // a parenthesis followed by a quote, which would end a raw string without a delimiter.
  const Case kCases[] = {
      {L"not json", MalformedJson},
      {L"[]", MalformedJson},
      {LR"({"id":"a","version":"1","fields":[]})", MalformedDataclass},
      {LR"({"name":"n","id":"a","version":1,"fields":[]})", MalformedDataclass},
      {LR"({"name":"n","id":"a","version":"1","fields":{}})", MalformedDataclass},
      {LR"({"name":"n","id":"a","version":"1","fields":[{"id":"x","name":"x","type":"t"}]})",
       MalformedDataclass},
      {LR"({"name":"n","id":"a","version":"1","fields":[{"id":"x","name":"x","type":"t",)"
       LR"("nullable":false}]})",
       MalformedDataclass},
      {LR"({"name":"n","id":"","version":"1","fields":[]})", InvalidDataclassRegistration},
      {LR"({"name":"n","id":"a","version":"1","fields":[{"id":"","name":"x","type":"t",)"
       LR"("nullable":"true"}]})",
       InvalidDataclassRegistration},
      {LR"({"name":"n","id":"a","version":"1","fields":[{"id":"x","name":"x","type":"t",)"
       LR"("nullable":"true"},{"id":"x","name":"y","type":"u","nullable":"true"}]})",
       InvalidDataclassRegistration},
      {LR"({"name":"n","id":"a","version":"1","fields":[{"id":"x","name":"x",)"
       LR"j("type":"s(2147483648)","nullable":"true"}]})j",
       InvalidDataclassRegistration},
      {LR"({"name":"n","id":"a","version":"1","fields":[{"id":"x","name":"x",)"
       LR"j("type":"s(2147483647)","nullable":"true"}]})j",
       Success},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.document);
    Protocol::Registration read;
    // The rules run only after a successful read, since a refused document may leave the
    // registration incomplete. The first refusal is the one compared, and no refusal counts as
    // Success.
    Protocol::Verdict verdict = Protocol::ReadRegistration(c.document, &read);
    if (!verdict) verdict = Protocol::CheckRegistrationRules(read);
    EXPECT_EQ(verdict ? verdict->result : Success, c.result);
    // A refusal must carry a message, because that text goes into the error reply.
    if (verdict) {
      EXPECT_FALSE(verdict->message.empty());
    }
  }
}

TEST(RoundTripTest, ConsentDocuments) {
  Protocol::ConsentRecordFields record;
  record.deviceSerialNumber = kAwkward;
  record.timestamp = L"2024-01-31T17:45:02Z";
  record.countryCode = L"CH";
  // The two flags get opposite values so that a writer or reader mixing them up is noticed.
  record.processData = true;
  record.managed = false;
  record.tenant = kAwkward;
  record.consentSource = L"App " + kAwkward;
  // One URL is empty on purpose: an empty text must be written and read back as a present member,
  // since a missing one makes the reader throw.
  record.documents = {L"https://p/" + kAwkward, L"w", L""};
  record.permissions = {L"Accepted", L"Rejected", L"Unknown"};
  const std::wstring text = Protocol::ConsentRecordDocument(record);
  const Protocol::ConsentRecordFields read =
      Protocol::ReadConsentRecord(Json::JsonObject::Parse(text));
  EXPECT_EQ(read.deviceSerialNumber, record.deviceSerialNumber);
  EXPECT_EQ(read.timestamp, record.timestamp);
  EXPECT_EQ(read.countryCode, record.countryCode);
  EXPECT_EQ(read.processData, record.processData);
  EXPECT_EQ(read.managed, record.managed);
  EXPECT_EQ(read.tenant, record.tenant);
  EXPECT_EQ(read.consentSource, record.consentSource);
  EXPECT_EQ(read.documents.privacyUrl, record.documents.privacyUrl);
  EXPECT_EQ(read.documents.warrantyUrl, record.documents.warrantyUrl);
  EXPECT_EQ(read.documents.telemetryUrl, record.documents.telemetryUrl);
  // Compared with literals instead of the record's own members, which also pins the order of the
  // initializer above: marketing, support, productEnhancement. Three different values make a swap
  // visible.
  EXPECT_EQ(read.permissions.marketing, L"Accepted");
  EXPECT_EQ(read.permissions.support, L"Rejected");
  EXPECT_EQ(read.permissions.productEnhancement, L"Unknown");

  // The nested objects must also work on their own, outside a full consent record.
  const Protocol::PermissionTexts permissions =
      Protocol::ReadPermissions(Protocol::PermissionsObject(record.permissions));
  EXPECT_EQ(permissions.support, L"Rejected");
  const Protocol::DocumentUrls urls =
      Protocol::ReadDocuments(Protocol::DocumentsObject(record.documents));
  EXPECT_EQ(urls.privacyUrl, record.documents.privacyUrl);

  // A member missing or of another kind is an error the reader names.
  EXPECT_THROW(Protocol::ReadPermissions(Json::JsonObject::Parse(LR"({"marketing":"Accepted"})")),
               Json::JsonException);
  // All three members are present here, so the number in privacyurl is the only reason to throw.
  EXPECT_THROW(
      Protocol::ReadDocuments(Json::JsonObject::Parse(LR"({"privacyurl":1,"warrantyurl":"",)"
                                                      LR"("telemetryurl":""})")),
      Json::JsonException);
  for (std::wstring_view t : Protocol::kPermissionTexts) EXPECT_TRUE(Protocol::IsPermissionText(t));
  // Permission texts are matched with their case.
  EXPECT_FALSE(Protocol::IsPermissionText(L"accepted"));
}

// The batch the library writes reads back with the service's reader: the same session object
// and the same records, each as it was written.
TEST(RoundTripTest, Batch) {
  Zelvo::Analytics::Platform::FixedClock clock(1706723102);
  // Pins the time to 2024-01-31T17:45:02Z for this test. The clock is declared first and so is
  // destroyed after the override that points to it.
  Zelvo::Analytics::Platform::ScopedClockOverride pin(&clock);
  Zelvo::Analytics::Session::AppSession session;
  session.appName = L"App " + kAwkward;
  session.appVersion = L"1.2";
  session.dataClassVersion = L"7" + kAwkward;
  session.sessionId = L"11111111-2222-3333-4444-555555555555";
  session.sessionNumber = -3;
  session.userId = L"{U}";
  session.osVersion = kAwkward;
  session.environment = L"Production";
  session.startTime = 1706723042;
  // Builds one record as the library would, from an event's JSON, a class id and a time. The parse
  // check is a non-fatal one because gtest's fatal assertions cannot be used in a function that
  // returns a value.
  auto record = [](const wchar_t* event, const std::wstring& id, const wchar_t* time) {
    Json::JsonDocument doc;
    EXPECT_TRUE(doc.Parse(event));
    return Protocol::EventRecord(doc.Root(), id, time, L"7");
  };
  // The second event already has a DT member. Writing the record must replace its value with the
  // record's time and keep its position, which is checked further down.
  const std::list<std::wstring> records = {
      record(LR"({"x":1,"s":"\u00e9"})", L"a/" + kAwkward, L"20240131T174502"),
      record(LR"({"DT":"old","y":[1,{"z":null}]})", L"b", L"20240131T174503"),
  };
  const std::wstring command =
      std::wstring(Protocol::kCollectDataClassMarker) + Protocol::BatchDocument(session, records);
  // The payload is a view into the command, so the command must outlive it and stay unmodified.
  // Taking the substring of a view rather than of the string avoids a temporary that would leave
  // the view dangling.
  const std::wstring_view payload =
      std::wstring_view(command).substr(Protocol::kCollectDataClassMarker.size());
  Protocol::Batch read;
  // The empty third argument stands for the bytes as received. Without them the batch still reads,
  // but no record gets bytes of its own.
  ASSERT_FALSE(Protocol::ReadBatch(command, payload, {}, &read).has_value());
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(read.recordCount, 2u);
  const Protocol::BatchEntry& entry = read.entries[0];
  EXPECT_EQ(entry.appName, session.appName);
  EXPECT_EQ(entry.session.dataClassVersion, session.dataClassVersion);
  // The start time is set as seconds and read back as compact UTC text: 1706723042 is one minute
  // before the pinned clock, so 17:44:02.
  EXPECT_EQ(entry.session.startTime, L"20240131T174402");
  EXPECT_EQ(entry.session.appVersion, session.appVersion);
  EXPECT_EQ(entry.session.sessionId, session.sessionId);
  EXPECT_EQ(entry.session.sessionNumber, -3);
  EXPECT_EQ(entry.session.userId, session.userId);
  EXPECT_EQ(entry.session.osVersion, session.osVersion);
  EXPECT_EQ(entry.session.environment, session.environment);
  ASSERT_EQ(entry.records.size(), 2u);
  auto text = records.begin();
  for (const Protocol::BatchRecord& r : entry.records) {
    EXPECT_EQ(r.text, *text++);       // each record as it was written
    EXPECT_TRUE(r.received.empty());  // no bytes were given
  }
  EXPECT_EQ(entry.records[0].classId, L"a/" + kAwkward);
  EXPECT_EQ(entry.records[1].classId, L"b");
  const Json::JsonNode& second = *entry.records[1].event;
  EXPECT_EQ(second.Lookup(L"DT")->GetString(), L"20240131T174503");  // replaced where it stood
  EXPECT_EQ(second.MembersBegin()->Name(), L"DT");
  // The event spelled this character as a JSON escape; the reader gives the character itself.
  EXPECT_EQ(entry.records[0].event->Lookup(L"s")->GetString(), L"\u00e9");
  // Given the bytes the command arrived as, each record's own bytes are found in them.
  const std::string bytes = Zelvo::Text::EncodeUtf8Replacing(command);
  Protocol::Batch withBytes;
  ASSERT_FALSE(Protocol::ReadBatch(command, payload, bytes, &withBytes).has_value());
  text = records.begin();
  // Each slice is compared with its record encoded alone, so it must begin and end exactly at that
  // record's braces, without a neighbouring comma or bracket.
  for (const Protocol::BatchRecord& r : withBytes.entries[0].records) {
    EXPECT_EQ(r.received, Zelvo::Text::EncodeUtf8Replacing(*text++));
  }
}

// Each record's bytes are found in those the command arrived as: at the same places when the
// text is all ASCII, and up to the first U+FFFD (here standing for a byte that was no UTF-8,
// as many units as bytes) when it is not.
TEST(RoundTripTest, BatchRecordsFindTheirBytes) {
  Zelvo::Analytics::Session::AppSession session;
  session.appName = L"App";
  session.appVersion = L"1.2";
  session.dataClassVersion = L"7";
  session.sessionId = L"11111111-2222-3333-4444-555555555555";
  session.userId = L"{U}";
  session.osVersion = L"Linux";
  session.environment = L"Production";
  session.startTime = 1706723042;
  // These go into the batch as they stand, without passing through EventRecord. The text zz marks
  // the one spot that is damaged later, so it must not occur earlier in the command.
  const std::list<std::wstring> records = {LR"({"a":{"x":1}})", LR"({"b":{"y":"zz"}})",
                                           LR"({"c":{"w":[]}})"};
  const std::wstring command =
      std::wstring(Protocol::kCollectDataClassMarker) + Protocol::BatchDocument(session, records);
  const std::wstring_view payload =
      std::wstring_view(command).substr(Protocol::kCollectDataClassMarker.size());
  std::string bytes = Zelvo::Text::EncodeUtf8Replacing(command);
  // Equal sizes show that the command is all ASCII, one byte per character. The damage below
  // relies on this, as it uses one index for both the text and the bytes.
  ASSERT_EQ(bytes.size(), command.size());

  Protocol::Batch ascii;
  ASSERT_FALSE(Protocol::ReadBatch(command, payload, bytes, &ascii).has_value());
  auto text = records.begin();
  for (const Protocol::BatchRecord& r : ascii.entries[0].records) {
    EXPECT_EQ(r.received, Zelvo::Text::EncodeUtf8Replacing(*text++));
  }

  // The second record's "zz" arrived as "z\xFF", decoded with a U+FFFD in place of the byte.
  std::wstring repaired = command;
  // Finds the second z, at offset 12 within {"b":{"y":"zz"}}. One character and one byte are
  // overwritten in place, so both lengths stay equal even though U+FFFD itself would encode to
  // three bytes.
  const std::size_t at = repaired.find(L"zz") + 1;
  repaired[at] = L'\xFFFD';
  bytes[at] = '\xFF';
  // A new view is needed because the earlier payload still points into the undamaged command.
  const std::wstring_view repairedPayload =
      std::wstring_view(repaired).substr(Protocol::kCollectDataClassMarker.size());
  Protocol::Batch read;
  ASSERT_FALSE(Protocol::ReadBatch(repaired, repairedPayload, bytes, &read).has_value());
  const std::vector<Protocol::BatchRecord>& got = read.entries[0].records;
  ASSERT_EQ(got.size(), 3u);
  // Only the record before the replacement character gets its bytes. The second contains it, and
  // the third comes after it, so both stay empty although the third one's own bytes are unchanged.
  // The batch as a whole is still accepted.
  EXPECT_EQ(got[0].received, Zelvo::Text::EncodeUtf8Replacing(records.front()));
  EXPECT_TRUE(got[1].received.empty());
  EXPECT_TRUE(got[2].received.empty());
}

}  // namespace
