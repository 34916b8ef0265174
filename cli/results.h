// What the tool says about a result: its name and, in a few words, why it happens.
#ifndef ZELVO_CLI_RESULTS_H_
#define ZELVO_CLI_RESULTS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Cli {

using Zelvo::Analytics::Emitters::AnalyticsResult;

// Where a result came from; the same value means different things in different places
// (GenericError from the library's event check is an "integer" field's value).
enum class ResultSource {
  kEventCheck,    // CollectEvent: the library's own check of one event
  kRegistration,  // RegisterDataClass
  kService,       // any other exchange with the service
};

// The result's name as the library spells it ("QuotaExceeded"), or "result N".
std::string ResultName(AnalyticsResult result);

// A short explanation of the result for someone new to the service.
std::string_view ExplainResult(AnalyticsResult result, ResultSource source);

// Why an exchange failed, from the RPC client's code that LastFailure() keeps, when the
// library could say no more than GenericError: no service listens, access denied, no answer
// in time, a broken connection. Empty when the code is none of the client's own failures.
std::string_view ExplainTransport(std::int32_t transportCode);

// The explanation of a failed operation of session: the RPC client's reason when the service
// sent no error of its own and the code names one, else ExplainResult's.
std::string ExplainFailure(AnalyticsResult result, ResultSource source,
                           const AnalyticsSession& session);

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_RESULTS_H_
