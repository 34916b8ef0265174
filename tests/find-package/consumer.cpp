// A user's program, built against the installed package only.
#include <zelvo/analytics/Session.h>

#include <cstdio>

int main() {
  AnalyticsSession session(L"Consumer", L"1.0", L"", L"");
  std::printf("session created, start time %lld\n",
              static_cast<long long>(session.GetAppSession().startTime));
  return 0;
}
