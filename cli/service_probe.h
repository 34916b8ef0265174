// Asking the service itself what it makes of a registration.
//
// The library reports a refused registration as GenericError without reading the service's
// reply, so a developer trying a data class would not learn why it was refused. The tool
// then repeats the registration straight through the RPC client and reads the reply. The
// repeat is harmless: a refused registration changed nothing, and registering the same data
// class again changes nothing either.
#ifndef ZELVO_CLI_SERVICE_PROBE_H_
#define ZELVO_CLI_SERVICE_PROBE_H_

#include <optional>
#include <string>

#include "cli/results.h"
#include "cli/schema.h"

namespace Zelvo {
namespace Cli {

struct ServiceRefusal {
  AnalyticsResult result;  // GenericError for a name the library does not know
  std::string name;        // the error name as the service wrote it
  std::string message;     // the service's own words, when it gave any
};

// The registration document of the data class, as the library writes it.
std::wstring RegistrationDocument(const JsonDataClass& dataClass);

// Reads an error reply: an optional header up to the fourth ':', then a JSON object whose
// "Results" array ends with "ErrorCode:" + name, and perhaps a "Message" text. Nothing when
// the reply is not of that form.
std::optional<ServiceRefusal> ReadErrorReply(const std::wstring& reply);

// Registers the data class through the RPC client and returns the service's refusal, or
// nothing when the service accepts it, cannot be reached or answers in another form.
std::optional<ServiceRefusal> AskWhyRegistrationIsRefused(const std::wstring& appName,
                                                          const JsonDataClass& dataClass);

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_SERVICE_PROBE_H_
