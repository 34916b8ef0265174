// REGISTER_DATACLASS: read the registration document, check it against the policy and the
// rules of a data class (protocol/registration.h), and store it unless the same version is
// registered already.
#include "daemon/commands/analytics_service.h"
#include "log/log.h"
#include "protocol/registration.h"

namespace Zelvo::Analytics::Daemon {

// The payload, the policy and the registration rules are checked in that order, and a refusal from
// any of them returns before the storage is touched.
Reply AnalyticsService::registerDataClass(const ClientState& client, std::wstring_view payload) {
  RegisteredDataClass dc;
  if (auto refusal = Protocol::ReadRegistration(payload, &dc, kMaxDataClassFields)) {
    return refuse(client, *refusal);
  }
  const ApplicationPolicy* app = policy_.Find(client.appName);
  if (app == nullptr || !policy_.MayRegister(*app, dc.classId)) {
    return refuse(client, Emitters::DataclassIsNotAuthorizedForThisApplication,
                  L"the policy does not allow this application the data class " + dc.classId);
  }
  if (auto refusal = Protocol::CheckRegistrationRules(dc)) return refuse(client, *refusal);

  // The lookup and the insert share this savepoint. The refusal for differing fields returns from
  // inside it without reaching Release.
  Storage::Savepoint unit(storage_);
  const std::int64_t appId = storage_->ApplicationId(client.appName, now());
  // Repeating a registration is harmless: the same version with the same fields skips the insert
  // and is acknowledged like a new one. A stored version is not overwritten, so changed fields
  // need a new version.
  if (auto existing = storage_->FindDataClass(appId, dc.classId, dc.version)) {
    if (!Protocol::SameFields(*existing, dc)) {
      return refuse(client, Emitters::InvalidDataclassRegistration,
                    L"version " + dc.version + L" of " + dc.classId +
                        L" is registered already with other fields");
    }
  } else {
    storage_->InsertDataClass(appId, dc, now());
    if (LogEnabled(LogLevel::kInfo)) {
      LogInfo("application " + Quoted(client.appName) + " registered data class " +
              Quoted(dc.classId) + " version " + Quoted(dc.version) + " (" +
              std::to_string(dc.fields.size()) + " fields)");
    }
  }
  // Released before the reply is built, so the client is not told of success while the savepoint
  // is still open.
  unit.Release();
  return acknowledge(client);
}

}  // namespace Zelvo::Analytics::Daemon
