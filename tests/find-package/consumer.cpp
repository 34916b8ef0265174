// A user's program, built against the installed package only. argv[1], when given, is the
// version the package must have; the headers, the library and the package must agree on it.
#include <zelvo/analytics/Session.h>

#include <cstdio>
#include <cstring>

#ifndef PACKAGE_VERSION
#define PACKAGE_VERSION ZELVO_ANALYTICS_VERSION
#endif

int main(int argc, char** argv) {
  const char* expected = argc > 1 ? argv[1] : ZELVO_ANALYTICS_VERSION;
  const char* loaded = Zelvo::Analytics::LibraryVersion();
  std::printf("headers %s, library %s, package %s\n", ZELVO_ANALYTICS_VERSION, loaded,
              PACKAGE_VERSION);
  if (std::strcmp(loaded, expected) != 0 || std::strcmp(ZELVO_ANALYTICS_VERSION, expected) != 0 ||
      std::strcmp(PACKAGE_VERSION, expected) != 0) {
    std::printf("expected version %s everywhere\n", expected);
    return 1;
  }
  AnalyticsSession session(L"Consumer", L"1.0", L"", L"");
  std::printf("session created, start time %lld\n",
              static_cast<long long>(session.GetAppSession().startTime));
  return 0;
}
