// Reading the service's error replies.
//
// When the service refuses an application or a command, its reply names the reason: an
// optional framing header (everything up to and including the fourth ':'), then a JSON object
// whose "Results" array ends with the string "ErrorCode:" + error name.
#ifndef ZELVO_SERVICE_SERVICE_REPLY_H_
#define ZELVO_SERVICE_SERVICE_REPLY_H_

#include <string>
#include <string_view>

#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Analytics {
namespace Service {

struct ErrorNameEntry {
  std::wstring_view name;
  Emitters::AnalyticsResult result;
};

// The service's error names, tried in this order; the first name that occurs anywhere in the
// error text decides. No name occurs inside another.
inline constexpr ErrorNameEntry kErrorNames[] = {
    {L"ApplicationIsNotAuthorizedToConnect", Emitters::ApplicationIsNotAuthorizedToConnect},
    {L"ApplicationIsNotConnected", Emitters::ApplicationIsNotConnected},
    {L"ApplicationAlreadyConnectedInOtherPipe", Emitters::ApplicationAlreadyConnectedInOtherPipe},
    {L"ApplicationPipeNotMatch", Emitters::ApplicationPipeNotMatch},
    {L"DataclassIsNotAuthorizedForThisApplication",
     Emitters::DataclassIsNotAuthorizedForThisApplication},
    {L"InvalidDataclassRegistration", Emitters::InvalidDataclassRegistration},
    {L"MalformedDataclass", Emitters::MalformedDataclass},
    {L"MalformedJson", Emitters::MalformedJson},
    {L"ErrorIODataclassRegistration", Emitters::ErrorIODataclassRegistration},
    {L"InvalidDatetimeFormat", Emitters::InvalidDatetimeFormat},
    {L"DateTimeFieldIsRequired", Emitters::DateTimeFieldIsRequired},
    {L"UnregisteredDataclass", Emitters::UnregisteredDataclass},
    {L"DataclassNotFollowRegisteredFormat", Emitters::DataclassNotFollowRegisteredFormat},
    {L"NotRightAccessToWrite", Emitters::NotRightAccessToWrite},
    {L"MalformedOrUnknownMessage", Emitters::MalformedOrUnknownMessage},
    {L"GenericError", Emitters::GenericError},
    {L"ApplicationNotSigned", Emitters::ApplicationNotSigned},
    {L"UnableToSetConsentForManagedDevice", Emitters::UnableToSetConsentForManagedDevice},
    {L"QuotaExceeded", Emitters::QuotaExceeded},
};

// The result of the first table entry whose name occurs in errorText (case-sensitive);
// GenericError when none does.
Emitters::AnalyticsResult ResultFromErrorName(std::wstring errorText) noexcept;

// The result that an error reply names. A reply that cannot be read (empty, not a JSON
// object once the header is removed, no "Results" array) gives GenericError. Never throws.
Emitters::AnalyticsResult ResultFromReply(std::wstring reply) noexcept;

// ResultFromReply, and what the reply says beyond its result (for AnalyticsSession's
// LastFailure): *errorName is the error name after "ErrorCode:" in the last "Results" element,
// as sent, and *message its "Message" string; each is left empty when the reply does not carry
// it readably. Never throws.
Emitters::AnalyticsResult ReadErrorReply(std::wstring_view reply, std::wstring* errorName,
                                         std::wstring* message) noexcept;

}  // namespace Service
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_SERVICE_SERVICE_REPLY_H_
