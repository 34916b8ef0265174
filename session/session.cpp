// The session's identity and lifecycle: construction, the time setters, the refresh after
// each batch and the value operations of AppSession and AnalyticsSession.
#include "zelvo/analytics/Session.h"

#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/clock.h"
#include "session/identity.h"
#include "session/last_failure.h"
#include "session/session_events.h"
#include "util/take.h"

namespace Zelvo {
namespace Analytics {
namespace Session {
constexpr const wchar_t* kEnvironment = L"Production";

namespace {

using Zelvo::Analytics::Util::Take;

}  // namespace

AppSession::AppSession() = default;
AppSession::AppSession(const AppSession& other) = default;
AppSession& AppSession::operator=(const AppSession& other) = default;
AppSession::~AppSession() = default;

AppSession::AppSession(AppSession&& other) noexcept
    : appName(Take(other.appName)),
      appVersion(Take(other.appVersion)),
      dataClassVersion(Take(other.dataClassVersion)),
      sessionId(Take(other.sessionId)),
      sessionNumber(other.sessionNumber),
      userId(Take(other.userId)),
      osVersion(Take(other.osVersion)),
      environment(Take(other.environment)),
      startTime(other.startTime),
      appSessionInitiated(Take(other.appSessionInitiated)) {}

AppSession& AppSession::operator=(AppSession&& other) noexcept {
  if (this != &other) {
    appName = Take(other.appName);
    appVersion = Take(other.appVersion);
    dataClassVersion = Take(other.dataClassVersion);
    sessionId = Take(other.sessionId);
    sessionNumber = other.sessionNumber;
    userId = Take(other.userId);
    osVersion = Take(other.osVersion);
    environment = Take(other.environment);
    startTime = other.startTime;
    appSessionInitiated = Take(other.appSessionInitiated);
  }
  return *this;
}

}  // namespace Session
}  // namespace Analytics
}  // namespace Zelvo

namespace Results = Zelvo::Analytics::Emitters;
namespace Identity = Zelvo::Analytics::Session;
namespace Platform = Zelvo::Analytics::Platform;

bool AnalyticsSession::tryInitAppSession(std::wstring appName, std::wstring appVersion,
                                         std::wstring userId, std::wstring appSessionInitiated,
                                         ConstructionFailure* failure) noexcept {
  // Everything construction can raise is carried back as data: the constructor, inline in the
  // caller's module, raises it again there.
  try {
    InitAppSession(std::move(appName), std::move(appVersion), std::move(userId),
                   std::move(appSessionInitiated));
    return true;
  } catch (const char* message) {
    failure->kind = ConstructionFailure::Message;
    failure->message = message;
  } catch (const std::system_error& e) {
    failure->kind = ConstructionFailure::SystemError;
    failure->code = e.code().value();
    failure->what = "no random identifier available";
  } catch (const std::invalid_argument& e) {
    failure->kind = ConstructionFailure::InvalidArgument;
    failure->what = e.what();
  } catch (const std::out_of_range& e) {
    failure->kind = ConstructionFailure::OutOfRange;
    failure->what = e.what();
  } catch (const std::bad_alloc&) {
    failure->kind = ConstructionFailure::OutOfMemory;
  } catch (const std::exception& e) {
    failure->kind = ConstructionFailure::Other;
    try {
      failure->what = e.what();
    } catch (...) {
    }
  } catch (...) {
    failure->kind = ConstructionFailure::Other;
  }
  return false;
}

void AnalyticsSession::InitAppSession(std::wstring appName, std::wstring appVersion,
                                      std::wstring userId, std::wstring appSessionInitiated) {
  if (appName.empty()) throw "App name cannot be null or empty";
  if (appVersion.empty()) throw "App version cannot be null or empty";
  // Only the braced GUID form, checked by our own parser on every platform.
  if (!userId.empty() && !Identity::IsBracedGuid(userId)) throw "UserID must be a GUID";
  userIdProvided = !userId.empty();
  appSession = Identity::AppSession();
  appSession.appName = std::move(appName);
  appSession.appVersion = std::move(appVersion);
  appSession.sessionId = Identity::NewGuidText();
  appSession.environment = Identity::kEnvironment;
  appSession.userId = userIdProvided ? std::move(userId) : Identity::NewGuidText();
  appSession.osVersion = Identity::OsVersionText();
  appSession.startTime = Platform::NowSeconds();
  appSession.appSessionInitiated = std::move(appSessionInitiated);
}

void AnalyticsSession::RefreshSession() {
  // The new identifiers are made first, so a failure leaves the identity as it was.
  std::wstring sessionId = Identity::NewGuidText();
  std::wstring userId = userIdProvided ? std::wstring() : Identity::NewGuidText();
  appSession.startTime = Platform::NowSeconds();
  appSession.sessionNumber = 0;
  endTime = 0;
  appSession.sessionId = std::move(sessionId);
  if (!userIdProvided) appSession.userId = std::move(userId);
}

void AnalyticsSession::SetAppSessionInitiated(std::wstring appSessionInitiated) {
  appSession.appSessionInitiated = std::move(appSessionInitiated);
}

Results::AnalyticsResult AnalyticsSession::SetStartTime(std::int64_t t) {
  if (Zelvo::Analytics::Session::IsMovedFrom(appSession)) {
    return Identity::NoteOutcome(&lastFailure, L"SetStartTime", Results::GenericError);
  }
  if (t > Platform::NowSeconds()) {
    return Identity::NoteOutcome(&lastFailure, L"SetStartTime", Results::StartTimeInFuture);
  }
  appSession.startTime = t;
  return Identity::NoteOutcome(&lastFailure, L"SetStartTime", Results::Success);
}

Results::AnalyticsResult AnalyticsSession::SetEndTime(std::int64_t t) {
  if (Zelvo::Analytics::Session::IsMovedFrom(appSession)) {
    return Identity::NoteOutcome(&lastFailure, L"SetEndTime", Results::GenericError);
  }
  // Full 64-bit comparison: no truncated difference can turn an early time into a late one.
  if (t < appSession.startTime) {
    return Identity::NoteOutcome(&lastFailure, L"SetEndTime", Results::EndTimeBeforeStartTime);
  }
  endTime = t;
  return Identity::NoteOutcome(&lastFailure, L"SetEndTime", Results::Success);
}

AnalyticsSession::AnalyticsSession(const AnalyticsSession& other) = default;
AnalyticsSession& AnalyticsSession::operator=(const AnalyticsSession& other) = default;
AnalyticsSession::~AnalyticsSession() = default;

AnalyticsSession::AnalyticsSession(AnalyticsSession&& other) noexcept
    : appSession(std::move(other.appSession)),
      endTime(other.endTime),
      events(std::move(other.events)),
      userIdProvided(other.userIdProvided),
      queuedBytes(other.queuedBytes),
      queuedBytesExact(other.queuedBytesExact),
      lastFailure(std::move(other.lastFailure)),
      registrations(std::move(other.registrations)) {
  other.events.clear();
  other.registrations.clear();
  other.queuedBytes = 0;
  other.queuedBytesExact = false;
}

AnalyticsSession& AnalyticsSession::operator=(AnalyticsSession&& other) noexcept {
  if (this != &other) {
    appSession = std::move(other.appSession);
    endTime = other.endTime;
    events = std::move(other.events);
    other.events.clear();
    queuedBytes = other.queuedBytes;
    queuedBytesExact = other.queuedBytesExact;
    other.queuedBytes = 0;
    other.queuedBytesExact = false;
    userIdProvided = other.userIdProvided;
    lastFailure = std::move(other.lastFailure);
    registrations = std::move(other.registrations);
    other.registrations.clear();
  }
  return *this;
}
