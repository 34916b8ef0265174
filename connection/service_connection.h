// One conversation with the local analytics service, for one public operation.
//
// Every operation of AnalyticsSession that talks to the service makes a ServiceConnection,
// runs exactly one exchange on it and destroys it. An exchange opens the RPC connection,
// introduces the application (appName + "::CONNECT_APP::", expecting exactly
// appName + "::ACK::"), sends one command (appName + marker + payload, nothing between),
// reads the reply where the command has one, and closes the connection.
//
// Guarantees of every exchange:
//  - it never throws: whatever the service sends, whatever the connection does, and running
//    out of memory all come back as an AnalyticsResult;
//  - a reply that cannot be read as an error reply gives GenericError;
//  - a reply longer than its exchange takes gives GenericError without being read or decoded:
//    64 KiB for acknowledgements and error replies, 1 MiB for the consent record and the
//    privacy documents (each plus the echo of the application's name);
//  - CloseConnection is called exactly once after a successful open, on every path, and not
//    at all when the open failed;
//  - without a client (GetClientForEndpoint gave none) it returns GenericError.
//
// Not thread-safe; a connection object is a local of one call and is neither copied nor moved.
#ifndef ZELVO_CONNECTION_SERVICE_CONNECTION_H_
#define ZELVO_CONNECTION_SERVICE_CONNECTION_H_

#include <functional>
#include <memory>
#include <string>

#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Parlen {
namespace Client {
namespace Native {
class RpcClient;
}  // namespace Native
}  // namespace Client
}  // namespace Parlen

namespace Analytics {
namespace Service {

// How far an exchange got. SendEvents needs to know whether the service answered the command
// itself: only then may it drop the events it sent.
enum class ExchangeProgress {
  // The connection could not be opened (or there was no client).
  kNotOpened,
  // Opened, but the application was not acknowledged (refused, or no answer).
  kNotAcknowledged,
  // Acknowledged, but the connection broke or timed out before the command's reply.
  kCommandUnanswered,
  // The service answered the command, accepting or refusing it.
  kCommandAnswered,
};

// The result of opening the RPC connection, from OpenConnection's code: 0 Success,
// 1722 ServiceUnavailable, 5 AccessDenied, anything else GenericError.
Emitters::AnalyticsResult ResultFromOpenCode(int code) noexcept;

class ServiceConnection {
 public:
  using AnalyticsResult = Zelvo::Analytics::Emitters::AnalyticsResult;

  // Asks the RPC client library for a client of the endpoint "ZelvoAnalyticsRpcEndpoint".
  // Never throws; when no client can be had, every exchange returns GenericError.
  ServiceConnection() noexcept;
  // Releases the client. Closes nothing: every exchange has closed what it opened.
  ~ServiceConnection();
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  // Opens the RPC connection: Success, ServiceUnavailable (nothing listens), AccessDenied,
  // or GenericError for any other failure. Exchanges call it themselves.
  AnalyticsResult Open() noexcept;

  // Registers a data class: command "::REGISTER_DATACLASS::" with the registration document.
  // ServiceUnavailable, AccessDenied or GenericError when the connection cannot be opened; the
  // service's error when the application is not acknowledged; GenericError when the command
  // is not delivered or refused (Failure() then has the service's error name); otherwise
  // Success. *progress (when not null) tells whether the service answered the command.
  AnalyticsResult SendRegistration(std::wstring appName, std::wstring document,
                                   ExchangeProgress* progress = nullptr) noexcept;

  // Sends a batch: command "::COLLECT_DATACLASS::" with the batch document. GenericError when
  // the connection cannot be opened; the service's error when the application is not
  // acknowledged or the batch is refused; GenericError when the batch got no reply; otherwise
  // Success. *progress (when not null) tells whether the service answered the batch command.
  AnalyticsResult SendEventBatch(std::wstring appName, std::wstring batch,
                                 ExchangeProgress* progress = nullptr) noexcept;
  // SendEventBatch with the command text already joined: command is appName +
  // "::COLLECT_DATACLASS::" + the batch document. SendEvents builds a batch straight into its
  // command, so that a large batch is never copied to be framed.
  AnalyticsResult SendEventCommand(const std::wstring& appName, std::wstring command,
                                   ExchangeProgress* progress = nullptr) noexcept;
  // The same, with the command built by buildCommand only once the application has been
  // acknowledged: a service that cannot be reached or refuses the application costs no batch.
  // An exception from buildCommand counts as the batch not sent (kNotOpened, GenericError).
  AnalyticsResult SendEventCommand(const std::wstring& appName,
                                   const std::function<std::wstring()>& buildCommand,
                                   ExchangeProgress* progress = nullptr) noexcept;

  // Reads the consent record: command "::GET_CONSENT::". On Success *consentText is the reply
  // after its first "::CONSENT_RECORD::" (the whole reply when the marker is absent); on any
  // other result *consentText is untouched. GenericError when the connection cannot be opened.
  AnalyticsResult RequestConsent(std::wstring appName, std::wstring* consentText) noexcept;

  // Changes the processing permissions: command "::SET_CONSENT::" with the permissions
  // document. GenericError when the connection cannot be opened; the service's error when the
  // application is not acknowledged or the command fails; otherwise Success.
  AnalyticsResult SendConsent(std::wstring appName, std::wstring permissionsDocument) noexcept;

  // Reads the privacy documents: command "::GET_PRIVACY_DOCUMENTS::". On Success
  // *documentsText is the reply with its first appName + "::PRIVACY_DOCUMENTS::" removed; on
  // any other result it is untouched. GenericError when the connection cannot be opened.
  AnalyticsResult RequestPrivacyDocuments(std::wstring appName,
                                          std::wstring* documentsText) noexcept;

  // Why the last exchange failed: the RPC code of the step that failed and the error name and
  // message of the service's error reply (operation and result are left to the caller).
  // Cleared at the start of every exchange.
  const Session::FailureReason& Failure() const noexcept;

 private:
  std::wstring endpointName;
  std::shared_ptr<Zelvo::Parlen::Client::Native::RpcClient> client;
  std::wstring commandTag;
  Session::FailureReason failure;
};

}  // namespace Service
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_CONNECTION_SERVICE_CONNECTION_H_
