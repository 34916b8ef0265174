// Reporting events through the header-only wrapper, from any C++17 compiler and library.
#include <iostream>
#include <zelvo/analytics/zelvo_analytics.hpp>

namespace Portable = Zelvo::Analytics::Portable;
using Zelvo::Analytics::Emitters::Success;

int main() {
  // Failing to construct the session or the data class arrives as an exception, while the calls
  // after that return a Result. Leaving the block destroys pageView first, then session.
  try {
    Portable::Session session(L"WrapperShop", "1.0");  // std::wstring or UTF-8 std::string
    Portable::DataClass pageView(
        "Page view", "page_view", "1",
        {{"Page", "page", "string(64)", false}, {"Load time", "ms", "integer", true}});
    // Reads the failure at once, before another call on the session can replace it.
    auto ok = [&](Portable::Result result) {
      if (result == Success) return true;
      Portable::Failure why = session.LastFailure();
      std::cerr << why.operation << ": " << Portable::ResultName(result) << " (" << why.serviceError
                << " " << why.message << ")\n";
      return false;
    };
    Portable::Consent consent;
    // || stops at the first failure, so later steps are skipped. The events show both accepted
    // text forms, a narrow literal and a std::wstring.
    if (!ok(session.RegisterDataClass(pageView)) ||
        !ok(session.CollectEvent(pageView, R"({"page":"home","ms":120})")) ||
        !ok(session.CollectEvent(pageView, std::wstring(L"{\"page\":\"caf\u00e9\"}"))) ||
        !ok(session.SendEvents()) || !ok(session.GetConsent(&consent))) {
      return 1;
    }
    std::cout << "sent 2 events; now session " << session.Info().sessionId << "\n";
    return 0;
  } catch (const Portable::Error& e) {
    std::cerr << "cannot start: " << e.what() << "\n";
    return 1;
  }
}
