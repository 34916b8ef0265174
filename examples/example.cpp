// The example application: how an application reports its usage through the library.
//
// It starts a session, describes one kind of record (a data class), registers it with the
// analytics service, collects a few events (one of which does not fit and is refused) and
// sends them. Run it with a service listening (scripts/demo starts one) or without: every
// step prints the result it got.
#include <zelvo/analytics/Consent.h>
#include <zelvo/analytics/DataClass.h>
#include <zelvo/analytics/Session.h>

#include <clocale>
#include <cstdio>
#include <list>
#include <string>

namespace Analytics = Zelvo::Analytics;
using Analytics::DataClass::DataClassFieldInfo;
using Analytics::Emitters::AnalyticsResult;

namespace {

// One kind of record: which feature the user used, for how long, and an optional note.
class FeatureUsage : public Analytics::DataClass::BaseDataClass {
 public:
  FeatureUsage() {
    name = L"Feature usage";
    id = L"example.feature_usage";
    version = L"1";
  }

  std::wstring Describe() const override { return L"How long each feature was used"; }

  std::list<DataClassFieldInfo> GetFields() const override {
    return {
        MakeField(L"Feature", L"feature", L"string(40)", L"false"),
        MakeField(L"Duration in milliseconds", L"durationMs", L"integer", L"false"),
        MakeField(L"Note", L"note", L"string(80)", L"true"),
    };
  }

 private:
  static DataClassFieldInfo MakeField(const wchar_t* fieldName, const wchar_t* fieldId,
                                      const wchar_t* type, const wchar_t* nullable) {
    DataClassFieldInfo field;
    field.name = fieldName;
    field.id = fieldId;
    field.type = type;
    field.nullable = nullable;
    return field;
  }
};

void PrintResult(const char* step, AnalyticsResult result) {
  const char* name = Analytics::Emitters::AnalyticsResultName(result);
  std::printf("%-34s %s (%d)\n", step, name ? name : "?", static_cast<int>(result));
}

// Who the session says it is: what every batch it sends carries.
void PrintIdentity(const AnalyticsSession& session) {
  const Analytics::Session::AppSession& identity = session.GetAppSession();
  std::printf("appName     %ls\n", identity.appName.c_str());
  std::printf("appVersion  %ls\n", identity.appVersion.c_str());
  std::printf("sessionId   %ls\n", identity.sessionId.c_str());
  std::printf("userId      %ls\n", identity.userId.c_str());
  std::printf("osVersion   %ls\n", identity.osVersion.c_str());
  std::printf("environment %ls\n", identity.environment.c_str());
  std::printf("startTime   %lld\n\n", static_cast<long long>(identity.startTime));
}

// Registers the data class, collects a few events of it and sends them.
void ReportUsage(AnalyticsSession& session) {
  FeatureUsage usage;
  PrintResult("RegisterDataClass", session.RegisterDataClass(&usage));

  PrintResult("CollectEvent (search)",
              session.CollectEvent(&usage, L"{\"feature\":\"search\",\"durationMs\":1250}"));
  PrintResult("CollectEvent (export, with note)",
              session.CollectEvent(&usage,
                                   L"{\"feature\":\"export\",\"durationMs\":320,"
                                   L"\"note\":\"to PDF\"}"));
  PrintResult("CollectEvent (settings)",
              session.CollectEvent(&usage, L"{\"feature\":\"settings\",\"durationMs\":45}"));
  // Refused: "durationMs" must be a whole number.
  PrintResult("CollectEvent (duration as text)",
              session.CollectEvent(&usage, L"{\"feature\":\"help\",\"durationMs\":\"fast\"}"));
  std::printf("events queued: %u\n\n", static_cast<unsigned>(session.GetQueuedEvents().size()));

  PrintResult("SendEvents", session.SendEvents());
  // Once the service has answered, the queue is empty and a new session id is in use; when it
  // could not be reached, the events stay queued for the next SendEvents.
  std::printf("events queued: %u, sessionId now %ls\n",
              static_cast<unsigned>(session.GetQueuedEvents().size()),
              session.GetAppSession().sessionId.c_str());
}

const char* PermissionName(ProcessingPermissions::ProcessingPermissionValue value) {
  return value == ProcessingPermissions::Accepted   ? "Accepted"
         : value == ProcessingPermissions::Rejected ? "Rejected"
                                                    : "Unknown";
}

// Reads the user's consent record, changes one permission and reads the documents' URLs.
void ManageConsent(AnalyticsSession& session) {
  ConsentObject consent;
  const AnalyticsResult consentResult = session.GetConsent(&consent);
  PrintResult("GetConsent", consentResult);
  if (consentResult == Analytics::Emitters::Success) {
    std::printf("  processData %s, managed %s, country %ls, marketing %s\n",
                consent.processData ? "yes" : "no", consent.managed ? "yes" : "no",
                consent.countryCode.c_str(),
                PermissionName(consent.processingPermissions.marketing));
  }
  // Keep what the record says and change one permission: the user accepts product
  // enhancement. A managed device refuses (UnableToSetConsentForManagedDevice).
  ProcessingPermissions permissions = consent.processingPermissions;
  permissions.productEnhancement = ProcessingPermissions::Accepted;
  PrintResult("SetConsent (product enhancement)", session.SetConsent(permissions));

  PrivacyDocuments documents;
  const AnalyticsResult documentsResult = session.GetDocumentURLs(&documents);
  PrintResult("GetDocumentURLs", documentsResult);
  if (documentsResult == Analytics::Emitters::Success) {
    std::printf("  privacy   %ls\n  warranty  %ls\n  telemetry %ls\n", documents.privacyUrl.c_str(),
                documents.warrantyUrl.c_str(), documents.telemetryUrl.c_str());
  }
}

}  // namespace

int main() {
  std::setlocale(LC_ALL, "");
  AnalyticsSession session(L"ZelvoExample", L"1.0.0", L"", L"example started");
  PrintIdentity(session);
  ReportUsage(session);
  std::printf("\n");
  ManageConsent(session);
  return 0;
}
