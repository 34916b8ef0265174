// The results of the conversation with the service, in one table: each value, its name as
// spelled in the enumeration, and whether the service names it in its error replies
// ("ErrorCode:" + name). AnalyticsResultName, the service's error replies and the library's
// reading of them all walk this table, and so do the tests.
#ifndef ZELVO_PROTOCOL_RESULTS_H_
#define ZELVO_PROTOCOL_RESULTS_H_

#include <string_view>

#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Analytics {
namespace Protocol {

struct ResultEntry {
  Emitters::AnalyticsResult result;
  const char* name;
  // The service names this result in an error reply.
  bool serviceError;
};

// Every value the library produces. The service's error names come first, in the order in
// which a reply's error text is tried (no name occurs inside another, so an exact name always
// selects its own entry); the library's own results follow.
inline constexpr ResultEntry kResults[] = {
    {Emitters::ApplicationIsNotAuthorizedToConnect, "ApplicationIsNotAuthorizedToConnect", true},
    {Emitters::ApplicationIsNotConnected, "ApplicationIsNotConnected", true},
    {Emitters::ApplicationAlreadyConnectedInOtherPipe, "ApplicationAlreadyConnectedInOtherPipe",
     true},
    {Emitters::ApplicationPipeNotMatch, "ApplicationPipeNotMatch", true},
    {Emitters::DataclassIsNotAuthorizedForThisApplication,
     "DataclassIsNotAuthorizedForThisApplication", true},
    {Emitters::InvalidDataclassRegistration, "InvalidDataclassRegistration", true},
    {Emitters::MalformedDataclass, "MalformedDataclass", true},
    {Emitters::MalformedJson, "MalformedJson", true},
    {Emitters::ErrorIODataclassRegistration, "ErrorIODataclassRegistration", true},
    {Emitters::InvalidDatetimeFormat, "InvalidDatetimeFormat", true},
    {Emitters::DateTimeFieldIsRequired, "DateTimeFieldIsRequired", true},
    {Emitters::UnregisteredDataclass, "UnregisteredDataclass", true},
    {Emitters::DataclassNotFollowRegisteredFormat, "DataclassNotFollowRegisteredFormat", true},
    {Emitters::NotRightAccessToWrite, "NotRightAccessToWrite", true},
    {Emitters::MalformedOrUnknownMessage, "MalformedOrUnknownMessage", true},
    {Emitters::GenericError, "GenericError", true},
    {Emitters::ApplicationNotSigned, "ApplicationNotSigned", true},
    {Emitters::UnableToSetConsentForManagedDevice, "UnableToSetConsentForManagedDevice", true},
    {Emitters::QuotaExceeded, "QuotaExceeded", true},
    // A record too large for the fleet's stream, with forwarding on.
    {Emitters::FieldValueTooLong, "FieldValueTooLong", true},
    {Emitters::Success, "Success", false},
    {Emitters::EventDataIsEmpty, "EventDataIsEmpty", false},
    {Emitters::EndTimeBeforeStartTime, "EndTimeBeforeStartTime", false},
    {Emitters::StartTimeInFuture, "StartTimeInFuture", false},
    {Emitters::ServiceUnavailable, "ServiceUnavailable", false},
    {Emitters::RequiredFieldIsMissing, "RequiredFieldIsMissing", false},
    {Emitters::AccessDenied, "AccessDenied", false},
};

// The name of result; nullptr for a value outside the table.
const char* ResultName(Emitters::AnalyticsResult result) noexcept;

// The result of the first service error name that occurs in errorText (case-sensitive);
// GenericError when none does.
Emitters::AnalyticsResult ResultFromErrorName(std::wstring_view errorText) noexcept;

}  // namespace Protocol
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_PROTOCOL_RESULTS_H_
