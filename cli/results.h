// What the tool says about a result: its name and, in a few words, why it happens.
#ifndef ZELVO_CLI_RESULTS_H_
#define ZELVO_CLI_RESULTS_H_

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

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_RESULTS_H_
