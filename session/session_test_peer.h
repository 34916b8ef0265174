// Test access to AnalyticsSession's private members. Every test of the library that needs
// them includes this one definition (the class is a friend of AnalyticsSession, and a single
// definition keeps the test binary free of conflicting copies).
#ifndef ZELVO_SESSION_SESSION_TEST_PEER_H_
#define ZELVO_SESSION_SESSION_TEST_PEER_H_

#include <cstddef>
#include <list>
#include <string>
#include <utility>

#include "zelvo/analytics/Session.h"

class AnalyticsSessionTestPeer {
 public:
  using AnalyticsResult = Zelvo::Analytics::Emitters::AnalyticsResult;
  using BaseDataClass = Zelvo::Analytics::DataClass::BaseDataClass;

  static Zelvo::Analytics::Session::AppSession& Record(AnalyticsSession& s) { return s.appSession; }
  static std::list<std::wstring>& Events(AnalyticsSession& s) { return s.events; }
  static std::int64_t& EndTime(AnalyticsSession& s) { return s.endTime; }
  static std::size_t& QueuedBytes(AnalyticsSession& s) { return s.queuedBytes; }
  static bool& QueuedBytesExact(AnalyticsSession& s) { return s.queuedBytesExact; }
  // Empties the queue as an answered batch does, its count of bytes included.
  static void ClearQueue(AnalyticsSession& s) {
    s.events.clear();
    s.queuedBytes = 0;
    s.queuedBytesExact = false;
  }
  static bool UserIdProvided(const AnalyticsSession& s) { return s.userIdProvided; }
  static void Refresh(AnalyticsSession& s) { s.RefreshSession(); }
  static void SetAppSessionInitiated(AnalyticsSession& s, std::wstring text) {
    s.SetAppSessionInitiated(std::move(text));
  }
  static std::wstring RegistrationDocument(AnalyticsSession& s, BaseDataClass* dataClass) {
    return s.getJSonStr(dataClass);
  }
  static AnalyticsResult Validate(AnalyticsSession& s, BaseDataClass* dataClass,
                                  std::wstring text) {
    return s.validateEvent(dataClass, std::move(text));
  }
  static std::wstring EventRecord(AnalyticsSession& s, BaseDataClass* dataClass,
                                  std::wstring text) {
    return s.getEventData(dataClass, std::move(text));
  }
  static std::wstring BatchDocument(AnalyticsSession& s) { return s.generateEventsJsonStr(); }
};

#endif  // ZELVO_SESSION_SESSION_TEST_PEER_H_
