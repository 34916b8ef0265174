// A stand-in for the analytics service on the in-process test server: it acknowledges every
// application and answers each command as the service does when all goes well. For the C
// interface's tests, for the host that runs C and MSVC-built programs under Wine, where no
// real service runs, and as the sound service of the library's reliability tests.
#ifndef ZELVO_CAPI_STAND_IN_SERVICE_H_
#define ZELVO_CAPI_STAND_IN_SERVICE_H_

#include <string>

#include "rpc/testing/test_server.h"

namespace Zelvo {
namespace Analytics {
namespace Testing {

constexpr const wchar_t* kStandInConsentRecord =
    L"{\"device_serial_number\":\"SN-7\",\"timestamp\":\"2024-01-31T17:45:02Z\","
    L"\"country_code\":\"NL\",\"process_data\":true,\"managed\":false,\"tenant\":\"Contoso\","
    L"\"consent_source\":\"Settings\",\"privacy_documents\":{\"privacyurl\":\"https://p\","
    L"\"warrantyurl\":\"https://w\",\"telemetryurl\":\"https://t\"},\"processing_permissions\":"
    L"{\"marketing\":\"Rejected\",\"support\":\"Accepted\",\"product_enhancement\":\"Unknown\"}}";
constexpr const wchar_t* kStandInDocuments =
    L"{\"privacyurl\":\"https://p\",\"warrantyurl\":\"https://w\",\"telemetryurl\":\"https://t\"}";

inline Zelvo::Parlen::Testing::Reply StandInReply(const Zelvo::Parlen::Testing::Request& request) {
  const std::wstring& command = request.command;
  const std::wstring app = command.substr(0, command.find(L"::"));
  auto has = [&](const wchar_t* marker) { return command.find(marker) != std::wstring::npos; };
  if (has(L"::GET_CONSENT::")) return {0, app + L"::CONSENT_RECORD::" + kStandInConsentRecord};
  if (has(L"::GET_PRIVACY_DOCUMENTS::")) {
    return {0, app + L"::PRIVACY_DOCUMENTS::" + kStandInDocuments};
  }
  return {0, app + L"::ACK::"};
}

}  // namespace Testing
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_CAPI_STAND_IN_SERVICE_H_
