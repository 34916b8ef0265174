/*
 * Exercises the JSON reading and writing, the copying and the moving of the three consent value
 * types with GoogleTest. Small builders make an object or a JSON text, and matching Expect helpers
 * compare the outcome field by field. The read tests mostly start from an object whose values
 * differ from the document's, so that a field skipped by a good read or touched by a failed one
 * shows up. Bad documents go through both entry points: TryFromJson has to return false and keep
 * the old values, and FromJson has to throw std::invalid_argument. The record tests reuse the
 * helpers of the two smaller types, because a record nests one of each.
 */
#include "zelvo/analytics/Consent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using Value = ProcessingPermissions::ProcessingPermissionValue;

// Makes wide text printable for SCOPED_TRACE, which labels a failing table row. Characters 0x20 to
// 0x7e are kept and the rest become '?', so "café" is shown as "caf?". The result is for messages
// only, since different texts can come out the same.
std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  return out;
}

// The arguments are in the order marketing, support, productEnhancement, the same as in
// ExpectPermissions. All three have one type, so the compiler does not notice a swap.
ProcessingPermissions Permissions(Value marketing, Value support, Value productEnhancement) {
  ProcessingPermissions p;
  p.marketing = marketing;
  p.support = support;
  p.productEnhancement = productEnhancement;
  return p;
}

// EXPECT rather than ASSERT lets one run report all the fields that differ.
void ExpectPermissions(const ProcessingPermissions& p, Value marketing, Value support,
                       Value productEnhancement) {
  EXPECT_EQ(p.marketing, marketing);
  EXPECT_EQ(p.support, support);
  EXPECT_EQ(p.productEnhancement, productEnhancement);
}

// --- Processing permissions --------------------------------------------------------------

TEST(ProcessingPermissionsTest, DefaultIsUnknownAndWritesTheThreeMembers) {
  ProcessingPermissions p;
  ExpectPermissions(p, ProcessingPermissions::Unknown, ProcessingPermissions::Unknown,
                    ProcessingPermissions::Unknown);
  // The whole text is compared, so the test also fixes the order of the members, the absence of
  // blanks and the key product_enhancement, which is spelled differently from the C++ field.
  EXPECT_EQ(
      p.ToJson(),
      L"{\"marketing\":\"Unknown\",\"support\":\"Unknown\",\"product_enhancement\":\"Unknown\"}");
}

TEST(ProcessingPermissionsTest, WritesEachValueAndUnknownOutsideTheEnumeration) {
  struct Case {
    std::int32_t value;
    const wchar_t* text;
  };
  // The first three rows are the enumeration's own values. The others are numbers it does not
  // name, which must be written as "Unknown" rather than as a number or an empty text.
  constexpr Case kCases[] = {
      {0, L"Accepted"}, {1, L"Rejected"}, {2, L"Unknown"},
      {3, L"Unknown"},  {-1, L"Unknown"}, {INT32_MIN, L"Unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    const Value v = static_cast<Value>(c.value);
    // The value under test goes into the two outer members while support stays Accepted. Value 1
    // therefore has to give "Rejected", "Accepted", "Rejected", and a writer that mixed up support
    // with a neighbour would fail.
    ProcessingPermissions p = Permissions(v, ProcessingPermissions::Accepted, v);
    const std::wstring text = std::wstring(L"\"") + c.text + L"\"";
    EXPECT_EQ(p.ToJson(), L"{\"marketing\":" + text + L",\"support\":\"Accepted\"," +
                              L"\"product_enhancement\":" + text + L"}");
  }
}

TEST(ProcessingPermissionsTest, ReadsOnlyTheExactTexts) {
  struct Case {
    const wchar_t* json;  // the member value as JSON text
    Value expected;
  };
  const Case kCases[] = {
      {L"\"Accepted\"", ProcessingPermissions::Accepted},
      {L"\"Rejected\"", ProcessingPermissions::Rejected},
      {L"\"Unknown\"", ProcessingPermissions::Unknown},
      {L"\"\\u0041ccepted\"", ProcessingPermissions::Accepted},  // escapes are decoded first
      {L"\"accepted\"", ProcessingPermissions::Unknown},
      {L"\"ACCEPTED\"", ProcessingPermissions::Unknown},
      {L"\"rejected\"", ProcessingPermissions::Unknown},
      {L"\" Accepted\"", ProcessingPermissions::Unknown},
      {L"\"Accepted \"", ProcessingPermissions::Unknown},
      {L"\"\\tRejected\"", ProcessingPermissions::Unknown},
      {L"\"Accepted\\u0000\"", ProcessingPermissions::Unknown},
      {L"\"Accept\"", ProcessingPermissions::Unknown},
      {L"\"\"", ProcessingPermissions::Unknown},
      {L"\"0\"", ProcessingPermissions::Unknown},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Narrow(c.json));
    // Each text is tried in all three members in turn: 0 is marketing, 1 is support and 2 is
    // product_enhancement.
    for (int member = 0; member < 3; ++member) {
      SCOPED_TRACE(member);
      // The text under test in one member, "Rejected" / "Accepted" in the others, so a
      // member read under the wrong key shows.
      std::wstring marketing = member == 0 ? c.json : L"\"Rejected\"";
      std::wstring support = member == 1 ? c.json : L"\"Accepted\"";
      std::wstring product = member == 2 ? c.json : L"\"Rejected\"";
      ProcessingPermissions p;
      // FromJson has to return the address of the object it was called on, which permits chained
      // calls. ASSERT ends the test here, since the field checks below mean nothing after a failed
      // read.
      ASSERT_EQ(p.FromJson(L"{\"marketing\":" + marketing + L",\"support\":" + support +
                           L",\"product_enhancement\":" + product + L"}"),
                &p);
      // With "accepted" in member 1, for example, the expected fields are Rejected, Unknown,
      // Rejected: the odd text affects its own member and leaves the others as sent.
      ExpectPermissions(p, member == 0 ? c.expected : ProcessingPermissions::Rejected,
                        member == 1 ? c.expected : ProcessingPermissions::Accepted,
                        member == 2 ? c.expected : ProcessingPermissions::Rejected);
    }
  }
}

// Three values in three fields make 27 combinations, so a mix-up between two fields cannot hide
// behind equal values.
TEST(ProcessingPermissionsTest, RoundTripsEveryCombination) {
  for (int m = 0; m < 3; ++m) {
    for (int s = 0; s < 3; ++s) {
      for (int e = 0; e < 3; ++e) {
        SCOPED_TRACE(testing::Message() << m << s << e);
        ProcessingPermissions source =
            Permissions(static_cast<Value>(m), static_cast<Value>(s), static_cast<Value>(e));
        // The target starts one step ahead of the source in each field, with 2 wrapping round to
        // 0. A field that TryFromJson forgot to store would still hold that wrong value and fail.
        ProcessingPermissions read =
            Permissions(static_cast<Value>((m + 1) % 3), static_cast<Value>((s + 1) % 3),
                        static_cast<Value>((e + 1) % 3));
        ASSERT_TRUE(read.TryFromJson(source.ToJson()));
        ExpectPermissions(read, source.marketing, source.support, source.productEnhancement);
      }
    }
  }
}

TEST(ProcessingPermissionsTest, ExtraMembersAndOrderDoNotMatter) {
  ProcessingPermissions p;
  // Two decoys hold "Rejected" for marketing: one sits inside the nested "extra" object, the other
  // is spelled "Marketing". Only the exact key at the top level counts, so marketing has to come
  // out as Accepted. The blanks around tokens and the null member must not matter either.
  ASSERT_TRUE(p.TryFromJson(
      L" { \"extra\" : {\"marketing\":\"Rejected\"}, \"product_enhancement\" : \"Accepted\","
      L" \"support\":\"Rejected\", \"Marketing\":\"Rejected\", \"marketing\":\"Accepted\","
      L" \"n\":null } "));
  ExpectPermissions(p, ProcessingPermissions::Accepted, ProcessingPermissions::Rejected,
                    ProcessingPermissions::Accepted);
}

TEST(ProcessingPermissionsTest, FailureChangesNoField) {
  // The rows go from texts that are no JSON object at all, through a missing closing brace and
  // trailing text, to objects lacking a member or holding one of the wrong kind. Wherever a row
  // has a readable permission it is "Accepted".
  constexpr const wchar_t* kBad[] = {
      L"",
      L"   ",
      L"not json",
      L"[]",
      L"\"Accepted\"",
      L"{\"marketing\":\"Accepted\",\"support\":\"Accepted\",\"product_enhancement\":\"Accepted\"",
      L"{\"marketing\":\"Accepted\",\"support\":\"Accepted\",\"product_enhancement\":\"Accepted\"} "
      L"x",
      // A member missing.
      L"{\"support\":\"Accepted\",\"product_enhancement\":\"Accepted\"}",
      L"{\"marketing\":\"Accepted\",\"product_enhancement\":\"Accepted\"}",
      L"{\"marketing\":\"Accepted\",\"support\":\"Accepted\"}",
      L"{\"marketing\":\"Accepted\",\"support\":\"Accepted\",\"productEnhancement\":\"Accepted\"}",
      // A member of another kind; "support" is read last, after the other two.
      L"{\"marketing\":\"Accepted\",\"support\":true,\"product_enhancement\":\"Accepted\"}",
      L"{\"marketing\":\"Accepted\",\"support\":null,\"product_enhancement\":\"Accepted\"}",
      L"{\"marketing\":0,\"support\":\"Accepted\",\"product_enhancement\":\"Accepted\"}",
      L"{\"marketing\":\"Accepted\",\"support\":\"Accepted\",\"product_enhancement\":[]}",
      L"{\"marketing\":{},\"support\":\"Accepted\",\"product_enhancement\":\"Accepted\"}",
  };
  for (const wchar_t* json : kBad) {
    SCOPED_TRACE(Narrow(json));
    // None of the starting values is Accepted, so a read that stored even one member before
    // failing would be seen.
    ProcessingPermissions p =
        Permissions(ProcessingPermissions::Rejected, ProcessingPermissions::Unknown,
                    ProcessingPermissions::Rejected);
    // The string starts empty, which makes the check below prove that this call wrote a reason.
    std::string error;
    EXPECT_FALSE(p.TryFromJson(json, &error));
    EXPECT_FALSE(error.empty());
    ExpectPermissions(p, ProcessingPermissions::Rejected, ProcessingPermissions::Unknown,
                      ProcessingPermissions::Rejected);
    // The same object is used again, so the check after the throw covers FromJson as well as
    // TryFromJson.
    EXPECT_THROW(p.FromJson(json), std::invalid_argument);
    ExpectPermissions(p, ProcessingPermissions::Rejected, ProcessingPermissions::Unknown,
                      ProcessingPermissions::Rejected);
  }
}

TEST(ProcessingPermissionsTest, AssignmentCopiesAndLeavesTheSource) {
  ProcessingPermissions source =
      Permissions(ProcessingPermissions::Accepted, ProcessingPermissions::Rejected,
                  ProcessingPermissions::Unknown);
  ProcessingPermissions copy;
  copy = source;
  ExpectPermissions(copy, ProcessingPermissions::Accepted, ProcessingPermissions::Rejected,
                    ProcessingPermissions::Unknown);
  ProcessingPermissions moved;
  // Reading the source after the move is intended here. The type holds nothing but enumeration
  // values, its move assignment copies them, and the source has to keep all three.
  moved = std::move(source);
  ExpectPermissions(moved, ProcessingPermissions::Accepted, ProcessingPermissions::Rejected,
                    ProcessingPermissions::Unknown);
  ExpectPermissions(source, ProcessingPermissions::Accepted, ProcessingPermissions::Rejected,
                    ProcessingPermissions::Unknown);
}

// --- Privacy documents -------------------------------------------------------------------

PrivacyDocuments Documents(const wchar_t* privacy, const wchar_t* warranty,
                           const wchar_t* telemetry) {
  // The order is privacy, warranty, telemetry, as in ExpectDocuments. The pointers must not be
  // null, because each one is assigned to a std::wstring.
  PrivacyDocuments d;
  d.privacyUrl = privacy;
  d.warrantyUrl = warranty;
  d.telemetryUrl = telemetry;
  return d;
}

void ExpectDocuments(const PrivacyDocuments& d, const std::wstring& privacy,
                     const std::wstring& warranty, const std::wstring& telemetry) {
  EXPECT_EQ(d.privacyUrl, privacy);
  EXPECT_EQ(d.warrantyUrl, warranty);
  EXPECT_EQ(d.telemetryUrl, telemetry);
}

TEST(PrivacyDocumentsTest, ReadsTheThreeUrlsDecodedAndIgnoresTheRest) {
  // Old texts are in place beforehand. The empty telemetry address in the document is a valid
  // value and has to replace "old-t" instead of being taken as absent.
  PrivacyDocuments d = Documents(L"old-p", L"old-w", L"old-t");
  ASSERT_EQ(d.FromJson(L"{\"telemetryurl\":\"\",\"x\":[1,{\"privacyurl\":\"no\"}],"
                       L"\"warrantyurl\":\"https:\\/\\/w.example\\/a?b=\\\"c\\\"\","
                       L"\"privacyurl\":\"https://p.example/caf\\u00e9/\\ud83d\\ude00\"}"),
            &d);
  ExpectDocuments(d, L"https://p.example/caf\u00e9/\U0001F600", L"https://w.example/a?b=\"c\"",
                  L"");
}

TEST(PrivacyDocumentsTest, FailureChangesNoField) {
  // All three members are needed, spelled in lower case and holding strings. The last row has the
  // right members but contains \x, which is no JSON escape, so the text already fails in the
  // parser.
  constexpr const wchar_t* kBad[] = {
      L"",
      L"null",
      L"[\"a\",\"b\",\"c\"]",
      L"{\"privacyurl\":\"p\"}",
      L"{\"privacyurl\":\"p\",\"warrantyurl\":\"w\"}",
      L"{\"privacyurl\":\"p\",\"warrantyurl\":5,\"telemetryurl\":\"t\"}",
      L"{\"privacyurl\":\"p\",\"warrantyurl\":\"w\",\"telemetryurl\":null}",
      L"{\"privacyurl\":[\"p\"],\"warrantyurl\":\"w\",\"telemetryurl\":\"t\"}",
      L"{\"PrivacyUrl\":\"p\",\"warrantyurl\":\"w\",\"telemetryurl\":\"t\"}",
      L"{\"privacyurl\":\"p\",\"warrantyurl\":\"w\",\"telemetryurl\":\"t\\x\"}",
  };
  for (const wchar_t* json : kBad) {
    SCOPED_TRACE(Narrow(json));
    // A new object for each row keeps one row's outcome from influencing the next.
    PrivacyDocuments d = Documents(L"old-p", L"old-w", L"old-t");
    std::string error;
    EXPECT_FALSE(d.TryFromJson(json, &error));
    EXPECT_FALSE(error.empty());
    ExpectDocuments(d, L"old-p", L"old-w", L"old-t");
    EXPECT_THROW(d.FromJson(json), std::invalid_argument);
    ExpectDocuments(d, L"old-p", L"old-w", L"old-t");
  }
}

TEST(PrivacyDocumentsTest, ValueOperations) {
  PrivacyDocuments source = Documents(L"p", L"w", L"t");
  PrivacyDocuments copy(source);
  ExpectDocuments(copy, L"p", L"w", L"t");
  PrivacyDocuments assigned;
  assigned = source;
  ExpectDocuments(assigned, L"p", L"w", L"t");
  ExpectDocuments(source, L"p", L"w", L"t");

  // Unlike the permissions, a moved-from object of this type is checked to be empty. Callers may
  // therefore rely on empty texts after a move, which std::wstring alone does not promise.
  PrivacyDocuments moved(std::move(source));
  ExpectDocuments(moved, L"p", L"w", L"t");
  ExpectDocuments(source, L"", L"", L"");
  // The target is not empty at first, so the check shows that move assignment replaces old texts
  // and does not merely fill blank ones.
  PrivacyDocuments moveAssigned = Documents(L"x", L"y", L"z");
  moveAssigned = std::move(moved);
  ExpectDocuments(moveAssigned, L"p", L"w", L"t");
  ExpectDocuments(moved, L"", L"", L"");

  // The alias makes both sides of the next two assignments the same object. Neither a copy nor a
  // move onto itself may lose the texts.
  PrivacyDocuments& self = moveAssigned;
  moveAssigned = self;
  moveAssigned = std::move(self);
  ExpectDocuments(moveAssigned, L"p", L"w", L"t");
}

// --- Consent record ----------------------------------------------------------------------

// The members of a complete record, as JSON text, in the order the service writes them.
struct Member {
  // The bare key; Record adds the quotes.
  const wchar_t* key;
  // A ready JSON token that goes into the document as it stands, so strings carry their own quotes
  // and escapes.
  const wchar_t* json;
};
// ExpectFullRecord repeats these values in decoded form and CallersRecord has to differ from them
// in each field, so a change here must be carried over to both. The two flags have opposite
// values, which exposes a reader that takes one for the other.
constexpr Member kRecord[] = {
    {L"device_serial_number", L"\"SN-0042\""},
    {L"timestamp", L"\"2024-01-31T17:45:02Z\""},
    {L"country_code", L"\"DE\""},
    {L"process_data", L"true"},
    {L"managed", L"false"},
    {L"tenant", L"\"Contoso \\\"EU\\\"\""},
    {L"consent_source", L"\"OOBE\""},
    {L"privacy_documents",
     L"{\"privacyurl\":\"https://p\",\"warrantyurl\":\"https://w\",\"telemetryurl\":\"https://"
     L"t\"}"},
    {L"processing_permissions",
     L"{\"marketing\":\"Accepted\",\"support\":\"Rejected\",\"product_enhancement\":\"Accepted\"}"},
};

// The complete record with one member replaced (json nullptr: left out), plus extra text
// inserted before the closing brace.
std::wstring Record(const wchar_t* key = nullptr, const wchar_t* json = nullptr,
                    const wchar_t* extra = L"") {
  std::wstring out = L"{";
  for (const Member& m : kRecord) {
    // A key that is not in kRecord replaces nothing, and the complete record comes back without a
    // warning. A misspelled key in a test table would therefore go unnoticed here.
    const bool replaced = key != nullptr && std::wstring(key) == m.key;
    if (replaced && json == nullptr) continue;
    // The comma depends on what has been written so far and not on the position in the table. When
    // the first member is left out, the text still starts with {"timestamp": and has no stray
    // comma.
    if (out.size() > 1) out += L",";
    out += L"\"" + std::wstring(m.key) + L"\":" + (replaced ? json : m.json);
  }
  // The extra text goes in unchanged, so it has to bring its own leading comma.
  return out + extra + L"}";
}

// Expects the values of kRecord after decoding; the tenant, for instance, has plain quotes where
// the JSON has escaped ones.
void ExpectFullRecord(const ConsentObject& c) {
  EXPECT_EQ(c.deviceSerialNumber, L"SN-0042");
  EXPECT_EQ(c.timestamp, L"2024-01-31T17:45:02Z");
  EXPECT_EQ(c.countryCode, L"DE");
  EXPECT_TRUE(c.processData);
  EXPECT_FALSE(c.managed);
  EXPECT_EQ(c.tenant, L"Contoso \"EU\"");
  EXPECT_EQ(c.consentSource, L"OOBE");
  ExpectDocuments(c.privacyDocuments, L"https://p", L"https://w", L"https://t");
  ExpectPermissions(c.processingPermissions, ProcessingPermissions::Accepted,
                    ProcessingPermissions::Rejected, ProcessingPermissions::Accepted);
}

// A record that differs from kRecord in every field.
ConsentObject CallersRecord() {
  // Stands for a record the caller already holds. Because no field agrees with kRecord, the same
  // object serves to prove that a failure kept everything and that a success replaced everything.
  ConsentObject c;
  c.deviceSerialNumber = L"mine";
  c.timestamp = L"then";
  c.countryCode = L"FR";
  c.processData = false;
  c.managed = true;
  c.tenant = L"T";
  c.consentSource = L"S";
  c.privacyDocuments = Documents(L"old-p", L"old-w", L"old-t");
  c.processingPermissions =
      Permissions(ProcessingPermissions::Unknown, ProcessingPermissions::Accepted,
                  ProcessingPermissions::Rejected);
  return c;
}

// The counterpart of CallersRecord; the two have to be changed together.
void ExpectCallersRecord(const ConsentObject& c) {
  EXPECT_EQ(c.deviceSerialNumber, L"mine");
  EXPECT_EQ(c.timestamp, L"then");
  EXPECT_EQ(c.countryCode, L"FR");
  EXPECT_FALSE(c.processData);
  EXPECT_TRUE(c.managed);
  EXPECT_EQ(c.tenant, L"T");
  EXPECT_EQ(c.consentSource, L"S");
  ExpectDocuments(c.privacyDocuments, L"old-p", L"old-w", L"old-t");
  ExpectPermissions(c.processingPermissions, ProcessingPermissions::Unknown,
                    ProcessingPermissions::Accepted, ProcessingPermissions::Rejected);
}

TEST(ConsentObjectTest, DefaultRecord) {
  // A new record has both flags false, empty texts and all permissions Unknown, so it claims no
  // consent before one has been read.
  ConsentObject c;
  EXPECT_EQ(c.deviceSerialNumber, L"");
  EXPECT_EQ(c.timestamp, L"");
  EXPECT_EQ(c.countryCode, L"");
  EXPECT_FALSE(c.processData);
  EXPECT_FALSE(c.managed);
  EXPECT_EQ(c.tenant, L"");
  EXPECT_EQ(c.consentSource, L"");
  ExpectDocuments(c.privacyDocuments, L"", L"", L"");
  ExpectPermissions(c.processingPermissions, ProcessingPermissions::Unknown,
                    ProcessingPermissions::Unknown, ProcessingPermissions::Unknown);
}

TEST(ConsentObjectTest, ReadsEveryMemberAndIgnoresExtraOnes) {
  ExpectFullRecord(ConsentObject::FromJson(Record()));
  // Extra members at the top level and inside the nested objects.
  ExpectFullRecord(ConsentObject::FromJson(
      Record(L"privacy_documents",
             L"{\"privacyurl\":\"https://p\",\"x\":1,\"warrantyurl\":\"https://w\","
             L"\"telemetryurl\":\"https://t\"}",
             L",\"extra\":{\"timestamp\":5},\"managed_by\":\"x\"")));
  // A fourth permission, which the type has no field for, is ignored and does not make the record
  // fail.
  ExpectFullRecord(ConsentObject::FromJson(
      Record(L"processing_permissions",
             L"{\"marketing\":\"Accepted\",\"support\":\"Rejected\","
             L"\"product_enhancement\":\"Accepted\",\"location\":\"Rejected\"}")));
}

TEST(ConsentObjectTest, UnrecognisedPermissionTextIsUnknown) {
  // A string with an unrecognised text does not fail the record; it becomes Unknown. That differs
  // from a member of another kind, such as true, which the next test expects to be refused. Here
  // "rejected" in lower case must not be read as Rejected.
  ConsentObject c = ConsentObject::FromJson(
      Record(L"processing_permissions",
             L"{\"marketing\":\"Accepted\",\"support\":\"rejected\",\"product_enhancement\":"
             L"\"Unknown\"}"));
  ExpectPermissions(c.processingPermissions, ProcessingPermissions::Accepted,
                    ProcessingPermissions::Unknown, ProcessingPermissions::Unknown);
}

TEST(ConsentObjectTest, FailureLeavesTheWholeRecord) {
  struct Case {
    const wchar_t* key;
    const wchar_t* json;  // nullptr: member left out
  };
  // The first nine rows leave out each member of kRecord once. The others give a member the wrong
  // kind of value or break one of the nested objects, so a fault one level down has to fail the
  // whole record too.
  const Case kCases[] = {
      {L"device_serial_number", nullptr},
      {L"timestamp", nullptr},
      {L"country_code", nullptr},
      {L"process_data", nullptr},
      {L"managed", nullptr},
      {L"tenant", nullptr},
      {L"consent_source", nullptr},
      {L"privacy_documents", nullptr},
      {L"processing_permissions", nullptr},
      {L"timestamp", L"1706723102"},
      {L"device_serial_number", L"null"},
      {L"process_data", L"\"true\""},
      {L"process_data", L"1"},
      {L"managed", L"null"},
      {L"consent_source", L"[]"},
      {L"privacy_documents", L"\"https://p\""},
      {L"privacy_documents", L"[]"},
      {L"processing_permissions", L"null"},
      {L"privacy_documents", L"{\"privacyurl\":\"https://p\",\"warrantyurl\":\"https://w\"}"},
      {L"privacy_documents",
       L"{\"privacyurl\":\"https://p\",\"warrantyurl\":1,\"telemetryurl\":\"https://t\"}"},
      {L"processing_permissions",
       L"{\"marketing\":\"Accepted\",\"support\":true,\"product_enhancement\":\"Accepted\"}"},
      {L"processing_permissions", L"{\"marketing\":\"Accepted\",\"support\":\"Accepted\"}"},
  };
  for (const Case& c : kCases) {
    const std::wstring json = Record(c.key, c.json);
    SCOPED_TRACE(Narrow(json));
    // Built anew for each row, so that a leftover from an earlier failure cannot pass for an
    // unchanged record.
    ConsentObject record = CallersRecord();
    std::string error;
    EXPECT_FALSE(record.TryFromJson(json, &error));
    EXPECT_FALSE(error.empty());
    ExpectCallersRecord(record);
    // FromJson is called on the class here and returns a new record, so there is no existing
    // object to check after the throw.
    EXPECT_THROW(ConsentObject::FromJson(json), std::invalid_argument);
  }
  // These texts are not variants of kRecord: some are no object, one is cut short and one has a
  // single member. TryFromJson gets no error string here, so failing without a place for the
  // reason is covered as well.
  for (const wchar_t* json : {L"", L"[]", L"\"record\"", L"{", L"{\"timestamp\":\"t\"}"}) {
    SCOPED_TRACE(Narrow(json));
    ConsentObject record = CallersRecord();
    EXPECT_FALSE(record.TryFromJson(json));
    ExpectCallersRecord(record);
    EXPECT_THROW(ConsentObject::FromJson(json), std::invalid_argument);
  }
}

TEST(ConsentObjectTest, SuccessReplacesEveryField) {
  // Starting from a filled record shows more than starting from a default one: a field the reader
  // missed would keep the caller's value.
  ConsentObject record = CallersRecord();
  ASSERT_TRUE(record.TryFromJson(Record()));
  ExpectFullRecord(record);
}

TEST(ConsentObjectTest, ValueOperations) {
  // One const record is the source of both copies, so the copying operations cannot alter it.
  const ConsentObject read = ConsentObject::FromJson(Record());
  ConsentObject copy(read);
  ExpectFullRecord(copy);
  ConsentObject assigned = CallersRecord();
  assigned = read;
  ExpectFullRecord(assigned);

  ConsentObject moved(std::move(copy));
  ExpectFullRecord(moved);
  // A move empties the texts and URLs and keeps the flags and permissions.
  EXPECT_EQ(copy.deviceSerialNumber + copy.timestamp + copy.countryCode + copy.tenant +
                copy.consentSource,
            L"");
  // The nested documents have to be emptied too, which means the move has to reach into the member
  // and not copy it.
  ExpectDocuments(copy.privacyDocuments, L"", L"", L"");
  // The full record has process_data true, so this tells a kept flag from one that was reset to
  // its default.
  EXPECT_TRUE(copy.processData);
  EXPECT_FALSE(copy.managed);
  ExpectPermissions(copy.processingPermissions, ProcessingPermissions::Accepted,
                    ProcessingPermissions::Rejected, ProcessingPermissions::Accepted);

  ConsentObject moveAssigned = CallersRecord();
  // The source was itself filled by a move, and the target holds the caller's values, all of which
  // have to be replaced.
  moveAssigned = std::move(moved);
  ExpectFullRecord(moveAssigned);
  ExpectDocuments(moved.privacyDocuments, L"", L"", L"");
  EXPECT_EQ(moved.deviceSerialNumber, L"");

  // As with the documents, the alias gives a copy and then a move of the record onto itself, and
  // both have to leave it whole.
  ConsentObject& self = moveAssigned;
  moveAssigned = self;
  ExpectFullRecord(moveAssigned);
  moveAssigned = std::move(self);
  ExpectFullRecord(moveAssigned);
}

}  // namespace
