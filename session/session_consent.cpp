// The consent operations: read the user's consent record, change the processing permissions,
// read the privacy documents' addresses. Each is one exchange with the service on a
// connection of its own; none changes the session.
#include <string>
#include <utility>

#include "connection/service_connection.h"
#include "session/last_failure.h"
#include "session/session_events.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/Session.h"

namespace Results = Zelvo::Analytics::Emitters;
using Zelvo::Analytics::Service::ServiceConnection;
using Zelvo::Analytics::Session::IsMovedFrom;
using Zelvo::Analytics::Session::NoteOutcome;

// Nothing may leave these operations as an exception (it could not cross the DLL's boundary),
// so anything raised on the way, running out of memory included, is GenericError. A null
// pointer to fill, and a moved-from session, are GenericError before any exchange.

Results::AnalyticsResult AnalyticsSession::GetConsent(ConsentObject* consent) {
  constexpr const wchar_t* kOperation = L"GetConsent";
  if (consent == nullptr || IsMovedFrom(appSession)) {
    return NoteOutcome(&lastFailure, kOperation, Results::GenericError);
  }
  try {
    std::wstring reply;
    Results::AnalyticsResult result;
    {
      ServiceConnection connection;
      result = connection.RequestConsent(appSession.appName, &reply);
      if (result != Results::Success) {
        return NoteOutcome(&lastFailure, kOperation, result, &connection.Failure());
      }
    }
    // A reply that is not a complete consent record leaves the caller's record as it was.
    if (!consent->TryFromJson(std::move(reply))) {
      return NoteOutcome(&lastFailure, kOperation, Results::GenericError);
    }
    return NoteOutcome(&lastFailure, kOperation, Results::Success);
  } catch (...) {
    return NoteOutcome(&lastFailure, kOperation, Results::GenericError);
  }
}

Results::AnalyticsResult AnalyticsSession::SetConsent(ProcessingPermissions permissions) {
  constexpr const wchar_t* kOperation = L"SetConsent";
  if (IsMovedFrom(appSession)) return NoteOutcome(&lastFailure, kOperation, Results::GenericError);
  try {
    std::wstring document = permissions.ToJson();
    ServiceConnection connection;
    return NoteOutcome(&lastFailure, kOperation,
                       connection.SendConsent(appSession.appName, std::move(document)),
                       &connection.Failure());
  } catch (...) {
    return NoteOutcome(&lastFailure, kOperation, Results::GenericError);
  }
}

Results::AnalyticsResult AnalyticsSession::GetDocumentURLs(PrivacyDocuments* documents) {
  constexpr const wchar_t* kOperation = L"GetDocumentURLs";
  if (documents == nullptr || IsMovedFrom(appSession)) {
    return NoteOutcome(&lastFailure, kOperation, Results::GenericError);
  }
  try {
    std::wstring reply;
    Results::AnalyticsResult result;
    {
      ServiceConnection connection;
      result = connection.RequestPrivacyDocuments(appSession.appName, &reply);
      if (result != Results::Success) {
        return NoteOutcome(&lastFailure, kOperation, result, &connection.Failure());
      }
    }
    // All or nothing: an unreadable reply leaves the caller's three addresses as they were.
    if (!documents->TryFromJson(std::move(reply))) {
      return NoteOutcome(&lastFailure, kOperation, Results::GenericError);
    }
    return NoteOutcome(&lastFailure, kOperation, Results::Success);
  } catch (...) {
    return NoteOutcome(&lastFailure, kOperation, Results::GenericError);
  }
}
