// The names of the results, one table for AnalyticsResultName and its tests.
#ifndef ZELVO_SERVICE_RESULT_NAMES_H_
#define ZELVO_SERVICE_RESULT_NAMES_H_

#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Analytics {
namespace Service {

struct ResultNameEntry {
  Emitters::AnalyticsResult result;
  const char* name;
};

// Every value the library produces, in ascending order, with its name as spelled in the enum.
inline constexpr ResultNameEntry kResultNames[] = {
    {Emitters::Success, "Success"},
    {Emitters::GenericError, "GenericError"},
    {Emitters::EventDataIsEmpty, "EventDataIsEmpty"},
    {Emitters::EndTimeBeforeStartTime, "EndTimeBeforeStartTime"},
    {Emitters::StartTimeInFuture, "StartTimeInFuture"},
    {Emitters::ApplicationIsNotConnected, "ApplicationIsNotConnected"},
    {Emitters::ApplicationAlreadyConnectedInOtherPipe, "ApplicationAlreadyConnectedInOtherPipe"},
    {Emitters::ApplicationPipeNotMatch, "ApplicationPipeNotMatch"},
    {Emitters::ApplicationIsNotAuthorizedToConnect, "ApplicationIsNotAuthorizedToConnect"},
    {Emitters::DataclassIsNotAuthorizedForThisApplication,
     "DataclassIsNotAuthorizedForThisApplication"},
    {Emitters::InvalidDataclassRegistration, "InvalidDataclassRegistration"},
    {Emitters::MalformedDataclass, "MalformedDataclass"},
    {Emitters::MalformedJson, "MalformedJson"},
    {Emitters::UnregisteredDataclass, "UnregisteredDataclass"},
    {Emitters::DataclassNotFollowRegisteredFormat, "DataclassNotFollowRegisteredFormat"},
    {Emitters::NotRightAccessToWrite, "NotRightAccessToWrite"},
    {Emitters::UnableToSetConsentForManagedDevice, "UnableToSetConsentForManagedDevice"},
    {Emitters::MalformedOrUnknownMessage, "MalformedOrUnknownMessage"},
    {Emitters::ServiceUnavailable, "ServiceUnavailable"},
    {Emitters::ApplicationNotSigned, "ApplicationNotSigned"},
    {Emitters::QuotaExceeded, "QuotaExceeded"},
    {Emitters::ErrorIODataclassRegistration, "ErrorIODataclassRegistration"},
    {Emitters::InvalidDatetimeFormat, "InvalidDatetimeFormat"},
    {Emitters::DateTimeFieldIsRequired, "DateTimeFieldIsRequired"},
    {Emitters::FieldValueTooLong, "FieldValueTooLong"},
    {Emitters::RequiredFieldIsMissing, "RequiredFieldIsMissing"},
    {Emitters::AccessDenied, "AccessDenied"},
};

}  // namespace Service
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_SERVICE_RESULT_NAMES_H_
