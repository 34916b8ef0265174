// The OTLP logs writer against the protocol's JSON mapping (every member walked against the
// messages of logs.proto: lowerCamelCase names, 64-bit integers as strings), its exact text,
// and the reader against the writer and against what other senders may write.
#include "protocol/otlp_logs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Protocol {
namespace {

using Json::JsonObject;
using Json::JsonValue;
using Json::JsonValueType;

// A record with its fields filled and awkward characters in them: quotes, a line break, a
// backslash, a two-byte UTF-8 letter and a control character. Tests copy it and change the one
// field they are about.
OtlpLogRecord Sample() {
  OtlpLogRecord r;
  r.machine = "m1";
  r.application = "Photo \"Editor\"";
  r.appVersion = "1.2.3";
  r.osVersion = "281479271677952";
  r.sessionId = "{S-1}";
  r.sessionNumber = 4;
  r.userId = "line\nbreak \\ \xC3\xA9 \x01";
  r.environment = "prod";
  r.startTime = "20240131T174400";
  r.dataClass = "clicks";
  r.dataClassVersion = "2";
  r.dataClassName = "Clicks";
  r.recordNumber = 7;
  r.previousRecord = 5;
  r.eventTime = "20240131T174502";
  // One second after eventTime, so that swapping the two time members would show.
  r.storedAt = "2024-01-31T17:45:03Z";
  r.record = R"({"clicks":{"x":"\u0000 \ud800","DT":"20240131T174502","V":"2"}})";
  r.recordId = "m1:Photo \"Editor\":{S-1}:7";
  return r;
}

// The members of each message of ExportLogsServiceRequest as the JSON mapping names them.
enum class Kind { kMessage, kRepeated, kString, kInt64, kNumber, kBool };
// message names the entry of kMessages to go on with and is nullptr for plain values.
struct Field {
  Kind kind;
  const char* message;  // for kMessage and kRepeated
};
// A member that is not listed here fails the walk, so a new member in the writer needs an entry
// first. Spelling counts: the names are compared exactly, including case.
const std::map<std::string, std::map<std::string, Field>> kMessages = {
    {"ExportLogsServiceRequest", {{"resourceLogs", {Kind::kRepeated, "ResourceLogs"}}}},
    {"ResourceLogs",
     {{"resource", {Kind::kMessage, "Resource"}},
      {"scopeLogs", {Kind::kRepeated, "ScopeLogs"}},
      {"schemaUrl", {Kind::kString, nullptr}}}},
    {"Resource",
     {{"attributes", {Kind::kRepeated, "KeyValue"}},
      {"droppedAttributesCount", {Kind::kNumber, nullptr}}}},
    {"ScopeLogs",
     {{"scope", {Kind::kMessage, "InstrumentationScope"}},
      {"logRecords", {Kind::kRepeated, "LogRecord"}},
      {"schemaUrl", {Kind::kString, nullptr}}}},
    {"InstrumentationScope",
     {{"name", {Kind::kString, nullptr}},
      {"version", {Kind::kString, nullptr}},
      {"attributes", {Kind::kRepeated, "KeyValue"}}}},
    {"LogRecord",
     {{"timeUnixNano", {Kind::kInt64, nullptr}},
      {"observedTimeUnixNano", {Kind::kInt64, nullptr}},
      {"severityNumber", {Kind::kNumber, nullptr}},
      {"severityText", {Kind::kString, nullptr}},
      {"body", {Kind::kMessage, "AnyValue"}},
      {"attributes", {Kind::kRepeated, "KeyValue"}},
      {"flags", {Kind::kNumber, nullptr}},
      {"traceId", {Kind::kString, nullptr}},
      {"spanId", {Kind::kString, nullptr}}}},
    {"KeyValue", {{"key", {Kind::kString, nullptr}}, {"value", {Kind::kMessage, "AnyValue"}}}},
    {"AnyValue",
     {{"stringValue", {Kind::kString, nullptr}},
      {"intValue", {Kind::kInt64, nullptr}},
      {"boolValue", {Kind::kBool, nullptr}},
      {"doubleValue", {Kind::kNumber, nullptr}}}},
};

std::string N(const std::wstring& w) { return Zelvo::Text::EncodeUtf8Replacing(w); }

// Walks a message: every member known to its type and of its kind; 64-bit integers are
// decimal strings.
void ExpectMessage(const JsonObject& object, const std::string& type, const std::string& path) {
  // at() throws for a type without an entry, so a wrong name in the table ends the test instead of
  // passing unseen.
  const auto& fields = kMessages.at(type);
  // The walk covers the members that are present. One that the writer leaves out is not noticed
  // here; the golden text catches that.
  for (const auto& [wname, value] : object) {
    const std::string name = N(wname);
    SCOPED_TRACE(path + "." + name);
    const auto f = fields.find(name);
    // ASSERT returns from this call alone, and a caller higher up goes on with its next member. It
    // is needed before f is used, since end() must not be dereferenced.
    ASSERT_NE(f, fields.end()) << "not a member of " << type;
    switch (f->second.kind) {
      case Kind::kMessage:
        ASSERT_EQ(value.ValueType(), JsonValueType::Object);
        ExpectMessage(value.GetObject(), f->second.message, path + "." + name);
        break;
      case Kind::kRepeated:
        ASSERT_EQ(value.ValueType(), JsonValueType::Array);
        // The items' kind is asserted before GetObject is called on them.
        for (const JsonValue& item : value.GetArray()) {
          ASSERT_EQ(item.ValueType(), JsonValueType::Object);
          ExpectMessage(item.GetObject(), f->second.message, path + "." + name + "[]");
        }
        break;
      case Kind::kString:
        EXPECT_EQ(value.ValueType(), JsonValueType::String);
        break;
      case Kind::kInt64: {
        ASSERT_EQ(value.ValueType(), JsonValueType::String);
        const std::wstring& s = value.GetString();
        // Checked apart from the characters, because the search below finds nothing wrong with an
        // empty string.
        EXPECT_FALSE(s.empty());
        EXPECT_EQ(s.find_first_not_of(L"-0123456789"), std::wstring::npos);
        break;
      }
      case Kind::kNumber:
        EXPECT_EQ(value.ValueType(), JsonValueType::Number);
        break;
      case Kind::kBool:
        EXPECT_EQ(value.ValueType(), JsonValueType::Boolean);
        break;
    }
  }
}

// Uses EXPECT because ASSERT needs a function that returns void. After a failure the test goes on
// with whatever root holds.
JsonObject Parse(const std::string& text) {
  std::wstring wide;
  EXPECT_TRUE(Zelvo::Text::DecodeUtf8(text, &wide));
  JsonObject root;
  EXPECT_TRUE(JsonObject::TryParse(wide, &root)) << text;
  return root;
}

// The first log record of the first resource's first scope.
const JsonObject& FirstLogRecord(const JsonObject& root) {
  // The result refers into root, so root must be a named object that outlives it; calling this on
  // the direct result of Parse would leave a dangling reference.
  return root.GetNamedArray(L"resourceLogs")
      .GetAt(0)
      .GetObject()
      .GetNamedArray(L"scopeLogs")
      .GetAt(0)
      .GetObject()
      .GetNamedArray(L"logRecords")
      .GetAt(0)
      .GetObject();
}

TEST(OtlpLogsTest, TheRequestIsOtlpJsonWithOneResourcePerRunOfApplication) {
  std::vector<OtlpLogRecord> records(4, Sample());
  // The third record alone differs in a resource field. The record number changed on the next line
  // is no part of the resource, so it starts no run by itself.
  records[2].application = "Other";
  records[3].recordNumber = 8;
  std::string text;
  WriteOtlpLogs(records, "linux", "1.0.0", &text);
  const JsonObject root = Parse(text);
  ExpectMessage(root, "ExportLogsServiceRequest", "");
  // A, A, B, A: three resources, in order.
  const auto& resources = root.GetNamedArray(L"resourceLogs");
  // Asserted, not just expected, because the lines after it index into the array.
  ASSERT_EQ(resources.Size(), 3u);
  // Two log records here show that equal neighbours share a resource; writing one resource per
  // record would give 1.
  EXPECT_EQ(resources.GetAt(0)
                .GetObject()
                .GetNamedArray(L"scopeLogs")
                .GetAt(0)
                .GetObject()
                .GetNamedArray(L"logRecords")
                .Size(),
            2u);
  const JsonObject& log = FirstLogRecord(root);
  // 2024-01-31 17:45:02 UTC is 1706723102 seconds after 1970, times 10^9; the observed time is the
  // stored time, one second more.
  EXPECT_EQ(log.GetNamedString(L"timeUnixNano"), L"1706723102000000000");
  EXPECT_EQ(log.GetNamedString(L"observedTimeUnixNano"), L"1706723103000000000");
  EXPECT_EQ(log.GetNamedNumber(L"severityNumber"), kOtlpSeverityInfo);
  // Decoding the JSON string once has to give back the record's text exactly, escapes and all.
  EXPECT_EQ(N(log.GetNamedObject(L"body").GetNamedString(L"stringValue")), Sample().record);
}

// "DT" becomes timeUnixNano while 64-bit nanoseconds hold it (to April 2262); past that, and
// for a time that is not one, the protocol's unknown, 0 (a fuzzer found the overflow).
TEST(OtlpLogsTest, EventTimesBeyondNanosecondsAreUnknown) {
  // The largest 64-bit value is 9223372036854775807, so second 9223372036, at 23:47:16, is the
  // last whole one that fits, and one second later gives 0. The last two cases lie before 1970 and
  // have a letter among the digits.
  const std::pair<const char*, const wchar_t*> cases[] = {
      {"19700101T000001", L"1000000000"}, {"22620411T234716", L"9223372036000000000"},
      {"22620411T234717", L"0"},          {"99991231T235959", L"0"},
      {"19691231T235959", L"0"},          {"2024013XT174502", L"0"},
  };
  for (const auto& [eventTime, nanos] : cases) {
    SCOPED_TRACE(eventTime);
    OtlpLogRecord r = Sample();
    // The other fields stay as in Sample, so a difference in timeUnixNano comes from this text
    // alone.
    r.eventTime = eventTime;
    std::string text;
    WriteOtlpLogs({r}, "linux", "1.0.0", &text);
    const JsonObject root = Parse(text);
    const JsonObject& log = FirstLogRecord(root);
    EXPECT_EQ(log.GetNamedString(L"timeUnixNano"), nanos);
  }
}

// Pins the whole text, including the order of members and attributes, which the walk over the
// messages does not check. A deliberate change to the writer's output has to be made here as well.
TEST(OtlpLogsTest, GoldenText) {
  OtlpLogRecord r;
  r.machine = "m";
  r.application = "A";
  r.appVersion = "1";
  r.osVersion = "6";
  r.sessionId = "S";
  r.sessionNumber = 2;
  r.dataClass = "c";
  r.dataClassVersion = "1";
  r.dataClassName = "C";
  r.recordNumber = 3;
  r.previousRecord = -1;
  r.eventTime = "19700101T000001";
  // No time in either form: the observed time below becomes "0", while the attribute still says
  // "bad".
  r.storedAt = "bad";
  // Holds a quote that is already escaped. In the body each quote gains a backslash and the
  // backslash is doubled, so a\"b becomes a\\\"b.
  r.record = R"({"c":{"s":"a\"b"}})";
  r.recordId = "m:A:S:3";
  std::string text;
  WriteOtlpLogs({r}, "windows", "2.0", &text);
  // The user id, environment and session start were left empty in r and still appear, as empty
  // stringValues, because the reader requires them to be present.
  EXPECT_EQ(text,
            R"j({"resourceLogs":[{"resource":{"attributes":[)j"
            R"j({"key":"host.id","value":{"stringValue":"m"}},)j"
            R"j({"key":"service.name","value":{"stringValue":"A"}},)j"
            R"j({"key":"service.version","value":{"stringValue":"1"}},)j"
            R"j({"key":"os.type","value":{"stringValue":"windows"}},)j"
            R"j({"key":"os.version","value":{"stringValue":"6"}}]},)j"
            R"j("scopeLogs":[{"scope":{"name":"zelvo-analyticsd","version":"2.0"},"logRecords":[)j"
            R"j({"timeUnixNano":"1000000000","observedTimeUnixNano":"0","severityNumber":9,)j"
            R"j("severityText":"INFO","body":{"stringValue":"{\"c\":{\"s\":\"a\\\"b\"}}"},)j"
            R"j("attributes":[{"key":"zelvo.data_class","value":{"stringValue":"c"}},)j"
            R"j({"key":"zelvo.data_class_version","value":{"stringValue":"1"}},)j"
            R"j({"key":"zelvo.data_class_name","value":{"stringValue":"C"}},)j"
            R"j({"key":"zelvo.session_id","value":{"stringValue":"S"}},)j"
            R"j({"key":"zelvo.session_number","value":{"intValue":"2"}},)j"
            R"j({"key":"zelvo.user_id","value":{"stringValue":""}},)j"
            R"j({"key":"zelvo.environment","value":{"stringValue":""}},)j"
            R"j({"key":"zelvo.session_start","value":{"stringValue":""}},)j"
            R"j({"key":"zelvo.record_number","value":{"intValue":"3"}},)j"
            R"j({"key":"zelvo.previous_record","value":{"intValue":"-1"}},)j"
            R"j({"key":"zelvo.event_time","value":{"stringValue":"19700101T000001"}},)j"
            R"j({"key":"zelvo.stored_at","value":{"stringValue":"bad"}},)j"
            R"j({"key":"zelvo.record_id","value":{"stringValue":"m:A:S:3"}}]}]}]}]})j");
  std::string empty;
  // No records must still give a complete request, with an empty array and no half-open resource.
  WriteOtlpLogs({}, "linux", "1", &empty);
  EXPECT_EQ(empty, R"({"resourceLogs":[]})");
}

// Compares the fields one by one so that a failure names the one that differs. A field added to
// OtlpLogRecord has to be added here, or its loss on the way would go unnoticed.
void ExpectSame(const OtlpLogRecord& a, const OtlpLogRecord& b) {
  EXPECT_EQ(a.machine, b.machine);
  EXPECT_EQ(a.application, b.application);
  EXPECT_EQ(a.appVersion, b.appVersion);
  EXPECT_EQ(a.osVersion, b.osVersion);
  EXPECT_EQ(a.sessionId, b.sessionId);
  EXPECT_EQ(a.sessionNumber, b.sessionNumber);
  EXPECT_EQ(a.userId, b.userId);
  EXPECT_EQ(a.environment, b.environment);
  EXPECT_EQ(a.startTime, b.startTime);
  EXPECT_EQ(a.dataClass, b.dataClass);
  EXPECT_EQ(a.dataClassVersion, b.dataClassVersion);
  EXPECT_EQ(a.dataClassName, b.dataClassName);
  EXPECT_EQ(a.recordNumber, b.recordNumber);
  EXPECT_EQ(a.previousRecord, b.previousRecord);
  EXPECT_EQ(a.eventTime, b.eventTime);
  EXPECT_EQ(a.storedAt, b.storedAt);
  EXPECT_EQ(a.record, b.record);
  EXPECT_EQ(a.recordId, b.recordId);
}

TEST(OtlpLogsTest, ReadsBackWhatItWritesByteForByte) {
  std::vector<OtlpLogRecord> records(3, Sample());
  // Makes the three records fall into three resources, so the test also shows that the reader
  // joins them in document order and gives each its own application.
  records[1].application = "B";
  records[1].previousRecord = 7;
  records[2].recordNumber = 9;
  std::string text;
  WriteOtlpLogs(records, "linux", "1", &text);
  std::vector<OtlpReadRecord> read;
  std::string why;
  ASSERT_TRUE(ReadOtlpLogs(text, &read, &why)) << why;
  // Asserted before the loop, which indexes read by the positions of records.
  ASSERT_EQ(read.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read[i].refusal, "");
    ExpectSame(read[i].record, records[i]);
  }
  // The first record's bound serves for the three, as the others are no longer than it. The 32
  // covers the frame around them, {"resourceLogs":[ and ]}, which takes 19 bytes.
  EXPECT_LE(text.size(), OtlpRecordSizeBound(records[0]) * records.size() + 32);
}

TEST(OtlpLogsTest, RefusesARecordOrTheWholeRequestForWhatIsMissingOrMisshapen) {
  std::string good;
  WriteOtlpLogs({Sample()}, "linux", "1", &good);
  // Replaces the first occurrence of from in a copy of the good request, so each case differs from
  // it in one place. The check guards against a pattern that no longer matches after the writer's
  // text has changed.
  auto with = [&good](const std::string& from, const std::string& to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  struct RecordCase {
    std::string text;
    const char* refusal;
  };
  // In order: the number under stringValue, a number with a letter in it, a renamed attribute, a
  // body of another kind, and a resource without its service.name. The value 7 belongs to the
  // record number alone in Sample, which is why the shorter pattern in the second case hits the
  // right attribute.
  const RecordCase kRecordCases[] = {
      {with(R"("zelvo.record_number","value":{"intValue":"7"})",
            R"("zelvo.record_number","value":{"stringValue":"7"})"),
       "zelvo.record_number"},
      {with(R"({"intValue":"7"})", R"({"intValue":"7x"})"), "zelvo.record_number"},
      {with(R"("key":"zelvo.session_id")", R"("key":"zelvo.session")"), "zelvo.session_id"},
      {with(R"("body":{"stringValue")", R"("body":{"bytesValue")"), "body"},
      {with(R"("key":"service.name")", R"("key":"service")"), "service.name"},
  };
  // The request as a whole is accepted in these cases; the fault shows in the record's refusal,
  // which has to name the attribute or the body.
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.refusal);
    std::vector<OtlpReadRecord> read;
    std::string why;
    ASSERT_TRUE(ReadOtlpLogs(c.text, &read, &why)) << why;
    ASSERT_EQ(read.size(), 1u);
    EXPECT_NE(read[0].refusal.find(c.refusal), std::string::npos) << read[0].refusal;
  }
  // Numbers where strings belong are what other senders may write for 64-bit integers.
  std::vector<OtlpReadRecord> read;
  std::string why;
  ASSERT_TRUE(ReadOtlpLogs(with(R"({"intValue":"7"})", R"({"intValue":7})"), &read, &why));
  EXPECT_EQ(read.at(0).refusal, "");
  EXPECT_EQ(read.at(0).record.recordNumber, 7);

  // Faults in the envelope, which leave no records to refuse one by one: no JSON, a root that is
  // no object, arrays of the wrong kind, and a cut-off UTF-8 sequence. The last one breaks a
  // resource's attribute list, which fails the request, whereas a record's own list would refuse
  // just that record.
  const std::string kBadRequests[] = {
      "",
      "[]",
      R"({"resourceLogs":{}})",
      R"({"resourceLogs":[1]})",
      R"({"resourceLogs":[{"scopeLogs":[{"logRecords":"x"}]}]})",
      "{\"a\":\"\xC3\"}",
      with("\"attributes\":[{\"key\":\"host.id\"", "\"attributes\":[{\"key\":1"),
  };
  for (const std::string& text : kBadRequests) {
    SCOPED_TRACE(text);
    // The reader appends, so read is emptied before it is used again.
    read.clear();
    EXPECT_FALSE(ReadOtlpLogs(text, &read, &why));
  }
  read.clear();
  // A scope without logRecords is valid and simply contributes nothing.
  ASSERT_TRUE(ReadOtlpLogs(R"({"resourceLogs":[{"scopeLogs":[{}]}]})", &read, &why));
  EXPECT_TRUE(read.empty());
}

// Consent changes travel as log records of their own (zelvo.kind "consent") in requests that
// are OTLP JSON too; the reader tells them from stored records in one request and refuses a
// change that cannot be filed, keeping the rest.
TEST(OtlpLogsTest, ConsentChangesAreLogRecordsOfTheirOwn) {
  OtlpConsentRecord c;
  c.machine = "m1";
  c.osVersion = "6.1";
  c.database = "00ff";
  c.databaseStartedAt = "2024-01-31T17:00:00Z";
  c.change = {
      3, "Accepted", "Rejected", "Unknown", "when \"it\" was", "Photo", "2024-01-31T17:45:02Z"};
  c.recordId = "m1:consent:00ff:3:3";
  // Machine and OS version stay the same, so both changes fall under one resource.
  OtlpConsentRecord bad = c;
  bad.change.number = 4;
  // The writer does not check a change, so this value gets into the text and it is the reader that
  // must refuse it.
  bad.change.support = "Maybe";
  std::string consent;
  WriteOtlpConsentLogs({c, bad}, "linux", "1.0.0", &consent);
  const JsonObject root = Parse(consent);
  ExpectMessage(root, "ExportLogsServiceRequest", "");
  const JsonObject& log = FirstLogRecord(root);
  // The time comes from changedAt, the last of the values above, and not from the change's
  // free-form timestamp.
  EXPECT_EQ(log.GetNamedString(L"timeUnixNano"), L"1706723102000000000");
  // The sum of the two bounds has to cover the frame of the request as well, since nothing is
  // added for it here.
  EXPECT_LT(consent.size(), OtlpConsentSizeBound(c) + OtlpConsentSizeBound(bad));

  // A request of a stored record and the two changes, as a receiver may put them together.
  std::string records;
  WriteOtlpLogs({Sample()}, "linux", "1.0.0", &records);
  // Cuts the closing "]}" from the first request and the opening {"resourceLogs":[ from the second
  // and joins them with a comma. The second one's ending then closes both, which gives one request
  // with two resources.
  const std::string mixed = records.substr(0, records.size() - 2) + "," +
                            consent.substr(std::string("{\"resourceLogs\":[").size());
  std::vector<OtlpReadRecord> read;
  std::string why;
  ASSERT_TRUE(ReadOtlpLogs(mixed, &read, &why)) << why;
  // One stored record and two changes. The refused change is counted too, so positions stay those
  // of the request.
  ASSERT_EQ(read.size(), 3u);
  EXPECT_FALSE(read[0].consent);
  EXPECT_EQ(read[0].refusal, "");
  ASSERT_TRUE(read[1].consent);
  EXPECT_EQ(read[1].refusal, "");
  const OtlpConsentRecord& back = read[1].consentRecord;
  EXPECT_EQ(back.machine, c.machine);
  EXPECT_EQ(back.osVersion, c.osVersion);
  EXPECT_EQ(back.database, c.database);
  EXPECT_EQ(back.databaseStartedAt, c.databaseStartedAt);
  EXPECT_EQ(back.recordId, c.recordId);
  EXPECT_EQ(back.change.number, 3);
  EXPECT_EQ(back.change.marketing, "Accepted");
  EXPECT_EQ(back.change.support, "Rejected");
  EXPECT_EQ(back.change.productEnhancement, "Unknown");
  EXPECT_EQ(back.change.timestamp, c.change.timestamp);
  EXPECT_EQ(back.change.application, "Photo");
  EXPECT_EQ(back.change.changedAt, c.change.changedAt);
  // The entry is still marked as a consent change although it was refused, so a receiver can tell
  // what kind of record it turned down.
  EXPECT_TRUE(read[2].consent);
  EXPECT_EQ(read[2].refusal, "\"support\" is not Accepted, Rejected or Unknown");
}

TEST(OtlpLogsTest, PartialSuccessNamesTheRefusedRecords) {
  const std::string text = WriteOtlpLogsResponse({{0, "too large"}, {12, "not \"UTF-8\""}});
  const JsonObject root = Parse(text);
  const JsonObject& partial = root.GetNamedObject(L"partialSuccess");
  // The count is a 64-bit integer in the protocol, hence a string here.
  EXPECT_EQ(partial.GetNamedString(L"rejectedLogRecords"), L"2");
  EXPECT_EQ(WriteOtlpLogsResponse({}), "{}");

  struct Case {
    std::string body;
    bool ok;
    std::int64_t rejected;
    std::vector<OtlpRejection> named;
  };
  // The first case reads back the writer's own text, quotes in a reason included. The failing ones
  // are a count that is no number, a negative count, and a body that is not JSON.
  const Case kCases[] = {
      {text, true, 2, {{0, "too large"}, {12, "not \"UTF-8\""}}},
      {"", true, 0, {}},
      {"{}", true, 0, {}},
      {R"({"partialSuccess":{}})", true, 0, {}},
      // Another receiver: a count as a number, a message of its own.
      {R"({"partialSuccess":{"rejectedLogRecords":3,"errorMessage":"quota"}})", true, 3, {}},
      {R"({"partialSuccess":{"rejectedLogRecords":"x"}})", false, 0, {}},
      {R"({"partialSuccess":{"rejectedLogRecords":"-1"}})", false, 0, {}},
      {"<html>", false, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    // A value the reader does not produce, so an output it forgot to set would show.
    std::int64_t rejected = -5;
    std::vector<OtlpRejection> named;
    std::string message;
    EXPECT_EQ(ReadOtlpLogsResponse(c.body, &rejected, &named, &message), c.ok);
    // After a failure the outputs are not compared; the test fixes the return value alone.
    if (!c.ok) continue;
    EXPECT_EQ(rejected, c.rejected);
    EXPECT_EQ(named, c.named);
  }
}

}  // namespace
}  // namespace Zelvo::Analytics::Protocol
