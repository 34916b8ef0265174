#include "service/service_reply.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "service/markers.h"
#include "service/result_names.h"
#include "zelvo/analytics/Session.h"

namespace {

using namespace Zelvo::Analytics::Emitters;
using Zelvo::Analytics::Service::kErrorNames;
using Zelvo::Analytics::Service::kMarkers;
using Zelvo::Analytics::Service::kResultNames;
using Zelvo::Analytics::Service::ResultFromErrorName;
using Zelvo::Analytics::Service::ResultFromReply;

std::wstring Widen(const char* text) {
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

std::wstring Results(const std::wstring& elements) { return L"{\"Results\":[" + elements + L"]}"; }

TEST(ResultFromReplyTest, EveryErrorNameFramedAndUnframed) {
  for (const auto& entry : kErrorNames) {
    const std::wstring name(entry.name);
    SCOPED_TRACE(name);
    // The service's names are the names of the results they give.
    EXPECT_EQ(name, Widen(AnalyticsResultName(entry.result)));
    const std::wstring object = Results(L"\"ErrorCode:" + name + L"\"");
    EXPECT_EQ(ResultFromReply(L"Foo::ERROR::" + object), entry.result);
    EXPECT_EQ(ResultFromReply(object), entry.result);
    // The bare name, without "ErrorCode:" in front.
    EXPECT_EQ(ResultFromReply(Results(L"\"" + name + L"\"")), entry.result);
    EXPECT_EQ(ResultFromErrorName(name), entry.result);
    EXPECT_EQ(ResultFromErrorName(L"x" + name + L"y"), entry.result);
  }
}

TEST(ResultFromReplyTest, ReplyCases) {
  struct Case {
    const wchar_t* reply;
    AnalyticsResult expected;
  };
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

TEST(ResultFromReplyTest, ErrorNameCases) {
  EXPECT_EQ(ResultFromErrorName(L""), GenericError);
  EXPECT_EQ(ResultFromErrorName(L"QuotaExceede"), GenericError);
  EXPECT_EQ(ResultFromErrorName(L"ErrorCode:QuotaExceeded\""), QuotaExceeded);
  // Table order decides when a text holds two names.
  EXPECT_EQ(ResultFromErrorName(L"QuotaExceeded MalformedJson"), MalformedJson);
}

TEST(ResultNamesTest, TableCoversEveryValueOnce) {
  std::set<int> values;
  std::set<std::string> names;
  for (const auto& entry : kResultNames) {
    SCOPED_TRACE(entry.name);
    EXPECT_TRUE(values.insert(entry.result).second);
    EXPECT_TRUE(names.insert(entry.name).second);
    EXPECT_STREQ(AnalyticsResultName(entry.result), entry.name);
  }
  EXPECT_EQ(values.size(), 27u);
  for (int v = -1; v <= 40; ++v) {
    if (values.count(v) == 0) {
      EXPECT_EQ(AnalyticsResultName(static_cast<AnalyticsResult>(v)), nullptr) << v;
    }
  }
  // Every error the service can name has its result in the table.
  for (const auto& entry : kErrorNames) EXPECT_EQ(values.count(entry.result), 1u);
}

TEST(MarkersTest, TextsAreTheServiceOnes) {
  const std::wstring expected[] = {
      L"::CONNECT_APP::",        L"::ACK::",
      L"::REGISTER_DATACLASS::", L"::COLLECT_DATACLASS::",
      L"::GET_CONSENT::",        L"::CONSENT_RECORD::",
      L"::SET_CONSENT::",        L"::GET_PRIVACY_DOCUMENTS::",
      L"::PRIVACY_DOCUMENTS::",
  };
  ASSERT_EQ(std::size(kMarkers), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(kMarkers[i], expected[i]);
}

}  // namespace
