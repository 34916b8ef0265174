// The consent changes' message: its exact text, the reader against the writer, and what the
// reader refuses.
#include "protocol/consent_changes.h"

#include <gtest/gtest.h>

#include <string>

namespace Zelvo::Analytics::Protocol {
namespace {

// A valid message with awkward texts: a quote and a two-byte character in the machine name, a
// newline and U+0001 in the second change. The numbers jump from 1 to 7, so a gap is shown to be
// acceptable.
ConsentChanges Sample() {
  ConsentChanges m;
  m.machine = "LAPTOP-0042 \"\xC3\xA9\"";
  m.database = "9f3c0a7d51e2b846";
  m.databaseStartedAt = "2027-01-03T17:00:00Z";
  m.changes.push_back({1, "Unknown", "Unknown", "Unknown", "2027-01-03T17:00:00Z", "default",
                       "2027-01-03T17:00:00Z"});
  m.changes.push_back(
      {7, "Accepted", "Rejected", "Unknown", "T\n7", "<script>\x01", "2027-01-03T17:05:00Z"});
  return m;
}

void ExpectSame(const ConsentChanges& a, const ConsentChanges& b) {
  EXPECT_EQ(a.machine, b.machine);
  EXPECT_EQ(a.database, b.database);
  EXPECT_EQ(a.databaseStartedAt, b.databaseStartedAt);
  // Stops this helper when the sizes differ, as the loop below indexes both lists by the size of
  // a.
  ASSERT_EQ(a.changes.size(), b.changes.size());
  for (std::size_t i = 0; i < a.changes.size(); ++i) {
    SCOPED_TRACE(i);
    const ConsentChange &x = a.changes[i], &y = b.changes[i];
    EXPECT_EQ(x.number, y.number);
    EXPECT_EQ(x.marketing, y.marketing);
    EXPECT_EQ(x.support, y.support);
    EXPECT_EQ(x.productEnhancement, y.productEnhancement);
    EXPECT_EQ(x.timestamp, y.timestamp);
    EXPECT_EQ(x.application, y.application);
    EXPECT_EQ(x.changedAt, y.changedAt);
  }
}

TEST(ConsentChangesTest, GoldenTextReadsBackAsWritten) {
  const ConsentChanges m = Sample();
  std::string body;
  WriteConsentChanges(m, &body);
  EXPECT_EQ(body,
            R"({"machine":"LAPTOP-0042 \")"
            "\xC3\xA9"
            R"(\"","database":"9f3c0a7d51e2b846","database_started_at":"2027-01-03T17:00:00Z",)"
            R"("consent_changes":[{"change":1,"marketing":"Unknown","support":"Unknown",)"
            R"("product_enhancement":"Unknown","timestamp":"2027-01-03T17:00:00Z",)"
            R"("application":"default","changed_at":"2027-01-03T17:00:00Z"},{"change":7,)"
            R"("marketing":"Accepted","support":"Rejected","product_enhancement":"Unknown",)"
            R"("timestamp":"T\n7","application":"<script>\u0001",)"
            R"("changed_at":"2027-01-03T17:05:00Z"}]})");
  std::size_t bound = 0;
  for (const ConsentChange& c : m.changes) bound += ConsentChangeSizeBound(c);
  // The summed bounds cover the changes alone; the 200 allows for the machine and database members
  // and the brackets around the list.
  EXPECT_LT(body.size(), bound + 200);
  ConsentChanges back;
  std::string why;
  ASSERT_TRUE(ReadConsentChanges(body, &back, &why)) << why;
  ExpectSame(m, back);
}

// Each altered case damages one spot of a body that is otherwise accepted, so the refusal can be
// put down to that spot. The expected reason is matched as a part of the actual one.
TEST(ConsentChangesTest, ReaderRefusesWhatCannotBeFiled) {
  struct Case {
    const char* name;
    std::string body;
    const char* why;
  };
  std::string good;
  WriteConsentChanges(Sample(), &good);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string b = good;
    // Replaces the first occurrence only, and from must occur in the body: otherwise find gives
    // npos and replace throws std::out_of_range. "Accepted" in quotes stands only in the second
    // change, hence the "change 2" expected for it.
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  // The out-of-order case repeats number 1, showing that an equal number is refused as well as a
  // lower one. The U+0000 and lone surrogate cases insert JSON escapes, not raw bytes, so the body
  // still decodes and parses and the refusal comes from the checks on the change. The surrogate
  // can't be encoded as UTF-8, which is why its member counts as missing.
  const Case kCases[] = {
      {"not JSON", "{", "not a JSON object in UTF-8"},
      {"a record message", R"({"machine":"m","records":[]})", "\"database\" missing"},
      {"database not hex", replaced("9f3c0a7d51e2b846", "../x"), "1 to 64 hex digits"},
      {"no change", replaced(good.substr(good.find("[{")), "[]}"), "not a list of changes"},
      {"other permission", replaced("\"Accepted\"", "\"Yes\""),
       "change 2: \"marketing\" is not Accepted, Rejected or Unknown"},
      {"number below 1", replaced("\"change\":1,", "\"change\":0,"),
       "change 1: the change number is below 1"},
      {"fractional number", replaced("\"change\":7,", "\"change\":7.5,"),
       "change 2: \"change\" is not a whole number"},
      {"out of order", replaced("\"change\":7,", "\"change\":1,"), "change 2: out of order"},
      {"changed_at not UTC", replaced("2027-01-03T17:05:00Z\"}]}", "yesterday\"}]}"),
       "change 2: \"changed_at\" is not a UTC time"},
      {"U+0000", replaced("T\\n7", "T\\u00007"), "change 2: a text holds U+0000"},
      {"lone surrogate", replaced("T\\n7", "T\\ud800"), "change 2: \"timestamp\" missing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ConsentChanges out;
    std::string why;
    EXPECT_FALSE(ReadConsentChanges(c.body, &out, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace Zelvo::Analytics::Protocol
