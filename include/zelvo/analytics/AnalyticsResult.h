// AnalyticsResult: the result of every operation of the library, in C++ and (with the same
// values) in the C interface. This header declares nothing else, so that code built with any
// C++ compiler and standard library can include it (zelvo_analytics.hpp does).
#ifndef ZELVO_ANALYTICS_ANALYTICSRESULT_H_
#define ZELVO_ANALYTICS_ANALYTICSRESULT_H_

#include <cstdint>

namespace Zelvo {
namespace Analytics {
namespace Emitters {

// The result of every operation. Values the library never produces: 3, 4, 5, 21, 28, 30 and
// anything above 32.
enum AnalyticsResult : std::int32_t {
  Success = 0,
  GenericError = 1,
  EventDataIsEmpty = 2,
  EndTimeBeforeStartTime = 6,
  StartTimeInFuture = 7,
  ApplicationIsNotConnected = 8,
  ApplicationAlreadyConnectedInOtherPipe = 9,
  ApplicationPipeNotMatch = 10,
  ApplicationIsNotAuthorizedToConnect = 11,
  DataclassIsNotAuthorizedForThisApplication = 12,
  InvalidDataclassRegistration = 13,
  MalformedDataclass = 14,
  MalformedJson = 15,
  UnregisteredDataclass = 16,
  DataclassNotFollowRegisteredFormat = 17,
  NotRightAccessToWrite = 18,
  UnableToSetConsentForManagedDevice = 19,
  MalformedOrUnknownMessage = 20,
  ServiceUnavailable = 22,
  ApplicationNotSigned = 23,
  QuotaExceeded = 24,
  ErrorIODataclassRegistration = 25,
  InvalidDatetimeFormat = 26,
  DateTimeFieldIsRequired = 27,
  FieldValueTooLong = 29,
  RequiredFieldIsMissing = 31,
  AccessDenied = 32,
};
}  // namespace Emitters
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_ANALYTICS_ANALYTICSRESULT_H_
