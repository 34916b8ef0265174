// The fixed texts of the conversation with the analytics service. A command is the
// application's name, one of these markers and the payload, written one after the other.
#ifndef ZELVO_PROTOCOL_MARKERS_H_
#define ZELVO_PROTOCOL_MARKERS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace Zelvo {
namespace Analytics {
namespace Protocol {

// The endpoint of the service and the tag of every command.
inline constexpr std::wstring_view kEndpointName = L"ZelvoAnalyticsRpcEndpoint";
inline constexpr std::wstring_view kCommandTag = L"TA";
// What every client of the service asks of the endpoint's server when it connects (the RPC
// client's OpenConnection option): on Windows, that the pipe is served by the service's own
// program, zelvo-analyticsd.exe (docs/security.md).
inline constexpr std::wstring_view kServerRule = L"server-program=zelvo-analyticsd";

// Handshake, and the only reply that acknowledges it (after the application's name).
inline constexpr std::wstring_view kConnectAppMarker = L"::CONNECT_APP::";
inline constexpr std::wstring_view kAckMarker = L"::ACK::";
// Commands, and the markers of their replies.
inline constexpr std::wstring_view kRegisterDataClassMarker = L"::REGISTER_DATACLASS::";
inline constexpr std::wstring_view kCollectDataClassMarker = L"::COLLECT_DATACLASS::";
inline constexpr std::wstring_view kGetConsentMarker = L"::GET_CONSENT::";
inline constexpr std::wstring_view kConsentRecordMarker = L"::CONSENT_RECORD::";
inline constexpr std::wstring_view kSetConsentMarker = L"::SET_CONSENT::";
inline constexpr std::wstring_view kGetPrivacyDocumentsMarker = L"::GET_PRIVACY_DOCUMENTS::";
inline constexpr std::wstring_view kPrivacyDocumentsMarker = L"::PRIVACY_DOCUMENTS::";

// Every marker, for code that must know them all (the tests, a service).
inline constexpr std::wstring_view kMarkers[] = {
    kConnectAppMarker,        kAckMarker,
    kRegisterDataClassMarker, kCollectDataClassMarker,
    kGetConsentMarker,        kConsentRecordMarker,
    kSetConsentMarker,        kGetPrivacyDocumentsMarker,
    kPrivacyDocumentsMarker,
};

// The text of a command, and of a reply that echoes the application's name: appName, the
// marker and the payload, one after the other with nothing between. extraCapacity reserves
// room for text the caller appends afterwards (a document written straight into the text).
inline std::wstring CommandText(std::wstring_view appName, std::wstring_view marker,
                                std::wstring_view payload = {}, std::size_t extraCapacity = 0) {
  std::wstring text;
  text.reserve(appName.size() + marker.size() + payload.size() + extraCapacity);
  text.append(appName).append(marker).append(payload);
  return text;
}

// The service's error replies begin with this header, a fixed word and a marker, four ':'
// in all, so that a reader that drops everything up to the fourth ':' is left with exactly
// the JSON object whatever the application's name holds. Each "Results" element is
// kErrorCodePrefix and a result's name (protocol/results.h).
inline constexpr std::wstring_view kErrorHeader = L"ZelvoAnalytics::ERROR::";
inline constexpr std::wstring_view kErrorCodePrefix = L"ErrorCode:";

// The error name of a command the service could not store for a reason of its own (its disk
// is full, an I/O error, its database locked past its wait, a failed group commit): status 1, the
// "Message" names the reason. It is no result of the table (a reader that does not know it
// gets GenericError); the library keeps such a batch's records queued, under the same session
// id, and registers such a data class again before its next batch.
inline constexpr std::wstring_view kNotStoredError = L"NotStored";

}  // namespace Protocol
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_PROTOCOL_MARKERS_H_
