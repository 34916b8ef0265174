/*
 * Checks how an event's JSON text is judged against the fields of a data class. A table of
 * one-field cases goes through Validate, reached by way of the test peer, and then through
 * CollectEvent, so the two cannot drift apart in their verdicts. The other tests pin down what a
 * one-field table cannot show: which of two failures is reported, what happens with no fields at
 * all, and that validating leaves the session as it was.
 */
#include "dataclass/validation.h"

#include <gtest/gtest.h>

#include <string>

#include "dataclass/test_data_class.h"
#include "session/session_test_peer.h"
#include "zelvo/analytics/Session.h"

namespace {

using Peer = AnalyticsSessionTestPeer;
using namespace Zelvo::Analytics::Emitters;
using Zelvo::Analytics::DataClass::Field;
using Zelvo::Analytics::DataClass::TestDataClass;

// Plain pointers to literals let the whole table be constexpr; FieldCases builds the strings it
// needs from them.
struct Case {
  // Read as text, so odd spellings are cases too: in "varchar2(10)" the first run of digits is 2,
  // which is why "ab" fits and "abc" is too long.
  const wchar_t* type;
  const wchar_t* nullable;
  const wchar_t* event;
  AnalyticsResult expected;
};

// One field "a" of the given type and nullability, one event text, the result.
constexpr Case kCases[] = {
    // Not a JSON object with members.
    {L"string(5)", L"true", L"{}", MalformedJson},
    {L"string(5)", L"true", L"[1]", MalformedJson},
    {L"string(5)", L"true", L"42", MalformedJson},
    {L"string(5)", L"true", L"not json", MalformedJson},
    {L"string(5)", L"true", L"{\"a\":1", MalformedJson},
    {L"string(5)", L"true", L"{\"a\":1} x", MalformedJson},
    // Absent members are not reported, whatever the nullability; ids are case-sensitive.
    {L"integer", L"false", L"{\"b\":1}", Success},
    {L"integer", L"false", L"{\"A\":null}", Success},
    // Null is null: refused only by "false" and "False", never looked at as a type.
    {L"integer", L"false", L"{\"a\":null}", RequiredFieldIsMissing},
    {L"string(5)", L"False", L"{\"a\":null}", RequiredFieldIsMissing},
    {L"string(0)", L"false", L"{\"a\":null}", RequiredFieldIsMissing},
    {L"integer", L"FALSE", L"{\"a\":null}", Success},
    {L"integer", L"true", L"{\"a\":null}", Success},
    {L"string(1)", L"", L"{\"a\":null}", Success},
    {L"string(1)", L"0", L"{\"a\":null}", Success},
    {L"string(2147483648)", L"true", L"{\"a\":null}", Success},
    // "integer" means a whole JSON number in the signed 32-bit range.
    {L"integer", L"false", L"{\"a\":17}", Success},
    {L"integer", L"false", L"{\"a\":-3}", Success},
    {L"integer", L"false", L"{\"a\":0}", Success},
    {L"integer", L"false", L"{\"a\":-0}", Success},
    {L"integer", L"false", L"{\"a\":2147483647}", Success},
    {L"integer", L"false", L"{\"a\":-2147483648}", Success},
    {L"integer", L"false", L"{\"a\":1e3}", Success},
    {L"integer", L"false", L"{\"a\":12.0}", Success},
    {L"integer", L"false", L"{\"a\":12.9}", GenericError},
    {L"integer", L"false", L"{\"a\":-0.5}", GenericError},
    {L"integer", L"false", L"{\"a\":2147483648}", GenericError},
    {L"integer", L"false", L"{\"a\":-2147483649}", GenericError},
    {L"integer", L"false", L"{\"a\":1e10}", GenericError},
    {L"integer", L"false", L"{\"a\":\"17\"}", GenericError},
    {L"integer", L"false", L"{\"a\":true}", GenericError},
    {L"integer", L"false", L"{\"a\":[1]}", GenericError},
    {L"integer", L"false", L"{\"a\":{\"b\":1}}", GenericError},
    // Only the exact text "integer" is the integer type; no digit means no check.
    {L"Integer", L"false", L"{\"a\":\"abc\"}", Success},
    {L"int", L"false", L"{\"a\":[1]}", Success},
    {L"datetime", L"false", L"{\"a\":\"a very long text indeed\"}", Success},
    {L"boolean", L"false", L"{\"a\":12.9}", Success},
    // Length bounds measure the value: a string's decoded text in UTF-16 code units...
    {L"string(5)", L"true", L"{\"a\":\"abcde\"}", Success},
    {L"string(5)", L"true", L"{\"a\":\"abcdef\"}", FieldValueTooLong},
    {L"string(5)", L"true", L"{\"a\":\"ab\\\"de\"}", Success},
    {L"string(5)", L"true", L"{\"a\":\"ab\\\\de\"}", Success},
    {L"string(5)", L"true", L"{\"a\":\"\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\"}", Success},
    {L"string(5)", L"true", L"{\"a\":\"\\uD83D\\uDE00abc\"}", Success},
    {L"string(5)", L"true", L"{\"a\":\"\\uD83D\\uDE00abcd\"}", FieldValueTooLong},
    {L"string(0)", L"true", L"{\"a\":\"\"}", Success},
    {L"string(0)", L"true", L"{\"a\":\"a\"}", FieldValueTooLong},
    // ... and any other value's whole JSON text.
    {L"string(5)", L"true", L"{\"a\":12345}", Success},
    {L"string(5)", L"true", L"{\"a\":1234567}", FieldValueTooLong},
    {L"string(3)", L"true", L"{\"a\":true}", FieldValueTooLong},
    {L"string(4)", L"true", L"{\"a\":true}", Success},
    {L"string(5)", L"true", L"{\"a\":[1,2]}", Success},
    {L"string(5)", L"true", L"{\"a\":[1,2,3]}", FieldValueTooLong},
    {L"string(0)", L"true", L"{\"a\":7}", FieldValueTooLong},
    // The first run of digits is the bound; one that does not fit 32 bits is an error.
    {L"varchar2(10)", L"true", L"{\"a\":\"abc\"}", FieldValueTooLong},
    {L"varchar2(10)", L"true", L"{\"a\":\"ab\"}", Success},
    {L"string(0000000000005)", L"true", L"{\"a\":\"abcde\"}", Success},
    {L"string(2147483647)", L"true", L"{\"a\":\"abc\"}", Success},
    {L"string(2147483648)", L"true", L"{\"a\":\"abc\"}", GenericError},
    {L"string(99999999999999999999)", L"true", L"{\"a\":\"abc\"}", GenericError},
};

// GoogleTest builds a new fixture for each test, so a test starts with a fresh session and an
// empty queue. Within one test the queue keeps growing.
class ValidationTest : public ::testing::Test {
 protected:
  AnalyticsSession session_{L"Foo", L"1.0", L"", L""};
};

TEST_F(ValidationTest, FieldCases) {
  for (const Case& c : kCases) {
    // Every case fails on the same source lines, so the trace is what tells which row of the table
    // was at fault. It lasts for one turn of the loop.
    SCOPED_TRACE(std::wstring(L"type ") + c.type + L", nullable \"" + c.nullable + L"\", " +
                 c.event);
    TestDataClass dataClass(L"N", L"dc", L"1", {Field(L"a", c.type, c.nullable)});
    EXPECT_EQ(Peer::Validate(session_, &dataClass, c.event), c.expected);

    // CollectEvent gives the same verdict from its single parse, and queues only on Success.
    const std::size_t before = session_.GetQueuedEvents().size();
    EXPECT_EQ(session_.CollectEvent(&dataClass, c.event), c.expected);
    // Compared with the size taken just before, because accepted events pile up over the loop: the
    // six malformed rows leave 0, the first accepted row makes it 1, the next one 2.
    EXPECT_EQ(session_.GetQueuedEvents().size(), before + (c.expected == Success ? 1 : 0));
  }
}

// The same event is judged against the same two fields in both orders; the order of the field
// list, not that of the JSON members, picks the result.
TEST_F(ValidationTest, FieldsAreCheckedInOrderAndTheFirstFailureDecides) {
  // Breaks two rules at once: "a" is null, and "b" has six characters against a bound of 2. No
  // field describes "extra", which must not matter.
  const wchar_t* event = L"{\"a\":null,\"b\":\"abcdef\",\"extra\":[1,2,3]}";
  TestDataClass nullFirst(L"N", L"dc", L"1",
                          {Field(L"a", L"string(5)", L"false"), Field(L"b", L"string(2)", L"")});
  EXPECT_EQ(Peer::Validate(session_, &nullFirst, event), RequiredFieldIsMissing);
  // With "b" in front, its length (6 > 2) is found before the null in "a" is reached.
  TestDataClass lengthFirst(L"N", L"dc", L"1",
                            {Field(L"b", L"string(2)", L""), Field(L"a", L"string(5)", L"false")});
  EXPECT_EQ(Peer::Validate(session_, &lengthFirst, event), FieldValueTooLong);
  // Both obstacles are lifted: "a" may be null and "b" fills its bound exactly, so Success also
  // shows that "extra" is ignored.
  TestDataClass passing(L"N", L"dc", L"1",
                        {Field(L"a", L"string(5)", L"true"), Field(L"b", L"string(6)", L"")});
  EXPECT_EQ(Peer::Validate(session_, &passing, event), Success);
}

// Without fields the members' values go unchecked, yet "{}" is still refused: the demand for at
// least one member does not depend on the field list.
TEST_F(ValidationTest, NoFieldsAcceptsAnyObjectWithMembers) {
  TestDataClass dataClass(L"N", L"dc", L"1");
  EXPECT_EQ(Peer::Validate(session_, &dataClass, L"{\"x\":[null,{}]}"), Success);
  EXPECT_EQ(Peer::Validate(session_, &dataClass, L"{}"), MalformedJson);
}

TEST_F(ValidationTest, ReadsTheFieldsOnceAndChangesNothing) {
  TestDataClass dataClass(L"N", L"dc", L"1",
                          {Field(L"a", L"integer", L"false"), Field(L"b", L"string(3)", L"")});
  // A copy, not a reference; a reference would follow any change and the comparison below could
  // not fail.
  const auto before = session_.GetAppSession();
  EXPECT_EQ(Peer::Validate(session_, &dataClass, L"{\"a\":1,\"b\":\"x\"}"), Success);
  // Two fields but one call: the list is fetched once per validation, not once per field.
  EXPECT_EQ(dataClass.getFieldsCalls, 1);
  EXPECT_EQ(session_.GetAppSession().sessionId, before.sessionId);
  // Validate alone must not queue an accepted event; that is left to CollectEvent.
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
}

}  // namespace
