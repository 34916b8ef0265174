#include "cli/results.h"

#include "zelvo/parlen/RpcClient.h"

namespace Zelvo {
namespace Cli {

namespace Results = Zelvo::Analytics::Emitters;
namespace Rpc = Zelvo::Parlen::Client;

namespace {

struct Explanation {
  AnalyticsResult result;
  std::string_view text;
};

// What the library's check of one event means by its results.
constexpr Explanation kEventCheck[] = {
    {Results::GenericError,
     "a value of an \"integer\" field is not a whole number in the signed 32-bit range"},
    {Results::EventDataIsEmpty, "the line is empty"},
    {Results::MalformedJson, "the line is not a JSON object with at least one member"},
    {Results::QuotaExceeded, "the event alone is longer than a batch may be"},
    {Results::DateTimeFieldIsRequired, "the data class gives no usable event time"},
    {Results::FieldValueTooLong, "a value is longer than its field's type allows"},
    {Results::RequiredFieldIsMissing, "a field that is not nullable holds null"},
};

// What the service (or the way to it) means by its results.
constexpr Explanation kService[] = {
    {Results::Success, "done"},
    {Results::GenericError,
     "the service could not be reached or did not answer, or refused without a more precise "
     "reason"},
    {Results::EndTimeBeforeStartTime, "the end time is earlier than the session's start time"},
    {Results::StartTimeInFuture, "the start time is in the future"},
    {Results::ApplicationIsNotConnected, "the service got a command before the handshake"},
    {Results::ApplicationAlreadyConnectedInOtherPipe,
     "the application is connected through another connection"},
    {Results::ApplicationPipeNotMatch,
     "the command's application name differs from the handshake's"},
    {Results::ApplicationIsNotAuthorizedToConnect,
     "the service's policy does not admit this application (see --app)"},
    {Results::DataclassIsNotAuthorizedForThisApplication,
     "the service's policy does not allow this data class for this application"},
    {Results::InvalidDataclassRegistration,
     "the registration is invalid: an empty id, two fields with one id, or this id and "
     "version registered before with other fields"},
    {Results::MalformedDataclass,
     "the registration document lacks a member or has one of the wrong kind"},
    {Results::MalformedJson, "the service could not read the document as JSON"},
    {Results::UnregisteredDataclass,
     "the data class is not registered for this application (see 'register')"},
    {Results::DataclassNotFollowRegisteredFormat,
     "an event does not follow its registered data class: a field that is not nullable is "
     "missing, or a value does not fit its field"},
    {Results::NotRightAccessToWrite,
     "the service's policy does not let this application change the consent"},
    {Results::UnableToSetConsentForManagedDevice,
     "the device is managed: its organisation sets the consent"},
    {Results::MalformedOrUnknownMessage, "the service did not understand the command"},
    {Results::ServiceUnavailable,
     "no service listens on the endpoint (is zelvo-analyticsd running? see --endpoint-dir)"},
    {Results::ApplicationNotSigned,
     "the service's policy ties this application to another executable"},
    {Results::QuotaExceeded, "the application's daily event quota is used up"},
    {Results::ErrorIODataclassRegistration, "the service could not store the registration"},
    {Results::InvalidDatetimeFormat, "an event's \"DT\" is not of the form YYYYMMDDTHHMMSS"},
    {Results::DateTimeFieldIsRequired, "an event has no \"DT\""},
    {Results::AccessDenied, "the endpoint is not open to this user"},
};

// The RPC client's own failures (zelvo/parlen/RpcClient.h), as the library's results say them
// where it has one.
struct TransportExplanation {
  std::int32_t code;
  AnalyticsResult sameAs;  // GenericError: the text below
  std::string_view text;
};
constexpr TransportExplanation kTransport[] = {
    {Rpc::kRpcServiceUnavailable, Results::ServiceUnavailable, {}},
    {Rpc::kRpcAccessDenied, Results::AccessDenied, {}},
    {Rpc::kRpcConnectionBroken, Results::GenericError,
     "the connection broke before the service answered (did it stop?)"},
    {Rpc::kRpcTimedOut, Results::GenericError,
     "the service did not answer in time (PARLEN_RPC_TIMEOUT_MS, 30 s by default)"},
    {Rpc::kRpcBadFrame, Results::GenericError,
     "the service's reply was unreadable or longer than the library takes"},
    {Rpc::kRpcFailed, Results::GenericError, "the connection to the service failed"},
};

std::string_view Find(const Explanation* begin, const Explanation* end, AnalyticsResult result) {
  for (const Explanation* e = begin; e != end; ++e) {
    if (e->result == result) return e->text;
  }
  return {};
}

}  // namespace

std::string ResultName(AnalyticsResult result) {
  const char* name = Results::AnalyticsResultName(result);
  return name != nullptr ? std::string(name) : "result " + std::to_string(result);
}

std::string_view ExplainResult(AnalyticsResult result, ResultSource source) {
  if (source == ResultSource::kEventCheck) {
    std::string_view text = Find(std::begin(kEventCheck), std::end(kEventCheck), result);
    if (!text.empty()) return text;
  }
  if (source == ResultSource::kRegistration && result == Results::GenericError) {
    // The library does not read the service's answer to a registration, so a refused one
    // and one that got no answer look the same from here.
    return "the service refused the registration or did not answer it (the service's log "
           "names the reason)";
  }
  std::string_view text = Find(std::begin(kService), std::end(kService), result);
  return text.empty() ? std::string_view("no explanation for this result") : text;
}

std::string_view ExplainTransport(std::int32_t transportCode) {
  for (const TransportExplanation& t : kTransport) {
    if (t.code != transportCode) continue;
    if (t.sameAs != Results::GenericError)
      return Find(std::begin(kService), std::end(kService), t.sameAs);
    return t.text;
  }
  return {};
}

std::string ExplainFailure(AnalyticsResult result, ResultSource source,
                           const AnalyticsSession& session) {
  const auto& why = session.LastFailure();
  if (result == Results::GenericError && source != ResultSource::kEventCheck &&
      why.serviceError.empty()) {
    const std::string_view reason = ExplainTransport(why.transportCode);
    if (!reason.empty()) {
      return std::string(reason) + " (RPC code " + std::to_string(why.transportCode) + ")";
    }
  }
  return std::string(ExplainResult(result, source));
}

}  // namespace Cli
}  // namespace Zelvo
