/*
 * Checks the policy from the outside: what a default Policy allows, how a full document is read
 * and how an application's values override the policy's, which message each kind of fault gives,
 * and that the documented example loads. Most tests hand JSON text straight to ParsePolicy; only
 * the last goes through a file.
 */
#include "daemon/policy/policy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace Zelvo::Analytics::Daemon {
namespace {

// Widens byte by byte, which is right for ASCII only, as the texts here are.
std::wstring W(const char* s) { return std::wstring(s, s + std::char_traits<char>::length(s)); }

TEST(PolicyTest, WithoutAFileEveryApplicationIsAdmittedWithoutLimits) {
  // Never parsed, so this pins the member defaults and the entry that Find returns when there is
  // no list.
  Policy policy;
  const ApplicationPolicy* app = policy.Find(L"Anything");
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(app->executable);
  EXPECT_TRUE(policy.MayRegister(*app, L"any"));
  EXPECT_EQ(policy.QuotaOf(*app), 0);
  EXPECT_TRUE(policy.ConsentWriteOf(*app));
  // No purpose is the expected answer here: neither map has an entry, and PurposeOf does not make
  // one up.
  EXPECT_FALSE(policy.PurposeOf(*app, L"any"));
  EXPECT_TRUE(policy.device.processData);
  EXPECT_FALSE(policy.device.managed);
  EXPECT_FALSE(policy.documents.privacyUrl.empty());
}

TEST(PolicyTest, ReadsEveryMember) {
  Policy policy;
  std::string error;
  // Editor sets every member and Viewer only its name, so that each lookup below can be tried with
  // an override and without one.
  ASSERT_TRUE(ParsePolicy(W(R"({
    "applications": [
      {"name": "Editor", "executable": "/usr/bin/editor", "dataclasses": ["clicks"],
       "daily_event_quota": 50, "consent_write": false, "purposes": {"clicks": "support"}},
      {"name": "Viewer"}
    ],
    "daily_event_quota": 1000,
    "consent_write": true,
    "purposes": {"clicks": "marketing", "crashes": "product_enhancement"},
    "device": {"serial_number": "SN-1", "country_code": "FR", "tenant": "t", "managed": true,
               "process_data": false},
    "documents": {"privacyurl": "p", "warrantyurl": "w", "telemetryurl": "t"}
  })"),
                          &policy, &error))
      << error;
  const ApplicationPolicy* editor = policy.Find(L"Editor");
  const ApplicationPolicy* viewer = policy.Find(L"Viewer");
  ASSERT_TRUE(editor && viewer);
  // Names are compared with their letter case, so "editor" is not "Editor".
  EXPECT_EQ(policy.Find(L"editor"), nullptr);
  EXPECT_EQ(editor->executable, std::optional<std::string>("/usr/bin/editor"));
  EXPECT_TRUE(policy.MayRegister(*editor, L"clicks"));
  // Editor's list names only "clicks"; Viewer has no list and may register any id.
  EXPECT_FALSE(policy.MayRegister(*editor, L"crashes"));
  EXPECT_TRUE(policy.MayRegister(*viewer, L"crashes"));
  EXPECT_EQ(policy.QuotaOf(*editor), 50);
  EXPECT_EQ(policy.QuotaOf(*viewer), 1000);
  EXPECT_FALSE(policy.ConsentWriteOf(*editor));
  EXPECT_TRUE(policy.ConsentWriteOf(*viewer));
  // Both maps name "clicks", and the application's own entry wins: support, not marketing.
  EXPECT_EQ(policy.PurposeOf(*editor, L"clicks"), Purpose::kSupport);
  EXPECT_EQ(policy.PurposeOf(*viewer, L"clicks"), Purpose::kMarketing);
  // Editor's map says nothing of "crashes", so the policy's map answers, although Editor may not
  // register that class.
  EXPECT_EQ(policy.PurposeOf(*editor, L"crashes"), Purpose::kProductEnhancement);
  EXPECT_EQ(policy.device.serialNumber, std::optional<std::wstring>(L"SN-1"));
  EXPECT_EQ(policy.device.countryCode, L"FR");
  EXPECT_TRUE(policy.device.managed);
  EXPECT_FALSE(policy.device.processData);
  EXPECT_EQ(policy.documents.telemetryUrl, L"t");
}

TEST(PolicyTest, RefusesWhatIsNoPolicyAndSaysWhere) {
  struct Case {
    const char* text;
    const char* where;  // a part of the message
  };
  // The numeric cases sit just outside a bound: 16383 is one below 16 * 1024, 876001 one above the
  // hours in a hundred years of 365 days. The last case has two faults and pins the order, with
  // the stream's name judged before the count of replicas.
  constexpr Case kCases[] = {
      {"[]", "not a JSON object"},
      {R"({"aplications": []})", "unknown member \"aplications\""},
      {R"({"applications": {}})", "\"applications\" must be an array"},
      {R"({"applications": [{"executable": "/x"}]})", "applications[0]: \"name\""},
      {R"({"applications": [{"name": "A"}, {"name": "A"}]})", "listed twice"},
      {R"({"applications": [{"name": "A", "executable": "x"}]})", "absolute path"},
      {R"({"applications": [{"name": "A", "quota": 1}]})",
       "applications[0]: unknown member \"quota\""},
      {R"({"applications": [{"name": "A", "dataclasses": [1]}]})", "\"dataclasses\""},
      {R"({"daily_event_quota": -1})", "\"daily_event_quota\""},
      {R"({"daily_event_quota": 1.5})", "\"daily_event_quota\""},
      {R"({"purposes": {"clicks": "ads"}})", "the purpose of \"clicks\""},
      {R"({"device": {"managed": "yes"}})", "device: \"managed\" must be true or false"},
      {R"({"device": {"country": "DE"}})", "device: unknown member \"country\""},
      {R"({"documents": {"privacyurl": 1}})", "documents: \"privacyurl\" must be a string"},
      {R"({"forward": {"replicas": 6}})", "forward: \"replicas\" must be from 1 to 5"},
      {R"({"forward": {"max_in_flight": 65537}})",
       "forward: \"max_in_flight\" must be from 1 to 65536"},
      {R"({"forward": {"max_message_bytes": 16383}})",
       "forward: \"max_message_bytes\" must be from 16384 to 67108864"},
      {R"({"forward": {"max_age_hours": 876001}})", "forward: \"max_age_hours\" is too large"},
      {R"({"forward": {"duplicate_window_seconds": 31536001}})",
       "forward: \"duplicate_window_seconds\" is too large"},
      {R"({"forward": {"max_request_bytes": 67108865}})",
       "forward: \"max_request_bytes\" must be from 65536 to 67108864"},
      {R"({"forward": {"stream": ""}})", "forward: \"stream\" must be 1 to 64 letters"},
      {R"({"forward": {"replicas": 0, "stream": "a b"}})", "forward: \"stream\""},
  };
  for (const Case& c : kCases) {
    // Names the text of the failing case, since all cases share the same two checks.
    SCOPED_TRACE(c.text);
    Policy policy;
    std::string error;
    EXPECT_FALSE(ParsePolicy(W(c.text), &policy, &error));
    // Looks for a part of the message only, so the wording around it can change without breaking
    // the test.
    EXPECT_NE(error.find(c.where), std::string::npos) << error;
  }
}

TEST(PolicyTest, TheExampleInTheDocumentationIsAPolicy) {
  Policy policy;
  std::string error;
  // An executable in the example that is not installed on the test machine does no harm: a path
  // that does not resolve is kept as written.
  EXPECT_TRUE(LoadPolicyFile(ZELVO_POLICY_EXAMPLE, &policy, &error)) << error;
  // Makes sure that the example really lists applications, since an empty object would be a valid
  // policy too.
  EXPECT_TRUE(policy.applications);
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
