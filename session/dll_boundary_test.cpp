// The library as an application sees it: linked against the shared library only.
#include <gtest/gtest.h>

#include <cstring>

#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/Session.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

TEST(DllBoundaryTest, ConstructionErrorsReachTheApplication) {
  const char* message = nullptr;
  try {
    AnalyticsSession session(L"App", L"1.0", L"not a guid", L"");
  } catch (const char* m) {
    message = m;
  }
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, "UserID must be a GUID");
}

TEST(DllBoundaryTest, LibraryReportsTheVersionOfItsHeaders) {
  EXPECT_STREQ(Zelvo::Analytics::LibraryVersion(), ZELVO_ANALYTICS_VERSION);
  EXPECT_EQ(ZELVO_ANALYTICS_VERSION_NUMBER, ZELVO_ANALYTICS_VERSION_MAJOR * 10000 +
                                                ZELVO_ANALYTICS_VERSION_MINOR * 100 +
                                                ZELVO_ANALYTICS_VERSION_PATCH);
}

TEST(DllBoundaryTest, SessionWorksThroughTheLibrary) {
  AnalyticsSession session(L"App", L"1.0", L"", L"");
  EXPECT_EQ(session.GetAppSession().environment, L"Production");
  EXPECT_EQ(session.SetEndTime(session.GetAppSession().startTime - 1),
            Zelvo::Analytics::Emitters::EndTimeBeforeStartTime);
  AnalyticsSession copy = session;
  EXPECT_EQ(copy.GetAppSession().sessionId, session.GetAppSession().sessionId);
}

TEST(DllBoundaryTest, FromJsonErrorsReachTheApplication) {
  PrivacyDocuments documents;
  documents.privacyUrl = L"kept";
  EXPECT_THROW(documents.FromJson(L"{\"privacyurl\":\"x\"}"), std::invalid_argument);
  EXPECT_EQ(documents.privacyUrl, L"kept");
  EXPECT_THROW(ConsentObject::FromJson(L"not json"), std::invalid_argument);
  ProcessingPermissions permissions;
  EXPECT_EQ(permissions.FromJson(permissions.ToJson()), &permissions);
}

#ifdef _WIN32
TEST(DllBoundaryTest, DllExportsTheSessionClasses) {
  EXPECT_EQ(sizeof(wchar_t), 2u);
  HMODULE dll = ::GetModuleHandleW(L"ZelvoAnalyticsNativeClientLib.dll");
  ASSERT_NE(dll, nullptr) << "the test runs against the DLL";
  for (const char* symbol : {
           "_ZN5Zelvo9Analytics7Session10AppSessionC1Ev",  // AppSession::AppSession()
           "_ZN16AnalyticsSessionC1ERKS_",                 // AnalyticsSession copy
           "_ZN16AnalyticsSession12SetStartTimeEx",        // SetStartTime(__int64)
           "_ZN16AnalyticsSession10SendEventsEv",
       }) {
    SCOPED_TRACE(symbol);
    EXPECT_NE(reinterpret_cast<void*>(::GetProcAddress(dll, symbol)), nullptr);
  }
}
#endif

}  // namespace
