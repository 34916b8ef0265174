// The consent operations: read the user's consent record, change the processing permissions,
// read the privacy documents' addresses. Each is one exchange with the service on a
// connection of its own; none changes the session.
#include <string>
#include <utility>

#include "service/service_connection.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/Session.h"

namespace Results = Zelvo::Analytics::Emitters;
using Zelvo::Analytics::Service::ServiceConnection;

// Nothing may leave these operations as an exception (it could not cross the DLL's boundary),
// so anything raised on the way, running out of memory included, is GenericError.

Results::AnalyticsResult AnalyticsSession::GetConsent(ConsentObject* consent) {
  try {
    std::wstring reply;
    Results::AnalyticsResult result;
    {
      ServiceConnection connection;
      result = connection.RequestConsent(appSession.appName, &reply);
    }
    if (result != Results::Success) return result;
    // A reply that is not a complete consent record leaves the caller's record as it was.
    if (!consent->TryFromJson(std::move(reply))) return Results::GenericError;
    return Results::Success;
  } catch (...) {
    return Results::GenericError;
  }
}

Results::AnalyticsResult AnalyticsSession::SetConsent(ProcessingPermissions permissions) {
  try {
    std::wstring document = permissions.ToJson();
    ServiceConnection connection;
    return connection.SendConsent(appSession.appName, std::move(document));
  } catch (...) {
    return Results::GenericError;
  }
}

Results::AnalyticsResult AnalyticsSession::GetDocumentURLs(PrivacyDocuments* documents) {
  try {
    std::wstring reply;
    Results::AnalyticsResult result;
    {
      ServiceConnection connection;
      result = connection.RequestPrivacyDocuments(appSession.appName, &reply);
    }
    if (result != Results::Success) return result;
    // All or nothing: an unreadable reply leaves the caller's three addresses as they were.
    if (!documents->TryFromJson(std::move(reply))) return Results::GenericError;
    return Results::Success;
  } catch (...) {
    return Results::GenericError;
  }
}
